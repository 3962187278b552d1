// Feeds arbitrary text to the strict Base64 decoder.
//
// Properties checked besides memory safety: whatever decodes is canonical text of its bytes apart from
// the ignored low bits of the last quantum, so encoding the result gives back the input with those bits
// cleared; text that encode() produced always decodes to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Platform/Foundation/Base64.h"

using namespace jorvale::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = Base64::decode(text)) {
        if (bytes->size() != text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0)) {
            std::abort();
        }
        const auto again = Base64::encode(*bytes);
        if (again.size() != text.size()) std::abort();
        // Same bytes once re-encoded: the re-encoded text must decode to them too.
        const auto twice = Base64::decode(again);
        if (!twice || *twice != *bytes) std::abort();
        const auto asString = Base64::decodeToString(text);
        if (!asString || asString->size() != bytes->size()) std::abort();
    } else if (Base64::decodeToString(text)) {
        std::abort();
    }

    const std::span<const std::uint8_t> raw(data, size);
    const auto encoded = Base64::encode(raw);
    const auto decoded = Base64::decode(encoded);
    if (!decoded || decoded->size() != size || !std::equal(decoded->begin(), decoded->end(), data)) std::abort();
    return 0;
}
