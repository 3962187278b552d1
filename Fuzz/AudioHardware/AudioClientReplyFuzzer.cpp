// Answers a client's requests with arbitrary packets from a stand-in server: whatever listens on the
// socket path may be another process of the user, so replies and pushed changes are outside input.
//
// Input: byte 0 picks the client call, byte 1 its address and sizes; then the answer script, a
// sequence of chunks (u8 flags, u16 little-endian length, that many bytes). For each request the
// stand-in sends chunks up to one flagged as ending the answer; flag 1 stamps the request's id into
// the chunk. Once the script is spent the stand-in hangs up, as it does when no further request comes. Properties checked besides memory
// safety: every call returns (a broken or silent server yields an error, never a hang), and a
// successful read never reports more bytes than the caller's buffer holds. The client's threads
// (callers, reader, supervisor) are driven deterministically beside this target by the test
// AudioHardwareClientTrust.SeveralCallersThroughAServerThatKeepsHangingUpAllReturnAndNothingAborts.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"

#include "Tests/Support/TemporaryFolder.h"

using namespace jorvale::platform;
using namespace jorvale::platform::audioserver;
namespace fs = std::filesystem;

namespace {

struct Chunk {
    std::uint8_t flags = 0;
    std::string bytes;
};
constexpr std::uint8_t kStampID = 1;
constexpr std::uint8_t kEndsAnswer = 2;
constexpr int kIdleHangUpMS = 30;

class StandInServer {
public:
    StandInServer() {
        path_ = (folder_ / "audio.sock").string();
        listenFD_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (listenFD_ < 0 || ::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFD_, 8) != 0) {
            std::abort();
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInServer() {
        stopping_ = true;
        thread_.join();
        ::close(listenFD_);
    }

    const std::string& path() const { return path_; }

    void setScript(std::vector<Chunk> script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
        next_ = 0;
    }

private:
    // Waits for input; false on stopping or, with a limit, when nothing came within it.
    bool waitReadable(int fd, int limitMS = -1) {
        for (int waited = 0; !stopping_ && (limitMS < 0 || waited < limitMS); waited += 10) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) return true;
        }
        return false;
    }

    void serve() {
        while (waitReadable(listenFD_)) {
            int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serveConnection(fd);
            ::close(fd);
        }
    }

    void serveConnection(int fd) {
        std::string buffer(kMaxMessageBytes, '\0');
        bool greeted = false;
        // A client whose request got no usable answer waits for one: hang up on it after a while, as
        // a dying server would, so that its call returns.
        while (waitReadable(fd, kIdleHangUpMS)) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            if (!greeted) {
                greeted = true;
                continue; // hello: answered like any request would be, from the script
            }
            MessageReader request(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            const std::uint32_t id = request.requestID();
            std::lock_guard lock(mutex_);
            if (next_ >= script_.size()) return;
            while (next_ < script_.size()) {
                Chunk chunk = script_[next_++];
                if ((chunk.flags & kStampID) && chunk.bytes.size() >= 8) std::memcpy(chunk.bytes.data() + 4, &id, 4);
                (void)::send(fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (chunk.flags & kEndsAnswer) break;
            }
            if (next_ >= script_.size()) return;
        }
    }

    jorvale::testing::TemporaryFolder temporary_;
    fs::path folder_ = temporary_.path();
    std::string path_;
    int listenFD_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Chunk> script_;
    std::size_t next_ = 0;
};

StandInServer& standIn() {
    static StandInServer instance;
    return instance;
}

OSStatus noopProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

const std::array<AudioObjectPropertySelector, 8> kSelectors = {
    kAudioHardwarePropertyDevices,       kAudioHardwarePropertyDefaultOutputDevice,
    kAudioObjectPropertyName,            kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyStreams,         kAudioHardwarePropertyTranslateUIDToDevice,
    kAudioObjectPropertySelectorWildcard, JV_FOURCC('f', 'u', 'z', 'z'),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t call = data[0];
    const std::uint8_t parameter = data[1];
    std::vector<Chunk> script;
    for (std::size_t offset = 2; offset + 3 <= size;) {
        Chunk chunk;
        chunk.flags = data[offset];
        std::size_t length = data[offset + 1] | static_cast<std::size_t>(data[offset + 2]) << 8;
        offset += 3;
        length = std::min(length, size - offset);
        chunk.bytes.assign(reinterpret_cast<const char*>(data + offset), length);
        offset += length;
        script.push_back(std::move(chunk));
    }
    standIn().setScript(std::move(script));

    AudioHardwareClient::Options options;
    options.socketPath = standIn().path();
    options.startServer = false;
    AudioHardwareClient client(options);

    const AudioObjectPropertyAddress address{kSelectors[parameter % kSelectors.size()], kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const AudioObjectID object = (parameter >> 3) % 4;
    switch (call % 10) {
    case 0: {
        (void)client.hasProperty(object, &address);
        std::uint8_t settable = 0;
        (void)client.isPropertySettable(object, &address, &settable);
        break;
    }
    case 1: {
        std::uint32_t outSize = 0;
        (void)client.getPropertyDataSize(object, &address, 0, nullptr, &outSize);
        break;
    }
    case 2: {
        // Buffers of several sizes, written only within what the caller said they hold. All are too
        // small for a text answer, whose string this caller could not tell apart and release.
        std::vector<std::uint8_t> buffer(parameter % (sizeof(JVStringRef) - 1) + 1);
        std::uint32_t ioSize = static_cast<std::uint32_t>(buffer.size());
        const OSStatus status = client.getPropertyData(object, &address, 0, nullptr, &ioSize, buffer.data());
        if (status == 0 && ioSize > buffer.size()) std::abort();
        break;
    }
    case 3: {
        JVStringRef uid = jv_string_create("fuzz-uid", 8);
        AudioObjectID device = 0;
        std::uint32_t ioSize = sizeof device;
        const OSStatus status = client.getPropertyData(kAudioObjectSystemObject, &address, sizeof uid, &uid,
                                                       &ioSize, &device);
        jv_string_release(uid);
        if (status == 0 && ioSize > sizeof device) std::abort();
        break;
    }
    case 4: {
        JVStringRef text = jv_string_create("fuzz", 4);
        (void)client.setPropertyData(object, &address, 0, nullptr, sizeof text, &text);
        jv_string_release(text);
        // A caller passes each property's own type: a number only where the layer's table says bytes
        // (a custom property's type is the caller's to know, so none is set here). Whatever the
        // server claims about the property, the number is never read as text.
        if (isStandardSelector(address.mSelector) && standardValueKind(address.mSelector) == WireValue::Kind::bytes) {
            const double rate = 48000;
            (void)client.setPropertyData(object, &address, 0, nullptr, sizeof rate, &rate);
        }
        break;
    }
    case 5: {
        auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
            [](AudioObjectID, std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
                if (count == 0 || count > 4096) std::abort();
                volatile std::uint32_t sum = 0;
                for (std::uint32_t i = 0; i < count; ++i) sum = sum + addresses[i].mSelector;
            });
        (void)client.addPropertyListener(object, &address, std::nullopt, listener);
        (void)client.hasProperty(object, &address);
        (void)client.removePropertyListener(object, &address, listener);
        break;
    }
    case 6: {
        AudioDeviceIOProcID proc = nullptr;
        if (client.createIOProcID(object, noopProc, nullptr, &proc) == 0) std::abort(); // no memory came with it
        break;
    }
    case 7: (void)client.deviceForUID("fuzz-uid"); break;
    case 8: {
        Fault fault;
        fault.kind = Fault::Kind::deviceRemoved;
        fault.target = "fuzz";
        (void)client.injectFault(fault);
        (void)client.clearFaults();
        break;
    }
    default: (void)client.isTextProperty(object, &address); break;
    }
    return 0;
}
