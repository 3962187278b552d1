// The pieces of the IO path that are plain values or single calls: the shared-memory checks, the
// sanitising mix, the device timeline, the tap ring, the descriptor hand-off and the wire form of taps.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/AudioHardware/DeviceIOThread.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"

namespace jorvale::platform::audioserver {
namespace {

// A memfd of `size` bytes with the given seals and, when it is large enough, a server's header.
int sharedMemory(std::size_t size, int seals, bool header = true) {
    int fd = ::memfd_create("test-shared-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (header && size >= sizeof(SharedIOHeader)) {
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        auto* h = new (base) SharedIOHeader{};
        h->magic = kSharedIOMagic;
        h->slotCount = kSlotCount;
        ::munmap(base, size);
    }
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(SharedIOBuffer, MapsOnlySealedMemoryOfTheLayoutsSizeWithTheServersHeader) {
    const int all = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    struct Case {
        const char* name;
        std::size_t size;
        int seals;
        bool header;
        bool maps;
    };
    const Case cases[] = {
        {"as the server makes it", kSharedIOBytes, all, true, true},
        {"one page short", kSharedIOBytes - 4096, all, true, false},
        {"header only", sizeof(SharedIOHeader), all, true, false},
        {"larger", kSharedIOBytes + 4096, all, true, false},
        {"may still shrink", kSharedIOBytes, F_SEAL_GROW | F_SEAL_SEAL, true, false},
        {"may be resealed", kSharedIOBytes, F_SEAL_GROW | F_SEAL_SHRINK, true, false},
        {"unsealed", kSharedIOBytes, 0, true, false},
        {"no header", kSharedIOBytes, all, false, false},
    };
    for (const auto& c : cases) {
        int fd = sharedMemory(c.size, c.seals, c.header);
        void* base = mapSharedIO(fd);
        EXPECT_EQ(base != nullptr, c.maps) << c.name;
        unmapSharedIO(base);
        ::close(fd);
    }
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    EXPECT_EQ(mapSharedIO(pipeFDs[0]), nullptr) << "not memory at all";
    EXPECT_EQ(mapSharedIO(-1), nullptr);
    ::close(pipeFDs[0]);
    ::close(pipeFDs[1]);
}

TEST(SharedIOBuffer, TheMixReplacesNonFiniteSamplesBySilenceAndCountsThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> output{0.5f, nan, -inf, inf, -0.25f, std::numeric_limits<float>::denorm_min()};
    std::vector<float> mix{0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.0f};
    EXPECT_EQ(mixSanitised(output.data(), output.size(), mix.data()), 3u);
    EXPECT_EQ(mix, (std::vector<float>{0.75f, 0.25f, 0.25f, 0.25f, 0.0f, std::numeric_limits<float>::denorm_min()}));
}

// The server takes a cycle's output only when the client ran that very cycle: one that a late client
// skipped while catching up (it ran a later cycle) is missed and counted, like one it is still on.
TEST(SharedIOBuffer, ACycleTheClientSkippedIsMissedAndCountedEvenWhenItRanALaterOne) {
    std::vector<std::uint8_t> memory(kSharedIOBytes + 64);
    void* base = memory.data() + (64 - reinterpret_cast<std::uintptr_t>(memory.data()) % 64) % 64;
    auto* header = new (base) SharedIOHeader{};
    ServerProcIO proc;
    proc.shared = base;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        proc.postedSeq[seq % kSlotCount] = seq;
        sharedIOOutput(base, seq % kSlotCount)[0] = 0.5f;
    }
    // The client ran cycle 1, skipped cycle 2 and ran cycle 3, as its catch-up does.
    for (std::uint32_t seq : {1u, 3u}) {
        header->slotDone[seq % kSlotCount].store(seq);
        header->doneSeq.store(seq);
    }
    struct Case {
        std::uint32_t collected;
        bool mixed;
    };
    for (const Case& c : {Case{1, true}, Case{2, false}, Case{3, true}}) {
        std::vector<float> mix(2, 0.0f);
        EXPECT_EQ(collectProcOutput(proc, c.collected, mix.size(), mix.data()) >= 0, c.mixed) << c.collected;
        EXPECT_EQ(mix[0], c.mixed ? 0.5f : 0.0f) << c.collected;
    }
    EXPECT_EQ(header->missedCycles.load(), 1u);
}

TEST(DeviceTimeline, MapsSampleTimesToHostTimesFromTheLatestZeroTimeStamps) {
    constexpr double nominal = 1e9 / 48000.0;
    constexpr std::uint64_t anchor = 5'000'000'000ull;
    constexpr double period = 16384;
    struct Case {
        const char* name;
        double hours; // how long the device has run at the latest stamp
    };
    // After about 107 h at 48 kHz the frames x nanoseconds product of a naive clock overflows 64 bits.
    for (const Case c : {Case{"fresh", 0.0}, Case{"a day", 24.0}, Case{"200 hours", 200.0}, Case{"a year", 8766.0}}) {
        DeviceTimeline t(nominal);
        const double k = std::floor(c.hours * 3600.0 * 48000.0 / period);
        const double sample = k * period;
        const auto host = anchor + static_cast<std::uint64_t>(k * period * nominal);
        t.update(sample - period, host - static_cast<std::uint64_t>(period * nominal));
        t.update(sample, host);
        EXPECT_NEAR(t.ticksPerFrame(), nominal, nominal * 1e-6) << c.name;
        EXPECT_EQ(t.hostTimeAt(sample), host) << c.name;
        const double later = sample + 512.0 * 7;
        EXPECT_NEAR(static_cast<double>(t.hostTimeAt(later) - host), 512.0 * 7 * t.ticksPerFrame(), 1.0) << c.name;
        EXPECT_NEAR(t.sampleTimeAt(t.hostTimeAt(later)), later, 1e-3) << c.name;
        EXPECT_LT(t.hostTimeAt(sample + 512), t.hostTimeAt(sample + 1024)) << c.name;
    }
}

TEST(DeviceTimeline, FollowsTheDevicesRateAndStartsOverWhenItsClockDoes) {
    DeviceTimeline t(1e9 / 48000.0);
    EXPECT_FALSE(t.valid());
    t.update(0, 1'000'000'000);
    // A device running 0.1 % fast: 16384 frames in slightly less time.
    t.update(16384, 1'000'000'000 + static_cast<std::uint64_t>(16384 * 1e9 / 48048.0));
    EXPECT_NEAR(t.ticksPerFrame(), 1e9 / 48048.0, 1e-3); // host ticks are whole nanoseconds
    // The plug-in's clock restarted (IO stopped and started again): back to the nominal rate.
    t.update(0, 9'000'000'000);
    EXPECT_DOUBLE_EQ(t.ticksPerFrame(), 1e9 / 48000.0);
    EXPECT_EQ(t.hostTimeAt(48000), 10'000'000'000ull);
    // A stamp wildly off the nominal rate is not taken for the rate either.
    t.update(16384, 9'000'000'100);
    EXPECT_DOUBLE_EQ(t.ticksPerFrame(), 1e9 / 48000.0);
    EXPECT_EQ(t.hostTimeAt(-1e12), 0u) << "times before the host clock's origin saturate";
}

TEST(TapRing, ReadsFramesBySampleTimeAndSilenceWhereNoneWasWritten) {
    TapRing ring(2);
    std::vector<float> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(static_cast<float>(i + 1));
        frames.push_back(-static_cast<float>(i + 1));
    }
    ring.write(1000, frames.data(), 8);
    std::vector<float> out(2 * 12, 9.0f);
    ring.read(998, out.data(), 12);
    const std::vector<float> expected{0, 0, 0, 0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 0, 0, 0, 0};
    EXPECT_EQ(out, expected);
    // Written again a whole ring later: the old frames are gone, not read under the new times.
    ring.write(1000 + TapRing::kFrames, frames.data(), 1);
    ring.read(1000, out.data(), 1);
    EXPECT_EQ(out[0], 0.0f);
    ring.read(-4, out.data(), 4);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), std::vector<float>(8, 0.0f));
}

TEST(AudioServerProtocol, RoundTripsTapAndAggregateDescriptions) {
    TapDescription tap{"5D3F", "a tap", "com.jorvale.device", 1, false, {12, -3}, false,
                       TapDescription::MuteBehavior::mutedWhenTapped};
    AggregateDescription aggregate{"Agg", "agg-uid", true, {{"5D3F", true}, {"other", false}}};
    MessageWriter w(MessageType::createTap, 3);
    w.tap(tap).aggregate(aggregate);
    MessageReader r(w.data());
    EXPECT_EQ(r.tap(), tap);
    EXPECT_EQ(r.aggregate(), aggregate);
    EXPECT_TRUE(r.atEnd());
    // Every truncation fails, and so do flags and mute behaviours out of range.
    for (std::size_t n = 8; n < w.data().size(); ++n) {
        MessageReader cut(std::string_view(w.data()).substr(0, n));
        (void)cut.tap();
        (void)cut.aggregate();
        EXPECT_FALSE(cut.ok()) << n << " bytes";
    }
    MessageWriter bad(MessageType::createTap, 3);
    bad.bytes("u").bytes("n").bytes("d").u32(0).u8(2);
    MessageReader badFlag(bad.data());
    (void)badFlag.tap();
    EXPECT_FALSE(badFlag.ok());
}

TEST(AudioServerProtocol, PacketsCarryAtMostOneDescriptor) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    char buffer[64];
    int passed = -1;
    int memory = ::memfd_create("one", MFD_CLOEXEC);
    ASSERT_TRUE(sendPacket(pair[0], "with-fd", memory));
    EXPECT_EQ(receivePacket(pair[1], buffer, sizeof buffer, &passed), 7);
    EXPECT_GE(passed, 0);
    ::close(passed);
    ASSERT_TRUE(sendPacket(pair[0], "plain"));
    EXPECT_EQ(receivePacket(pair[1], buffer, sizeof buffer, &passed), 5);
    EXPECT_EQ(passed, -1);

    // Two descriptors in one packet: both closed, the packet refused.
    int fds[2] = {memory, memory};
    iovec iov{const_cast<char*>("two"), 3};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ASSERT_EQ(::sendmsg(pair[0], &msg, 0), 3);
    errno = 0;
    EXPECT_EQ(receivePacket(pair[1], buffer, sizeof buffer, &passed), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(passed, -1);
    ::close(memory);
    ::close(pair[0]);
    EXPECT_EQ(receivePacket(pair[1], buffer, sizeof buffer, &passed), 0) << "the end of the connection";
    ::close(pair[1]);
}

TEST(AudioServerProtocol, ValueKindsComeFromTheOneTable) {
    struct Case {
        AudioObjectPropertySelector selector;
        WireValue::Kind kind;
        bool standard;
    };
    const Case cases[] = {
        {kAudioObjectPropertyName, WireValue::Kind::text, true},
        {kAudioDevicePropertyDeviceUID, WireValue::Kind::text, true},
        {kAudioTapPropertyUID, WireValue::Kind::text, true},
        {kAudioDevicePropertyNominalSampleRate, WireValue::Kind::bytes, true},
        {kAudioTapPropertyFormat, WireValue::Kind::bytes, true},
        {kAudioHardwarePropertyDefaultOutputDevice, WireValue::Kind::bytes, true},
        {JV_FOURCC('j', 'v', 'v', 'b'), WireValue::Kind::bytes, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standardValueKind(c.selector), c.kind) << fourCharText(c.selector);
        EXPECT_EQ(isStandardSelector(c.selector), c.standard) << fourCharText(c.selector);
    }
    EXPECT_EQ(standardQualifierKind(kAudioHardwarePropertyTranslateUIDToDevice), WireValue::Kind::text);
    EXPECT_EQ(standardQualifierKind(kAudioDevicePropertyNominalSampleRate), WireValue::Kind::bytes);
}

} // namespace
} // namespace jorvale::platform::audioserver
