#pragma once
// One client connection to the user's audio server: the property calls, listeners and IO procs of the
// audio hardware layer. AudioHardware.h offers the same calls as free functions on the process's shared
// client; tests make their own clients on their own server socket.
//
// 1. Threads: every member may be called from any thread except from inside an IO proc (there only
//    nothing of this class may be called). Calls block until the server answered; they are control
//    path calls, never for real-time threads.
// 2. Connection: made at the first call. When nothing listens on the socket and `startServer` is set,
//    the client starts the server program (detached, one per socket: a second start loses the race
//    quietly) and waits up to 5 s for it. A broken connection is made again at the next call; the
//    listeners are registered again, IO procs of the old connection are gone
//    (kAudioHardwareBadObjectError).
// 3. Listeners: each registration is the triple (object, address, listener object); the same listener
//    object removes it. Notifications run on the registration's executor (a serial queue or strand),
//    or, without one, on the client's own notification thread, in the order the server sent them.
//    After removal returns, the listener is not called again.
// 4. IO procs: each proc gets its own real-time thread in this process, woken by the server once per
//    cycle of the device. A proc has kProcSlackCycles cycle periods to finish; output it writes later is
//    left out (silence) and the device goes on. The output time stamp a proc gets lies
//    kProcSlackCycles + 1 buffers after its cycle's time, so a proc that plays a sound to its end keeps
//    running for kProcSlackCycles more cycles before it stops. AudioDeviceStop
//    returns once the proc is no longer running; destroy returns once its thread has ended. A destroy
//    the server refuses leaves the proc as it was.
// 5. Lifetime: destroying the client destroys its IO procs and drops its listeners.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "Platform/AudioHardware/AudioHardwareTypes.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"

namespace jorvale::platform {

// A property listener: the object and the addresses that changed (those matching the registration).
using AudioObjectPropertyListenerBlock =
    std::function<void(AudioObjectID inObjectID, std::uint32_t inNumberAddresses,
                       const AudioObjectPropertyAddress* inAddresses)>;
using AudioObjectPropertyListenerRef = std::shared_ptr<const AudioObjectPropertyListenerBlock>;

class AudioHardwareClient {
public:
    static constexpr std::uint32_t kProcSlackCycles = audioserver::kClientSlackCycles;

    struct Options {
        std::string socketPath;       // empty: defaultSocketPath()
        bool startServer = true;      // start the server program when nothing listens
        std::string serverExecutable; // empty: defaultServerExecutable()
    };

    // JORVALE_AUDIO_SERVER_SOCKET, else "<private runtime folder>/audio-server.sock".
    static std::string defaultSocketPath();
    // JORVALE_AUDIO_SERVER_PATH, else the server program built with this library.
    static std::string defaultServerExecutable();

    // The process-wide client behind the free functions of AudioHardware.h (default options).
    static AudioHardwareClient& shared();

    AudioHardwareClient();
    explicit AudioHardwareClient(Options options);
    ~AudioHardwareClient();
    AudioHardwareClient(const AudioHardwareClient&) = delete;
    AudioHardwareClient& operator=(const AudioHardwareClient&) = delete;

    const std::string& socketPath() const noexcept { return options_.socketPath; }

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                std::uint8_t* outIsSettable);
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outSize);
    // *ioDataSize: capacity in, bytes written out. Text values come out as a JVStringRef the caller
    // releases.
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                             void* outData);
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                             const void* data);

    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 std::optional<asio::any_io_executor> queue, AudioObjectPropertyListenerRef listener);
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    const AudioObjectPropertyListenerRef& listener);

    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID* outProcID);
    OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID procID);
    OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID procID);
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);

    // Fault injection for tests and the control tool.
    OSStatus injectFault(const audioserver::Fault& fault);
    OSStatus clearFaults();

    // Whether the property's value is text (a JVStringRef), as the server describes it.
    bool isTextProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);

    // Convenience for tools and tests: the device id of a UID (0 when there is none).
    AudioObjectID deviceForUID(const std::string& uid);

private:
    struct Reply {
        OSStatus status = 0;
        std::string body; // fields after the status
        int fd = -1;
    };
    struct Pending {
        bool done = false;
        Reply reply;
    };
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::optional<asio::any_io_executor> queue;
        AudioObjectPropertyListenerRef listener;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    // Sends one request and waits for its reply; status kAudioHardwareServerUnavailableError when the
    // server cannot be reached.
    Reply call(const audioserver::MessageWriter& request);
    std::uint32_t nextRequestID();
    bool ensureConnectedLocked(std::unique_lock<std::mutex>& lock);
    int connectOnce();
    bool startServerProcess();
    void readerLoop(int fd, std::uint64_t generation);
    void handleNotification(audioserver::MessageReader& reader);
    void notificationLoop();
    audioserver::WireValue::Kind qualifierKind(AudioObjectID object, const AudioObjectPropertyAddress& address);
    std::optional<audioserver::WireValue::Kind> valueKind(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address);
    void dropProcsLocked();

    Options options_;

    std::mutex mutex_; // guards everything below
    std::condition_variable replies_;
    int fd_ = -1;
    bool closing_ = false; // set by the destructor: never connect or start a server again
    std::uint64_t generation_ = 0;
    std::thread reader_;
    std::uint32_t requestCounter_ = 0;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::vector<Registration> registrations_;
    std::set<AudioDeviceIOProcID> procs_;

    std::mutex notifyMutex_;
    std::condition_variable notifyWake_;
    std::deque<std::function<void()>> notifyQueue_;
    bool notifyExit_ = false;
    std::thread notifier_;
};

} // namespace jorvale::platform
