#pragma once
// Test-only helpers: a throw-away server identity as a PKCS#12 archive, and a blocking OpenSSL client that
// plays the peer on loopback.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <ctime>
#include <vector>

#include <openssl/ssl.h>

namespace jorvale::testing {

// A fresh P-256 key with a self-signed certificate, as a DER PKCS#12 archive under `passphrase`.
std::vector<std::uint8_t> makePKCS12(const std::string& passphrase, const std::string& commonName = "Jorvale Test");

struct TLSClientOptions {
    std::vector<std::string> applicationProtocols{"jorvale-tcp-v1"};  // empty: no ALPN extension
    int minimumVersion = TLS1_2_VERSION;
    int maximumVersion = TLS1_3_VERSION;
};

class TLSTestClient {
public:
    // Connects to 127.0.0.1:port and completes the handshake; nullptr (and `failure` filled) when it fails.
    static std::unique_ptr<TLSTestClient> connect(std::uint16_t port, const TLSClientOptions& options,
                                                  std::string* failure = nullptr);
    ~TLSTestClient();

    std::string applicationProtocol() const;
    int version() const;
    std::vector<std::uint8_t> exportKeyingMaterial(const std::string& label, std::size_t length) const;

    bool write(const std::vector<std::uint8_t>& bytes);
    // Reads exactly `count` bytes; nullopt at the end of the stream or on an error (10 s timeout).
    std::optional<std::vector<std::uint8_t>> read(std::size_t count);
    // True when the server ended the stream (or the connection) within the timeout.
    bool readsEndOfStream();
    // Sends the close alert and closes the socket.
    void close();

private:
    TLSTestClient() = default;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// Opens a plain TCP connection to 127.0.0.1:port and returns its descriptor (-1 on failure).
int connectTCP(std::uint16_t port);

// Runs a shell command line, returns its standard output.
std::string runCommand(const std::string& commandLine);

std::string hex(const std::vector<std::uint8_t>& bytes);

// Network objects hold a strand of the queue they were started on, and their pending I/O keeps them alive on
// the network thread for a moment after cancel(); a test waits for that before its queue goes away.
template <typename T>
bool waitUntilReleased(const std::weak_ptr<T>& object, int milliseconds = 10000) {
    for (int i = 0; i < milliseconds && !object.expired(); ++i) {
        struct timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    return object.expired();
}

} // namespace jorvale::testing
