/*
 * Builds host values from bytes, library addresses or text, and turns them back into a socket
 * address or text. Each factory fills only the fields its kind uses and leaves the rest at their
 * defaults, so the field-by-field equality holds for hosts built in different ways. parse tries an
 * address first and falls back to a name.
 */
#include "Platform/Network/NetworkHost.h"

#include <net/if.h>

#include <cstdlib>

namespace jorvale::platform {

NetworkHost NetworkHost::ipv4(std::array<std::uint8_t, 4> address) {
    NetworkHost host;
    host.kind = Kind::ipv4;
    for (std::size_t i = 0; i < 4; ++i) host.bytes[i] = address[i];
    return host;
}

NetworkHost NetworkHost::ipv6(std::array<std::uint8_t, 16> address, std::optional<std::uint32_t> interfaceIndex) {
    NetworkHost host;
    host.kind = Kind::ipv6;
    host.bytes = address;
    // Index 0 means no interface and is stored as absent, so fe80::1 with scope 0 equals fe80::1
    // built without one.
    if (interfaceIndex && *interfaceIndex != 0) host.interfaceIndex = interfaceIndex;
    return host;
}

NetworkHost NetworkHost::named(std::string name) {
    NetworkHost host;
    host.kind = Kind::name;
    host.name = std::move(name);
    return host;
}

NetworkHost NetworkHost::fromAddress(const asio::ip::address& address) {
    if (address.is_v4()) return ipv4(address.to_v4().to_bytes());
    asio::ip::address_v6 v6 = address.to_v6();
    return ipv6(v6.to_bytes(), v6.scope_id());
}

NetworkHost NetworkHost::parse(std::string_view text) {
    std::string whole(text);
    std::string addressText = whole;
    std::optional<std::uint32_t> scope;
    if (auto percent = whole.find('%'); percent != std::string::npos) {
        addressText = whole.substr(0, percent);
        std::string zone = whole.substr(percent + 1);
        char* end = nullptr;
        unsigned long numeric = std::strtoul(zone.c_str(), &end, 10);
        // "3" is consumed whole and gives scope 3; "eth0" stops at its first letter and is looked
        // up by name. An empty zone also ends at the terminator, hence the separate check.
        if (!zone.empty() && end && *end == '\0') {
            scope = static_cast<std::uint32_t>(numeric);
        } else if (unsigned index = if_nametoindex(zone.c_str()); index != 0) {
            scope = index;
        }
    }
    std::error_code error;
    asio::ip::address address = asio::ip::make_address(addressText, error);
    // The name keeps the text after the percent sign too.
    if (error) return named(whole);
    if (address.is_v4()) {
        NetworkHost host = ipv4(address.to_v4().to_bytes());
        if (scope && *scope != 0) host.interfaceIndex = scope;
        return host;
    }
    return ipv6(address.to_v6().to_bytes(), scope);
}

std::optional<asio::ip::address> NetworkHost::address() const {
    switch (kind) {
    case Kind::ipv4: return asio::ip::address(asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}));
    case Kind::ipv6: return asio::ip::address(asio::ip::address_v6(bytes, interfaceIndex.value_or(0)));
    case Kind::name: return std::nullopt;
    }
    return std::nullopt;
}

std::string NetworkHost::description() const {
    if (kind == Kind::name) return name;
    // Built without the scope, so that the index is appended once and as a number: fe80::1 on
    // interface 3 gives "fe80::1%3".
    asio::ip::address plain = kind == Kind::ipv4
                                  ? asio::ip::address(asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}))
                                  : asio::ip::address(asio::ip::address_v6(bytes));
    std::string text = plain.to_string();
    if (interfaceIndex) {
        text += '%';
        text += std::to_string(*interfaceIndex);
    }
    return text;
}

} // namespace jorvale::platform
