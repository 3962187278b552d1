/*
 * Obtains a shared speaker PCM lease from a broker process over a Unix socket, and builds the
 * capture configuration that can use it. An open checks the probe device, connects, checks the
 * peer, arms, hands the returned challenge to the probe as a grant, and attaches to receive a
 * descriptor. The acquire coroutine moves this blocking work to a detached thread and polls shared
 * state for about a second. A process-wide flag admits one open at a time, and a lease that comes
 * too late is released instead of returned.
 */
#include "Apps/macOS/Audio/SharedSpeakerBridge.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Security/SHA256.h"

namespace jorvale {

namespace {

// The two replies may take 600 + 250 = 850 ms together, which stays below the one second that
// acquire waits. Raising either limit can make acquire give up on an open that would still
// succeed.
constexpr int kArmTimeoutMS = 600;
constexpr int kAttachTimeoutMS = 250;
constexpr std::size_t kChallengeLength = 48;
// Upper bound for the length a peer announces, checked before the reply buffer is allocated.
constexpr std::uint32_t kMaximumMessage = 64 * 1024;

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

bool isLowerHex(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Taken from the steady clock, so a change of the wall clock does not stretch or cut a deadline.
std::int64_t monotonicMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads exactly `size` bytes before the deadline; the first read may also take one passed descriptor.
bool readFully(int fd, void* buffer, std::size_t size, std::int64_t deadline, int* passed) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // The remaining time is recomputed on each pass, so interrupted polls and partial reads do
        // not extend the deadline.
        const std::int64_t left = deadline - monotonicMS();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        iovec iov{bytes + done, size - done};
        // Room for one descriptor. Alignment padding can let a second one fit on 64-bit systems,
        // which is why the code below works out the count instead of assuming one.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // The flag sets close-on-exec as the descriptor is received, leaving no gap in which a
        // child process could inherit it.
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed the stream before the requested size was complete.
        if (n <= 0) {
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                // The header length is taken off first: on 64-bit Linux a cmsg_len of 20 gives (20
                // - 16) / 4 = 1 descriptor, and 24 gives 2.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int received = -1;
                    std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    // The first descriptor goes to the caller and further ones are closed, as they
                    // would otherwise stay open in this process. With a null passed, all of them
                    // are closed.
                    if (passed != nullptr && *passed < 0) {
                        *passed = received;
                    } else {
                        ::close(received);
                    }
                }
            }
        }
        // Truncated control data fails the read even though bytes arrived. A descriptor already
        // stored in passed stays the caller's to close.
        if ((msg.msg_flags & MSG_CTRUNC) != 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendMessage(int fd, const nlohmann::json& message) {
    const std::string body = message.dump();
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    // The length prefix is little-endian: a body of 300 bytes (0x12C) is sent as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    frame += body;
    std::size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. One send may take part of the frame, hence the loop.
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One exchange: the request and its reply before the timeout, a dictionary whose "status" is "ok".
std::optional<nlohmann::json> request(int fd, const std::string& action, std::uint64_t generation, int timeoutMS,
                                      int* passed) {
    // The timeout starts once the request is sent; header and body of the reply then share that
    // one deadline.
    if (!sendMessage(fd, nlohmann::json{{"action", action}, {"generation", generation}})) {
        return std::nullopt;
    }
    const std::int64_t deadline = monotonicMS() + timeoutMS;
    std::uint8_t header[4];
    if (!readFully(fd, header, 4, deadline, passed)) {
        return std::nullopt;
    }
    // The top byte is widened before the shift because a value of 128 or more would not fit a
    // signed int after moving up 24 bits.
    const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    if (size == 0 || size > kMaximumMessage) {
        return std::nullopt;
    }
    std::string body(size, '\0');
    if (!readFully(fd, body.data(), size, deadline, passed)) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed text yields a discarded value, which the object test
    // below refuses along with arrays and plain values.
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object()) {
        return std::nullopt;
    }
    auto status = reply.find("status");
    if (status == reply.end() || !status->is_string() || status->get<std::string>() != "ok") {
        return std::nullopt;
    }
    return reply;
}

// Gives nothing for a missing key and also for a negative, fractional or textual value, so callers
// need no type check of their own.
std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

// The probe must be the device of its UID, not the default output, not running anywhere, at 48 kHz,
// and offer the grant property.
bool probeReady(platform::AudioHardwareClient& hw, std::uint32_t probe) {
    if (probe == 0) {
        return false;
    }
    AudioObjectPropertyAddress translate = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    JVStringRef uid = jv_string_create_cstring(kSpeakerProbeDeviceUID);
    AudioObjectID found = 0;
    // The size is both input and output of a property read, so it is set again before each call.
    std::uint32_t size = sizeof found;
    OSStatus status = hw.getPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size, &found);
    jv_string_release(uid);
    // An unknown UID translates to object 0, which cannot match because a probe of 0 was refused
    // above.
    if (status != 0 || found != probe) {
        return false;
    }
    AudioObjectPropertyAddress output = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectID defaultOutput = 0;
    size = sizeof defaultOutput;
    if (hw.getPropertyData(kAudioObjectSystemObject, &output, 0, nullptr, &size, &defaultOutput) != 0 ||
        defaultOutput == probe) {
        return false;
    }
    AudioObjectPropertyAddress somewhere = globalAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);
    // Starts as running, so the probe counts as busy unless the read really writes a zero.
    std::uint32_t running = 1;
    size = sizeof running;
    if (hw.getPropertyData(probe, &somewhere, 0, nullptr, &size, &running) != 0 || running != 0) {
        return false;
    }
    AudioObjectPropertyAddress rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
    double nominal = 0;
    size = sizeof nominal;
    if (hw.getPropertyData(probe, &rate, 0, nullptr, &size, &nominal) != 0 || nominal != 48'000.0) {
        return false;
    }
    AudioObjectPropertyAddress grant = globalAddress(kSpeakerProbeGrantSelector);
    return hw.hasProperty(probe, &grant);
}

// Only a broker of this user whose executable carries the required code hash.
bool peerSatisfies(int fd, const std::string& requirement) {
    const std::string prefix = "cdhash H\"";
    // The expected form is the 9-character prefix, 40 hash characters and a closing quote: 9 + 41
    // = 50 in total.
    if (requirement.size() != prefix.size() + 41 || requirement.compare(0, prefix.size(), prefix) != 0 ||
        requirement.back() != '"') {
        return false;
    }
    const std::string wanted = requirement.substr(prefix.size(), 40);
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel supplies these credentials for the connected socket, so they do not depend on
    // anything the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0 || cred.uid != ::getuid()) {
        return false;
    }
    // The /proc link leads to the executable the peer process is running, whatever path it was
    // started from.
    auto hash = speakerbridge::codeHashOfFile("/proc/" + std::to_string(cred.pid) + "/exe");
    return hash && *hash == wanted;
}

} // namespace

// Holds the broker connection between open and close. The socket stays -1 until it is created, so
// close also works on a handle whose open failed early.
struct JVSpeakerBridge {
    int socket = -1;
};

namespace speakerbridge {

std::string brokerSocketPath() {
    // An empty variable is treated like an unset one and falls back to the temporary directory.
    if (const char* env = std::getenv("JORVALE_SPEAKER_BROKER_SOCKET"); env != nullptr && *env != '\0') {
        return env;
    }
    return (platform::Locations::temporaryDirectory() / (std::string(kSpeakerBrokerServiceName) + ".sock")).string();
}

std::optional<std::string> requirementForHash(const std::optional<std::string>& hash) {
    // Upper-case digits are refused because codeHashOfFile prints lower case and the peer check
    // compares the text exactly.
    if (!hash || hash->size() != 40 || !isLowerHex(*hash)) {
        return std::nullopt;
    }
    return "cdhash H\"" + *hash + "\"";
}

// Returns the first 20 bytes of the file's SHA-256 digest as 40 lower-case hex digits, or nothing
// if the file cannot be opened or read.
std::optional<std::string> codeHashOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    platform::SHA256 sha;
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last, short read sets the stream's fail state but still delivers bytes, so the count
        // is used before the loop tests the stream. A file of 100,000 bytes arrives as 65,536 and
        // then 34,464.
        const auto n = in.gcount();
        if (n > 0) {
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
    }
    // Reaching the end also ends the loop; bad() singles out a real read error, whose partial
    // digest must not be returned.
    if (in.bad()) {
        return std::nullopt;
    }
    const auto digest = sha.finalize();
    std::string out;
    char hex[3];
    for (std::size_t i = 0; i < 20; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

} // namespace speakerbridge

// Blocks the calling thread during the exchanges. On success the caller owns the handle, to be
// released with jv_speaker_bridge_close, and the descriptor separately. On failure the result is
// null and the outputs that were given hold 0 and -1.
JVSpeakerBridge* jv_speaker_bridge_open(platform::AudioHardwareClient& hardware, std::uint32_t probeDevice,
                                        const char* requirement, std::uint64_t* outGeneration, int* outDescriptor) {
    if (outGeneration != nullptr) {
        *outGeneration = 0;
    }
    if (outDescriptor != nullptr) {
        *outDescriptor = -1;
    }
    if (requirement == nullptr || outGeneration == nullptr || outDescriptor == nullptr ||
        !probeReady(hardware, probeDevice)) {
        return nullptr;
    }
    auto* handle = new JVSpeakerBridge;
    auto fail = [&]() -> JVSpeakerBridge* {
        jv_speaker_bridge_close(handle);
        return nullptr;
    };
    handle->socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string path = speakerbridge::brokerSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that fills sun_path completely is
    // refused rather than cut.
    if (handle->socket < 0 || path.size() >= sizeof address.sun_path) {
        return fail();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(handle->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail();
    }
    // Checked before the first message, so a peer that does not match never receives a request
    // from here.
    if (!peerSatisfies(handle->socket, requirement)) {
        return fail();
    }
    // No descriptor is expected in this reply; passing null makes readFully close one that comes
    // anyway.
    auto armed = request(handle->socket, "arm", 0, kArmTimeoutMS, nullptr);
    if (!armed) {
        return fail();
    }
    auto generation = unsignedMember(*armed, "generation");
    auto challenge = armed->find("challenge");
    // Generation 0 is what the arm request itself carries and what the output holds on failure, so
    // it cannot name a real grant.
    if (!generation || *generation == 0 || challenge == armed->end() || !challenge->is_string() ||
        challenge->get<std::string>().size() != kChallengeLength) {
        return fail();
    }
    // The grant: the challenge handed to the probe device.
    const std::string grant =
        nlohmann::json{{"challenge", challenge->get<std::string>()}, {"device", kSpeakerProbeDeviceUID}}.dump();
    JVStringRef grantText = jv_string_create(grant.data(), static_cast<std::uint32_t>(grant.size()));
    AudioObjectPropertyAddress grantAddress = globalAddress(kSpeakerProbeGrantSelector);
    const OSStatus granted =
        hardware.setPropertyData(probeDevice, &grantAddress, 0, nullptr, sizeof grantText, &grantText);
    // The local reference is released whether or not the device accepted the grant; the status is
    // looked at afterwards.
    jv_string_release(grantText);
    armed.reset();
    if (granted != 0) {
        return fail();
    }
    int descriptor = -1;
    auto attached = request(handle->socket, "attach", *generation, kAttachTimeoutMS, &descriptor);
    // The reply has to repeat the armed generation, and a missing member compares unequal. The
    // descriptor is therefore not accepted for a different arming.
    const bool sameGeneration = attached && unsignedMember(*attached, "generation") == *generation;
    if (!attached || !sameGeneration || descriptor < 0) {
        // The descriptor may have arrived although the reply failed, for example with a wrong
        // status, and the handle does not own it.
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return fail();
    }
    *outGeneration = *generation;
    *outDescriptor = descriptor;
    return handle;
}

void jv_speaker_bridge_close(JVSpeakerBridge* handle) {
    if (handle == nullptr) {
        return;
    }
    if (handle->socket >= 0) {
        ::close(handle->socket);
    }
    delete handle;
}

// ---------------------------------------------------------------------------------------------------

namespace {

// Shared by the worker and the waiting coroutine, so it outlives whichever finishes first. The
// phase goes from pending to finished to cancelled, or straight from pending to cancelled, and the
// lease is stored along with finished. Both fields are touched under the mutex.
struct BridgeState {
    enum class Phase { pending, finished, cancelled };
    std::mutex mutex;
    Phase phase = Phase::pending;
    SharedSpeakerPCMLeaseRef lease;
};

std::mutex& inFlightMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out a reference to the flag, so the caller must hold inFlightMutex while reading or
// writing it.
bool& inFlight() {
    static bool running = false;
    return running;
}

} // namespace

bool SharedSpeakerBridge::openInFlight() {
    std::lock_guard lock(inFlightMutex());
    return inFlight();
}

// Returns null when another open is running, when the open fails or when time runs out, and throws
// CancellationError if the wait is interrupted. The worker is detached and may outlive this
// coroutine, so hardware, which it uses by reference, must outlive the worker too.
asio::awaitable<SharedSpeakerPCMLeaseRef> SharedSpeakerBridge::acquire(AudioObjectID device, std::string requirement,
                                                                       platform::AudioHardwareClient& hardware,
                                                                       platform::Clock& clock) {
    {
        std::lock_guard lock(inFlightMutex());
        if (inFlight()) {
            co_return nullptr;
        }
        inFlight() = true;
    }
    auto state = std::make_shared<BridgeState>();
    // The bridge queue: one worker at a time, guarded by inFlight.
    std::thread([state, device, requirement, &hardware] {
        bool pending = false;
        {
            // The wait may have been cancelled before the thread got to run; the broker is then
            // not contacted at all.
            std::lock_guard lock(state->mutex);
            pending = state->phase == BridgeState::Phase::pending;
        }
        if (pending) {
            std::uint64_t generation = 0;
            int fd = -1;
            JVSpeakerBridge* handle = jv_speaker_bridge_open(hardware, device, requirement.c_str(), &generation, &fd);
            SharedSpeakerPCMLeaseRef lease;
            if (handle != nullptr) {
                // The deleter ties the broker connection to the lease, so it closes when the last
                // owner lets go.
                std::shared_ptr<void> connection(handle, [](void* h) {
                    jv_speaker_bridge_close(static_cast<JVSpeakerBridge*>(h));
                });
                lease = std::make_shared<SharedSpeakerPCMLease>(fd, generation, std::move(connection));
            }
            // The phase is tested again because the open took time without the lock. This lock is
            // declared after the lease and is released first, so an unwanted lease is destroyed
            // outside it.
            std::lock_guard lock(state->mutex);
            if (state->phase == BridgeState::Phase::pending) {
                state->phase = BridgeState::Phase::finished;
                state->lease = std::move(lease);
            }
            // Otherwise the lease goes here, closing the descriptor and the connection.
        }
        // Cleared after an unwanted lease is gone, so the next open does not overlap with its
        // connection. After a timeout the flag stays set until the worker ends, and new calls
        // return null meanwhile.
        std::lock_guard lock(inFlightMutex());
        inFlight() = false;
    }).detach();

    const Instant deadline = clock.now() + Duration::seconds(1);
    auto cancel = [&] {
        std::lock_guard lock(state->mutex);
        state->phase = BridgeState::Phase::cancelled;
        state->lease.reset();
    };
    try {
        while (clock.now() < deadline) {
            co_await platform::checkCancellation();
            {
                std::lock_guard lock(state->mutex);
                // A failed open also ends as finished, with an empty lease, so the caller gets
                // null without waiting out the second.
                if (state->phase == BridgeState::Phase::finished) {
                    state->phase = BridgeState::Phase::cancelled;
                    co_return std::move(state->lease);
                }
            }
            // The worker does not signal completion, so a finished lease is noticed up to about 5
            // ms late.
            co_await clock.sleepFor(Duration::milliseconds(5));
        }
    } catch (...) {
        cancel();
        throw platform::CancellationError();
    }
    // Settles the race at the deadline: a lease stored after the last look is dropped here, and a
    // later one is dropped by the worker.
    cancel();
    co_return nullptr;
}

// Reads the defaults once, so a later change does not affect a configuration already made. The
// factories hold copies of what they need and can run after this call returns.
SharedSpeakerBridge::SenderConfiguration SharedSpeakerBridge::makeSenderConfiguration(
    platform::UserDefaults& defaults, const asio::any_io_executor& captureExecutor,
    VirtualSpeakerCapture::Dependencies dependencies) {
    SenderConfiguration out;
    if (!defaults.boolForKey("enableSpeakerSharedBridgeTrial")) {
        out.route = SpeakerRouteTarget::standard;
        out.captureFactory = [captureExecutor, dependencies]() -> std::shared_ptr<SpeakerCaptureSource> {
            VirtualSpeakerCapture::Options options;
            options.deviceUID = VirtualSpeakerCapture::kSpeakerDeviceUID;
            return VirtualSpeakerCapture::create(captureExecutor, options, dependencies);
        };
        return out;
    }
    VirtualSpeakerCapture::OpenSharedPCM open;
    // Without a well-formed hash, open stays empty. The trial route is still chosen, and
    // hasOpenFunction tells the caller that no shared PCM can be opened.
    if (auto requirement = speakerbridge::requirementForHash(defaults.stringForKey("speakerSharedBridgeBrokerCDHash"))) {
        // The pointers are copied and resolved when the function runs, with the shared instances
        // standing in for null. Objects supplied by the caller must stay alive until then.
        platform::AudioHardwareClient* hardware = dependencies.hardware;
        platform::Clock* clock = dependencies.clock;
        open = [requirement = *requirement, hardware, clock](AudioObjectID device) {
            return acquire(device, requirement,
                           hardware != nullptr ? *hardware : platform::AudioHardwareClient::shared(),
                           clock != nullptr ? *clock : platform::SystemContinuousClock::shared());
        };
    }
    const bool readyFallback = defaults.boolForKey("enableSpeakerReadyFallback");
    out.route = SpeakerRouteTarget::sharedMixTrial;
    out.hasOpenFunction = static_cast<bool>(open);
    out.captureFactory = [captureExecutor, dependencies, open, readyFallback]() -> std::shared_ptr<SpeakerCaptureSource> {
        VirtualSpeakerCapture::Options options;
        options.deviceUID = kSpeakerProbeDeviceUID;
        options.openSharedPCM = open;
        // Source frames are demanded just when there is an open function that could supply the
        // shared PCM.
        options.requiresSourceFrames = static_cast<bool>(open);
        options.prefersReadySharedFallback = readyFallback;
        return VirtualSpeakerCapture::create(captureExecutor, options, dependencies);
    };
    return out;
}

} // namespace jorvale
