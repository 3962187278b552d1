/*
 * Checks the path of an encoded speaker packet through sealed datagrams: it is cut into chunks, a
 * repair chunk joins them when there are several, and the receiving side opens, collects and
 * rejoins them. The tests share one cipher and build packets by encoded length, so the byte counts
 * in their tables follow from that length. Reassembly is tested on opened fragments with hand-set
 * arrival times, and the receiver on raw datagrams, which it opens and reassembles itself. One
 * table compares sender addresses with the expected peer.
 */
#include "Shared/Security/SpeakerMediaFragments.h"

#include <gtest/gtest.h>

#include <functional>

#include "Shared/Security/SpeakerSealedBox.h"

namespace jorvale {
namespace {

using Fragments = SpeakerMediaFragments;
using Datagrams = std::vector<std::vector<std::uint8_t>>;
constexpr std::uint64_t kEpoch = 11;

std::vector<std::uint8_t> binding() {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return bytes;
}

// Built on first use and kept for the whole run, so a datagram sealed in one helper opens in
// another.
const Fragments& cipher() {
    static const Fragments value = *Fragments::make(binding(), kEpoch);
    return value;
}

// A packet whose wire encoding is `encodingBytes` long.
ALACAudioPacket packetOfEncoding(std::size_t encodingBytes, std::uint32_t sequence = 3, std::uint16_t frames = 960) {
    // `encodingBytes` must be at least the header size, because the payload length is an unsigned
    // subtraction that would wrap to a huge value.
    ALACAudioPacket p;
    p.epoch = kEpoch;
    p.sequence = sequence;
    // Widened before the multiplication: sequence 4,294,967,290 times 960 does not fit in 32 bits.
    p.frameIndex = std::uint64_t(sequence) * frames;
    p.rate = 48'000;
    p.channels = 2;
    p.frameCount = frames;
    p.payload.resize(encodingBytes - ALACAudioPacket::kHeaderByteCount);
    // Bytes depend on position and sequence, so a misplaced chunk shows as a wrong payload. For
    // sequence 3 they start 3, 34, 65, and 1,165 bytes further on the pattern is shifted by 19.
    for (std::size_t i = 0; i < p.payload.size(); ++i) p.payload[i] = static_cast<std::uint8_t>(i * 31 + sequence);
    return p;
}

// A failed open is recorded and a default fragment returned, because a function with a result
// cannot use the fatal ASSERT macros.
Fragments::Fragment openOrFail(const std::vector<std::uint8_t>& datagram) {
    auto fragment = cipher().open(datagram);
    EXPECT_TRUE(fragment);
    return fragment.value_or(Fragments::Fragment{});
}

Duration ms(std::int64_t value) { return Duration::milliseconds(value); }

// A datagram holds at most 1,200 bytes, 35 of them overhead, which leaves 1,165 for data. An
// encoding of 1,166 bytes becomes chunks of 1,165 and 1, sent as 1,200 and 36 bytes, plus a repair
// as long as a full chunk. An encoding that fits one chunk gets no repair.
TEST(SpeakerMediaFragmentsTests, Geometry) {
    struct Row {
        std::size_t encoding;
        std::vector<std::size_t> datagramSizes;
    } rows[] = {
        {33, {68}},
        {1'165, {1'200}},
        {1'166, {1'200, 36, 1'200}},
        {2'330, {1'200, 1'200, 1'200}},
        {9'633, {1'200, 1'200, 1'200, 1'200, 1'200, 1'200, 1'200, 1'200, 348, 1'200}},
    };
    for (const auto& row : rows) {
        auto sealed = cipher().seal(packetOfEncoding(row.encoding));
        ASSERT_TRUE(sealed) << row.encoding;
        std::vector<std::size_t> sizes;
        for (const auto& d : *sealed) sizes.push_back(d.size());
        EXPECT_EQ(sizes, row.datagramSizes) << row.encoding;
        for (std::size_t i = 0; i < sealed->size(); ++i) {
            Fragments::Fragment f = openOrFail((*sealed)[i]);
            EXPECT_EQ(f.index, i);
            // The fragment carries the length of the whole encoding, not of its own chunk, and the
            // repair carries it too.
            EXPECT_EQ(f.size, row.encoding);
            EXPECT_EQ(f.sequence, 3u);
        }
    }
    // Eight full chunks cover 8 × 1,165 = 9,320 bytes, which leaves 313 for index 8, the 348-byte
    // datagram above.
    EXPECT_EQ(Fragments::chunkLength(9'633, 8), 313u);
}

// Each row changes one field of a packet whose size is otherwise accepted. In the last row the
// index is the largest 64-bit value, so adding the 960 frames would wrap.
TEST(SpeakerMediaFragmentsTests, SealRefusals) {
    struct Row {
        const char* name;
        std::function<void(ALACAudioPacket&)> change;
    } rows[] = {
        {"other epoch", [](auto& p) { p.epoch = kEpoch + 1; }},
        {"44.1 kHz", [](auto& p) { p.rate = 44'100; }},
        {"mono", [](auto& p) { p.channels = 1; }},
        {"961 frames", [](auto& p) { p.frameCount = 961; }},
        {"no frames", [](auto& p) { p.frameCount = 0; }},
        {"empty payload", [](auto& p) { p.payload.clear(); }},
        {"payload 9,602", [](auto& p) { p.payload.resize(9'602); }},
        {"frame index overflow", [](auto& p) { p.frameIndex = ~0ull; }},
    };
    for (const auto& row : rows) {
        ALACAudioPacket p = packetOfEncoding(2'000);
        row.change(p);
        EXPECT_FALSE(cipher().seal(p)) << row.name;
    }
}

TEST(SpeakerMediaFragmentsTests, OpenRefusals) {
    auto single = *cipher().seal(packetOfEncoding(500));
    auto multi = *cipher().seal(packetOfEncoding(3'000));
    // Same binding, epoch and kind as the shared cipher, so what `sealPlain` makes passes
    // authentication and a refusal has to come from the checks on the decrypted fields.
    auto key = *SpeakerDatagramKeys::derive(binding(), kEpoch, SpeakerDatagramKind::mediaFragment);
    auto label = SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::mediaFragment);
    auto sealPlain = [&](std::uint32_t size, std::uint8_t index, std::size_t dataBytes) {
        // The plaintext starts with four bytes of sequence, two of encoding size and one of index,
        // high byte first. A size of 3,000 is written as 0x0B, 0xB8.
        std::vector<std::uint8_t> plain{0, 0, 0, 3, std::uint8_t(size >> 8), std::uint8_t(size), index};
        plain.resize(7 + dataBytes, 0x5A);
        return *speaker_sealed_box::seal(key, plain, label);
    };
    struct Row {
        const char* name;
        std::vector<std::uint8_t> datagram;
        // An encoding of 3,000 bytes has chunks of 1,165, 1,165 and 670 at indexes 0 to 2 and a
        // full-length repair at 3. The rows with 600 and 670 bytes at index 2 differ only in that
        // length, and only the second opens.
        bool opens;
    } rows[] = {
        {"single chunk", single[0], true},
        {"35 bytes", std::vector<std::uint8_t>(35, 0), false},
        {"1,201 bytes", std::vector<std::uint8_t>(1'201, 0), false},
        {"truncated", std::vector<std::uint8_t>(multi[0].begin(), multi[0].end() - 1), false},
        {"other epoch", (*Fragments::make(binding(), kEpoch + 1)->seal([] {
                            auto p = packetOfEncoding(500);
                            // The epoch has to follow the cipher that seals it, otherwise `seal`
                            // would refuse the packet.
                            p.epoch = kEpoch + 1;
                            return p;
                        }()))[0],
         false},
        {"size 32", sealPlain(32, 0, 32), false},
        {"size 9,634", sealPlain(9'634, 0, 1'165), false},
        {"repair of a single chunk", sealPlain(500, 1, 1'165), false},
        {"short repair", sealPlain(3'000, 3, 1'164), false},
        {"index beyond the repair", sealPlain(3'000, 4, 1'165), false},
        {"wrong chunk length", sealPlain(3'000, 2, 600), false},
        {"right last chunk length", sealPlain(3'000, 2, 670), true},
        {"no data", sealPlain(3'000, 0, 0), false},
    };
    for (const auto& row : rows) EXPECT_EQ(cipher().open(row.datagram).has_value(), row.opens) << row.name;
    // One bit is flipped at offsets 0, 97 and so on up to 1,164 of a full 1,200-byte datagram,
    // each time in a new copy.
    for (std::size_t i = 0; i < multi[1].size(); i += 97) {
        auto tampered = multi[1];
        tampered[i] ^= 0x04;
        EXPECT_FALSE(cipher().open(tampered)) << "byte " << i;
    }
}

// Feeds the fragments of `order` (indexes into the sealed list) at the given times; answers what completed.
std::vector<ALACAudioPacket> feed(Fragments::Reassembly& reassembly, const Datagrams& datagrams,
                                  const std::vector<std::size_t>& order, std::int64_t atMS = 0) {
    std::vector<ALACAudioPacket> out;
    for (std::size_t index : order) {
        // `insert` answers with the packet on the fragment that completes it, so a packet
        // delivered twice would show as two entries.
        if (auto p = reassembly.insert(openOrFail(datagrams[index]), ms(atMS), kEpoch)) out.push_back(*p);
    }
    return out;
}

// 9,633 bytes give nine chunks and a repair at index 9, which is kept in each round. The last
// chunk holds 313 bytes and the repair 1,165, so a rebuilt last chunk must be cut to its real
// length for the packets to match.
TEST(SpeakerMediaFragmentsTests, RepairRebuildsAnyOneLostChunk) {
    const ALACAudioPacket packet = packetOfEncoding(9'633);
    const Datagrams datagrams = *cipher().seal(packet);
    ASSERT_EQ(datagrams.size(), 10u);
    for (std::size_t lost = 0; lost < 9; ++lost) {
        Fragments::Reassembly reassembly;
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < 10; ++i) {
            if (i != lost) order.push_back(i);
        }
        auto completed = feed(reassembly, datagrams, order);
        ASSERT_EQ(completed.size(), 1u) << "lost chunk " << lost;
        EXPECT_EQ(completed[0], packet);
        EXPECT_EQ(reassembly.repaired, 1);
    }
}

// Any three of the four fragments are enough. In the order 3, 2, 1, 0 the packet is complete at
// index 1, with chunk 0 rebuilt from the repair, and the real chunk 0 then adds nothing.
TEST(SpeakerMediaFragmentsTests, ReassemblyCases) {
    const Datagrams three = *cipher().seal(packetOfEncoding(3'000));  // chunks 0..2, repair 3
    struct Row {
        const char* name;
        std::vector<std::size_t> order;
        std::size_t completed;
        std::int64_t repaired;
    } rows[] = {
        {"all in order, repair ignored after completion", {0, 1, 2, 3}, 1, 0},
        {"reversed", {3, 2, 1, 0}, 1, 1},
        {"repair early completes, late chunk ignored", {3, 0, 1, 2}, 1, 1},
        {"two chunks lost", {0, 3}, 0, 0},
        {"one chunk and the repair lost", {0, 1}, 0, 0},
        {"duplicates change nothing", {0, 0, 1, 1, 2}, 1, 0},
    };
    for (const auto& row : rows) {
        Fragments::Reassembly reassembly;
        EXPECT_EQ(feed(reassembly, three, row.order).size(), row.completed) << row.name;
        EXPECT_EQ(reassembly.repaired, row.repaired) << row.name;
    }
}

TEST(SpeakerMediaFragmentsTests, WindowLifetimeAndPendingLimit) {
    auto first = [](std::uint32_t sequence) { return (*cipher().seal(packetOfEncoding(2'000, sequence)))[0]; };
    auto second = [](std::uint32_t sequence) { return (*cipher().seal(packetOfEncoding(2'000, sequence)))[1]; };

    // A pending packet lives less than 10 ms from its first fragment: the second half completes it
    // at 9 ms and comes too late at 10 ms.
    Fragments::Reassembly lifetime;
    EXPECT_FALSE(lifetime.insert(openOrFail(first(1)), ms(0), kEpoch));
    EXPECT_FALSE(lifetime.insert(openOrFail(second(1)), ms(10), kEpoch)) << "10 ms after the first fragment";
    EXPECT_EQ(lifetime.expiredOrEvicted, 1);
    Fragments::Reassembly inTime;
    EXPECT_FALSE(inTime.insert(openOrFail(first(1)), ms(0), kEpoch));
    EXPECT_TRUE(inTime.insert(openOrFail(second(1)), ms(9), kEpoch));

    Fragments::Reassembly window;
    window.insert(openOrFail(first(20)), ms(0), kEpoch);
    EXPECT_FALSE(window.insert(openOrFail(first(4)), ms(0), kEpoch));
    EXPECT_EQ(window.pendingCount(), 1u) << "16 behind is ignored without counting";
    EXPECT_EQ(window.expiredOrEvicted, 0);

    // Distances are taken modulo 2^32. From 4,294,967,290 to 3 there are 9 steps, so the large
    // number counts as slightly older than 3, inside the window of 16.
    Fragments::Reassembly wrap;
    wrap.insert(openOrFail(first(3)), ms(0), kEpoch);
    wrap.insert(openOrFail(first(4'294'967'290u)), ms(0), kEpoch);
    EXPECT_TRUE(wrap.insert(openOrFail(second(4'294'967'290u)), ms(1), kEpoch)) << "9 behind across the wrap";

    // Four packets may wait at once. The fifth start pushes out sequence 1 at an age of 4 ms, so
    // the count comes from the limit and not from the lifetime.
    Fragments::Reassembly limit;
    for (std::uint32_t s = 1; s <= 5; ++s) limit.insert(openOrFail(first(s)), ms(s), kEpoch);
    EXPECT_EQ(limit.pendingCount(), 4u);
    EXPECT_EQ(limit.expiredOrEvicted, 1);
    EXPECT_FALSE(limit.insert(openOrFail(second(1)), ms(6), kEpoch)) << "the evicted packet stays given up";
    EXPECT_TRUE(limit.insert(openOrFail(second(2)), ms(6), kEpoch));

    // Both packets use sequence 1 but state 2,000 and 3,000 bytes. The fragment that disagrees
    // with the pending size is dropped.
    Fragments::Reassembly mismatch;
    mismatch.insert(openOrFail(first(1)), ms(0), kEpoch);
    auto otherSize = (*cipher().seal(packetOfEncoding(3'000, 1)))[1];
    EXPECT_FALSE(mismatch.insert(openOrFail(otherSize), ms(1), kEpoch));
    EXPECT_TRUE(mismatch.insert(openOrFail(second(1)), ms(2), kEpoch)) << "the pending packet is unchanged";
}

// The last argument of `receive` says whether bad datagrams are put up with before an authentic
// one has arrived. With false, the first bad one ends the flow, and even a valid datagram is then
// answered with finished.
TEST(SpeakerMediaFragmentsTests, SocketReceiverFlow) {
    auto datagrams = *cipher().seal(packetOfEncoding(500, 1));
    std::vector<std::uint8_t> bad(100, 0x33);

    Fragments::SocketReceiver strict(cipher());
    EXPECT_EQ(strict.receive(std::span<const std::uint8_t>(bad), ms(0), false).kind, Fragments::SocketReceiver::Kind::finished);
    EXPECT_EQ(strict.receive(std::span<const std::uint8_t>(datagrams[0]), ms(0), false).kind,
              Fragments::SocketReceiver::Kind::finished);
    EXPECT_EQ(strict.statistics().datagrams, 1u) << "nothing counted once finished";

    Fragments::SocketReceiver tolerant(cipher());
    EXPECT_EQ(tolerant.receive(std::span<const std::uint8_t>(bad), ms(0), true).kind, Fragments::SocketReceiver::Kind::rejected);
    EXPECT_EQ(tolerant.receive(std::nullopt, ms(0), true).kind, Fragments::SocketReceiver::Kind::rejected);
    auto result = tolerant.receive(std::span<const std::uint8_t>(datagrams[0]), ms(0), true);
    EXPECT_EQ(result.kind, Fragments::SocketReceiver::Kind::packet);
    EXPECT_EQ(tolerant.receive(std::span<const std::uint8_t>(bad), ms(0), false).kind,
              Fragments::SocketReceiver::Kind::waiting)
        << "after one authentic fragment bad datagrams never end the flow";
    auto stats = tolerant.close();
    // The two bad datagrams and the empty optional count as rejected; with the valid one they make
    // four.
    EXPECT_EQ(stats.authRejected, 3);
    EXPECT_EQ(stats.datagrams, 4u);
    EXPECT_EQ(tolerant.receive(std::span<const std::uint8_t>(datagrams[0]), ms(0), true).kind,
              Fragments::SocketReceiver::Kind::finished);
}

TEST(SpeakerMediaFragmentsTests, MatchesPeer) {
    using platform::NetworkHost;
    // The IPv6-mapped form has to match the plain IPv4 address and the same address given as a
    // name. Interface indexes rule a match out when both sides set one and they differ, as 2 and 3
    // do.
    NetworkHost mapped = NetworkHost::parse("::ffff:192.168.1.20");
    struct Row {
        const char* name;
        NetworkHost source, peer;
        bool matches;
    } rows[] = {
        {"equal", NetworkHost::parse("10.0.0.2"), NetworkHost::parse("10.0.0.2"), true},
        {"other address", NetworkHost::parse("10.0.0.3"), NetworkHost::parse("10.0.0.2"), false},
        {"mapped vs IPv4", mapped, NetworkHost::parse("192.168.1.20"), true},
        {"mapped vs dotted name", mapped, NetworkHost::named("192.168.1.20"), true},
        {"mapped, different interfaces",
         [&] { auto h = mapped; h.interfaceIndex = 2; return h; }(),
         [] { auto h = NetworkHost::parse("192.168.1.20"); h.interfaceIndex = 3; return h; }(), false},
        {"mapped, one interface named", [&] { auto h = mapped; h.interfaceIndex = 2; return h; }(),
         NetworkHost::parse("192.168.1.20"), true},
        {"IPv6 vs other IPv6", NetworkHost::parse("fe80::1%2"), NetworkHost::parse("fe80::2%2"), false},
        {"name vs name", NetworkHost::named("phone.local"), NetworkHost::named("phone.local"), true},
        {"name vs address", NetworkHost::named("phone.local"), NetworkHost::parse("10.0.0.2"), false},
    };
    for (const auto& row : rows) EXPECT_EQ(Fragments::matchesPeer(row.source, row.peer), row.matches) << row.name;
}

// A finished sequence is forgotten once the stream has moved 16 past it: when the sequence numbers come round
// again (5, then halfway round, then past the wrap to 3), packet 5 is a new packet. The pending limit gives up
// the packet that started earliest, whatever its sequence.
TEST(SpeakerMediaFragmentsTests, FinishedSequencesAreForgottenAndTheEarliestStartIsEvicted) {
    auto fragment = [](std::uint32_t sequence, std::size_t index) {
        return openOrFail((*cipher().seal(packetOfEncoding(2'000, sequence)))[index]);
    };
    Fragments::Reassembly stream;
    stream.insert(fragment(5, 0), ms(0), kEpoch);
    // Sequence 5 has to complete here, otherwise it would not be held as finished when it comes
    // round again.
    ASSERT_TRUE(stream.insert(fragment(5, 1), ms(0), kEpoch));
    // 4 + 2^31 is 2^31 − 1 ahead of 5, and 3 is again 2^31 − 1 ahead of that after the wrap, both
    // just under half the number range and so still forward. Sequence 5 is then 2 ahead of 3.
    stream.insert(fragment(4 + (1u << 31), 0), ms(1), kEpoch);
    stream.insert(fragment(3, 0), ms(2), kEpoch);
    stream.insert(fragment(5, 0), ms(3), kEpoch);
    EXPECT_TRUE(stream.insert(fragment(5, 1), ms(3), kEpoch)) << "sequence 5 is still held as finished";

    Fragments::Reassembly limit;
    // Sequence 4 starts at 1 ms and sequence 1 at 4 ms, so start order and sequence order are
    // opposed and the eviction shows which one decides.
    for (std::uint32_t s = 4; s >= 1; --s) limit.insert(fragment(s, 0), ms(5 - s), kEpoch);  // 4 starts first
    limit.insert(fragment(5, 0), ms(5), kEpoch);
    EXPECT_EQ(limit.expiredOrEvicted, 1);
    EXPECT_FALSE(limit.insert(fragment(4, 1), ms(6), kEpoch)) << "the earliest start was given up";
    EXPECT_TRUE(limit.insert(fragment(1, 1), ms(6), kEpoch)) << "the lowest sequence is kept";
}

} // namespace
} // namespace jorvale
