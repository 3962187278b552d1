/*
 * Checks how a host and an interface index become a receive address with a scope, how that address
 * recognises a datagram's source, and which combinations of hosts and interface are refused when a
 * receiver is opened. The first two tests work on address values alone, without a socket. The last
 * one builds a cipher, a fragment receiver and an executor because opening takes them, but its
 * io_context is never run.
 */
#include "Shared/Networking/SpeakerFragmentDatagramReceiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <asio/io_context.hpp>

namespace jorvale {
namespace {

using Address = SpeakerFragmentDatagramReceiver::Address;
using platform::NetworkHost;

TEST(SpeakerFragmentDatagramReceiverTests, AddressOfAHost) {
    struct Row {
        const char* name;
        NetworkHost host;
        std::uint32_t interface;
        bool made;
        // Not compared when made is false, so the 0 in those rows carries no meaning.
        std::uint32_t scope;
    } rows[] = {
        {"IPv4", NetworkHost::parse("10.1.2.3"), 4, true, 0},
        {"global IPv6", NetworkHost::parse("2001:db8::1"), 4, true, 0},
        {"link-local IPv6 takes the interface as scope", NetworkHost::parse("fe80::1"), 4, true, 4},
        {"fe80::/10 upper edge", NetworkHost::parse("febf::1"), 4, true, 4},
        {"outside fe80::/10", NetworkHost::parse("fec0::1"), 4, true, 0},
        {"IPv4-mapped", NetworkHost::parse("::ffff:10.1.2.3"), 4, false, 0},
        {"a name", NetworkHost::named("phone.local"), 4, false, 0},
        {"names another interface", NetworkHost::parse("fe80::1%5"), 4, false, 0},
        {"names the same interface", NetworkHost::parse("fe80::1%4"), 4, true, 4},
    };
    for (const auto& row : rows) {
        auto address = Address::make(row.host, row.interface);
        // Asserting here ends the test at the first row with the wrong outcome.
        ASSERT_EQ(address.has_value(), row.made) << row.name;
        if (address) {
            EXPECT_EQ(address->scope, row.scope) << row.name;
        }
    }
}

TEST(SpeakerFragmentDatagramReceiverTests, SourceMatching) {
    auto v4 = *Address::make(NetworkHost::parse("10.1.2.3"), 4);
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(5000);
    inet_pton(AF_INET, "10.1.2.3", &four.sin_addr);
    // The port comes back in network byte order, just as the sockaddr stores it, so it is compared
    // with htons(5000) and not with 5000.
    EXPECT_EQ(v4.portMatching(&four, sizeof four), htons(5000));
    EXPECT_FALSE(v4.portMatching(&four, sizeof four - 1)) << "short address";
    sockaddr_in other = four;
    inet_pton(AF_INET, "10.1.2.4", &other.sin_addr);
    EXPECT_FALSE(v4.portMatching(&other, sizeof other));

    auto linkLocal = *Address::make(NetworkHost::parse("fe80::1"), 4);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(6000);
    inet_pton(AF_INET6, "fe80::1", &six.sin6_addr);
    // inet_pton fills only the address bytes; the scope has to be set by hand to the interface
    // given to make.
    six.sin6_scope_id = 4;
    EXPECT_EQ(linkLocal.portMatching(&six, sizeof six), htons(6000));
    six.sin6_scope_id = 5;
    EXPECT_FALSE(linkLocal.portMatching(&six, sizeof six)) << "same address, other scope";
    EXPECT_FALSE(linkLocal.portMatching(&four, sizeof four)) << "other family";
}

TEST(SpeakerFragmentDatagramReceiverTests, OpenRefusals) {
    auto cipher = *SpeakerMediaFragments::make(std::vector<std::uint8_t>(32, 1), 9);
    auto receiver = std::make_shared<SpeakerMediaFragments::SocketReceiver>(cipher);
    asio::io_context io;
    auto& clock = platform::SystemContinuousClock::shared();
    // Fixes the other arguments, so that only the hosts or the interface can decide between the
    // refusals below.
    auto open = [&](NetworkHost local, NetworkHost peer, std::uint32_t interface) {
        return SpeakerFragmentDatagramReceiver::open(
            local, peer, interface, receiver, clock.now(), clock, io.get_executor(),
            [](ALACAudioPacket, std::uint64_t, Instant) { return true; }, [] {});
    };
    EXPECT_FALSE(open(NetworkHost::parse("127.0.0.1"), NetworkHost::parse("127.0.0.1"), 0)) << "interface 0";
    EXPECT_FALSE(open(NetworkHost::parse("127.0.0.1"), NetworkHost::parse("::1"), 1)) << "families differ";
    EXPECT_FALSE(open(NetworkHost::named("localhost"), NetworkHost::parse("127.0.0.1"), 1)) << "local by name";
    // Both hosts are written in IPv6 form here, so the mapped local host is what this call tries.
    EXPECT_FALSE(open(NetworkHost::parse("::ffff:127.0.0.1"), NetworkHost::parse("::1"), 1)) << "mapped local";
}

} // namespace
} // namespace jorvale
