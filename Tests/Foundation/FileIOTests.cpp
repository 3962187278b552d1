/*
 * Checks FileIO against real files, each test in a temporary folder of its own. The tests cover
 * atomic replacement and file modes, errors that carry a code and a path, the line between a
 * missing and an unreadable file, and owner-only folders. Refusals are expected as FileIOError;
 * only a missing file gives an empty result, and only from readIfExists.
 */
#include "Platform/Foundation/FileIO.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

namespace fs = std::filesystem;
using jorvale::testing::TemporaryFolder;

// Uses lstat so that a link reports on itself and not its target. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileIOTest, AtomicWriteReplacesTheFileWithTheGivenModeAndLeavesNoTemporary) {
    TemporaryFolder folder;
    fs::path file = folder / "state.json";
    FileIO::writeAtomically(file, std::string_view("first"));
    EXPECT_EQ(FileIO::read(file), "first");
    // With no mode given, the file is readable and writable by its owner only.
    EXPECT_EQ(modeOf(file), 0600);

    // Replacing the file applies the mode of this call; the 0600 of the file it replaces is not
    // carried over.
    FileIO::writeAtomically(file, std::string_view("second, longer"), 0644);
    EXPECT_EQ(FileIO::read(file), "second, longer");
    EXPECT_EQ(modeOf(file), 0644);

    // A temporary left beside the file would show up as a second entry.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(FileIOTest, AtomicWriteIntoAMissingFolderFailsWithThePath) {
    TemporaryFolder folder;
    fs::path file = folder / "missing" / "state.json";
    try {
        FileIO::writeAtomically(file, std::string_view("x"));
        // Reached only if the write did not throw; without it a silent success would pass the
        // test.
        FAIL() << "expected FileIOError";
    } catch (const FileIOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("state.json"), std::string::npos);
    }
}

TEST(FileIOTest, ReadsWholeFilesAndTellsMissingFromUnreadable) {
    TemporaryFolder folder;
    EXPECT_FALSE(FileIO::readIfExists(folder / "none").has_value());
    EXPECT_THROW(FileIO::read(folder / "none"), FileIOError);
    EXPECT_THROW(FileIO::readIfExists(folder.path()), FileIOError); // a folder
    std::string big(200'000, 'x');
    FileIO::writeAtomically(folder / "big", std::string_view(big));
    EXPECT_EQ(FileIO::read(folder / "big"), big);
}

// Another program may put anything where we keep a file: only a regular file within the reader's limit is
// read, and the rest fails at once as unreadable (never waiting on a FIFO, never reading a device for ever).
TEST(FileIOTest, OnlyARegularFileWithinTheLimitIsRead) {
    TemporaryFolder folder;
    const fs::path planted = folder / "planted";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool readable;
    };
    // The limit passed below is 64 bytes and is inclusive: 64 can be read, 65 cannot. The last
    // row's target is a regular file of one byte, so it is the link itself that must be refused.
    const Case cases[] = {
        {"a regular file at the limit", [&] { FileIO::writeAtomically(planted, std::string(64, 'x')); }, true},
        {"a regular file past the limit", [&] { FileIO::writeAtomically(planted, std::string(65, 'x')); }, false},
        {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); }, false},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", planted); }, false},
        {"a link to a regular file",
         [&] {
             FileIO::writeAtomically(folder / "target", std::string_view("x"));
             fs::create_symlink(folder / "target", planted);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link and not what it points to, and does nothing on the first pass, when the
        // path does not exist yet.
        fs::remove(planted);
        c.plant();
        // Reads on another thread so that a blocked read shows up as a timeout here and does not
        // hang the test thread.
        auto reading = std::async(std::launch::async, [&] { return FileIO::readIfExists(planted, 64); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits on the file";
            // Let a read that waits for a writer of the FIFO go on, so that the test can end.
            int writer = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A non-blocking open for writing fails when no reader has the FIFO open, so the
            // descriptor is checked before closing.
            if (writer >= 0) ::close(writer);
        }
        if (c.readable) {
            EXPECT_EQ(reading.get(), std::string(64, 'x'));
        } else {
            // get() rethrows on this thread whatever the read threw on its own.
            EXPECT_THROW(reading.get(), FileIOError);
        }
    }
}

// Parents created along the way must be private too, and a folder that already exists is tightened
// from 0755 to 0700.
TEST(FileIOTest, PrivateFoldersAreOwnerOnly) {
    TemporaryFolder folder;
    fs::path nested = folder / "a" / "b" / "c";
    FileIO::createPrivateDirectory(nested);
    EXPECT_EQ(modeOf(nested), 0700);
    EXPECT_EQ(modeOf(folder / "a"), 0700);

    fs::path loose = folder / "loose";
    ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
    // mkdir's mode is cut by the umask, so chmod makes sure the folder really starts at 0755.
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
    FileIO::createPrivateDirectory(loose);
    EXPECT_EQ(modeOf(loose), 0700);
}

// The link leads to a real folder, so a check that followed it would accept it. A file in the way
// must give an error, whether it is the last part of the path or a parent.
TEST(FileIOTest, PrivateFolderRefusesALinkOrAFile) {
    TemporaryFolder folder;
    fs::create_directory(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "link");
    EXPECT_THROW(FileIO::createPrivateDirectory(folder / "link"), FileIOError);
    FileIO::writeAtomically(folder / "file", std::string_view("x"));
    EXPECT_THROW(FileIO::createPrivateDirectory(folder / "file"), FileIOError);
    EXPECT_THROW(FileIO::createDirectories(folder / "file" / "below"), FileIOError);
}

} // namespace
} // namespace jorvale::platform
