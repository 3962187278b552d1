#pragma once
// The receiving service's TLS server identity: a private key and a self-signed certificate, made once per
// user in process with OpenSSL and kept in the secure store as a PKCS#12 archive with its passphrase.
//
// 1. load() is synchronous and blocks its caller while a new identity is made; the runtime calls it off
//    the main thread. It holds no state between calls: each call reads the store and imports again.
// 2. The stored form is the JSON object {"data": <archive in Base64>, "password": <passphrase>} under the
//    account "tls-server-p12". The passphrase (two random UUID texts joined, 72 characters) is written
//    only into that item; no key ever reaches a file outside the store.
// 3. An item that is not that JSON object, or whose archive cannot be imported, is replaced by a new
//    identity. Failures are MicError identity faults: "本地 TLS 证书生成失败" when making one fails,
//    "TLS 身份导入失败：<reason>" when even a fresh archive cannot be imported; store errors propagate.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Network/TLSIdentity.h"
#include "Shared/Security/SecureStore.h"

namespace jorvale {

struct ServerTLSIdentity {
    ServerTLSIdentity() = delete;

    // The stored form of an identity.
    struct Bundle {
        std::vector<std::uint8_t> data;
        std::string password;

        std::string toJSON() const;
        // Nothing for anything but the two-key object with Base64 data.
        static std::optional<Bundle> fromJSON(const std::vector<std::uint8_t>& text);
    };

    static std::shared_ptr<const platform::TLSIdentity> load(const SecureStore& store);

    // A new 2048-bit RSA key with a self-signed certificate for "/CN=Jorvale Local Peer", valid 3650 days,
    // as a PKCS#12 archive under a fresh passphrase. Throws MicError "本地 TLS 证书生成失败".
    static Bundle generate();
};

} // namespace jorvale
