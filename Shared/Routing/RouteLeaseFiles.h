#pragma once
// Where the output route lease lives, and its lock.
//
//   <Application Support>/Jorvale/OutputRoute/      0700, a real folder owned by this user
//   <Application Support>/Jorvale/OutputRoute/lease.lock   0600, never removed; flock marks the owner
//   <Application Support>/Jorvale/OutputRoute/lease.json   the journal, while a switch awaits restoring
//
// 1. A lock is held by one process for its whole run; it is released by release() or by the exit.
// 2. Lock and folder calls run on the caller's thread; failures throw FileIOError with the system's text.

#include <filesystem>

namespace jorvale {

struct RouteLeaseLocation {
    std::filesystem::path folder;
    std::filesystem::path journal;
    std::filesystem::path lockFile;

    static RouteLeaseLocation in(const std::filesystem::path& folder);
    // The per-user Application Support folder plus "Jorvale/OutputRoute", read from the environment.
    static RouteLeaseLocation standard();
};

// Creates the folder (and its parents) or accepts an existing one, then makes sure it is a real folder
// (not a symbolic link) owned by this user, with permissions 0700.
void prepareRouteLeaseFolder(const std::filesystem::path& folder);

class RouteLeaseLock {
public:
    enum class Result {
        acquired,
        heldElsewhere, // another process holds the lock
    };

    RouteLeaseLock() = default;
    RouteLeaseLock(RouteLeaseLock&& other) noexcept;
    RouteLeaseLock& operator=(RouteLeaseLock&& other) noexcept;
    RouteLeaseLock(const RouteLeaseLock&) = delete;
    RouteLeaseLock& operator=(const RouteLeaseLock&) = delete;
    ~RouteLeaseLock();

    // Opens (creating it 0600, never through a symbolic link, close-on-exec) and locks the file,
    // exclusive and non-blocking. heldElsewhere only for EWOULDBLOCK; every other failure throws.
    Result acquire(const std::filesystem::path& lockFile);
    // LOCK_UN; the descriptor stays open until close().
    void release() noexcept;
    void close() noexcept;

    bool isHeld() const noexcept { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

} // namespace jorvale
