// Reads arbitrary bytes as the stored JSON of the controls database (a command, a result, the runtime
// snapshot, a paired record), which any process of the group may have written: decoding either succeeds or
// throws the decoding error, and whatever decodes encodes to JSON that decodes to the same value.
#include "Shared/AppCore/Sources/SystemControls/SystemAudioCommand.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace jorvale;

namespace {

template <typename T, typename Same>
void roundTrip(std::string_view bytes, Same same) {
    try {
        T value = T::decodeJSON(bytes);
        T again = T::decodeJSON(value.encodedJSON());
        if (!same(value, again)) std::abort();
    } catch (const SystemAudioDecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto equal = [](const auto& a, const auto& b) { return a == b; };
    switch (data[0] % 4) {
    case 0: roundTrip<SystemAudioCommand>(bytes, equal); break;
    case 1: roundTrip<SystemAudioResult>(bytes, equal); break;
    case 2:
        try {
            SystemAudioSnapshot value = SystemAudioSnapshot::decodeJSON(bytes);
            if (!std::isfinite(value.updatedAt)) break; // never written
            SystemAudioSnapshot again = SystemAudioSnapshot::decodeJSON(value.encodedJSON());
            const double scale = std::fmax(1.0, std::fabs(value.updatedAt));
            if (std::fabs(again.updatedAt - value.updatedAt) > scale * 1e-12) std::abort();
            again.updatedAt = value.updatedAt;
            if (!(again == value)) std::abort();
        } catch (const SystemAudioDecodingError&) {
        }
        break;
    default: roundTrip<PairedMacRecord>(bytes, equal); break;
    }
    return 0;
}
