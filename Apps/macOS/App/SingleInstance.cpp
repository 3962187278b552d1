#include "Apps/macOS/App/SingleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace jorvale::app {
namespace {

constexpr qint64 kMessageLimit = 4096;

bool sameUser(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

} // namespace

QString SingleInstance::socketPath() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder = base.isEmpty() ? QString("/tmp/jorvale-%1").arg(::getuid()) : base + "/jorvale";
    QDir().mkpath(folder);
    ::chmod(folder.toLocal8Bit().constData(), 0700);
    return folder + "/app.sock";
}

bool SingleInstance::handOff(const QString& message, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    socket.write(message.toUtf8() + "\n");
    socket.flush();
    socket.waitForBytesWritten(timeoutMilliseconds);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(Handler handler) {
    handler_ = std::move(handler);
    const QString path = socketPath();
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        // Nobody answered on it (handOff failed first): a stale socket of a crashed instance.
        QLocalServer::removeServer(path);
        if (!server_.listen(path)) return false;
    }
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            if (!sameUser(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                while (socket->canReadLine()) {
                    // readLine's size counts a terminating null: this reads at most the limit plus the
                    // line feed. A line whose feed lies beyond that is too long, never split in two.
                    const QByteArray line = socket->readLine(kMessageLimit + 2);
                    if (!line.endsWith('\n')) {
                        socket->abort();
                        return;
                    }
                    if (handler_) handler_(QString::fromUtf8(line).trimmed());
                }
                if (socket->bytesAvailable() > kMessageLimit) socket->abort();
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

} // namespace jorvale::app
