/*
 * Cuts an encoded audio packet into sealed chunks and joins them again at the receiver, where XOR
 * parity makes up for one lost chunk. seal emits the chunks and then the parity; open
 * authenticates a datagram and checks its index and length against the declared size, which insert
 * relies on when it joins pieces by position. SocketReceiver runs open and then insert under one
 * mutex, so window, pending frames and counters change one datagram at a time. Sequences completed
 * or given up inside the window are remembered, so stragglers cannot start them again.
 */
#include "Shared/Security/SpeakerMediaFragments.h"

#include <algorithm>
#include <array>
#include <limits>

#include "Platform/Foundation/ByteOrder.h"
#include "Shared/Security/SpeakerSealedBox.h"

namespace jorvale {

namespace {

std::span<const std::uint8_t> fragmentLabel() {
    return SpeakerDatagramKeys::labelBytes(SpeakerDatagramKind::mediaFragment);
}

// A chunk shorter than the parity counts as padded with zeros, since the parity bytes past its end
// stay as they are.
void xorInto(std::span<std::uint8_t> parity, std::span<const std::uint8_t> chunk) {
    for (std::size_t j = 0; j < chunk.size() && j < parity.size(); ++j) parity[j] ^= chunk[j];
}

std::optional<std::array<std::uint8_t, 4>> numericIPv4(const platform::NetworkHost& host) {
    using Kind = platform::NetworkHost::Kind;
    switch (host.kind) {
    case Kind::ipv4: return std::array<std::uint8_t, 4>{host.bytes[0], host.bytes[1], host.bytes[2], host.bytes[3]};
    case Kind::ipv6: {
        // An IPv4-mapped address is ten zero bytes, two 0xFF bytes and the four IPv4 bytes; any
        // other IPv6 address gives nothing.
        for (std::size_t i = 0; i < 10; ++i) {
            if (host.bytes[i] != 0) return std::nullopt;
        }
        if (host.bytes[10] != 0xFF || host.bytes[11] != 0xFF) return std::nullopt;
        return std::array<std::uint8_t, 4>{host.bytes[12], host.bytes[13], host.bytes[14], host.bytes[15]};
    }
    case Kind::name: {
        platform::NetworkHost parsed = platform::NetworkHost::parse(host.name);
        if (parsed.kind != Kind::ipv4) return std::nullopt;
        return std::array<std::uint8_t, 4>{parsed.bytes[0], parsed.bytes[1], parsed.bytes[2], parsed.bytes[3]};
    }
    }
    return std::nullopt;
}

} // namespace

std::size_t SpeakerMediaFragments::chunkLength(std::size_t size, std::size_t index) {
    std::size_t start = index * kChunkByteCount;
    // An index past the end gives 0 instead of letting size - start wrap. For size 2,000, index 0
    // gives 1,165, index 1 gives 835 and index 2 gives 0.
    if (start >= size) return 0;
    return std::min(size - start, kChunkByteCount);
}

std::optional<SpeakerMediaFragments> SpeakerMediaFragments::make(std::span<const std::uint8_t> channelBinding,
                                                                 std::uint64_t epoch) {
    auto key = SpeakerDatagramKeys::derive(channelBinding, epoch, SpeakerDatagramKind::mediaFragment);
    if (!key) return std::nullopt;
    return SpeakerMediaFragments(*key, epoch);
}

std::optional<std::vector<std::vector<std::uint8_t>>> SpeakerMediaFragments::seal(const ALACAudioPacket& packet) const {
    if (packet.epoch != epoch_ || packet.rate != 48'000 || packet.channels != 2) return std::nullopt;
    if (packet.frameCount < 1 || packet.frameCount > kMaximumFrames) return std::nullopt;
    // Written as a subtraction because frameIndex + frameCount could itself wrap and pass the
    // test.
    if (packet.frameIndex > std::numeric_limits<std::uint64_t>::max() - packet.frameCount) return std::nullopt;
    if (packet.payload.empty() || packet.payload.size() > kMaximumPayloadByteCount) return std::nullopt;

    const std::vector<std::uint8_t> encoding = packet.encoded();
    const std::size_t size = encoding.size();
    const std::size_t chunks = chunkCount(size);
    std::vector<std::uint8_t> parity;
    if (chunks > 1) parity.assign(kChunkByteCount, 0);

    std::vector<std::vector<std::uint8_t>> datagrams;
    datagrams.reserve(chunks + (chunks > 1 ? 1 : 0));
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(kHeaderByteCount + kChunkByteCount);
    // Each fragment repeats sequence and size, so the receiver can set up the frame from whichever
    // one arrives first.
    auto sealOne = [&](std::size_t index, std::span<const std::uint8_t> data) {
        plaintext.clear();
        appendBigEndian<std::uint32_t>(plaintext, packet.sequence);
        appendBigEndian<std::uint16_t>(plaintext, static_cast<std::uint16_t>(size));
        plaintext.push_back(static_cast<std::uint8_t>(index));
        plaintext.insert(plaintext.end(), data.begin(), data.end());
        std::vector<std::uint8_t> datagram;
        if (!speaker_sealed_box::sealAppend(key_, plaintext, fragmentLabel(), datagram)) return false;
        datagrams.push_back(std::move(datagram));
        return true;
    };
    for (std::size_t i = 0; i < chunks; ++i) {
        std::span<const std::uint8_t> chunk(encoding.data() + i * kChunkByteCount, chunkLength(size, i));
        if (!parity.empty()) xorInto(parity, chunk);
        // One failed seal drops the whole packet, so the caller never gets a partial set.
        if (!sealOne(i, chunk)) return std::nullopt;
    }
    // Parity goes last because every chunk must be mixed in first. It is always full length, so
    // its datagram takes 7 + 1,165 + 28 = 1,200 bytes.
    if (chunks > 1 && !sealOne(chunks, parity)) return std::nullopt;
    return datagrams;
}

std::optional<SpeakerMediaFragments::Fragment> SpeakerMediaFragments::open(std::span<const std::uint8_t> datagram) const {
    if (datagram.size() < kMinimumDatagramByteCount || datagram.size() > kMaximumDatagramByteCount) return std::nullopt;
    auto plaintext = speaker_sealed_box::open(key_, datagram, fragmentLabel());
    if (!plaintext || plaintext->size() < kHeaderByteCount + 1) return std::nullopt;
    std::span<const std::uint8_t> bytes(*plaintext);
    Fragment fragment;
    fragment.sequence = readBigEndian<std::uint32_t>(bytes, 0);
    fragment.size = readBigEndian<std::uint16_t>(bytes, 4);
    fragment.index = bytes[6];
    if (fragment.size < kMinimumEncodingByteCount || fragment.size > kLargestEncodingByteCount) return std::nullopt;
    const std::size_t chunks = chunkCount(fragment.size);
    if (fragment.index == chunks) {
        // A packet of one chunk has no repair fragment, so index 1 is refused for it.
        if (chunks <= 1 || plaintext->size() != kHeaderByteCount + kChunkByteCount) return std::nullopt;
    } else if (fragment.index < chunks) {
        // The length must be exactly what the position dictates, so that the joined pieces add up
        // to size. For size 2,000, index 1 must carry 835 + 7 = 842 bytes.
        if (plaintext->size() != chunkLength(fragment.size, fragment.index) + kHeaderByteCount) return std::nullopt;
    } else {
        return std::nullopt;
    }
    fragment.bytes.assign(plaintext->begin() + kHeaderByteCount, plaintext->end());
    return fragment;
}

bool SpeakerMediaFragments::matchesPeer(const platform::NetworkHost& source, const platform::NetworkHost& peer) {
    if (source == peer) return true;
    // Conflicts only when both hosts name an interface; if either lacks one, the addresses decide.
    if (source.interfaceIndex && peer.interfaceIndex && *source.interfaceIndex != *peer.interfaceIndex) return false;
    auto a = numericIPv4(source);
    auto b = numericIPv4(peer);
    return a && b && *a == *b;
}

bool SpeakerMediaFragments::Reassembly::isTerminal(std::uint32_t sequence) const {
    return std::find(terminal_.begin(), terminal_.end(), sequence) != terminal_.end();
}

std::optional<ALACAudioPacket> SpeakerMediaFragments::Reassembly::insert(const Fragment& fragment, Duration now,
                                                                         std::uint64_t epoch) {
    const std::uint32_t sequence = fragment.sequence;
    // 1. Window.
    if (!newest_) {
        newest_ = sequence;
    } else {
        // The signed difference keeps the order right across wraparound: with newest 1 and
        // sequence 0xFFFFFFFF, d is 2, a fragment two packets behind. From 16 on it is refused.
        const auto d = static_cast<std::int32_t>(*newest_ - sequence);
        if (d >= static_cast<std::int32_t>(kWindow)) return std::nullopt;
        if (d < 0) {
            newest_ = sequence;
            // Sequences that leave the window can be forgotten, as the test above now refuses
            // them. With newest 20, 4 is dropped and 5 stays, which bounds the list.
            std::erase_if(terminal_, [&](std::uint32_t t) { return std::uint32_t(sequence - t) >= kWindow; });
        }
    }
    // 2. Sweep: packets are given up only when a later fragment arrives.
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The sweep runs before the terminal test, so a fragment for its own expired packet is
        // refused instead of reviving it.
        const std::uint32_t age = *newest_ - it->first;
        if (age <= kWindow - 1 && now - it->second.started < kFrameLifetime) {
            ++it;
            continue;
        }
        // A frame outside the window needs no terminal entry, since step 1 already refuses its
        // sequence.
        if (age <= kWindow - 1) terminal_.push_back(it->first);
        ++expiredOrEvicted;
        it = pending_.erase(it);
    }
    // 3. Already completed or given up.
    if (isTerminal(sequence)) return std::nullopt;
    // 4. Pending limit.
    if (pending_.size() == kPendingLimit && pending_.count(sequence) == 0) {
        // Makes room by giving up the frame that started earliest, whatever its sequence. The
        // terminal entry keeps its remaining fragments from claiming a slot again.
        auto oldest = pending_.begin();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.started < oldest->second.started) oldest = it;
        }
        terminal_.push_back(oldest->first);
        ++expiredOrEvicted;
        pending_.erase(oldest);
    }
    // 5. The packet's frame.
    const std::size_t chunks = chunkCount(fragment.size);
    auto found = pending_.find(sequence);
    // Tested before the frame is moved out, so a conflicting size leaves the pending frame as it
    // was.
    if (found != pending_.end() && found->second.size != fragment.size) return std::nullopt;
    Frame frame;
    // The frame leaves the map while it is worked on and goes back only in step 9, so both returns
    // in step 8 discard it.
    if (found != pending_.end()) {
        frame = std::move(found->second);
        pending_.erase(found);
    } else {
        frame.started = now;
        frame.size = fragment.size;
        frame.pieces.assign(chunks, std::nullopt);
    }
    // 6. Place.
    if (fragment.index == chunks) {
        if (!frame.repair) frame.repair = fragment.bytes;
    } else if (fragment.index < chunks && !frame.pieces[fragment.index]) {
        // The first copy wins and received counts distinct chunks only, so duplicates cannot make
        // a frame look complete.
        frame.pieces[fragment.index] = fragment.bytes;
        ++frame.received;
    }
    // 7. Repair one missing chunk.
    bool rebuilt = false;
    if (chunks > 1 && frame.received + 1 == chunks && frame.repair) {
        // Exactly one slot is empty here, so the search ends inside the vector.
        std::size_t missingIndex = 0;
        while (frame.pieces[missingIndex]) ++missingIndex;
        // Parity XORed with every chunk present leaves the missing one, padded with zeros. For
        // size 2,000 with chunk 1 lost, that is 1,165 bytes, cut to 835 below.
        std::vector<std::uint8_t> rebuild = *frame.repair;
        rebuild.resize(kChunkByteCount, 0);
        for (const auto& piece : frame.pieces) {
            if (piece) xorInto(rebuild, *piece);
        }
        rebuild.resize(chunkLength(frame.size, missingIndex));
        frame.pieces[missingIndex] = std::move(rebuild);
        frame.repair.reset();
        ++frame.received;
        rebuilt = true;
    }
    // 8. Completion.
    if (frame.received == chunks) {
        // Recorded before parsing, so a packet that fails the checks is closed too and its later
        // fragments are ignored.
        terminal_.push_back(sequence);
        std::vector<std::uint8_t> encoding;
        encoding.reserve(frame.size);
        for (const auto& piece : frame.pieces) encoding.insert(encoding.end(), piece->begin(), piece->end());
        auto packet = ALACAudioPacket::parse(encoding, ALACBlockDuration::twentyMilliseconds);
        if (!packet || packet->sequence != sequence || packet->epoch != epoch || packet->rate != 48'000 ||
            packet->channels != 2) {
            return std::nullopt;
        }
        if (rebuilt) ++repaired;
        return packet;
    }
    // 9. Still in progress.
    pending_.emplace(sequence, std::move(frame));
    return std::nullopt;
}

SpeakerMediaFragments::SocketReceiver::Result SpeakerMediaFragments::SocketReceiver::receive(
    std::optional<std::span<const std::uint8_t>> datagram, Duration now, bool keepUnverifiedFlow) {
    std::lock_guard lock(mutex_);
    if (finished_) return Result{Kind::finished, std::nullopt};
    ++statistics_.datagrams;
    std::optional<Fragment> fragment;
    if (datagram) fragment = cipher_.open(*datagram);
    if (!fragment) {
        ++statistics_.authRejected;
        // After one authentic datagram, a bad one is only counted and can no longer end the flow.
        if (authenticated_) return Result{Kind::waiting, std::nullopt};
        if (keepUnverifiedFlow) return Result{Kind::rejected, std::nullopt};
        finished_ = true;
        return Result{Kind::finished, std::nullopt};
    }
    authenticated_ = true;
    auto packet = reassembly_.insert(*fragment, now, cipher_.epoch());
    // Copied out because close() replaces the reassembly, whose own counters then start from zero.
    statistics_.repaired = reassembly_.repaired;
    statistics_.expired = reassembly_.expiredOrEvicted;
    if (packet) return Result{Kind::packet, std::move(packet)};
    return Result{Kind::waiting, std::nullopt};
}

SpeakerMediaFragments::SocketReceiver::Statistics SpeakerMediaFragments::SocketReceiver::close() {
    std::lock_guard lock(mutex_);
    // Later receive calls return before they touch the fresh reassembly, so the statistics stay
    // final.
    finished_ = true;
    reassembly_ = Reassembly();
    return statistics_;
}

SpeakerMediaFragments::SocketReceiver::Statistics SpeakerMediaFragments::SocketReceiver::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

bool SpeakerMediaFragments::SocketReceiver::isAuthenticated() const {
    std::lock_guard lock(mutex_);
    return authenticated_;
}

bool SpeakerMediaFragments::SocketReceiver::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

} // namespace jorvale
