/*
 * Converts between libplist node trees and JSON values with two recursive walks, toJSON() for
 * reading and toPlist() for writing. Reading checks the size and scans binary input for NUL text
 * before libplist parses it, then copies the tree into JSON. Writing builds a complete tree, lets
 * libplist encode it and copies the buffer out. Owning pointers free the trees when a walk throws
 * halfway, and no state is kept between calls.
 */
#include "Platform/Foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "Platform/Foundation/FileIO.h"

namespace jorvale::platform::PropertyList {

namespace {

using json = nlohmann::json;

// Both walks recurse once per level and use stack for it. The root has depth 0, so depths up to
// 512 pass and 513 throws.
constexpr int kMaximumDepth = 512;
// Seconds between 1970-01-01 and the plist epoch 2001-01-01.
constexpr std::int64_t kPlistEpochOffset = 978'307'200;

// plist_free releases a node with all its children, so only a root or a node not yet attached to a
// parent may sit in a PlistPtr.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CFree {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

std::string dateText(int32_t secondsSince2001) {
    // The constant makes the sum 64-bit, so no int32_t input overflows: 0 gives
    // 2001-01-01T00:00:00Z and -978307200 gives 1970-01-01T00:00:00Z.
    std::time_t t = static_cast<std::time_t>(secondsSince2001 + kPlistEpochOffset);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// A binary plist's strings and keys may hold NUL. libplist aborts the process on reading some of them
// back (UTF-16 ones) and cuts others short; such text has no form here either (the writer refuses
// it), so the file is refused before libplist sees it. Any other inconsistency of the tables is left
// to libplist to reject.
bool binaryHasTextWithNUL(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't'};
    // The shortest input scanned holds an 8-byte header and a 32-byte trailer. XML fails the magic
    // test and goes on to libplist.
    if (bytes.size() < 8 + 32 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return false;
    // Reads count bytes, most significant first: 01 02 gives 258. Testing at against the size
    // first keeps the subtraction from wrapping.
    const auto bigEndian = [&](std::size_t at, std::size_t count) -> std::optional<std::uint64_t> {
        if (count == 0 || count > 8 || at > bytes.size() || bytes.size() - at < count) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < count; ++i) v = v << 8 | bytes[at + i];
        return v;
    };
    // The trailer gives the width of an offset entry, the number of objects and the position of
    // the offset table.
    const std::size_t trailer = bytes.size() - 32;
    const std::size_t offsetSize = bytes[trailer + 6];
    const auto objects = bigEndian(trailer + 8, 8);
    const auto table = bigEndian(trailer + 24, 8);
    // Dividing avoids an overflowing product and bounds the loop below. With 100 bytes, a table at
    // 60 and 2-byte entries, at most 20 objects pass.
    if (!objects || !table || offsetSize == 0 || offsetSize > 8 || *table >= bytes.size() ||
        *objects > (bytes.size() - *table) / offsetSize) {
        return false;
    }
    // Goes through the offset table instead of following references, so cycles cannot trap it and
    // unreferenced objects are checked too.
    for (std::uint64_t i = 0; i < *objects; ++i) {
        const auto offset = bigEndian(static_cast<std::size_t>(*table + i * offsetSize), offsetSize);
        if (!offset || *offset >= bytes.size()) continue;
        std::size_t at = static_cast<std::size_t>(*offset);
        const std::uint8_t marker = bytes[at++];
        // The high half of the marker is the type, the low half the length: 0x53 is a string of
        // three one-byte characters. Kind 6 counts two-byte units.
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue;
        std::uint64_t length = marker & 0x0F;
        // A low half of 15 means the length follows as an integer with its own marker. For 5F 10
        // 14 one length byte is read, the length is 20 and the text starts three bytes after the
        // first marker. A length wider than 8 bytes makes bigEndian() return nothing.
        if (length == 0x0F) {
            if (at >= bytes.size() || (bytes[at] >> 4) != 0x1) continue;
            const auto extended = bigEndian(at + 1, std::size_t{1} << (bytes[at] & 0x0F));
            if (!extended) continue;
            at += 1 + (std::size_t{1} << (bytes[at] & 0x0F));
            length = *extended;
        }
        const std::uint64_t unit = kind == 0x6 ? 2 : 1;
        if (length > (bytes.size() - at) / unit) continue;
        for (std::uint64_t k = 0; k < length; ++k) {
            const std::size_t c = at + static_cast<std::size_t>(k * unit);
            // Two-byte text is tested per aligned unit: 00 41 is "A", and 01 00 00 41 holds no NUL
            // although two zero bytes meet.
            if (bytes[c] == 0 && (unit == 1 || bytes[c + 1] == 0)) return true;
        }
    }
    return false;
}

// Borrows node from the caller's tree and copies everything out, so the JSON value outlives the
// tree.
json toJSON(plist_t node, int depth) {
    if (depth > kMaximumDepth) throw PropertyListError("The property list is nested too deeply.");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return json(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Property-list integers are signed 64-bit; libplist hands them over as their bit pattern.
        return json(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return json(v);
    }
    case PLIST_STRING: {
        // Read by pointer and length: libplist aborts when copying text that holds NUL (a raw NUL in
        // an XML string reaches here).
        uint64_t length = 0;
        const char* raw = plist_get_string_ptr(node, &length);
        std::string text(raw ? raw : "", raw ? length : 0);
        if (text.find('\0') != std::string::npos) {
            throw PropertyListError("The property list holds text with a NUL character.");
        }
        return json(std::move(text));
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        // The data arrives as an allocated copy, freed here. Its length is explicit, so zero bytes
        // are kept; a null pointer gives empty data.
        CString s(raw);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
        return json::binary(std::vector<std::uint8_t>(begin, begin + (raw ? length : 0)));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        // The fraction in usec is dropped.
        plist_get_date_val(node, &sec, &usec);
        return json(dateText(sec));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return json(v);
    }
    case PLIST_ARRAY: {
        json array = json::array();
        uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) array.push_back(toJSON(plist_array_get_item(node, i), depth + 1));
        return array;
    }
    case PLIST_DICT: {
        json object = json::object();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter) return object;
        // Freed also when a value below throws.
        std::unique_ptr<void, void (*)(void*)> iterHolder(iter, std::free);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            // The key is a copy that belongs to this loop, while value still belongs to the dict.
            // The holder comes before the break so the key is freed on either path.
            CString keyHolder(key);
            if (!value) break;
            object[std::string(key ? key : "")] = toJSON(value, depth + 1);
        }
        return object;
    }
    default:
        throw PropertyListError("The property list holds a value of an unknown type.");
    }
}

// Returns a node the caller owns; a container takes a child over through release(). If a child
// throws, the holder of the unfinished container frees what was built so far.
PlistPtr toPlist(const json& value, int depth) {
    if (depth > kMaximumDepth) throw PropertyListError("The value is nested too deeply for a property list.");
    switch (value.type()) {
    case json::value_t::boolean: return PlistPtr(plist_new_bool(value.get<bool>() ? 1 : 0));
    // Mirrors the cast in toJSON(): -1 is handed over as its 64-bit pattern.
    case json::value_t::number_integer:
        return PlistPtr(plist_new_uint(static_cast<uint64_t>(value.get<std::int64_t>())));
    case json::value_t::number_unsigned: return PlistPtr(plist_new_uint(value.get<std::uint64_t>()));
    case json::value_t::number_float: return PlistPtr(plist_new_real(value.get<double>()));
    case json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        // plist_new_string reads up to the first NUL, so longer text would be cut without notice.
        // Binary data passes its length and needs no such test.
        if (s.find('\0') != std::string::npos) throw PropertyListError("A property-list string cannot hold NUL.");
        return PlistPtr(plist_new_string(s.c_str()));
    }
    case json::value_t::binary: {
        const auto& b = value.get_binary();
        return PlistPtr(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case json::value_t::array: {
        PlistPtr array(plist_new_array());
        for (const auto& item : value) plist_array_append_item(array.get(), toPlist(item, depth + 1).release());
        return array;
    }
    case json::value_t::object: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, item] : value.items()) {
            if (key.find('\0') != std::string::npos) throw PropertyListError("A property-list key cannot hold NUL.");
            plist_dict_set_item(dict.get(), key.c_str(), toPlist(item, depth + 1).release());
        }
        return dict;
    }
    // A null at any depth refuses the whole value; it is not skipped.
    case json::value_t::null:
    case json::value_t::discarded:
    default: throw PropertyListError("A property list cannot hold null.");
    }
}

} // namespace

json parse(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) throw PropertyListError("The property list is empty.");
    // libplist takes a 32-bit length, and the cast below would cut a larger one.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw PropertyListError("The property list is too large.");
    if (binaryHasTextWithNUL(bytes)) throw PropertyListError("The property list holds text with a NUL character.");
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    // Success is judged by the root alone, which stays null when nothing could be parsed.
    if (!root) throw PropertyListError("The data is not a valid property list.");
    PlistPtr holder(root);
    return toJSON(root, 0);
}

json parse(std::string_view bytes) {
    return parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The tree is complete before encoding starts, so a value that cannot be represented throws
// without any output.
std::vector<std::uint8_t> serialize(const json& value, PropertyListFormat format) {
    PlistPtr root = toPlist(value, 0);
    char* raw = nullptr;
    uint32_t length = 0;
    if (format == PropertyListFormat::xml) {
        plist_to_xml(root.get(), &raw, &length);
    } else {
        plist_to_bin(root.get(), &raw, &length);
    }
    if (!raw) throw PropertyListError("The property list could not be written.");
    std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(raw),
                                  reinterpret_cast<const std::uint8_t*>(raw) + length);
    if (format == PropertyListFormat::xml) {
        // Each buffer goes back through the libplist function that matches its writer, after the
        // bytes were copied.
        plist_to_xml_free(raw);
    } else {
        plist_to_bin_free(raw);
    }
    return out;
}

json readFile(const std::filesystem::path& path) { return parse(FileIO::read(path)); }

void writeFile(const std::filesystem::path& path, const json& value, PropertyListFormat format, unsigned mode) {
    // serialize() finishes before writeAtomically() is entered, so a refused value leaves an
    // existing file untouched.
    FileIO::writeAtomically(path, serialize(value, format), static_cast<mode_t>(mode));
}

} // namespace jorvale::platform::PropertyList
