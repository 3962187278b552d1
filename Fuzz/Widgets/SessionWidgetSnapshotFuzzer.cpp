// Reads arbitrary bytes as the widget snapshot file, as the widget and the application's first publication
// do: nothing may crash or throw, and every file that reads must write a file that reads back the same
// (dates within rounding of their shift between 1970 and 2001).
#include "Extensions/Shared/SessionWidgetSnapshot.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using jorvale::SessionWidgetSnapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto snapshot = SessionWidgetSnapshot::decodeJSON(bytes);
    if (!snapshot) return 0;
    if (!std::isfinite(snapshot->updatedAt)) return 0; // such a date is never written
    auto again = SessionWidgetSnapshot::decodeJSON(snapshot->encodedJSON());
    if (!again) std::abort();
    const double scale = std::fmax(1.0, std::fabs(snapshot->updatedAt));
    if (std::fabs(again->updatedAt - snapshot->updatedAt) > scale * 1e-12) std::abort();
    again->updatedAt = snapshot->updatedAt;
    if (!(*again == *snapshot)) std::abort();
    return 0;
}
