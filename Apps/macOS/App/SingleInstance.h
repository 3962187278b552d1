#pragma once
// One application per user: the first instance claims a per-user lock and listens on a per-user local
// socket; a later start hands its message (an address such as "jorvale-mac://home", or "activate") to the
// first and exits.
//
// 1. The lock file and the socket live in $XDG_RUNTIME_DIR/jorvale/ (else /tmp/jorvale-<uid>/), a folder
//    made 0700; both are made 0600. A connection from another user (checked by the peer's credentials) is
//    dropped unread.
// 2. claim() takes the lock atomically (an exclusive flock, held until the object goes or the process ends);
//    only its holder listens. A socket left by a crashed instance is therefore stale and is replaced; a
//    process that does not hold the lock never touches the socket.
// 3. Messages are one line of UTF-8 text each, at most 4 KiB; longer ones are dropped.
// 4. At most kConnectionLimit connections are served at once (later ones are closed at once), and a
//    connection that sends nothing for its idle time is closed.
// 5. A quitting instance closes its socket: a start meanwhile hands nothing to it and waits for the lock.
// 6. Main thread only.

#include <chrono>
#include <functional>
#include <vector>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace jorvale::app {

// The per-user instance lock; no Qt object, so that it can be claimed before the application is made.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock; true when this object holds it (also when it already did).
    bool claim();
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

class SingleInstance : public QObject {
public:
    using Handler = std::function<void(const QString& message)>;
    static constexpr int kConnectionLimit = 16;
    static constexpr std::chrono::milliseconds kIdleLimit{5000};

    explicit SingleInstance(std::chrono::milliseconds idleLimit = kIdleLimit);
    ~SingleInstance() override;

    static QString socketPath();
    static QString lockPath();

    // Sends `message` to a running instance; true when one took it.
    static bool handOff(const QString& message, int timeoutMilliseconds = 1000);

    // Listens for later instances; false when `lock` is not held or the socket cannot be made. Messages that
    // arrive before a handler is set are kept for it. Listening again after close() makes the socket anew.
    bool listen(const InstanceLock& lock);
    // Stops taking hand-offs and removes the socket (the lock stays held): a later start waits for the lock.
    void close() { server_.close(); }
    bool listening() const { return server_.isListening(); }
    void setHandler(Handler handler);

    // Connections being served now.
    int connections() const { return connections_; }

private:
    void accept();
    void deliver(const QString& message);

    std::chrono::milliseconds idleLimit_;
    int connections_ = 0;
    QLocalServer server_;
    Handler handler_;
    std::vector<QString> waiting_;
};

} // namespace jorvale::app
