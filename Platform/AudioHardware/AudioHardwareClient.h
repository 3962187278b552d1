#pragma once
// One client connection to the user's audio server: the property calls, listeners, IO procs, process
// taps and aggregate devices of the audio hardware layer. AudioHardware.h offers the same calls as free
// functions on the process's shared client; tests make their own clients on their own server socket.
//
// 1. Threads: every member may be called from any thread except from inside an IO proc (there only
//    nothing of this class may be called). Calls block until the server answered, at most
//    Options::callTimeout per request (then kAudioHardwareServerUnavailableError), plus up to 5 s when
//    a call has to start the server; they are control path calls, never for real-time threads, and
//    never for a main executor: callers on one use AudioHardwareQueue (AudioHardwareQueue.h).
// 2. Connection: made at the first call. When nothing listens on the socket and `startServer` is set,
//    the client starts the server program (detached from the caller's standard streams, one per
//    socket: a second start loses the race quietly) and waits up to 5 s for it.
// 3. Recovery: when the connection breaks (the server stopped or was killed), a supervising thread
//    connects again at once, starting the server when allowed, and retries with a growing pause (up to
//    1 s) for as long as the client has listeners or IO procs. Then every listener is registered again
//    and told that each property it listens to changed; every IO proc is created again on the new server
//    under the same AudioDeviceIOProcID and started again if it was. A proc whose device is gone after
//    the restart is gone: its calls answer kAudioHardwareBadObjectError, destroying it succeeds. Taps
//    and aggregate devices do not outlive the server that made them.
// 4. Listeners: each registration is the triple (object, address, listener object); the same listener
//    object removes it. Notifications run on the registration's executor (a serial queue or strand),
//    or, without one, on the client's own notification thread, in the order the server sent them.
//    After removal returns, the listener is not called again.
// 5. IO procs: each proc gets its own real-time thread in this process, woken by the server once per
//    cycle of the device. The input buffer of a cycle holds the frames of the sample times
//    [input time, input time + frames); the output written in the callback plays at the output time,
//    one buffer after the cycle's time, and the server takes it kProcSlackCycles cycles after the
//    cycle, so a proc may finish up to one period late (that output reaches the device one buffer
//    after its output time); output it writes later is left out (silence) and the device goes on. AudioDeviceStop returns once
//    the proc is no longer running; destroy returns once its thread has ended. A destroy the server
//    refuses leaves the proc as it was.
// 6. Values: a caller's buffer is read and written by the layer's own table of property types (text
//    for the selectors whose values are JVStringRef, the object's custom property descriptions for
//    custom selectors), never by what a reply claims; a reply of the wrong kind is an error.
// 7. Taps and aggregates: createProcessTap makes a tap on a device's output stream (its format is the
//    tap's kAudioTapPropertyFormat); createAggregateDevice makes a private aggregate device that holds
//    one tap, whose input stream carries exactly what the server mixed into that output, on the tapped
//    device's clock: the input frame at sample time t is what the device played at sample time t
//    (the input time stamp of each cycle says which). Both belong to this client and vanish with it.
// 8. Lifetime: destroying the client destroys its IO procs, taps and aggregates and drops its
//    listeners; every thread it started is joined.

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

#include <chrono>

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

// A process tap (see AudioServerProtocol.h): `tapOfAllProcesses` makes the usual one, of every process,
// unmuted and private, on one output stream of a device, with a fresh UUID.
using AudioTapDescription = audioserver::TapDescription;
// An aggregate device description: name, uid, private, and its taps ({uid, drift compensation}).
using AudioAggregateDeviceDescription = audioserver::AggregateDescription;
AudioTapDescription tapOfAllProcesses(const std::string& deviceUID, std::uint32_t stream);

class AudioHardwareClient {
public:
    static constexpr std::uint32_t kProcSlackCycles = audioserver::kClientSlackCycles;

    struct Options {
        std::string socketPath;       // empty: defaultSocketPath()
        bool startServer = true;      // start the server program when nothing listens
        std::string serverExecutable; // empty: defaultServerExecutable()
        std::chrono::milliseconds callTimeout{5000}; // longest wait for one reply
        bool recoverAutomatically = true;            // see 3.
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
    // How many cycles of the proc's output the server left out because the proc wrote them late or
    // not at all (see 5.), over all its server connections; 0 for an unknown proc.
    std::uint32_t missedCycles(AudioDeviceIOProcID procID);
    // The same over every proc this client has made, the destroyed ones included: whether any of the
    // process's IO procs lost cycles, for one who does not hold the procs.
    std::uint64_t missedCyclesOfAllProcs();

    // Process taps and private aggregate devices (see 7.).
    OSStatus createProcessTap(const AudioTapDescription& description, AudioObjectID* outTapID);
    OSStatus destroyProcessTap(AudioObjectID tap);
    OSStatus createAggregateDevice(const AudioAggregateDeviceDescription& description, AudioObjectID* outDeviceID);
    OSStatus destroyAggregateDevice(AudioObjectID device);

    // How many times the connection was made again after it broke (see 3.).
    std::uint64_t recoveries() const noexcept { return recoveries_.load(); }

    // Fault injection for tests and the control tool.
    OSStatus injectFault(const audioserver::Fault& fault);
    OSStatus clearFaults();

    // Whether the property's value is text (a JVStringRef), by the layer's table (see 6.).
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

    // Threads of the private members (files: AudioHardwareClientConnection.cpp, ...Listeners.cpp,
    // ...IOProcs.cpp, pure decisions in AudioHardwareClientValues.h):
    // - caller's thread, or the supervisor thread during a recovery: call, nextRequestID (mutex_ held),
    //   ensureConnectedLocked (mutex_ held, given up while it joins a reader or starts the server),
    //   connectOnce, startServerProcess, the property kinds;
    // - the connection's reader thread (one per connection, started by ensureConnectedLocked, joined
    //   before the next is installed): readerLoop, handleNotification;
    // - the supervisor thread (started by the constructor, joined first by the destructor):
    //   supervisorLoop, recover;
    // - the notification thread (started by the constructor, joined last): notificationLoop; it runs
    //   the listeners given no executor, enqueueNotification (reader or supervisor thread) feeds it;
    // - procMutex_ held, on a caller's thread or the supervisor's: procCurrent, recreateProc,
    //   stopProcThread, startProcThread, freeProc; dropProcsLocked with mutex_ held on any of them;
    // - each proc's own IO thread (started by startProcThread): the caller's proc, nothing of this class.

    // Sends one request and waits for its reply; status kAudioHardwareServerUnavailableError when the
    // server cannot be reached or does not answer in time.
    Reply call(const audioserver::MessageWriter& request);
    std::uint32_t nextRequestID();
    bool ensureConnectedLocked(std::unique_lock<std::mutex>& lock);
    int connectOnce();
    bool startServerProcess();
    void readerLoop(int fd, std::uint64_t generation);
    void handleNotification(audioserver::MessageReader& reader);
    void enqueueNotification(std::function<void()> task, const std::optional<asio::any_io_executor>& queue);
    void notificationLoop();
    void supervisorLoop();
    void recover();
    // Custom properties: the kind the object's custom property descriptions give.
    audioserver::WireValue::Kind customKind(AudioObjectID object, AudioObjectPropertySelector selector, bool qualifier);
    audioserver::WireValue::Kind valueKind(AudioObjectID object, AudioObjectPropertySelector selector);
    audioserver::WireValue::Kind qualifierKind(AudioObjectID object, AudioObjectPropertySelector selector);
    void dropProcsLocked();
    // Proc records (procMutex_ held): make a record of an earlier connection current again.
    bool procCurrent(AudioDeviceIOProcID proc);
    void recreateProc(AudioDeviceIOProcID proc);
    void stopProcThread(AudioDeviceIOProcID proc);
    void startProcThread(AudioDeviceIOProcID proc);
    void freeProc(AudioDeviceIOProcID proc);
    // procMutex_ held, takes mutex_: a record of this client for `device`; one whose server id is of
    // the connection there is now.
    bool procKnown(AudioObjectID device, AudioDeviceIOProcID proc);
    bool onCurrentConnection(AudioDeviceIOProcID proc);

    Options options_;

    std::mutex procMutex_; // serialises IO proc operations with their recovery; taken before mutex_

    std::mutex mutex_; // guards everything below
    std::condition_variable replies_;
    std::condition_variable supervise_;
    int fd_ = -1;
    bool closing_ = false; // set by the destructor: never connect or start a server again
    bool lost_ = false;    // the connection broke and the supervisor has not recovered it yet
    std::uint64_t generation_ = 0;
    std::thread reader_;
    std::uint32_t requestCounter_ = 0;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::vector<Registration> registrations_;
    std::set<AudioDeviceIOProcID> procs_;
    std::uint64_t missedByDestroyedProcs_ = 0; // under procMutex_
    std::atomic<std::uint64_t> recoveries_{0};

    std::mutex notifyMutex_;
    std::condition_variable notifyWake_;
    std::deque<std::function<void()>> notifyQueue_;
    bool notifyExit_ = false;
    std::thread notifier_;
    std::thread supervisor_;
};

} // namespace jorvale::platform
