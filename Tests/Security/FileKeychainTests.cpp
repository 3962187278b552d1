/*
 * Runs the file-based keychain against real folders and checks what callers and other users of the
 * machine can observe. The first tests cover the statuses and contents of add, update and
 * copyData, and later ones look at the files behind them: modes, names, damage and size. One test
 * lets several processes compete for the same item, because the folder is shared beyond a single
 * object. Each test has its own temporary folder, so none sees the items of another.
 */
#include "Platform/Security/FileKeychain.h"

#include "Platform/Security/SHA256.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jorvale::platform {
namespace {

using testing::TemporaryFolder;

namespace status = keychainStatus;

const GenericPasswordQuery kItem{"com.jorvale.poc", "signing-key"};

// The mask drops the file type and keeps the permission bits with the set-id and sticky bits, so
// comparing with 0700 also rules those out.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// For items that must exist: any status but success is recorded as a failure at this point, and
// the optional is returned as copyData left it.
std::optional<std::vector<std::uint8_t>> dataOf(Keychain& keychain, const GenericPasswordQuery& query) {
    std::optional<std::vector<std::uint8_t>> result;
    EXPECT_EQ(keychain.copyData(query, result), status::success);
    return result;
}

TEST(FileKeychainTests, AddsUpdatesAndCopiesItems) {
    TemporaryFolder temporary;
    FileKeychain keychain(temporary.path() / "Jorvale" / "Keychain");
    // Starts with a value, so that the check below proves copyData clears it when nothing is
    // found.
    std::optional<std::vector<std::uint8_t>> result = std::vector<std::uint8_t>{1};
    EXPECT_EQ(keychain.copyData(kItem, result), status::itemNotFound);
    EXPECT_FALSE(result);
    // update must not create an item; only add does.
    EXPECT_EQ(keychain.update(kItem, std::vector<std::uint8_t>{1, 2}), status::itemNotFound);

    EXPECT_EQ(keychain.add(kItem, std::vector<std::uint8_t>{1, 2, 3}, KeychainAccessibility::whenUnlocked),
              status::success);
    EXPECT_EQ(dataOf(keychain, kItem), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(keychain.add(kItem, std::vector<std::uint8_t>{9}, KeychainAccessibility::whenUnlocked),
              status::duplicateItem);
    // The refused add with 9 must not have touched the first data.
    EXPECT_EQ(dataOf(keychain, kItem), (std::vector<std::uint8_t>{1, 2, 3}));

    EXPECT_EQ(keychain.update(kItem, std::vector<std::uint8_t>{}), status::success);
    // Empty data is a valid item: the optional holds a vector of length 0, which differs from no
    // item at all.
    EXPECT_EQ(dataOf(keychain, kItem), std::vector<std::uint8_t>{});
    std::optional<KeychainAccessibility> accessibility;
    EXPECT_EQ(keychain.copyAccessibility(kItem, accessibility), status::success);
    // Two steps are checked at once: add stored the accessibility and the later update kept it.
    EXPECT_EQ(accessibility, KeychainAccessibility::whenUnlocked);
}

TEST(FileKeychainTests, KeepsItemsOfOtherServicesAndAccountsApart) {
    TemporaryFolder temporary;
    FileKeychain keychain(temporary.path());
    const GenericPasswordQuery items[] = {
        {"com.jorvale.poc", "peer-a"}, {"com.jorvale.poc", "peer-b"}, {"other", "peer-a"},
        // Length-prefixed naming keeps these two apart although their concatenations are equal.
        {"ab", "c"}, {"a", "bc"},
    };
    // All items are added before any is read. Item i holds the byte i, so two items sharing a file
    // would show up as a duplicate here or as a wrong byte in the second loop.
    for (std::size_t i = 0; i < std::size(items); ++i) {
        ASSERT_EQ(keychain.add(items[i], std::vector<std::uint8_t>{std::uint8_t(i)},
                               KeychainAccessibility::afterFirstUnlockThisDeviceOnly),
                  status::success);
    }
    for (std::size_t i = 0; i < std::size(items); ++i) {
        EXPECT_EQ(dataOf(keychain, items[i]), std::vector<std::uint8_t>{std::uint8_t(i)}) << items[i].account;
    }
}

TEST(FileKeychainTests, StoresPrivateFilesNamedByDigestInAPrivateFolder) {
    TemporaryFolder temporary;
    // None of these three levels exists yet, so the keychain has to create the parents as well as
    // its own folder.
    auto folder = temporary.path() / "support" / "Jorvale" / "Keychain";
    FileKeychain keychain(folder);
    ASSERT_EQ(keychain.add(kItem, std::vector<std::uint8_t>{0x42}, KeychainAccessibility::afterFirstUnlock),
              status::success);
    // Run after add so that both ways of writing have happened before the modes and the folder's
    // contents are checked.
    ASSERT_EQ(keychain.update(kItem, std::vector<std::uint8_t>{0x43}), status::success);

    // Only the owner may enter the folder or its parent, and only the owner may read or write the
    // item.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    auto path = keychain.itemPath(kItem);
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_EQ(modeOf(path), 0600u);
    // The name tells nothing of service or account.
    std::string name = path.filename().string();
    // 64 characters are the hex form of a 32-byte digest, and the other 5 are the suffix.
    EXPECT_EQ(name.size(), 64u + 5u);
    EXPECT_EQ(name.find("jorvale"), std::string::npos);
    EXPECT_EQ(name.find("signing"), std::string::npos);
    // Only the item remains: no temporary file is left behind by add or update.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++entries;
        EXPECT_EQ(entry.path(), path);
    }
    EXPECT_EQ(entries, 1u);
}

TEST(FileKeychainTests, TightensALooseKeychainFolderBeforeWriting) {
    TemporaryFolder temporary;
    auto folder = temporary.path() / "Keychain";
    // The mode is set in a separate step because the one create_directory gives depends on the
    // process's umask. With 0755 other users can list the folder, and add has to bring it down to
    // 0700.
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    FileKeychain keychain(folder);
    ASSERT_EQ(keychain.add(kItem, std::vector<std::uint8_t>{1}, KeychainAccessibility::afterFirstUnlock),
              status::success);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(FileKeychainTests, ReportsFailuresAsStatuses) {
    TemporaryFolder temporary;
    // A file where the folder should be: nothing can be written, and nothing is found.
    auto blocked = temporary.path() / "blocked";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the keychain meets it.
    std::ofstream(blocked) << "x";
    FileKeychain keychain(blocked);
    std::optional<std::vector<std::uint8_t>> result;
    // Looking below a regular file counts as finding nothing, so copyData and update give the same
    // status as for a missing item. Only add, which has to create something, reports the I/O
    // error.
    EXPECT_EQ(keychain.copyData(kItem, result), status::itemNotFound);
    EXPECT_EQ(keychain.update(kItem, std::vector<std::uint8_t>{1}), status::itemNotFound);
    EXPECT_EQ(keychain.add(kItem, std::vector<std::uint8_t>{1}, KeychainAccessibility::afterFirstUnlock),
              status::ioError);
}

TEST(FileKeychainTests, DamagedItemFilesGiveDecodeStatus) {
    TemporaryFolder temporary;
    FileKeychain keychain(temporary.path());
    ASSERT_EQ(keychain.add(kItem, std::vector<std::uint8_t>{1, 2, 3}, KeychainAccessibility::afterFirstUnlock),
              status::success);
    auto path = keychain.itemPath(kItem);
    auto original = std::filesystem::file_size(path);
    const std::size_t cuts[] = {0, 3, 5, original - 1};
    for (std::size_t cut : cuts) {
        std::filesystem::resize_file(path, cut);
        std::optional<std::vector<std::uint8_t>> result;
        EXPECT_EQ(keychain.copyData(kItem, result), status::decode) << cut;
        EXPECT_FALSE(result);
        // update reports the damage as well and doesn't write over it, so a broken item stays
        // visible to the caller.
        EXPECT_EQ(keychain.update(kItem, std::vector<std::uint8_t>{4}), status::decode) << cut;
    }
}

TEST(FileKeychainTests, RefusesItemsItCouldNotReadBack) {
    TemporaryFolder temporary;
    FileKeychain keychain(temporary.path());
    // 1 << 20 is 1048576 bytes, which is refused, while the 524288 bytes used further down are
    // accepted. The test fixes the limit only to somewhere between the two.
    const std::vector<std::uint8_t> oversized(1 << 20, 0x5A);
    EXPECT_EQ(keychain.add(kItem, oversized, KeychainAccessibility::afterFirstUnlock), status::parameter);
    std::optional<std::vector<std::uint8_t>> result;
    // The refusal comes without leaving an item behind.
    EXPECT_EQ(keychain.copyData(kItem, result), status::itemNotFound);

    const std::vector<std::uint8_t> large(512 * 1024, 0xA5);
    ASSERT_EQ(keychain.add(kItem, large, KeychainAccessibility::afterFirstUnlock), status::success);
    EXPECT_EQ(dataOf(keychain, kItem), large);
    EXPECT_EQ(keychain.update(kItem, oversized), status::parameter);
    // A refused update must leave the earlier data whole.
    EXPECT_EQ(dataOf(keychain, kItem), large);
}

TEST(FileKeychainTests, ConcurrentAddsFromTwoProcessesCreateOneItem) {
    TemporaryFolder temporary;
    FileKeychain keychain(temporary.path() / "Keychain");
    constexpr int kProcesses = 6;
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            // Each child opens the folder with an object of its own, so nothing in memory can
            // order the adds and only the file system decides who wins. The child reports through
            // its exit code, 0 for success, 1 for a duplicate and 2 for anything else. _exit skips
            // destructors, which would otherwise remove the shared temporary folder while the
            // others still use it.
            FileKeychain own(temporary.path() / "Keychain");
            auto added = own.add(kItem, std::vector<std::uint8_t>{std::uint8_t(i)},
                                 KeychainAccessibility::afterFirstUnlock);
            ::_exit(added == status::success ? 0 : added == status::duplicateItem ? 1 : 2);
        }
    }
    int successes = 0, duplicates = 0;
    for (pid_t child : children) {
        int wstatus = 0;
        // Each child is waited for by its own id, so all adds are finished before the item is
        // read.
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFEXITED(wstatus));
        successes += WEXITSTATUS(wstatus) == 0;
        duplicates += WEXITSTATUS(wstatus) == 1;
    }
    // With 6 processes this means 1 success and 5 duplicates. A child that ended with 2 is counted
    // in neither sum, so it makes the second check fail.
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(duplicates, kProcesses - 1);
    auto data = dataOf(keychain, kItem);
    ASSERT_TRUE(data);
    // Any child may win, so only the length of one byte is known and not its value.
    EXPECT_EQ(data->size(), 1u);
}

TEST(FileKeychainTests, DefaultFolderFollowsTheDataHome) {
    TemporaryFolder temporary;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv.
    std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", temporary.path().c_str(), 1);
    EXPECT_EQ(FileKeychain::defaultFolder(), temporary.path() / "Jorvale" / "Keychain");
    // Put back for the tests that follow, and removed if it was not set before.
    if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace jorvale::platform
