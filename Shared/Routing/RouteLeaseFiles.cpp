/*
 * Builds the lease's paths and guards the lease with flock on an open descriptor. The lock object
 * owns that descriptor: acquire() stores it only once the file is opened, checked and locked,
 * release() gives up the lock but keeps the descriptor, and close() gives up both.
 */
#include "Shared/Routing/RouteLeaseFiles.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"

namespace jorvale {

using platform::FileIOError;

RouteLeaseLocation RouteLeaseLocation::in(const std::filesystem::path& folder) {
    return RouteLeaseLocation{folder, folder / "lease.json", folder / "lease.lock"};
}

RouteLeaseLocation RouteLeaseLocation::standard() {
    return in(platform::Locations::applicationSupportDirectory() / "Jorvale" / "OutputRoute");
}

void prepareRouteLeaseFolder(const std::filesystem::path& folder) {
    platform::FileIO::createPrivateDirectory(folder);
}

// The source is left with -1 and false, so its destructor cannot close a descriptor that now
// belongs to this object.
RouteLeaseLock::RouteLeaseLock(RouteLeaseLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

RouteLeaseLock& RouteLeaseLock::operator=(RouteLeaseLock&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

RouteLeaseLock::~RouteLeaseLock() { close(); }

RouteLeaseLock::Result RouteLeaseLock::acquire(const std::filesystem::path& lockFile) {
    // A lock already held is given up first, because flock treats a second open of the same file
    // as a rival even within one process. If the attempt then fails, the object holds nothing.
    close();
    int fd = -1;
    do {
        fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileIOError("open lock", lockFile, std::error_code(errno, std::generic_category()));
    // Only a regular file of ours serves as the lock.
    struct stat info {};
    int error = 0;
    // The checks use the descriptor, not the path, so they describe the very file that gets locked
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else if (info.st_uid != ::geteuid()) {
        error = EPERM;
    }
    if (error != 0) {
        ::close(fd);
        throw FileIOError("open lock", lockFile, std::error_code(error, std::generic_category()));
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved before close(), which may overwrite errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Result::heldElsewhere;
        throw FileIOError("lock", lockFile, std::error_code(error, std::generic_category()));
    }
    fd_ = fd;
    held_ = true;
    return Result::acquired;
}

void RouteLeaseLock::release() noexcept {
    if (fd_ >= 0 && held_) ::flock(fd_, LOCK_UN);
    held_ = false;
}

void RouteLeaseLock::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
}

} // namespace jorvale
