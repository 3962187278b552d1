// The lease folder and lock: a private folder of ours, a lock file never followed through a link, and
// "held elsewhere" only when another holder has it.

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Foundation/FileIO.h"
#include "Shared/Routing/RouteLeaseFiles.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

namespace fs = std::filesystem;

// The expected paths are built from a temporary data home, so a folder of /tmp/x gives
// /tmp/x/Jorvale/OutputRoute with both files directly inside it.
TEST(RouteLeaseFiles, TheStandardLocationIsUnderApplicationSupport) {
    testing::TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    auto location = RouteLeaseLocation::standard();
    EXPECT_EQ(location.folder, folder.path() / "Jorvale" / "OutputRoute");
    EXPECT_EQ(location.journal, location.folder / "lease.json");
    EXPECT_EQ(location.lockFile, location.folder / "lease.lock");
    ::unsetenv("XDG_DATA_HOME");
}

TEST(RouteLeaseFiles, TheFolderIsMadePrivateAndALinkIsRefused) {
    testing::TemporaryFolder folder;
    const fs::path lease = folder.path() / "Jorvale" / "OutputRoute";
    prepareRouteLeaseFolder(lease);
    EXPECT_EQ(fs::status(lease).permissions() & fs::perms::all, fs::perms::owner_all);

    // The second call meets a folder that already exists and is open to everyone. It must come
    // back to owner-only access, so the permissions can't depend on the folder being newly
    // created.
    fs::permissions(lease, fs::perms::all);
    prepareRouteLeaseFolder(lease);
    EXPECT_EQ(fs::status(lease).permissions() & fs::perms::all, fs::perms::owner_all);

    // The link points to a real folder, so the refusal has to come from the link itself and not
    // from a missing target.
    const fs::path linked = folder.path() / "Linked";
    fs::create_directories(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", linked);
    EXPECT_THROW(prepareRouteLeaseFolder(linked), platform::FileIOError);
}

TEST(RouteLeaseFiles, TheLockIsExclusiveAcrossOpenFilesAndReleasedForTheNext) {
    testing::TemporaryFolder folder;
    const fs::path lockFile = folder.path() / "lease.lock";
    RouteLeaseLock first;
    ASSERT_EQ(first.acquire(lockFile), RouteLeaseLock::Result::acquired);
    EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Both locks live in one process, so this only passes if the lock belongs to the open file. A
    // classic POSIX record lock belongs to the process and would let the second one in.
    RouteLeaseLock second;
    EXPECT_EQ(second.acquire(lockFile), RouteLeaseLock::Result::heldElsewhere);
    EXPECT_FALSE(second.isHeld());

    // The object that was refused tries again, so a failed acquire must leave it usable.
    first.release();
    EXPECT_EQ(second.acquire(lockFile), RouteLeaseLock::Result::acquired);
    EXPECT_TRUE(fs::exists(lockFile));
}

TEST(RouteLeaseFiles, ALockFileThatIsNotOurRegularFileIsAnErrorNotHeldElsewhere) {
    testing::TemporaryFolder folder;
    struct Row {
        const char* name;
        // Runs inside the loop just before the lock is tried. Each row uses its own file name, so
        // the rows can share one folder.
        std::function<fs::path()> arrange;
    };
    const Row rows[] = {
        {"symbolic link",
         [&] {
             auto path = folder.path() / "link.lock";
             fs::create_symlink(folder.path() / "target", path);
             return path;
         }},
        {"folder",
         [&] {
             auto path = folder.path() / "dir.lock";
             fs::create_directory(path);
             return path;
         }},
        {"fifo",
         [&] {
             // Opening a fifo can block until its other end is opened, so this row also needs
             // acquire to return rather than wait.
             auto path = folder.path() / "fifo.lock";
             ::mkfifo(path.c_str(), 0600);
             return path;
         }},
        {"missing folder", [&] { return folder.path() / "absent" / "lease.lock"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RouteLeaseLock lock;
        const fs::path path = row.arrange();
        EXPECT_THROW(lock.acquire(path), platform::FileIOError);
        EXPECT_FALSE(lock.isHeld());
    }
    // The first row's link points to a name that was never created. If acquire had followed the
    // link while creating its lock file, that name would exist now.
    EXPECT_FALSE(fs::exists(folder.path() / "target"));
}

} // namespace
} // namespace jorvale
