/*
 * Stores and fetches byte data in the keychain, one item per account under a fixed service name. A
 * missing item is an ordinary answer, which makes save create it and read return nothing; other
 * failing statuses are thrown as MicError.
 */
#include "Shared/Security/SecureStore.h"

#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::GenericPasswordQuery;
using platform::KeychainAccessibility;
namespace status = platform::keychainStatus;

namespace {

GenericPasswordQuery query(std::string_view account) {
    return GenericPasswordQuery{std::string(SecureStore::service), std::string(account)};
}

[[noreturn]] void fail(const char* prefix, platform::KeychainStatus code) {
    throw MicError(std::string(prefix) + std::to_string(code));
}

} // namespace

SecureStore::SecureStore() : keychain_(platform::Keychain::standard()) {}

SecureStore::SecureStore(std::shared_ptr<platform::Keychain> keychain) : keychain_(std::move(keychain)) {}

void SecureStore::save(std::span<const std::uint8_t> data, std::string_view account) const {
    auto match = query(account);
    platform::KeychainStatus updated = keychain_->update(match, data);
    if (updated == status::success) {
        return;
    }
    // Only a missing item may go on to add; for other failures the update's own status is the one
    // reported.
    if (updated != status::itemNotFound) {
        fail("钥匙串更新失败：", updated);
    }
    platform::KeychainStatus added =
        keychain_->add(match, data, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    if (added != status::success) {
        fail("钥匙串保存失败：", added);
    }
}

std::optional<std::vector<std::uint8_t>> SecureStore::read(std::string_view account) const {
    std::optional<std::vector<std::uint8_t>> result;
    platform::KeychainStatus copied = keychain_->copyData(query(account), result);
    // Absence must stay distinct from failure: PairingIdentity::loadOrCreate generates and saves a
    // new key when it gets nothing.
    if (copied == status::itemNotFound) {
        return std::nullopt;
    }
    if (copied != status::success) {
        fail("钥匙串读取失败：", copied);
    }
    return result;
}

} // namespace jorvale
