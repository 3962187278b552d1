#pragma once
// Small secrets and trust records of the receiver, kept as generic-password items of the one service
// "com.jorvale.poc" in the current user's keychain, one item per account.
//
// No state beyond the keychain it is given; both operations run synchronously on the caller's thread. Failures
// are MicError values whose message is one of the three prefixes followed by the keychain status in decimal.
// Item data never reaches a log.

#include "Platform/Security/Keychain.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jorvale {

class SecureStore {
public:
    static constexpr std::string_view service = "com.jorvale.poc";
    static constexpr std::string_view signingKeyAccount = "signing-key";
    static constexpr std::string_view serverIdentityAccount = "tls-server-p12";

    // The current user's keychain.
    SecureStore();
    // A given keychain (tests pass a private folder or a keychain that fails with a chosen status).
    explicit SecureStore(std::shared_ptr<platform::Keychain> keychain);

    // Replaces the account's data, or creates the item (accessible after first unlock, this device only) when
    // there is none. An existing item keeps its accessibility.
    // Throws MicError "钥匙串更新失败：<status>" or "钥匙串保存失败：<status>".
    void save(std::span<const std::uint8_t> data, std::string_view account) const;

    // The account's data; absent when there is no such item. Throws MicError "钥匙串读取失败：<status>".
    std::optional<std::vector<std::uint8_t>> read(std::string_view account) const;

    const std::shared_ptr<platform::Keychain>& keychain() const { return keychain_; }

private:
    std::shared_ptr<platform::Keychain> keychain_;
};

} // namespace jorvale
