#pragma once
// Generic-password items by (service, account), with statuses shaped like the platform keychain's: 0 is success,
// item-not-found is -25300 ("absent"), and every other failure is a negative status the caller reports.
//
// Callers hold a Keychain through this interface so tests can put a keychain that fails with a chosen status in
// its place. Item data is secret: no implementation logs it, and neither does any caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jorvale::platform {

using KeychainStatus = std::int32_t;

namespace keychainStatus {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus diskFull = -34;
inline constexpr KeychainStatus ioError = -36;
inline constexpr KeychainStatus writePermission = -61;
inline constexpr KeychainStatus parameter = -50;
inline constexpr KeychainStatus notAvailable = -25291;
inline constexpr KeychainStatus duplicateItem = -25299;
inline constexpr KeychainStatus itemNotFound = -25300;
inline constexpr KeychainStatus interactionNotAllowed = -25308;
inline constexpr KeychainStatus decode = -26275;
} // namespace keychainStatus

// When an item may be read; kept with the item from its creation on.
enum class KeychainAccessibility {
    whenUnlocked,
    afterFirstUnlock,
    whenPasscodeSetThisDeviceOnly,
    whenUnlockedThisDeviceOnly,
    afterFirstUnlockThisDeviceOnly,
};

std::string_view keychainAccessibilityName(KeychainAccessibility accessibility);
std::optional<KeychainAccessibility> keychainAccessibilityNamed(std::string_view name);

struct GenericPasswordQuery {
    std::string service;
    std::string account;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // Replaces the data of the matching item; itemNotFound when there is none. Other attributes (accessibility)
    // are left as they are.
    virtual KeychainStatus update(const GenericPasswordQuery& query, std::span<const std::uint8_t> data) = 0;
    // Creates an item; duplicateItem when one already matches.
    virtual KeychainStatus add(const GenericPasswordQuery& query, std::span<const std::uint8_t> data,
                               KeychainAccessibility accessibility) = 0;
    // Copies the data of the matching item into `result`; itemNotFound (and `result` absent) when there is none.
    virtual KeychainStatus copyData(const GenericPasswordQuery& query,
                                    std::optional<std::vector<std::uint8_t>>& result) = 0;
    // The accessibility the matching item was created with.
    virtual KeychainStatus copyAccessibility(const GenericPasswordQuery& query,
                                             std::optional<KeychainAccessibility>& result) = 0;

    // The current user's keychain (a FileKeychain in the user's Application Support folder).
    static std::shared_ptr<Keychain> standard();
};

} // namespace jorvale::platform
