#include "Platform/Foundation/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "Platform/Foundation/FileIO.h"

namespace jorvale::platform::PropertyList {

namespace {

using json = nlohmann::json;

constexpr int kMaximumDepth = 512;
// Seconds between 1970-01-01 and the plist epoch 2001-01-01.
constexpr std::int64_t kPlistEpochOffset = 978'307'200;

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CFree {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

std::string dateText(int32_t secondsSince2001) {
    std::time_t t = static_cast<std::time_t>(secondsSince2001 + kPlistEpochOffset);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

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
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        CString s(raw);
        return json(std::string(raw ? raw : ""));
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        CString s(raw);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
        return json::binary(std::vector<std::uint8_t>(begin, begin + (raw ? length : 0)));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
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
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            CString keyHolder(key);
            if (!value) break;
            object[std::string(key ? key : "")] = toJSON(value, depth + 1);
        }
        std::free(iter);
        return object;
    }
    default:
        throw PropertyListError("The property list holds a value of an unknown type.");
    }
}

PlistPtr toPlist(const json& value, int depth) {
    if (depth > kMaximumDepth) throw PropertyListError("The value is nested too deeply for a property list.");
    switch (value.type()) {
    case json::value_t::boolean: return PlistPtr(plist_new_bool(value.get<bool>() ? 1 : 0));
    case json::value_t::number_integer:
        return PlistPtr(plist_new_uint(static_cast<uint64_t>(value.get<std::int64_t>())));
    case json::value_t::number_unsigned: return PlistPtr(plist_new_uint(value.get<std::uint64_t>()));
    case json::value_t::number_float: return PlistPtr(plist_new_real(value.get<double>()));
    case json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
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
    case json::value_t::null:
    case json::value_t::discarded:
    default: throw PropertyListError("A property list cannot hold null.");
    }
}

} // namespace

json parse(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) throw PropertyListError("The property list is empty.");
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw PropertyListError("The property list is too large.");
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) throw PropertyListError("The data is not a valid property list.");
    PlistPtr holder(root);
    return toJSON(root, 0);
}

json parse(std::string_view bytes) {
    return parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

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
        plist_to_xml_free(raw);
    } else {
        plist_to_bin_free(raw);
    }
    return out;
}

json readFile(const std::filesystem::path& path) { return parse(FileIO::read(path)); }

void writeFile(const std::filesystem::path& path, const json& value, PropertyListFormat format, unsigned mode) {
    FileIO::writeAtomically(path, serialize(value, format), static_cast<mode_t>(mode));
}

} // namespace jorvale::platform::PropertyList
