/*
 * Runs DiagnosticDirectory::prepare on real folders in a temporary tree and reads the permission
 * bits back from disk. The accepted cases end with mode 0700 on the folder and on the parents that
 * had to be made. The refused cases put a link, another user's folder or a plain file at the path
 * and expect an exception.
 */
#include "Shared/Diagnostics/DiagnosticDirectory.h"

#include "DiagnosticTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace jorvale {
namespace {

using testing::TemporaryFolder;

// Uses lstat, so a symbolic link reports its own bits and not those of its target. The mask drops
// the file type: a folder's 040755 comes back as 0755. A path that cannot be read gives 0, which
// matches none of the modes expected here.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(DiagnosticDirectoryTest, CreatesMissingParentsOwnerOnly) {
    TemporaryFolder temporary;
    const auto folder = temporary / "a/b/LocalDiagnostics";
    DiagnosticDirectory::prepare(folder);
    EXPECT_EQ(modeOf(temporary / "a"), 0700u);
    EXPECT_EQ(modeOf(temporary / "a/b"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    DiagnosticDirectory::prepare(folder); // again: accepted
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(DiagnosticDirectoryTest, TightensAnExistingFolderOfOurs) {
    TemporaryFolder temporary;
    const auto folder = temporary / "open";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    DiagnosticDirectory::prepare(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(DiagnosticDirectoryTest, RefusesASymbolicLinkInPlaceOfTheFolder) {
    TemporaryFolder temporary;
    const auto target = temporary / "target";
    std::filesystem::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const auto link = temporary / "link";
    std::filesystem::create_directory_symlink(target, link);
    // However the path is spelt: a trailing separator or "." would otherwise look through the link.
    for (const auto& spelling : {link, temporary / "link/", temporary / "link/.", temporary / "link//"}) {
        EXPECT_ANY_THROW(DiagnosticDirectory::prepare(spelling)) << spelling;
        EXPECT_EQ(modeOf(target), 0755u) << spelling; // the link's target is left alone
    }
}

TEST(DiagnosticDirectoryTest, RefusesAFolderOwnedBySomeoneElse) {
    TemporaryFolder temporary;
    const auto folder = temporary / "foreign";
    std::filesystem::create_directory(folder);
    // Giving a folder away normally needs root, so an ordinary run is skipped here. A gid of -1
    // leaves the group alone: only the owner changes.
    if (::chown(folder.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "cannot give a folder to another user here";
    }
    EXPECT_ANY_THROW(DiagnosticDirectory::prepare(folder));
}

TEST(DiagnosticDirectoryTest, RefusesAFileInPlaceOfTheFolder) {
    TemporaryFolder temporary;
    const auto path = temporary / "file";
    { std::ofstream(path) << "x"; }
    EXPECT_ANY_THROW(DiagnosticDirectory::prepare(path));
}

} // namespace
} // namespace jorvale
