#pragma once
// The keychain of one user, kept as files: one 0600 file per item in a 0700 folder, named by the SHA-256 of
// service and account, written to a temporary name and renamed into place so a reader in any process sees
// either the old or the new item, never a torn one.
//
// Items hold keys and small records: one whose file would exceed 1 MiB is refused with the parameter status
// (-50) and nothing is written, so a save never reports success for data that cannot be read back.
//
// Thread-safe and usable from several processes at once: it holds no state beyond its folder, and `add` creates
// the item with an exclusive link, so two processes adding the same item get one success and one duplicateItem.

#include "Platform/Security/Keychain.h"

#include <filesystem>

namespace jorvale::platform {

class FileKeychain final : public Keychain {
public:
    // The folder is created (0700, with any missing parents) on first write; reading a missing folder finds
    // no items.
    explicit FileKeychain(std::filesystem::path folder);

    // "<Application Support>/Jorvale/Keychain".
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const { return folder_; }
    // The file that holds (or would hold) the item; exposed for tests of names and modes.
    std::filesystem::path itemPath(const GenericPasswordQuery& query) const;

    KeychainStatus update(const GenericPasswordQuery& query, std::span<const std::uint8_t> data) override;
    KeychainStatus add(const GenericPasswordQuery& query, std::span<const std::uint8_t> data,
                       KeychainAccessibility accessibility) override;
    KeychainStatus copyData(const GenericPasswordQuery& query,
                            std::optional<std::vector<std::uint8_t>>& result) override;
    KeychainStatus copyAccessibility(const GenericPasswordQuery& query,
                                     std::optional<KeychainAccessibility>& result) override;

private:
    struct Item;
    KeychainStatus load(const GenericPasswordQuery& query, Item& item) const;
    KeychainStatus prepareFolder() const;
    KeychainStatus writeTemporary(const Item& item, std::filesystem::path& temporary) const;

    std::filesystem::path folder_;
};

} // namespace jorvale::platform
