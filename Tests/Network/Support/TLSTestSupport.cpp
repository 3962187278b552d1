/*
 * Builds an in-memory P-256 identity for a server under test and plays that server's client with
 * OpenSSL. A client comes only from connect(), which sets up the context, opens the socket through
 * connectTCP and finishes the handshake; the other methods work on that session. Failures are
 * reported as null, false, an empty value or nullopt, while makePKCS12 throws. OpenSSL keeps its
 * error queue per thread, so a failed handshake or read empties it before returning.
 */
#include "Tests/Network/Support/TLSTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace jorvale::testing {

std::vector<std::uint8_t> makePKCS12(const std::string& passphrase, const std::string& commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
    X509* certificate = X509_new();
    // The X.509 version field counts from zero, so 2 means version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Starting a minute in the past keeps the certificate valid for a clock that runs slightly
    // behind; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // Issuer equal to subject makes it self-signed. Names, validity and key must be in place
    // before X509_sign, whose signature covers them.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create(passphrase.c_str(), "identity", key, certificate, nullptr, 0, 0, 0, 0, 0);
    if (p12 == nullptr) throw std::runtime_error("PKCS12_create failed");
    // A null pointer makes i2d_PKCS12 allocate the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12, &der);
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return bytes;
}

int connectTCP(std::uint16_t port) {
    // Close-on-exec keeps the descriptor out of the processes that runCommand starts, which could
    // otherwise hold the connection open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Ten seconds for each blocking receive or send. Set before connect() because on Linux the
    // send timeout bounds that call too.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<TLSTestClient> TLSTestClient::connect(std::uint16_t port, const TLSClientOptions& options,
                                                      std::string* failure) {
    // Owned from the start: an early return runs the destructor, which copes with a half-built
    // client because unset members are null or -1.
    std::unique_ptr<TLSTestClient> client(new TLSTestClient());
    client->context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client->context_, options.minimumVersion);
    SSL_CTX_set_max_proto_version(client->context_, options.maximumVersion);
    // The peer authenticates the server by the channel binding, not by its certificate.
    SSL_CTX_set_verify(client->context_, SSL_VERIFY_NONE, nullptr);
    if (!options.applicationProtocols.empty()) {
        std::vector<unsigned char> wire;
        for (const std::string& name : options.applicationProtocols) {
            // ALPN lists each name behind a single length byte, so a name can have 1 to 255 bytes:
            // "jorvale-tcp-v1" becomes 14 followed by its 14 characters.
            wire.push_back(static_cast<unsigned char>(name.size()));
            wire.insert(wire.end(), name.begin(), name.end());
        }
        SSL_CTX_set_alpn_protos(client->context_, wire.data(), static_cast<unsigned int>(wire.size()));
    }
    client->fd_ = connectTCP(port);
    if (client->fd_ < 0) {
        if (failure) *failure = "connect failed";
        return nullptr;
    }
    client->ssl_ = SSL_new(client->context_);
    SSL_set_fd(client->ssl_, client->fd_);
    if (SSL_connect(client->ssl_) != 1) {
        if (failure) {
            // This text stays when the error queue is empty, as it can be after a plain socket
            // error.
            char text[256] = "handshake failed";
            unsigned long code = ERR_get_error();
            if (code != 0) ERR_error_string_n(code, text, sizeof text);
            *failure = text;
        }
        ERR_clear_error();
        return nullptr;
    }
    // In TLS 1.3 the server may still reject the client after its Finished; a short read exposes an alert.
    return client;
}

TLSTestClient::~TLSTestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    // SSL_set_fd leaves ownership of the descriptor with the client, so it is closed here, after
    // the session that uses it.
    if (fd_ >= 0) ::close(fd_);
}

std::string TLSTestClient::applicationProtocol() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

int TLSTestClient::version() const { return SSL_version(ssl_); }

std::vector<std::uint8_t> TLSTestClient::exportKeyingMaterial(const std::string& label, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    // No context value is passed, so the server has to export without one to get the same bytes.
    if (SSL_export_keying_material(ssl_, bytes.data(), length, label.data(), label.size(), nullptr, 0, 0) != 1) return {};
    return bytes;
}

bool TLSTestClient::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    return bytes.empty() || (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

// One call may deliver less than asked: for a count of 5, 2 bytes and then 3 take two rounds. A
// failure drops what had arrived; a count of 0 gives an empty vector.
std::optional<std::vector<std::uint8_t>> TLSTestClient::read(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t have = 0;
    while (have < count) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, bytes.data() + have, count - have, &got) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        have += got;
    }
    return bytes;
}

bool TLSTestClient::readsEndOfStream() {
    unsigned char byte = 0;
    std::size_t got = 0;
    for (;;) {
        if (SSL_read_ex(ssl_, &byte, 1, &got) == 1) continue;  // drain whatever was still in flight
        // The reason must be fetched before the queue is cleared, since SSL_get_error looks there.
        // A fatal alert counts as an end just as a close alert does.
        int error = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        // A timeout (EAGAIN on the socket) is not an end.
        return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
               error == SSL_ERROR_SSL;
    }
}

// Only the sending direction ends; the descriptor stays open until the destructor.
void TLSTestClient::close() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

// Output is empty both when the shell cannot be started and when the command prints nothing; the
// exit status is dropped.
std::string runCommand(const std::string& commandLine) {
    std::string output;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        // High half first: 0x3F gives 3 and 15, hence "3F".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

} // namespace jorvale::testing
