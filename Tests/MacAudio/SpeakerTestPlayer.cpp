// A test program that plays a stamped signal into a device of the audio server and, as a stand-in for the
// shared-mix broker, can hand the same frames out through a sealed shared PCM ring.
//
//   speaker-test-player --socket PATH --device UID --seconds S
//                       [--broker SOCKET --probe UID --stall-after FRAMES] [--tap yes]
//
// Frame n of the device's output timeline carries left = code(n), right = -code(n), where
// code(n) = (n mod 65536 + 1) / 65536, so every captured frame tells where it was played. As a broker it
// answers "arm" with a 48-character challenge and a generation, and "attach" (only once the probe's
// 'jvpc' holds that challenge) with the ring's descriptor; its IO proc writes each cycle's frames into the
// ring under their output sample time until FRAMES frames were written, then stops writing (a stall)
// while the device keeps playing. With --tap it also holds a process tap of the device (through the
// capture's own tap path) and prints "tapped" once it runs.
#define _GNU_SOURCE 1
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Apps/macOS/Audio/JVSpeakerCapture.h"
#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"

namespace {

using jorvale::platform::AudioHardwareClient;

struct Player {
    JVSharedPCMWriter writer{};
    std::atomic<std::uint64_t> ringFrames{0};
    std::uint64_t stallAfter = 0;
    std::atomic<bool> ringOpen{false};
};

float code(std::uint64_t n) { return static_cast<float>(n % 65536 + 1) / 65536.0f; }

OSStatus playIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
    auto* player = static_cast<Player*>(data);
    if (out == nullptr || outputTime == nullptr || out->mNumberBuffers == 0) return 0;
    AudioBuffer& b = out->mBuffers[0];
    if (b.mNumberChannels != 2 || b.mData == nullptr) return 0;
    const auto first = static_cast<std::uint64_t>(outputTime->mSampleTime);
    const std::uint32_t frames = b.mDataByteSize / 8;
    auto* samples = static_cast<float*>(b.mData);
    for (std::uint32_t i = 0; i < frames; ++i) {
        samples[2 * i] = code(first + i);
        samples[2 * i + 1] = -code(first + i);
    }
    if (player->ringOpen.load(std::memory_order_acquire) &&
        player->ringFrames.load(std::memory_order_relaxed) < player->stallAfter) {
        jv_shared_pcm_write(&player->writer, first, samples, nullptr, frames);
        player->ringFrames.fetch_add(frames, std::memory_order_relaxed);
    }
    return 0;
}

bool sendFrame(int fd, const nlohmann::json& message, int passFD) {
    const std::string body = message.dump();
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    frame += body;
    return jorvale::platform::audioserver::sendPacket(fd, frame, passFD);
}

std::optional<nlohmann::json> readFrame(int fd) {
    std::uint8_t header[4];
    if (::recv(fd, header, 4, MSG_WAITALL) != 4) return std::nullopt;
    const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    if (size == 0 || size > 65536) return std::nullopt;
    std::string body(size, '\0');
    if (::recv(fd, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return std::nullopt;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

std::string probeGrant(AudioHardwareClient& client, AudioObjectID probe) {
    AudioObjectPropertyAddress a{JV_FOURCC('j', 'v', 'p', 'c'), kAudioObjectPropertyScopeGlobal, 0};
    JVStringRef text = nullptr;
    std::uint32_t size = sizeof text;
    if (client.getPropertyData(probe, &a, 0, nullptr, &size, &text) != 0 || text == nullptr) return {};
    std::string out(text->utf8, text->byteCount);
    jv_string_release(text);
    return out;
}

// Serves brokers' requests on one connection at a time until `until`.
void serveBroker(const std::string& path, Player& player, AudioHardwareClient& client, AudioObjectID probe,
                 std::chrono::steady_clock::time_point until) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        std::perror("broker socket");
        return;
    }
    std::uint64_t generation = 0;
    std::string challenge;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        while (auto request = readFrame(fd)) {
            const std::string action = request->value("action", "");
            if (action == "arm") {
                generation += 7;
                challenge.clear();
                for (int i = 0; i < 48; ++i) challenge += static_cast<char>('a' + (i * 7 + generation) % 26);
                sendFrame(fd, {{"status", "ok"}, {"challenge", challenge}, {"generation", generation}}, -1);
            } else if (action == "attach" && request->value("generation", std::uint64_t{0}) == generation &&
                       probeGrant(client, probe).find(challenge) != std::string::npos) {
                int memfd = ::memfd_create("speaker-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                if (::ftruncate(memfd, JV_SHARED_PCM_RING_BYTES) != 0 ||
                    ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
                    std::perror("ring");
                    return;
                }
                void* map = ::mmap(nullptr, JV_SHARED_PCM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
                auto* ring = static_cast<JVSharedPCMRing*>(map);
                player.writer = JVSharedPCMWriter{ring, 0, 0};
                __atomic_store_n(&ring->state, static_cast<std::uint64_t>(JVSharedPCMStateRunning), __ATOMIC_RELEASE);
                player.ringOpen.store(true, std::memory_order_release);
                sendFrame(fd, {{"status", "ok"}, {"generation", generation}}, memfd);
                ::close(memfd);
            } else {
                sendFrame(fd, {{"status", "denied"}}, -1);
            }
        }
        ::close(fd);
    }
    ::close(listener);
    ::unlink(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::string socket, device, broker, probeUID, tap;
    double seconds = 5;
    Player player;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--socket") socket = v;
        else if (k == "--device") device = v;
        else if (k == "--seconds") seconds = std::stod(v);
        else if (k == "--broker") broker = v;
        else if (k == "--probe") probeUID = v;
        else if (k == "--stall-after") player.stallAfter = std::stoull(v);
        else if (k == "--tap") tap = v;
    }
    AudioHardwareClient::Options options;
    options.socketPath = socket;
    options.startServer = false;
    AudioHardwareClient client(options);
    const AudioObjectID id = client.deviceForUID(device);
    if (id == 0) {
        std::fprintf(stderr, "no device %s\n", device.c_str());
        return 1;
    }
    AudioDeviceIOProcID proc = nullptr;
    if (client.createIOProcID(id, &playIO, &player, &proc) != 0 || client.startIOProc(id, proc) != 0) {
        std::fprintf(stderr, "cannot play\n");
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    std::shared_ptr<jorvale::SpeakerTapCapture> tapCapture;
    if (!tap.empty()) {
        auto input = jorvale::SharedSpeakerCaptureInput::forDeviceTap(jorvale::platform::SystemContinuousClock::shared());
        tapCapture = std::make_shared<jorvale::SpeakerTapCapture>(input, client);
        try {
            jorvale::SpeakerTapCapture::start(*tapCapture, device, [] { return true; });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tap: %s\n", e.what());
            return 1;
        }
        std::printf("tapped\n");
        std::fflush(stdout);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    if (!broker.empty()) {
        serveBroker(broker, player, client, client.deviceForUID(probeUID), until);
    }
    std::this_thread::sleep_until(until);
    client.stopIOProc(id, proc);
    client.destroyIOProcID(id, proc);
    return 0;
}
