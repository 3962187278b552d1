#include "Platform/Network/NetworkConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

namespace jorvale::platform {

std::string_view stateName(NetworkConnection::State state) {
    switch (state) {
    case NetworkConnection::State::setup: return "setup";
    case NetworkConnection::State::waiting: return "waiting";
    case NetworkConnection::State::preparing: return "preparing";
    case NetworkConnection::State::ready: return "ready";
    case NetworkConnection::State::failed: return "failed";
    case NetworkConnection::State::cancelled: return "cancelled";
    }
    return "setup";
}

namespace {

void setIntOption(int fd, int level, int name, int value) {
    // Best effort: an option the kernel refuses leaves the connection usable with the default.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

std::shared_ptr<NetworkConnection> NetworkConnection::makeAccepted(asio::ip::tcp::socket socket,
                                                                   std::shared_ptr<TLSServerContext> tls,
                                                                   const NetworkParameters& parameters) {
    const int fd = socket.native_handle();
    const TCPOptions& tcp = parameters.tcp;
    if (tcp.noDelay) setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (tcp.disableAckStretching) setIntOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    if (tcp.enableKeepalive) {
        setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(tcp.keepaliveIdle.count()));
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(tcp.keepaliveInterval.count()));
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, tcp.keepaliveCount);
    }
    NetworkPath path = parameters.pathInspector ? parameters.pathInspector->inspect(fd) : NetworkPath{};
    return std::shared_ptr<NetworkConnection>(
        new NetworkConnection(std::move(socket), std::move(tls), std::move(path), parameters.socketQueueOwner));
}

NetworkConnection::NetworkConnection(asio::ip::tcp::socket socket, std::shared_ptr<TLSServerContext> tls,
                                     NetworkPath path, std::shared_ptr<void> home)
    : home_(std::move(home)),
      tls_(std::move(tls)),
      strand_(asio::make_strand(socket.get_executor())),
      stream_(std::move(socket), tls_->context()),
      path_(std::move(path)) {}

NetworkConnection::~NetworkConnection() {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
}

NetworkConnection::StateValue NetworkConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<NetworkPath> NetworkConnection::currentPath() const {
    std::lock_guard lock(mutex_);
    NetworkPath path = path_;
    if (state_.state == State::failed || state_.state == State::cancelled) path.status = NetworkPath::Status::unsatisfied;
    return path;
}

std::optional<NetworkEndpoint> NetworkConnection::remoteEndpoint() const {
    std::lock_guard lock(mutex_);
    return path_.remoteEndpoint;
}

std::optional<std::vector<std::uint8_t>> NetworkConnection::exportedKeyingMaterial(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = keyingMaterial_.find(label);
    if (found == keyingMaterial_.end()) return std::nullopt;
    return found->second;
}

std::string NetworkConnection::applicationProtocol() const {
    std::lock_guard lock(mutex_);
    return applicationProtocol_;
}

bool NetworkConnection::hasTLSMetadata() const {
    std::lock_guard lock(mutex_);
    return tlsEstablished_;
}

void NetworkConnection::setState(State state, std::optional<NetworkError> error) {
    std::lock_guard lock(mutex_);
    if (state_.state == State::failed || state_.state == State::cancelled) return;
    state_ = StateValue{state, std::move(error)};
}

NetworkError NetworkConnection::translate(const std::error_code& code) const {
    if (code == asio::error::eof) return NetworkError(NetworkErrc::endOfStream);
    if (code == asio::ssl::error::stream_truncated) return NetworkError(NetworkErrc::streamTruncated);
    if (code == asio::error::operation_aborted) return NetworkError(NetworkErrc::cancelled);
    return NetworkError(code);
}

void NetworkConnection::start(asio::any_io_executor queue) {
    asio::dispatch(strand_, [self = shared_from_this(), queue = std::move(queue)]() mutable {
        if (self->queue_) return;  // started once
        self->queue_.emplace(asio::make_strand(queue));
        {
            std::lock_guard lock(self->readMutex_);
            self->started_ = true;
        }
        if (self->state().state != State::setup) return;
        self->setState(State::preparing);
        self->stream_.async_handshake(
            asio::ssl::stream_base::server, asio::bind_executor(self->strand_, [self](const std::error_code& error) {
                if (self->state().state == State::cancelled) return;
                if (error) {
                    self->fail(NetworkError(error, "TLS handshake failed"));
                    return;
                }
                SSL* ssl = self->stream_.native_handle();
                const unsigned char* protocol = nullptr;
                unsigned int protocolLength = 0;
                SSL_get0_alpn_selected(ssl, &protocol, &protocolLength);
                std::map<std::string, std::vector<std::uint8_t>> exported;
                for (const KeyingMaterialExport& request : self->tls_->options().keyingMaterialExports) {
                    std::vector<std::uint8_t> bytes(request.length);
                    if (SSL_export_keying_material(ssl, bytes.data(), bytes.size(), request.label.data(),
                                                   request.label.size(), nullptr, 0, 0) == 1) {
                        exported.emplace(request.label, std::move(bytes));
                    }
                }
                {
                    std::lock_guard lock(self->mutex_);
                    self->applicationProtocol_.assign(reinterpret_cast<const char*>(protocol), protocolLength);
                    self->keyingMaterial_ = std::move(exported);
                    self->tlsEstablished_ = true;
                }
                if (!self->tls_->options().applicationProtocols.empty() && protocolLength == 0) {
                    self->fail(NetworkError(NetworkErrc::applicationProtocolRefused));
                    return;
                }
                self->setState(State::ready);
                self->writeNext();
            }));
    });
}

void NetworkConnection::fail(NetworkError error) {
    setState(State::failed, error);
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
    failPendingSends(error);
}

void NetworkConnection::failPendingSends(const NetworkError& error) {
    std::deque<PendingSend> pending;
    pending.swap(sends_);
    if (writing_ && !pending.empty()) {
        // The one being written completes through its own handler.
        sends_.push_back(std::move(pending.front()));
        pending.pop_front();
    }
    for (PendingSend& send : pending) {
        deliver([completion = std::move(send.completion), error] {
            if (completion) completion(error);
        });
    }
}

void NetworkConnection::cancel() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        State before = self->state().state;
        if (before == State::cancelled) return;
        {
            std::lock_guard lock(self->mutex_);
            self->state_ = StateValue{State::cancelled, std::nullopt};
        }
        std::error_code ignored;
        self->stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        self->stream_.lowest_layer().close(ignored);
        self->failPendingSends(NetworkError(NetworkErrc::cancelled));
    });
}

void NetworkConnection::send(std::vector<std::uint8_t> bytes, SendCompletion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), completion = std::move(completion)]() mutable {
        State current = self->state().state;
        if (current == State::failed || current == State::cancelled) {
            NetworkError error(current == State::cancelled ? NetworkErrc::cancelled : NetworkErrc::notConnected);
            if (!self->queue_) return;  // never started: there is no queue to complete on
            self->deliver([completion = std::move(completion), error] {
                if (completion) completion(error);
            });
            return;
        }
        self->sends_.push_back(PendingSend{std::move(bytes), std::move(completion)});
        if (current == State::ready) self->writeNext();
    });
}

void NetworkConnection::writeNext() {
    if (writing_ || sends_.empty()) return;
    writing_ = true;
    asio::async_write(stream_, asio::buffer(sends_.front().bytes),
                      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          self->writing_ = false;
                          PendingSend done = std::move(self->sends_.front());
                          self->sends_.pop_front();
                          std::optional<NetworkError> result;
                          if (error) {
                              result = self->state().state == State::cancelled ? NetworkError(NetworkErrc::cancelled)
                                                                                : self->translate(error);
                          }
                          self->deliver([completion = std::move(done.completion), result] {
                              if (completion) completion(result);
                          });
                          if (error) {
                              if (self->state().state != State::cancelled) self->fail(*result);
                              self->failPendingSends(*result);
                              return;
                          }
                          self->writeNext();
                      }));
}

bool NetworkConnection::Received::final() const { return error.has_value() || isComplete; }

NetworkConnection::Received NetworkConnection::takeAhead(std::size_t maximumLength) {
    Received taken;
    if (ahead_->bytes.size() <= maximumLength) {
        taken = std::move(*ahead_);
        ahead_.reset();
        return taken;
    }
    // The rest stays ahead, with the end or failure that followed it.
    const auto cut = ahead_->bytes.begin() + static_cast<std::ptrdiff_t>(maximumLength);
    taken.bytes.assign(ahead_->bytes.begin(), cut);
    ahead_->bytes.erase(ahead_->bytes.begin(), cut);
    return taken;
}

bool NetworkConnection::answerLocked(State current, std::size_t maximumLength, ReceiveCompletion& completion,
                                     std::unique_lock<std::mutex>& lock) {
    if (waiting_ || maximumLength == 0) return false;
    if (ahead_ && (current == State::ready || ahead_->final())) {
        Received result = takeAhead(maximumLength);
        // A result taken whole leaves nothing ahead: the next read starts now, on the strand.
        const bool next = current == State::ready && !result.final() && !ahead_ && !reading_;
        if (next) {
            reading_ = true;
            readMaximum_ = maximumLength;
        }
        lock.unlock();
        deliverReceived(std::move(completion), std::move(result));
        if (next) asio::dispatch(strand_, [self = shared_from_this()] { self->startRead(); });
        return true;
    }
    if (reading_ && current == State::ready) {
        waiting_ = std::move(completion);
        waitingMaximum_ = maximumLength;
        return true;
    }
    return false;
}

void NetworkConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                                ReceiveCompletion completion) {
    (void)minimumIncompleteLength;  // a read delivers whatever has arrived, at least one byte
    {
        // A read under way or a result read ahead: answered from here, without a hop to the strand.
        const State current = state().state;
        std::unique_lock lock(readMutex_);
        if (started_ && answerLocked(current, maximumLength, completion, lock)) return;
    }
    asio::dispatch(strand_, [self = shared_from_this(), maximumLength, completion = std::move(completion)]() mutable {
        if (!self->queue_) return;
        State current = self->state().state;
        std::unique_lock lock(self->readMutex_);
        if (self->answerLocked(current, maximumLength, completion, lock)) return;
        if (current != State::ready || self->waiting_ || self->reading_ || maximumLength == 0) {
            lock.unlock();
            NetworkErrc code = current == State::cancelled ? NetworkErrc::cancelled : NetworkErrc::notConnected;
            self->deliver([completion = std::move(completion), code] { completion({}, NetworkError(code), false); });
            return;
        }
        self->waiting_ = std::move(completion);
        self->waitingMaximum_ = maximumLength;
        self->readMaximum_ = maximumLength;
        self->reading_ = true;
        lock.unlock();
        self->startRead();
    });
}

void NetworkConnection::deliverReceived(ReceiveCompletion completion, Received result, bool now) {
    auto work = [completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result.bytes), std::move(result.error), result.isComplete);
    };
    if (now && queue_) {
        asio::dispatch(*queue_, std::move(work));
        return;
    }
    deliver(std::move(work));
}

void NetworkConnection::startRead() {
    readBuffer_.resize(readMaximum_);
    stream_.async_read_some(asio::buffer(readBuffer_),
                            asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error,
                                                                                     std::size_t count) {
                                self->readDone(error, count);
                            }));
}

void NetworkConnection::readDone(const std::error_code& error, std::size_t count) {
    Received result;
    result.bytes.assign(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
    if (error == asio::error::eof) {
        result.isComplete = true;
    } else if (error) {
        NetworkError failure = state().state == State::cancelled ? NetworkError(NetworkErrc::cancelled) : translate(error);
        if (state().state != State::cancelled) fail(failure);
        result.error = failure;
    }
    const bool ready = state().state == State::ready;
    ReceiveCompletion completion;
    bool next = false;
    {
        std::lock_guard lock(readMutex_);
        reading_ = false;
        if (!waiting_) {
            ahead_ = std::move(result);
            return;
        }
        completion = std::move(waiting_);
        waiting_ = nullptr;
        if (result.bytes.size() > waitingMaximum_) {
            ahead_ = std::move(result);
            result = takeAhead(waitingMaximum_);
        }
        // Read ahead once: the caller's next receive then finds this read under way (or its result) and
        // needs no hop to the strand.
        next = ready && !result.final() && !ahead_;
        reading_ = next;
    }
    if (next) startRead();
    deliverReceived(std::move(completion), std::move(result), true);
}

} // namespace jorvale::platform
