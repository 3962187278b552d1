// Reads arbitrary bytes as the item file of one keychain item: the files live in the user's folder, where
// another program, a damaged disk or an older build may have left anything.
//
// Properties checked besides memory safety: a read either succeeds or reports decode; a read that succeeds
// gives the same item again, an update of it is read back exactly, and the accessibility read agrees with the
// data read; an item that does not decode is never reported as present with data.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Security/FileKeychain.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace jorvale::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const jorvale::testing::TemporaryFolder temporary;
    FileKeychain keychain(temporary / "Keychain");
    const GenericPasswordQuery query{"com.jorvale.pairing", "identity"};
    check(keychain.add(query, std::span<const std::uint8_t>(), KeychainAccessibility::whenUnlocked) ==
          keychainStatus::success);
    {
        std::ofstream out(keychain.itemPath(query), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out));
    }

    std::optional<std::vector<std::uint8_t>> read;
    const KeychainStatus status = keychain.copyData(query, read);
    std::optional<KeychainAccessibility> accessibility;
    const KeychainStatus accessibilityStatus = keychain.copyAccessibility(query, accessibility);
    check(status == accessibilityStatus);
    if (status != keychainStatus::success) {
        check(status == keychainStatus::decode);
        check(!read.has_value() || read->empty());
        return 0;
    }
    check(read.has_value() && accessibility.has_value());

    std::optional<std::vector<std::uint8_t>> again;
    check(keychain.copyData(query, again) == keychainStatus::success && again == read);

    std::vector<std::uint8_t> changed = *read;
    changed.push_back(0x5a);
    check(keychain.update(query, changed) == keychainStatus::success);
    std::optional<std::vector<std::uint8_t>> updated;
    check(keychain.copyData(query, updated) == keychainStatus::success && updated == changed);
    std::optional<KeychainAccessibility> kept;
    check(keychain.copyAccessibility(query, kept) == keychainStatus::success && kept == accessibility);
    check(keychain.add(query, changed, KeychainAccessibility::whenUnlocked) == keychainStatus::duplicateItem);
    return 0;
}
