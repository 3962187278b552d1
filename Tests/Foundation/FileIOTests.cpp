#include "Platform/Foundation/FileIO.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

namespace fs = std::filesystem;
using jorvale::testing::TemporaryFolder;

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
    EXPECT_EQ(modeOf(file), 0600);

    FileIO::writeAtomically(file, std::string_view("second, longer"), 0644);
    EXPECT_EQ(FileIO::read(file), "second, longer");
    EXPECT_EQ(modeOf(file), 0644);

    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(FileIOTest, AtomicWriteIntoAMissingFolderFailsWithThePath) {
    TemporaryFolder folder;
    fs::path file = folder / "missing" / "state.json";
    try {
        FileIO::writeAtomically(file, std::string_view("x"));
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

TEST(FileIOTest, PrivateFoldersAreOwnerOnly) {
    TemporaryFolder folder;
    fs::path nested = folder / "a" / "b" / "c";
    FileIO::createPrivateDirectory(nested);
    EXPECT_EQ(modeOf(nested), 0700);
    EXPECT_EQ(modeOf(folder / "a"), 0700);

    fs::path loose = folder / "loose";
    ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
    FileIO::createPrivateDirectory(loose);
    EXPECT_EQ(modeOf(loose), 0700);
}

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
