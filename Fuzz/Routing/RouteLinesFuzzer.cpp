// Reads arbitrary bytes as a helper event line (what the application reads from the helper) and as a lease
// journal (a file that may be damaged or edited). Nothing may crash, a journal fails only with its own
// error, and whatever decodes must encode to a form that decodes back to the same value.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "Shared/Routing/OutputRouteRecord.h"
#include "Shared/Routing/RouteHelperEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto event = jorvale::RouteHelperEvent::decode(text)) {
        auto again = jorvale::RouteHelperEvent::decode(event->encoded());
        if (!again || !(*again == *event)) std::abort();
    }
    try {
        const auto record = jorvale::OutputRouteRecord::decode(text);
        if (!(jorvale::OutputRouteRecord::decode(record.encoded()) == record)) std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
