#pragma once
// The host part of a network endpoint: an IPv4 address, an IPv6 address (with the interface it is scoped to,
// if any) or a name. A plain value; equality compares kind, address bytes, name and interface.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace jorvale::platform {

struct NetworkHost {
    enum class Kind { ipv4, ipv6, name };

    Kind kind = Kind::name;
    std::array<std::uint8_t, 16> bytes{};  // ipv4: first 4 bytes; ipv6: all 16
    std::string name;                      // Kind::name only
    // The interface the host is reached over ("fe80::1%eth0", or a link-local scope id); absent when unnamed.
    std::optional<std::uint32_t> interfaceIndex;

    static NetworkHost ipv4(std::array<std::uint8_t, 4> address);
    static NetworkHost ipv6(std::array<std::uint8_t, 16> address, std::optional<std::uint32_t> interfaceIndex = {});
    static NetworkHost named(std::string name);
    // Numeric text ("127.0.0.1", "::1", "fe80::1%eth0", "fe80::1%3") becomes an address; anything else a name.
    static NetworkHost parse(std::string_view text);
    static NetworkHost fromAddress(const asio::ip::address& address);

    // The address for sockets; nothing for a name.
    std::optional<asio::ip::address> address() const;
    // Numeric text, with "%<index>" for a scoped IPv6 address; the name for a name.
    std::string description() const;

    bool operator==(const NetworkHost&) const = default;
};

} // namespace jorvale::platform
