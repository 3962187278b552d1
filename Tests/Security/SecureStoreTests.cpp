/*
 * Checks how SecureStore maps its saves and reads onto a keychain. Tests of stored contents and
 * folders run on the file-backed keychain in a temporary folder, while tests of accessibility and
 * error statuses use FakeKeychain, whose items and results can be set directly. A save tries an
 * update first and adds when there is no such item, and a failing status surfaces as a MicError
 * naming the operation and the number.
 */
#include "Shared/Security/SecureStore.h"

#include "Platform/Security/FileKeychain.h"
#include "Shared/Protocol/MicError.h"

#include "FakeKeychain.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace jorvale {
namespace {

using platform::KeychainAccessibility;
using testing::FakeKeychain;
using testing::TemporaryFolder;

// Turns the outcome of a call into text that can be compared. Exceptions other than MicError pass
// through and fail the test, and a call that succeeds yields "(no error)", which matches no
// expected message.
std::string messageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const MicError& error) {
        return error.message();
    }
    return "(no error)";
}

TEST(SecureStoreTests, SavesReadsAndReplacesItemsOfTheFixedService) {
    TemporaryFolder temporary;
    auto keychain = std::make_shared<platform::FileKeychain>(temporary.path() / "Keychain");
    SecureStore store(keychain);
    // A missing item is an ordinary result, not an error.
    EXPECT_EQ(store.read("signing-key"), std::nullopt);

    store.save(std::vector<std::uint8_t>{1, 2, 3}, "signing-key");
    EXPECT_EQ(store.read("signing-key"), (std::vector<std::uint8_t>{1, 2, 3}));
    store.save(std::vector<std::uint8_t>{4}, "signing-key");
    EXPECT_EQ(store.read("signing-key"), std::vector<std::uint8_t>{4});
    EXPECT_EQ(store.read("peer-00"), std::nullopt);

    // The item belongs to "com.jorvale.poc" and nothing else.
    std::optional<std::vector<std::uint8_t>> raw;
    // Asks the keychain directly, because the store always fills in the service itself and could
    // not show which one it used.
    EXPECT_EQ(keychain->copyData({"com.jorvale.poc", "signing-key"}, raw), platform::keychainStatus::success);
    EXPECT_EQ(raw, std::vector<std::uint8_t>{4});
    EXPECT_EQ(keychain->copyData({"other", "signing-key"}, raw), platform::keychainStatus::itemNotFound);
}

TEST(SecureStoreTests, NewItemsAreThisDeviceOnlyAndExistingItemsKeepTheirAccessibility) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecureStore store(keychain);
    store.save(std::vector<std::uint8_t>{1}, "new");
    EXPECT_EQ(keychain->items.at({"com.jorvale.poc", "new"}).accessibility,
              KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    // Planted with an accessibility that the store does not give to new items, so that an update
    // which also rewrote this attribute would be noticed.
    keychain->items[{"com.jorvale.poc", "old"}] = {{9}, KeychainAccessibility::whenUnlocked};
    store.save(std::vector<std::uint8_t>{2}, "old");
    EXPECT_EQ(keychain->items.at({"com.jorvale.poc", "old"}).accessibility, KeychainAccessibility::whenUnlocked);
    EXPECT_EQ(keychain->items.at({"com.jorvale.poc", "old"}).data, std::vector<std::uint8_t>{2});
}

TEST(SecureStoreTests, FailureStatusesBecomeTheOperationsMessages) {
    // An empty status leaves the fake to behave normally, so an update on its empty keychain
    // reports a missing item and the save goes on to add. The adds field counts attempts,
    // including refused ones.
    struct Case {
        const char* what;
        std::optional<platform::KeychainStatus> update, add, copy;
        bool save;
        std::string message;
        int adds;
    };
    // Zero adds in the update rows show that a failed update ends the save. The duplicate row
    // shows that a lost race is reported rather than retried, and the row with 7 that failure
    // means any nonzero status, not just negative ones.
    const Case cases[] = {
        {"locked keychain on update", -25308, std::nullopt, std::nullopt, true, "钥匙串更新失败：-25308", 0},
        {"add refused", std::nullopt, -34, std::nullopt, true, "钥匙串保存失败：-34", 1},
        {"duplicate on add after a racing add", std::nullopt, -25299, std::nullopt, true, "钥匙串保存失败：-25299", 1},
        {"positive status on update", 7, std::nullopt, std::nullopt, true, "钥匙串更新失败：7", 0},
        {"read refused", std::nullopt, std::nullopt, -25308, false, "钥匙串读取失败：-25308", 0},
        {"read I/O error", std::nullopt, std::nullopt, -36, false, "钥匙串读取失败：-36", 0},
    };
    for (const auto& c : cases) {
        auto keychain = std::make_shared<FakeKeychain>();
        keychain->updateStatus = c.update;
        keychain->addStatus = c.add;
        keychain->copyStatus = c.copy;
        SecureStore store(keychain);
        std::string message = c.save ? messageOf([&] { store.save(std::vector<std::uint8_t>{1}, "a"); })
                                     : messageOf([&] { (void)store.read("a"); });
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(keychain->adds, c.adds) << c.what;
    }
}

TEST(SecureStoreTests, AStoreThatCannotBeWrittenGivesTheSaveError) {
    TemporaryFolder temporary;
    auto blocked = temporary.path() / "Keychain";
    // A regular file sits where the keychain folder should be. Reading then finds no item, but
    // saving cannot create its file and must report that.
    std::ofstream(blocked) << "not a folder";
    SecureStore store(std::make_shared<platform::FileKeychain>(blocked));
    EXPECT_EQ(store.read("signing-key"), std::nullopt);
    EXPECT_EQ(messageOf([&] { store.save(std::vector<std::uint8_t>{1}, "signing-key"); }), "钥匙串保存失败：-36");
}

TEST(SecureStoreTests, TheStandardStoreLivesInTheUsersDataHome) {
    TemporaryFolder temporary;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before the variable is changed, since setenv may invalidate the pointer that getenv
    // returned.
    std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", temporary.path().c_str(), 1);
    // Must be constructed after XDG_DATA_HOME is redirected, or the test would write into the real
    // user's keychain folder.
    SecureStore store;
    store.save(std::vector<std::uint8_t>{5, 6}, "tls-server-p12");
    EXPECT_EQ(store.read("tls-server-p12"), (std::vector<std::uint8_t>{5, 6}));
    struct stat info {};
    EXPECT_EQ(::stat((temporary.path() / "Jorvale" / "Keychain").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: the owner has full access, group
    // and others have none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // An unset variable is removed again rather than set to an empty string, so later tests in the
    // process see the environment as it was.
    if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace jorvale
