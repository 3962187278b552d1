/*
 * Keeps items in a map and answers each keychain call with a status, as a real keychain would.
 * update changes only an existing item and add creates only a missing one, so code that tries one
 * and then the other meets the same statuses as with real storage. A test presets a status to
 * force a failure and reads the map and the counters afterwards.
 */
#pragma once
// An in-memory keychain whose calls can be made to fail with a chosen status, and which records what it was
// asked, for tests of the store's status handling.

#include "Platform/Security/Keychain.h"

#include <map>
#include <utility>

namespace jorvale::testing {

class FakeKeychain final : public platform::Keychain {
public:
    struct Item {
        std::vector<std::uint8_t> data;
        platform::KeychainAccessibility accessibility;
    };
    // The key is service and account together, so equal accounts of two services stay separate.
    std::map<std::pair<std::string, std::string>, Item> items;
    // Empty means normal behaviour. A set status is returned before the map is looked at, so a
    // forced failure never changes an item, and it stays in force until the test clears it.
    std::optional<platform::KeychainStatus> updateStatus, addStatus, copyStatus;
    // Counted before a forced status is returned, so failed calls count too. copyAccessibility has
    // neither a counter nor a forced status.
    int updates = 0, adds = 0, copies = 0;

    platform::KeychainStatus update(const platform::GenericPasswordQuery& q, std::span<const std::uint8_t> data) override {
        ++updates;
        if (updateStatus) return *updateStatus;
        auto found = items.find({q.service, q.account});
        if (found == items.end()) return platform::keychainStatus::itemNotFound;
        // Only the data is replaced; the accessibility stays as add set it.
        found->second.data.assign(data.begin(), data.end());
        return platform::keychainStatus::success;
    }
    platform::KeychainStatus add(const platform::GenericPasswordQuery& q, std::span<const std::uint8_t> data,
                                 platform::KeychainAccessibility accessibility) override {
        ++adds;
        if (addStatus) return *addStatus;
        if (items.count({q.service, q.account})) return platform::keychainStatus::duplicateItem;
        items[{q.service, q.account}] = Item{{data.begin(), data.end()}, accessibility};
        return platform::keychainStatus::success;
    }
    platform::KeychainStatus copyData(const platform::GenericPasswordQuery& q,
                                      std::optional<std::vector<std::uint8_t>>& result) override {
        ++copies;
        // Cleared first, so that no failure path leaves the caller's earlier value in place.
        result.reset();
        if (copyStatus) return *copyStatus;
        auto found = items.find({q.service, q.account});
        if (found == items.end()) return platform::keychainStatus::itemNotFound;
        result = found->second.data;
        return platform::keychainStatus::success;
    }
    platform::KeychainStatus copyAccessibility(const platform::GenericPasswordQuery& q,
                                               std::optional<platform::KeychainAccessibility>& result) override {
        result.reset();
        auto found = items.find({q.service, q.account});
        if (found == items.end()) return platform::keychainStatus::itemNotFound;
        result = found->second.accessibility;
        return platform::keychainStatus::success;
    }
};

} // namespace jorvale::testing
