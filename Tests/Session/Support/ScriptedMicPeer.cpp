/*
 * Plays the other end of a session over a real loopback TLS connection. The constructor starts a
 * thread that connects, completes the handshake, exports the channel binding and then loops over
 * writing and reading; the socket is used by that thread alone. Test calls queue bytes or set
 * flags and write to a pipe that ends the thread's poll. Complete frames are recorded in order of
 * arrival and handed out as copies taken under the mutex.
 */
#include "Tests/Session/Support/ScriptedMicPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Shared/Networking/SessionCapabilities.h"
#include "Shared/Networking/SessionTransport.h"

namespace jorvale::testing {

namespace {

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Small frames go out at once instead of waiting to be merged with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The length is written high byte first: a payload of 300 bytes gives 0, 0, 1, 44 after the kind
// byte.
std::vector<std::uint8_t> framed(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes{kind};
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

} // namespace

std::vector<std::string> ScriptedMicPeer::fullCapabilities() {
    std::vector<std::string> list = SessionCapabilities::offer(SessionSwitches{});
    return list;
}

ScriptedMicPeer::ScriptedMicPeer(std::uint16_t port, Options options)
    : key_(options.key ? *options.key : platform::P256SigningKey::generate()), answerProbes_(options.answerProbes),
      confirmSpeakerCodec_(options.confirmSpeakerCodec) {
    // The pipe must exist before the thread starts, since the thread polls it. If it cannot be
    // made, both ends are -1 and the loop relies on its 2 ms poll timeout to notice queued work.
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, port] { run(port); });
}

ScriptedMicPeer::~ScriptedMicPeer() {
    // The flag is set before the wake so that the woken thread sees it. The pipe is closed after
    // the join because the thread reads from it until then.
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void ScriptedMicPeer::wake() {
    const std::uint8_t byte = 1;
    // The write end does not block. If the pipe is full the byte is dropped, but the bytes already
    // in it wake the thread just as well.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

std::vector<std::uint8_t> ScriptedMicPeer::channelBinding() const {
    std::lock_guard lock(mutex_);
    return binding_;
}

// Signs the exported channel binding, which is empty until the handshake is done, so call this
// once connected_ is set. Passing no capabilities builds a hello without a list.
ControlMessage ScriptedMicPeer::hello(std::optional<std::vector<std::string>> capabilities, std::string name) const {
    ControlMessage message;
    message.kind = ControlMessage::Kind::hello;
    message.name = std::move(name);
    message.publicKey = publicKey();
    message.signature = key_.signature(channelBinding());
    message.capabilities = std::move(capabilities);
    message.platform = std::string("mac");
    message.mobileFormFactor = std::string("iPhone");
    return message;
}

void ScriptedMicPeer::send(const ControlMessage& message) { sendFrame(1, message.encodedBytes()); }

void ScriptedMicPeer::sendFrame(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
    sendBytes(framed(kind, payload));
}

void ScriptedMicPeer::sendBytes(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        outgoing_.push_back(std::move(bytes));
    }
    wake();
}

void ScriptedMicPeer::close() {
    closing_.store(true);
    wake();
}

std::vector<PeerFrame> ScriptedMicPeer::frames() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<ControlMessage> ScriptedMicPeer::controls() const {
    std::vector<ControlMessage> list;
    for (const PeerFrame& frame : frames()) {
        if (frame.kind != 1) continue;
        // A control frame that cannot be decoded is left out here but still appears in frames().
        try {
            list.push_back(ControlMessage::decode(std::span<const std::uint8_t>(frame.payload)));
        } catch (...) {
        }
    }
    return list;
}

std::optional<ControlMessage> ScriptedMicPeer::control(ControlMessage::Kind kind, std::size_t skip) const {
    for (const ControlMessage& message : controls()) {
        if (message.kind != kind) continue;
        // Only messages of the wanted kind use up skip: 0 returns the first of them, 1 the second.
        if (skip-- == 0) return message;
    }
    return std::nullopt;
}

std::vector<std::vector<std::uint8_t>> ScriptedMicPeer::audioPayloads(std::uint8_t kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> list;
    for (const PeerFrame& frame : received_) {
        if (frame.kind == kind) list.push_back(frame.payload);
    }
    return list;
}

std::size_t ScriptedMicPeer::count(ControlMessage::Kind kind) const {
    std::size_t n = 0;
    for (const ControlMessage& message : controls()) n += message.kind == kind ? 1 : 0;
    return n;
}

// Runs with mutex_ already held by run(). Replies therefore go straight into outgoing_, since
// sendBytes() would lock the same mutex again and deadlock. They are written on a later pass of
// the loop.
void ScriptedMicPeer::handleFrame(PeerFrame frame) {
    if (frame.kind == 1) {
        try {
            ControlMessage message = ControlMessage::decode(std::span<const std::uint8_t>(frame.payload));
            if (confirmSpeakerCodec_ && message.kind == ControlMessage::Kind::speakerReady && message.codec &&
                message.session) {
                ControlMessage reply;
                reply.kind = ControlMessage::Kind::codecReady;
                reply.session = message.session;
                outgoing_.push_back(framed(1, reply.encodedBytes()));
            }
            if (message.kind == ControlMessage::Kind::ping && message.reason == std::string("link-probe-request")) {
                // Counted whether or not a reply follows, so a test can leave probes unanswered
                // and still see that they arrived.
                ++probeRequests_;
                if (answerProbes_.load()) {
                    ControlMessage reply;
                    reply.kind = ControlMessage::Kind::ping;
                    reply.session = message.session;
                    reply.reason = std::string("link-probe-reply");
                    outgoing_.push_back(framed(1, reply.encodedBytes()));
                }
            }
        } catch (...) {
        }
    }
    received_.push_back(std::move(frame));
}

void ScriptedMicPeer::run(std::uint16_t port) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // An ALPN name carries its length in front: 0x0e is 14, the number of characters after it. The
    // size passed on leaves out the terminating zero.
    static const unsigned char alpn[] = "\x0ejorvale-tcp-v1";
    SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn - 1);
    int fd = connectLoopback(port);
    SSL* ssl = nullptr;
    bool ok = fd >= 0;
    if (ok) {
        // The socket is still blocking here, so one SSL_connect call runs the whole handshake. It
        // becomes non-blocking afterwards, as the loop needs.
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
    }
    if (ok) {
        std::vector<std::uint8_t> binding(SessionTransport::pairingExporterLength);
        const std::string label(SessionTransport::pairingExporterLabel);
        ok = SSL_export_keying_material(ssl, binding.data(), binding.size(), label.data(), label.size(), nullptr, 0,
                                        0) == 1;
        // The binding is stored before connected_ is set, so whoever sees that flag also finds the
        // binding.
        std::lock_guard lock(mutex_);
        binding_ = std::move(binding);
    }
    if (!ok) {
        ERR_clear_error();
        ended_.store(true);
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        connected_.store(true);
    }
    std::vector<std::uint8_t> pending;
    bool closedOurSide = false;
    while (ok && !stopping_.load()) {
        {
            std::lock_guard lock(mutex_);
            while (!outgoing_.empty()) {
                pending.insert(pending.end(), outgoing_.front().begin(), outgoing_.front().end());
                outgoing_.pop_front();
            }
        }
        while (!pending.empty()) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl, pending.data(), pending.size(), &written) == 1) {
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(written));
                continue;
            }
            const int error = SSL_get_error(ssl, 0);
            ERR_clear_error();
            // Wanting to read or write means only that the socket is not ready, and the rest stays
            // in pending for the next pass. Any other error ends the loop.
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) ok = false;
            break;
        }
        // Waits until pending is written, then tells the server that nothing more will come.
        // Reading goes on until the server ends its side.
        if (closing_.load() && !closedOurSide && pending.empty()) {
            SSL_shutdown(ssl);
            closedOurSide = true;
        }
        std::uint8_t chunk[16'384];
        std::size_t got = 0;
        bool readAny = false;
        while (ok && SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1) {
            readAny = true;
            std::lock_guard lock(mutex_);
            buffer_.insert(buffer_.end(), chunk, chunk + got);
            while (buffer_.size() >= 5) {
                // A frame is taken only when complete; a partial one stays in buffer_ for later
                // reads. The length is widened before 5 is added, because in 32 bits 0xFFFFFFFF +
                // 5 would wrap to 4 and pass the check.
                const std::uint32_t length = std::uint32_t{buffer_[1]} << 24 | std::uint32_t{buffer_[2]} << 16 |
                                             std::uint32_t{buffer_[3]} << 8 | std::uint32_t{buffer_[4]};
                if (buffer_.size() < 5 + std::size_t{length}) break;
                PeerFrame frame{buffer_[0], std::vector<std::uint8_t>(buffer_.begin() + 5, buffer_.begin() + 5 + length)};
                buffer_.erase(buffer_.begin(), buffer_.begin() + 5 + length);
                handleFrame(std::move(frame));
            }
        }
        // A pass that read something skips this test and loops again, so an end that follows data
        // is noticed on a later pass.
        if (!readAny) {
            const int error = SSL_get_error(ssl, 0);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ok = false;
        }
        if (ok && !readAny) {
            // Woken by the socket or by a frame the test queued.
            pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(entries, wake_[0] >= 0 ? 2 : 1, 2);
            // Empties the pipe, or the next poll would return at once. The read end does not
            // block, so this stops when nothing is left.
            std::uint8_t drained[64];
            while (wake_[0] >= 0 && ::read(wake_[0], drained, sizeof drained) > 0) {
            }
        }
    }
    ended_.store(true);
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(context);
}

} // namespace jorvale::testing
