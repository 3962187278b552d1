/*
 * Lets one process per user hold a file lock and receive short text messages from later starts
 * over a local socket. A start first tries InstanceLock::claim(); the holder calls listen(), the
 * others call handOff(). Each accepted connection is read line by line, and whole lines go through
 * deliver() to the handler or, until one is set, into a bounded waiting list.
 */
#include "Apps/macOS/App/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QTimer>

namespace jorvale::app {
namespace {

constexpr qint64 kMessageLimit = 4096;

bool sameUser(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // The kernel supplies the peer's credentials, not the peer itself; if they cannot be read, the
    // connection counts as another user's.
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

QString folderPath() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR at /run/user/1000 the folder is /run/user/1000/jorvale. It is made on
    // each call, so lockPath() and socketPath() work in either order.
    QString folder = base.isEmpty() ? QString("/tmp/jorvale-%1").arg(::getuid()) : base + "/jorvale";
    QDir().mkpath(folder);
    ::chmod(folder.toLocal8Bit().constData(), 0700);
    return folder;
}

} // namespace

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the flock; the file itself stays on disk for the next claim.
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool InstanceLock::claim() {
    // Opening the file again would give a separate lock owner, and flock would then refuse this
    // object because of its own first lock.
    if (descriptor_ >= 0) return true;
    const int fd =
        ::open(SingleInstance::lockPath().toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Non-blocking, so that a waiting start can alternate between claiming and handing off.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600);
    descriptor_ = fd;
    return true;
}

SingleInstance::SingleInstance(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { accept(); });
}

SingleInstance::~SingleInstance() { server_.close(); }

QString SingleInstance::socketPath() { return folderPath() + "/app.sock"; }

QString SingleInstance::lockPath() { return folderPath() + "/app.lock"; }

bool SingleInstance::handOff(const QString& message, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    // The line feed marks the message as complete; without it the receiver would keep the bytes
    // buffered and deliver nothing.
    socket.write(message.toUtf8() + "\n");
    socket.flush();
    // The blocking wait sends the bytes without an event loop, which a starting process does not
    // run yet.
    socket.waitForBytesWritten(timeoutMilliseconds);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(const InstanceLock& lock) {
    if (!lock.held()) return false;
    // Makes repeated calls harmless; the caller listens again whenever the state is active.
    if (server_.isListening()) return true;
    const QString path = socketPath();
    // The lock is ours: a socket there was left by an instance that has ended.
    QLocalServer::removeServer(path);
    // Takes effect only when set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) return false;
    ::chmod(path.toLocal8Bit().constData(), 0600);
    return true;
}

void SingleInstance::accept() {
    // One signal can stand for several waiting connections, so the queue is emptied until it gives
    // null.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (connections_ >= kConnectionLimit || !sameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++connections_;
        // Counting down on destruction covers every way a connection ends, once each; refused
        // sockets never get here and are never counted.
        QObject::connect(socket, &QObject::destroyed, this, [this] { --connections_; });
        const auto drop = [socket] {
            socket->abort();
            socket->deleteLater();
        };
        // As a child of the socket the timer goes with it, so it cannot fire for a deleted
        // connection.
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        QObject::connect(idle, &QTimer::timeout, socket, drop);
        idle->start(idleLimit_);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, idle, drop] {
            idle->start(idleLimit_);
            while (socket->canReadLine()) {
                // readLine's size counts a terminating null: this reads at most the limit plus the
                // line feed. A line whose feed lies beyond that is too long, never split in two.
                const QByteArray line = socket->readLine(kMessageLimit + 2);
                // With the limit at 4096 at most 4097 bytes are read: 4096 of text and the feed
                // fit, while 4097 of text arrive without their feed and end the connection.
                if (!line.endsWith('\n')) {
                    drop();
                    return;
                }
                deliver(QString::fromUtf8(line).trimmed());
            }
            // What is left has no line feed yet. Exactly 4096 bytes may still be completed by one;
            // 4097 are already too long, and dropping them bounds the buffer.
            if (socket->bytesAvailable() > kMessageLimit) drop();
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void SingleInstance::setHandler(Handler handler) {
    handler_ = std::move(handler);
    // The list is moved out first, so a handler that leads back into this object cannot change it
    // during the loop.
    std::vector<QString> waiting = std::move(waiting_);
    waiting_.clear();
    if (handler_) {
        for (const auto& message : waiting) handler_(message);
    }
}

void SingleInstance::deliver(const QString& message) {
    if (handler_) {
        handler_(message);
    } else if (waiting_.size() < static_cast<std::size_t>(kConnectionLimit)) {
        waiting_.push_back(message);
    }
}

} // namespace jorvale::app
