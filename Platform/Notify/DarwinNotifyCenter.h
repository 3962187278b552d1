#pragma once
// Named notifications between the processes of one user, without payload (the platform's Darwin notify
// center).
//
// 1. Every observer of a name binds one Unix datagram socket in folder(name), inside the user's private
//    temporary folder (0700), so only this user's processes post to or observe it.
// 2. post() sends one empty datagram to every observer socket of the name, without blocking and without
//    waiting; a socket file whose observer has gone is removed on the way. Any thread; never throws.
//    Deliveries of one name may coalesce: an observer learns that at least one post came since it last
//    looked, as observers of the platform's center do.
// 3. An observer lives as long as its object; its socket file goes with it. It is owned by one thread;
//    its descriptor may be watched by an event loop.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace jorvale::platform {

namespace DarwinNotifyCenter {

// Absent for a name that is not one safe path component (empty, ".", "..", '/', NUL, over 200 bytes).
std::filesystem::path folder(std::string_view name);
// The number of observers that were reached.
std::size_t post(std::string_view name);

} // namespace DarwinNotifyCenter

class DarwinNotificationObserver {
public:
    // Throws std::invalid_argument for a name post() would refuse, std::runtime_error when the socket
    // cannot be made.
    explicit DarwinNotificationObserver(std::string_view name);
    ~DarwinNotificationObserver();
    DarwinNotificationObserver(const DarwinNotificationObserver&) = delete;
    DarwinNotificationObserver& operator=(const DarwinNotificationObserver&) = delete;

    int descriptor() const { return fd_; }
    // True when at least one notification arrived since the last call that returned true; waits up to
    // `timeout` for one. Takes every waiting delivery at once.
    bool wait(std::chrono::milliseconds timeout);

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace jorvale::platform
