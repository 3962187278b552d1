#pragma once
// One application per user: the first instance listens on a per-user local socket; a later start hands its
// message (an address such as "jorvale-mac://home", or "activate") to the first and exits.
//
// 1. The socket lives in $XDG_RUNTIME_DIR/jorvale/ (else /tmp/jorvale-<uid>/), a folder made 0700; the
//    socket itself is owner-only. A connection from another user (checked by the peer's credentials) is
//    dropped unread.
// 2. A stale socket left by a crashed instance (nobody answers) is removed and taken over.
// 3. Messages are one line of UTF-8 text each, at most 4 KiB; longer ones are dropped.
// 4. Main thread only.

#include <functional>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace jorvale::app {

class SingleInstance : public QObject {
public:
    using Handler = std::function<void(const QString& message)>;

    static QString socketPath();

    // Sends `message` to a running instance; true when one took it.
    static bool handOff(const QString& message, int timeoutMilliseconds = 1000);

    // Listens for later instances; false when the socket cannot be made.
    bool listen(Handler handler);

private:
    QLocalServer server_;
    Handler handler_;
};

} // namespace jorvale::app
