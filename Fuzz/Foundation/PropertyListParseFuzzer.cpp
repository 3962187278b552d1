// Feeds arbitrary bytes (XML or binary property lists, detected from the bytes) to the property-list
// parser.
//
// Properties checked besides memory safety: the parser either returns a value or throws
// PropertyListError, nothing else; a value it returns serialises in both formats, and each of those
// parses back to the same value when its text is Unicode.

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <span>

#include "Platform/Foundation/PropertyList.h"

using namespace jorvale::platform;

namespace {

// Equal as property-list values: an integer read back may come as signed where it went in unsigned,
// and a NaN real equals itself.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        return static_cast<std::uint64_t>(a.get<std::int64_t>()) == static_cast<std::uint64_t>(b.get<std::int64_t>());
    }
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !sameValue(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json value;
    try {
        value = PropertyList::parse(std::span<const std::uint8_t>(data, size));
    } catch (const PropertyListError&) {
        return 0;
    }
    // Text of a binary plist's ASCII strings is taken as it stands and need not be UTF-8; the writer
    // cannot keep such bytes (nor always write a readable file with them), so only Unicode text must
    // survive the round trip.
    bool textIsUnicode = true;
    try {
        (void)value.dump();
    } catch (const nlohmann::json::type_error&) {
        textIsUnicode = false;
    }
    for (PropertyListFormat format : {PropertyListFormat::xml, PropertyListFormat::binary}) {
        std::vector<std::uint8_t> written;
        try {
            written = PropertyList::serialize(value, format);
        } catch (const PropertyListError&) {
            // Only a value with no property-list form may be refused, and parsing never yields one.
            std::abort();
        }
        nlohmann::json back;
        try {
            back = PropertyList::parse(written);
        } catch (const PropertyListError&) {
            // What we wrote must read back.
            if (textIsUnicode) std::abort();
            continue;
        }
        if (textIsUnicode && !sameValue(back, value)) std::abort();
    }
    return 0;
}
