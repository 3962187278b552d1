// The virtual speaker: an audio server plug-in that publishes one stereo device
// "com.jorvale.speaker.device" whose input is its own output 512 frames later.
//
// Objects (fixed ids): the plug-in 1, the box 2, the device 3, its input stream 4, its output stream 8.
// The plug-in is plain functions over static state, entered through the driver reference
// &gAudioServerPlugInDriverInterfacePtr that the factory NullAudio_Create hands out.
//
// Threads:
// 1. The host calls the property, client and configuration entry points from its control threads,
//    possibly concurrently. Every change of state after initialisation happens under
//    gPlugIn_StateMutex; host callbacks (properties changed, storage writes, configuration change
//    requests) are made only after the lock is released.
// 2. The IO entry points (zero time stamp, IO operations) run on the host's real-time IO thread: they
//    take no lock, allocate nothing and read only atomics and the loopback ring.
// 3. Reports that come later (the plug-in's device list after an acquire change, the configuration
//    change request, the identify echo 2 s after a set) run on the plug-in's own report thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <syslog.h>
#include <sys/stat.h>

#include "AudioCore/JVLoopback.h"
#include "Platform/AudioHardware/AudioServerPlugIn.h"

#ifndef JORVALE_SPEAKER_DRIVER_BUILD
#error "JORVALE_SPEAKER_DRIVER_BUILD must name the driver build"
#endif

// C linkage keeps the name unmangled and default visibility keeps it exported even when the build
// hides symbols, so the host can look the factory up by name. The interface functions need
// neither, because the host reaches them through the function table.
#define JV_EXPORT extern "C" __attribute__((visibility("default")))

// The identity of the published device. A test build of the same plug-in publishes another device.
#ifndef JORVALE_SPEAKER_DEVICE_UID
#define JORVALE_SPEAKER_DEVICE_UID "com.jorvale.speaker.device"
// The guard looks at the device UID alone: a build that sets its own device UID must also define
// the box UID and the bundle identifier, or the constants below do not compile.
#define JORVALE_SPEAKER_BOX_UID "com.jorvale.speaker.box"
#define JORVALE_SPEAKER_BUNDLE_ID "com.jorvale.speaker.driver"
#endif

namespace {

// ---------------------------------------------------------------------------------------------------
// Objects, texts and constants

enum : AudioObjectID {
    // These numbers go out to the host in the object lists and come back as inObjectID, which the
    // entry points switch on. A new object needs a case in each of those switches and an entry in
    // knownObject, or NullAudio_SetPropertyData refuses it.
    kObjectID_PlugIn = 1,
    kObjectID_Box = 2,
    kObjectID_Device = 3,
    kObjectID_Stream_Input = 4,
    kObjectID_Stream_Output = 8,
};

// Announced to the host through the plug-in's custom property list; reading or setting it takes a
// text as qualifier.
constexpr AudioObjectPropertySelector kSelector_PlugInCustom = JV_FOURCC('P', 'C', 's', 't');
// The device's one custom property, served on the global scope and read-only: deviceSet refuses
// it.
constexpr AudioObjectPropertySelector kSelector_DriverBuild = JV_FOURCC('j', 'v', 'v', 'b');
constexpr AudioObjectPropertySelector kSelector_BoxHasAudio = JV_FOURCC('b', 'h', 'a', 'u');
constexpr AudioObjectPropertySelector kSelector_BoxHasVideo = JV_FOURCC('b', 'h', 'v', 'i');
constexpr AudioObjectPropertySelector kSelector_BoxHasMIDI = JV_FOURCC('b', 'h', 'm', 'i');
constexpr AudioObjectPropertySelector kSelector_BoxIsProtected = JV_FOURCC('b', 'p', 'r', 'o');
constexpr AudioObjectPropertySelector kSelector_BoxAcquisitionFailed = JV_FOURCC('b', 'x', 'o', 'f');
constexpr std::uint32_t kTerminalTypeLine = JV_FOURCC('l', 'i', 'n', 'e');
constexpr std::uint32_t kTerminalTypeSpeaker = JV_FOURCC('s', 'p', 'k', 'r');

constexpr std::uint32_t kZeroTimeStampPeriod = 16384;
// How far an input read lags behind the input time, in frames: a read for sample time 10000 starts
// at ring position 9488. Signed, because the resulting position can be negative.
constexpr std::int64_t kLoopbackReadDelay = 512;
// What the device reports as its input latency. It has to equal kLoopbackReadDelay, otherwise the
// host lines recorded sound up wrongly with what was played.
constexpr std::uint32_t kInputLatency = 512;
// Published in the stream formats and compared for equality in streamSet, so a format that carries
// one further flag bit is refused.
constexpr std::uint32_t kFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked; // 9

// Reply::constant hands out the address of these objects, so they need static lifetime.
// kText_DeviceName also serves as the initial box name and passes through retain and release there
// like a text set by a client.
const JVString kText_Manufacturer = JV_STRING_CONSTANT("Jorvale");
const JVString kText_DeviceName = JV_STRING_CONSTANT("Jorvale · 无线扬声器");
const JVString kText_DeviceManufacturer = JV_STRING_CONSTANT("TevraSpeaker");
// The two UID texts are what the plug-in's translate properties compare a client's text with, byte
// for byte.
const JVString kText_BoxUID = JV_STRING_CONSTANT(JORVALE_SPEAKER_BOX_UID);
const JVString kText_DeviceUID = JV_STRING_CONSTANT(JORVALE_SPEAKER_DEVICE_UID);
const JVString kText_ModelUID = JV_STRING_CONSTANT("com.jorvale.speaker.model");
const JVString kText_SerialNumber = JV_STRING_CONSTANT("00000001");
const JVString kText_FirmwareVersion = JV_STRING_CONSTANT("1.0");
const JVString kText_DriverBuild = JV_STRING_CONSTANT(JORVALE_SPEAKER_DRIVER_BUILD);
const JVString kText_InputStreamName = JV_STRING_CONSTANT("内部播放采集");
const JVString kText_OutputStreamName = JV_STRING_CONSTANT("移动端扬声器播放");
const JVString kText_ChannelMain = JV_STRING_CONSTANT("主声道");
const JVString kText_ChannelLeft = JV_STRING_CONSTANT("左声道");
const JVString kText_ChannelRight = JV_STRING_CONSTANT("右声道");
const JVString kText_ChannelOther = JV_STRING_CONSTANT("未命名声道");
const JVString kText_PlugInCustom = JV_STRING_CONSTANT("NullAudio PlugIn Custom Property");
const JVString kText_Empty = JV_STRING_CONSTANT("");
// Storage key shared by NullAudio_SetPropertyData, which writes the acquired flag, and
// NullAudio_Initialize, which reads it back. With another key a stored "not acquired" is no longer
// found and the box starts as acquired.
const JVString kText_BoxAcquiredKey = JV_STRING_CONSTANT("box acquired");
// copyIconURL looks for this text in the bundle's Info.plist, so the two must agree or the device
// has no icon.
constexpr const char* kBundleIdentifier = JORVALE_SPEAKER_BUNDLE_ID;
constexpr const char* kIconResource = "DeviceIcon.icns";

// A channel layout with two channel descriptions (52 bytes, the platform's layout record).
struct ChannelDescription {
    std::uint32_t mChannelLabel;
    std::uint32_t mChannelFlags;
    float mCoordinates[3];
};
struct StereoChannelLayout {
    std::uint32_t mChannelLayoutTag;
    std::uint32_t mChannelBitmap;
    std::uint32_t mNumberChannelDescriptions;
    ChannelDescription mChannelDescriptions[2];
};
// These records are copied as raw bytes into or out of host buffers, so their sizes belong to the
// interface. The layout is 12 bytes of header plus two descriptions of 20; the ranged description
// is a 40-byte format plus a range of two doubles.
static_assert(sizeof(StereoChannelLayout) == 52);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

} // namespace

// ---------------------------------------------------------------------------------------------------
// Process-wide state

static std::mutex gPlugIn_StateMutex;
// Starts at 0 and moves in QueryInterface, AddRef and Release under the lock. It is only reported
// back: reaching 0 frees nothing.
static std::uint32_t gPlugIn_RefCount = 0;
// Read without the lock by every path that reports to the host.
static std::atomic<AudioServerPlugInHostRef> gPlugIn_Host{nullptr};
// The device lists read the flag without the lock; it changes only under it.
static std::atomic<bool> gBox_Acquired{true};
// Holds one reference of its own. It is swapped and read under gPlugIn_StateMutex, and a reader
// has to retain it before letting go of the lock.
static JVStringRef gBox_Name = nullptr;
// Guarded by the lock. Setting a rate property or a stream format does not write it; that only
// sends a request to the host, and the value changes when
// NullAudio_PerformDeviceConfigurationChange is called back.
static double gDevice_SampleRate = 44100.0;
// Read by the IO path without the lock; written under it (initialisation, first start, rate change).
static std::atomic<double> gDevice_HostTicksPerFrame{0.0};
// Number of StartIO calls not yet matched by StopIO, not a flag; several clients can run the
// device at once. Guarded by the lock.
static std::uint64_t gDevice_IOIsRunning = 0;
// Host time of sample 0, in nanoseconds. The first StartIO sets it under the lock and the IO
// thread reads it without, hence the atomic.
static std::atomic<std::uint64_t> gDevice_AnchorHostTime{0};
// Guarded by the lock and used by the stream property handlers alone; the IO operations do not
// consult these two flags.
static bool gStream_Input_IsActive = true;
static bool gStream_Output_IsActive = true;

extern "C" {
// Declared ahead because the function table below needs their addresses, and because bundleFolder
// uses the address of NullAudio_Initialize to find the loaded file.
static HRESULT NullAudio_QueryInterface(void* inDriver, REFIID inUUID, void** outInterface);
static ULONG NullAudio_AddRef(void* inDriver);
static ULONG NullAudio_Release(void* inDriver);
static OSStatus NullAudio_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
static OSStatus NullAudio_CreateDevice(AudioServerPlugInDriverRef inDriver, JVStringRef inDescription,
                                       const AudioServerPlugInClientInfo* inClientInfo,
                                       AudioObjectID* outDeviceObjectID);
static OSStatus NullAudio_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
static OSStatus NullAudio_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                          const AudioServerPlugInClientInfo* inClientInfo);
static OSStatus NullAudio_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             const AudioServerPlugInClientInfo* inClientInfo);
static OSStatus NullAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                           AudioObjectID inDeviceObjectID, uint64_t inChangeAction,
                                                           void* inChangeInfo);
static OSStatus NullAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                         AudioObjectID inDeviceObjectID, uint64_t inChangeAction,
                                                         void* inChangeInfo);
static uint8_t NullAudio_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                     int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
static OSStatus NullAudio_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                             int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                             uint8_t* outIsSettable);
static OSStatus NullAudio_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                              int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                              uint32_t inQualifierDataSize, const void* inQualifierData,
                                              uint32_t* outDataSize);
static OSStatus NullAudio_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                          int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                          uint32_t inQualifierDataSize, const void* inQualifierData,
                                          uint32_t inDataSize, uint32_t* outDataSize, void* outData);
static OSStatus NullAudio_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                          int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                          uint32_t inQualifierDataSize, const void* inQualifierData,
                                          uint32_t inDataSize, const void* inData);
static OSStatus NullAudio_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                  uint32_t inClientID);
static OSStatus NullAudio_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 uint32_t inClientID);
static OSStatus NullAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                           uint32_t inClientID, double* outSampleTime, uint64_t* outHostTime,
                                           uint64_t* outSeed);
static OSStatus NullAudio_WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                            uint32_t inClientID, uint32_t inOperationID, uint8_t* outWillDo,
                                            uint8_t* outWillDoInPlace);
static OSStatus NullAudio_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                           uint32_t inClientID, uint32_t inOperationID, uint32_t inIOBufferFrameSize,
                                           const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
static OSStatus NullAudio_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                        AudioObjectID inStreamObjectID, uint32_t inClientID, uint32_t inOperationID,
                                        uint32_t inIOBufferFrameSize,
                                        const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                                        void* ioSecondaryBuffer);
static OSStatus NullAudio_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                         uint32_t inClientID, uint32_t inOperationID, uint32_t inIOBufferFrameSize,
                                         const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
}

// Filled by position, so the order must follow the members of AudioServerPlugInDriverInterface.
// Neighbours with the same signature, such as AddRef and Release or StartIO and StopIO, could be
// swapped without a compile error.
static AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    kAudioServerPlugInDriverInterfaceVersion,
    NullAudio_QueryInterface,
    NullAudio_AddRef,
    NullAudio_Release,
    NullAudio_Initialize,
    NullAudio_CreateDevice,
    NullAudio_DestroyDevice,
    NullAudio_AddDeviceClient,
    NullAudio_RemoveDeviceClient,
    NullAudio_PerformDeviceConfigurationChange,
    NullAudio_AbortDeviceConfigurationChange,
    NullAudio_HasProperty,
    NullAudio_IsPropertySettable,
    NullAudio_GetPropertyDataSize,
    NullAudio_GetPropertyData,
    NullAudio_SetPropertyData,
    NullAudio_StartIO,
    NullAudio_StopIO,
    NullAudio_GetZeroTimeStamp,
    NullAudio_WillDoIOOperation,
    NullAudio_BeginIOOperation,
    NullAudio_DoIOOperation,
    NullAudio_EndIOOperation,
};
// A driver reference points to a pointer to the function table, as COM interfaces do, which is why
// this extra variable exists. Its address identifies the driver: isDriver compares each incoming
// reference with it.
static AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;
static AudioServerPlugInDriverRef const gAudioServerPlugInDriverRef = &gAudioServerPlugInDriverInterfacePtr;

namespace {

// ---------------------------------------------------------------------------------------------------
// Host time and the report thread

std::uint64_t hostTimeNow() {
    // Nanoseconds of the raw monotonic clock. Setting the wall clock does not move it, so the
    // anchor and the times measured from it stay comparable. Both must come from this function.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Host ticks per frame at a rate: (denominator / numerator) × 10^9 / rate; the host timebase is 1/1.
double hostTicksPerFrame(double rate) {
    // About 22675.74 ticks at 44100 and 20833.33 at 48000. The fraction is kept, since a value
    // rounded here would be multiplied by 16384 in each period. The rate must not be zero; callers
    // pass gDevice_SampleRate.
    constexpr double numerator = 1.0;
    constexpr double denominator = 1.0;
    return (denominator / numerator) * 1'000'000'000.0 / rate;
}

// A serial worker standing in for the system's global queue: runs each job at its due time, in due
// order. Never destroyed, so a job queued while the process exits does not touch a dead object.
class ReportQueue {
public:
    // The local static is initialised once even if several control threads arrive together. The
    // object is left on the heap on purpose, because the detached worker keeps using it.
    static ReportQueue& shared() {
        static auto* queue = new ReportQueue;
        return *queue;
    }

    // Queues a job and returns without running it, so a caller may hold gPlugIn_StateMutex, as
    // boxSet does. The order state lock, then queue lock is free of deadlock because run drops
    // mutex_ before it calls a job.
    void after(std::chrono::milliseconds delay, std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            auto due = std::chrono::steady_clock::now() + delay;
            auto it = jobs_.begin();
            // The list stays sorted by due time. Passing over equal times keeps jobs with the same
            // due time in the order they were queued.
            while (it != jobs_.end() && it->due <= due) {
                ++it;
            }
            jobs_.insert(it, Job{due, std::move(job)});
            // The worker starts with the first job. The flag is tested and set under mutex_, so a
            // second thread cannot be started, and the new thread waits for mutex_ until this
            // block ends.
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        // Needed even when the worker already waits for a later job: the new one may be due
        // earlier. Notifying after the unlock spares the worker from waking straight into a held
        // mutex.
        wake_.notify_one();
    }

private:
    struct Job {
        std::chrono::steady_clock::time_point due;
        std::function<void()> job;
    };

    void run() {
        // Looks at the front of the list afresh after each wake-up, which covers spurious wake-ups
        // and jobs put in front. If an identify echo due in 2 s is being waited for and a job
        // without delay arrives, the notification ends the wait and the new front runs first.
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // A copy, not a reference: wait_until gives up the mutex, and an insertion during that
            // time may move the elements of the deque.
            auto due = jobs_.front().due;
            if (std::chrono::steady_clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            // The job leaves the list before the mutex is released, so other threads can insert
            // freely while it runs.
            auto job = std::move(jobs_.front().job);
            jobs_.pop_front();
            lock.unlock();
            // Called without mutex_, because a job calls the host, and the host may set a property
            // in return, which queues another job through after. With mutex_ held that would
            // deadlock. A job must not throw: an exception leaving this thread ends the process.
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool started_ = false;
};

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Must be called without gPlugIn_StateMutex: the host may read the changed property back at once,
// and several getters take that lock. Before NullAudio_Initialize there is no host and the report
// is dropped, as it is when count is 0.
void reportChanged(AudioObjectID object, std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
    // The acquire load pairs with the release store in NullAudio_Initialize, so the host's table
    // is fully visible to the thread that reads the pointer.
    AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire);
    if (host != nullptr && count > 0 && host->PropertiesChanged != nullptr) {
        host->PropertiesChanged(host, object, count, addresses);
    }
}

// First half of a rate change. The rate travels as the change action, and the host hands it back
// to NullAudio_PerformDeviceConfigurationChange, which applies it. Going through the queue means
// the host is not called from inside its own property call.
void requestRateChange(std::uint64_t rate) {
    ReportQueue::shared().after(std::chrono::milliseconds(0), [rate] {
        // The host is looked up when the job runs, not when it is queued.
        AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire);
        if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr) {
            host->RequestDeviceConfigurationChange(host, kObjectID_Device, rate, nullptr);
        }
    });
}

// ---------------------------------------------------------------------------------------------------
// Values

AudioStreamBasicDescription streamFormat(double rate) {
    // Interleaved stereo in 32-bit floats: 2 channels of 4 bytes make 8 bytes a frame, and a
    // packet is one frame. streamSet tests for these same numbers, and the IO path treats the
    // buffer as such frames, so the three belong together.
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kFormatFlags;
    f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 8;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

// Exact comparison works because both rates are whole numbers that a double holds exactly; NaN
// fails it. Whatever passes converts to an integer action without loss.
bool supportedRate(double rate) { return rate == 44100.0 || rate == 48000.0; }

// A qualifier that carries a text: exactly one text reference, present. The host makes the text in
// its own process from the bytes the client sent; the driver reads it only through its byte count.
bool qualifierText(std::uint32_t size, const void* data, JVStringRef& out) {
    // True says that a reference was supplied, not that it is non-null, so callers handle null
    // themselves. The size is that of the reference, 8 bytes on a 64-bit platform, not the length
    // of the text.
    if (size != sizeof(JVStringRef) || data == nullptr) {
        return false;
    }
    // Copied with memcpy because the data comes as an untyped pointer with no promise of
    // alignment.
    std::memcpy(&out, data, sizeof out);
    return true;
}

bool textEquals(JVStringRef s, const JVString& constant) {
    // The lengths are compared first, so memcmp stays within both texts and no terminating zero is
    // needed. A null text equals nothing.
    return s != nullptr && s->utf8 != nullptr && s->byteCount == constant.byteCount &&
           std::memcmp(s->utf8, constant.utf8, constant.byteCount) == 0;
}

std::string bundleFolder() {
    // Asks the dynamic loader which file contains one of this plug-in's own functions, so the
    // bundle is found wherever it was installed.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&NullAudio_Initialize), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    // <bundle>/Contents/Linux/<object>
    std::string path = info.dli_fname;
    // Each turn removes one path component: /p/S.driver/Contents/Linux/obj becomes /p/S.driver
    // after three. A path with fewer than three slashes yields an empty result, which copyIconURL
    // takes as "no bundle".
    for (int i = 0; i < 3; ++i) {
        auto slash = path.rfind('/');
        if (slash == std::string::npos) {
            return {};
        }
        path.resize(slash);
    }
    return path;
}

// The icon as a new "file://" text: only when the bundle is ours and holds the resource.
JVStringRef copyIconURL() {
    // Returns a new reference that the caller has to pass on or release, or null at the first test
    // that fails.
    const std::string bundle = bundleFolder();
    if (bundle.empty()) {
        return nullptr;
    }
    // The bundle must be the one with our identifier; the Info.plist names it.
    std::FILE* plist = std::fopen((bundle + "/Contents/Info.plist").c_str(), "rb");
    if (plist == nullptr) {
        return nullptr;
    }
    std::string contents;
    char buffer[4096];
    std::size_t n = 0;
    // Reading ends once about 1 MiB has been collected, which bounds the memory used; an
    // identifier further back would not be found.
    while ((n = std::fread(buffer, 1, sizeof buffer, plist)) > 0 && contents.size() < (1u << 20)) {
        contents.append(buffer, n);
    }
    std::fclose(plist);
    // A plain text search rather than parsing: the identifier must fill a string element exactly,
    // with no spaces inside it. A file in the binary property list format does not match.
    if (contents.find(std::string("<string>") + kBundleIdentifier + "</string>") == std::string::npos) {
        return nullptr;
    }
    const std::string icon = bundle + "/Contents/Resources/" + kIconResource;
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file is accepted, while a folder of that
    // name is not.
    if (::stat(icon.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    return jv_string_create_cstring(("file://" + icon).c_str());
}

// ---------------------------------------------------------------------------------------------------
// Property tables. Each object answers: whether it has a selector (on a scope), its size, its value,
// whether it is settable. `Reply` collects one answer.

struct Reply {
    // The first two fields describe the host's buffer, the last two the answer.
    // NullAudio_GetPropertyData fills them by position, so their order matters.
    std::uint32_t capacity = 0;
    void* data = nullptr;
    std::uint32_t size = 0;
    OSStatus status = 0;

    // One value of fixed size, written whole or not at all; a larger buffer is accepted and size
    // tells how much was used. Callers name T where the argument is a literal or an enumerator,
    // because T decides how many bytes reach the host.
    template <typename T>
    void fixed(const T& value) {
        if (capacity < sizeof(T)) {
            status = kAudioHardwareBadPropertySizeError;
            return;
        }
        std::memcpy(data, &value, sizeof(T));
        size = sizeof(T);
    }
    // Takes over the caller's reference: it goes to the host with the copied pointer, or is
    // released here when the buffer is too small. The caller must not release it after this call.
    void text(JVStringRef value) {
        if (capacity < sizeof(JVStringRef)) {
            status = kAudioHardwareBadPropertySizeError;
            jv_string_release(value);
            return;
        }
        std::memcpy(data, &value, sizeof value);
        size = sizeof value;
    }
    // Passes on the constant's own address; no new text is made and no reference is taken first.
    void constant(const JVString& value) { text(&value); }
    // An empty list.
    void none() { size = 0; }
    // Whole items that fit; never a size error.
    template <typename T>
    void list(const T* items, std::uint32_t count) {
        // The division rounds down, so a partial item is not written: 100 bytes hold one 56-byte
        // ranged format and size becomes 56. A buffer smaller than one item gives size 0 with
        // status 0, where fixed would report an error.
        std::uint32_t n = std::min<std::uint32_t>(count, capacity / static_cast<std::uint32_t>(sizeof(T)));
        if (n > 0) {
            std::memcpy(data, items, n * sizeof(T));
        }
        size = n * static_cast<std::uint32_t>(sizeof(T));
    }
};

// Size of a text property's value, which is a reference and not the characters. The size answers
// use it, and the setters require it.
constexpr std::uint32_t kText = sizeof(JVStringRef);

// ---- plug-in

bool plugInHas(AudioObjectPropertySelector s) {
    // Must list the same selectors as plugInSize and plugInGet, since NullAudio_HasProperty
    // answers from here and the other two from their own switches. The scope and element of the
    // address are ignored for the plug-in, the box and the streams.
    switch (s) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kSelector_PlugInCustom:
        return true;
    default:
        return false;
    }
}

OSStatus plugInSize(AudioObjectPropertySelector s, std::uint32_t qualifierSize, const void* qualifier,
                    std::uint32_t& out) {
    const bool acquired = gBox_Acquired.load(std::memory_order_acquire);
    switch (s) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioPlugInPropertyBoxList:
        out = 4;
        return 0;
    case kAudioObjectPropertyManufacturer:
    case kAudioPlugInPropertyResourceBundle:
        out = kText;
        return 0;
    case kAudioObjectPropertyOwnedObjects:
        // Two ids of 4 bytes, box and device, while the box is acquired; the box alone otherwise.
        out = acquired ? 8 : 4;
        return 0;
    case kAudioPlugInPropertyDeviceList:
        out = acquired ? 4 : 0;
        return 0;
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToDevice:
        out = 4;
        return 0;
    case kAudioObjectPropertyCustomPropertyInfoList:
        out = sizeof(AudioServerPlugInCustomPropertyInfo);
        return 0;
    case kSelector_PlugInCustom: {
        JVStringRef q = nullptr;
        // The size of this property is the one that needs a qualifier. Its text is not looked at
        // here, just its presence.
        if (!qualifierText(qualifierSize, qualifier, q)) {
            return kAudioHardwareBadPropertySizeError;
        }
        out = kText;
        return 0;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

void plugInGet(AudioObjectPropertySelector s, std::uint32_t qualifierSize, const void* qualifier, Reply& r) {
    // Loaded again rather than taken from the size call, so the flag may have changed in between.
    // The size returned with the data is the one that counts.
    const bool acquired = gBox_Acquired.load(std::memory_order_acquire);
    switch (s) {
    case kAudioObjectPropertyBaseClass:
        return r.fixed<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return r.fixed<AudioClassID>(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
        return r.fixed<AudioObjectID>(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
        return r.constant(kText_Manufacturer);
    case kAudioObjectPropertyOwnedObjects: {
        // The box comes first so that a count of 1 lists the box without the device.
        const AudioObjectID owned[] = {kObjectID_Box, kObjectID_Device};
        return r.list(owned, acquired ? 2 : 1);
    }
    case kAudioPlugInPropertyBoxList: {
        const AudioObjectID boxes[] = {kObjectID_Box};
        return r.list(boxes, 1);
    }
    case kAudioPlugInPropertyDeviceList: {
        const AudioObjectID devices[] = {kObjectID_Device};
        return r.list(devices, acquired ? 1 : 0);
    }
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToDevice: {
        // Both translations share this path and differ in the text compared and the id returned. A
        // UID that does not match is a successful answer of kAudioObjectUnknown; only a missing or
        // wrongly sized qualifier is an error. The acquired flag plays no part here.
        JVStringRef uid = nullptr;
        if (!qualifierText(qualifierSize, qualifier, uid)) {
            r.status = kAudioHardwareBadPropertySizeError;
            return;
        }
        const bool box = s == kAudioPlugInPropertyTranslateUIDToBox;
        const bool match = textEquals(uid, box ? kText_BoxUID : kText_DeviceUID);
        const AudioObjectID found = box ? AudioObjectID{kObjectID_Box} : AudioObjectID{kObjectID_Device};
        return r.fixed<AudioObjectID>(match ? found : AudioObjectID{kAudioObjectUnknown});
    }
    case kAudioPlugInPropertyResourceBundle:
        return r.constant(kText_Empty);
    case kAudioObjectPropertyCustomPropertyInfoList: {
        // After the selector come the type of the value and then the type of the qualifier.
        const AudioServerPlugInCustomPropertyInfo info{kSelector_PlugInCustom,
                                                       kAudioServerPlugInCustomPropertyDataTypeCFString,
                                                       kAudioServerPlugInCustomPropertyDataTypeCFPropertyList};
        return r.list(&info, 1);
    }
    case kSelector_PlugInCustom: {
        JVStringRef q = nullptr;
        if (!qualifierText(qualifierSize, qualifier, q)) {
            r.status = kAudioHardwareBadPropertySizeError;
            return;
        }
        // The precision argument limits printing to byteCount, so the text needs no terminating
        // zero. A null reference is allowed by qualifierText and prints as nothing.
        std::printf("NullAudio PlugIn Custom Property qualifier: %.*s\n", q != nullptr ? static_cast<int>(q->byteCount) : 0,
                    q != nullptr ? q->utf8 : "");
        return r.constant(kText_PlugInCustom);
    }
    default:
        r.status = kAudioHardwareUnknownPropertyError;
    }
}

// ---- box

bool boxHas(AudioObjectPropertySelector s) {
    // boxSize falls back on this list: a selector named here without a case of its own there is
    // taken to be 4 bytes long. A new property of another size needs both.
    switch (s) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyIdentify:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
    case kAudioBoxPropertyTransportType:
    case kSelector_BoxHasAudio:
    case kSelector_BoxHasVideo:
    case kSelector_BoxHasMIDI:
    case kSelector_BoxIsProtected:
    case kAudioBoxPropertyAcquired:
    case kSelector_BoxAcquisitionFailed:
    case kAudioBoxPropertyDeviceList:
        return true;
    default:
        return false;
    }
}

bool boxSettable(AudioObjectPropertySelector s) {
    // These are the three selectors that boxSet has a case for; the lists have to change together.
    return s == kAudioObjectPropertyName || s == kAudioObjectPropertyIdentify || s == kAudioBoxPropertyAcquired;
}

OSStatus boxSize(AudioObjectPropertySelector s, std::uint32_t& out) {
    switch (s) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
        out = kText;
        return 0;
    case kAudioObjectPropertyOwnedObjects:
        out = 0;
        return 0;
    case kAudioBoxPropertyDeviceList: {
        std::lock_guard lock(gPlugIn_StateMutex);
        out = gBox_Acquired.load() ? 4 : 0;
        return 0;
    }
    default:
        // The remaining box properties are single 32-bit values, so one test covers them.
        if (!boxHas(s)) {
            return kAudioHardwareUnknownPropertyError;
        }
        out = 4;
        return 0;
    }
}

void boxGet(AudioObjectPropertySelector s, Reply& r) {
    switch (s) {
    case kAudioObjectPropertyBaseClass:
        return r.fixed<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return r.fixed<AudioClassID>(kAudioBoxClassID);
    case kAudioObjectPropertyOwner:
        return r.fixed<AudioObjectID>(kObjectID_PlugIn);
    case kAudioObjectPropertyName: {
        // The reference is taken while the lock is held. Otherwise boxSet could swap the name and
        // release the last reference between reading the pointer and retaining it. Reply::text
        // then passes this reference on or releases it.
        JVStringRef name = nullptr;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            name = jv_string_retain(gBox_Name);
        }
        return r.text(name);
    }
    case kAudioObjectPropertyModelName:
        return r.constant(kText_DeviceName);
    case kAudioObjectPropertyManufacturer:
        return r.constant(kText_Manufacturer);
    case kAudioObjectPropertyOwnedObjects:
        return r.none();
    case kAudioObjectPropertyIdentify:
        // Identify holds no state: it reads as 0 even after it was set, and the effect of a set is
        // the later report.
        return r.fixed<std::uint32_t>(0);
    case kAudioObjectPropertySerialNumber:
        return r.constant(kText_SerialNumber);
    case kAudioObjectPropertyFirmwareVersion:
        return r.constant(kText_FirmwareVersion);
    case kAudioBoxPropertyBoxUID:
        return r.constant(kText_BoxUID);
    case kAudioBoxPropertyTransportType:
        return r.fixed<std::uint32_t>(kAudioDeviceTransportTypeVirtual);
    case kSelector_BoxHasAudio:
        return r.fixed<std::uint32_t>(1);
    case kSelector_BoxHasVideo:
    case kSelector_BoxHasMIDI:
    case kSelector_BoxIsProtected:
    case kSelector_BoxAcquisitionFailed:
        return r.fixed<std::uint32_t>(0);
    case kAudioBoxPropertyAcquired: {
        std::uint32_t v = 0;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            v = gBox_Acquired.load() ? 1 : 0;
        }
        return r.fixed(v);
    }
    case kAudioBoxPropertyDeviceList: {
        // The flag is copied under the lock and the reply is written after it. A buffer of less
        // than 4 bytes is an error here while the box is acquired, unlike the plug-in's device
        // list, which then comes back empty.
        bool acquired = false;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            acquired = gBox_Acquired.load();
        }
        if (!acquired) {
            return r.none();
        }
        return r.fixed<AudioObjectID>(kObjectID_Device);
    }
    default:
        r.status = kAudioHardwareUnknownPropertyError;
    }
}

// ---- device

enum class DeviceScopes { all, inputOutput, global };

// The one table of the device's selectors, from which both deviceServes and deviceHas work. scopes
// is written only when the result is true.
bool deviceSelector(AudioObjectPropertySelector s, DeviceScopes& scopes) {
    switch (s) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyIcon:
    case kAudioDevicePropertyZeroTimeStampPeriod:
        scopes = DeviceScopes::all;
        return true;
    // deviceHas confirms these on the input and output scopes; the value can differ between them,
    // as deviceGet shows for the latency and the default-device answers.
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyPreferredChannelsForStereo:
    case kAudioDevicePropertyPreferredChannelLayout:
        scopes = DeviceScopes::inputOutput;
        return true;
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kSelector_DriverBuild:
        scopes = DeviceScopes::global;
        return true;
    default:
        return false;
    }
}

// Whether the device serves the selector on this scope (HasProperty answers the same, except that
// selectors of the input and output scopes are served on every scope).
bool deviceServes(const AudioObjectPropertyAddress& a) {
    // The looser test, used for size, value, set and the settable query. The latency on the global
    // scope, for example, is denied by deviceHas but still answered here, with 0.
    DeviceScopes scopes{};
    if (!deviceSelector(a.mSelector, scopes)) {
        return false;
    }
    return scopes != DeviceScopes::global || a.mScope == kAudioObjectPropertyScopeGlobal;
}

bool deviceHas(const AudioObjectPropertyAddress& a) {
    DeviceScopes scopes{};
    if (!deviceSelector(a.mSelector, scopes)) {
        return false;
    }
    switch (scopes) {
    case DeviceScopes::all:
        // Names exist for element 0, the main one, and for channels 1 and 2. deviceGet still
        // answers higher elements with a fallback name.
        return a.mSelector != kAudioObjectPropertyElementName || a.mElement <= 2;
    case DeviceScopes::inputOutput:
        return a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput;
    case DeviceScopes::global:
        return a.mScope == kAudioObjectPropertyScopeGlobal;
    }
    // Not reached with the three enumerators above; it gives the function a result on each path
    // the compiler sees.
    return false;
}

// Fills out from the front and returns how many entries are valid, 0 for a scope it does not know.
// The global scope lists input before output.
std::uint32_t deviceStreams(AudioObjectPropertyScope scope, AudioObjectID out[2]) {
    if (scope == kAudioObjectPropertyScopeGlobal) {
        out[0] = kObjectID_Stream_Input;
        out[1] = kObjectID_Stream_Output;
        return 2;
    }
    if (scope == kAudioObjectPropertyScopeInput) {
        out[0] = kObjectID_Stream_Input;
        return 1;
    }
    if (scope == kAudioObjectPropertyScopeOutput) {
        out[0] = kObjectID_Stream_Output;
        return 1;
    }
    return 0;
}

OSStatus deviceSize(const AudioObjectPropertyAddress& a, std::uint32_t& out) {
    if (!deviceServes(a)) {
        return kAudioHardwareUnknownPropertyError;
    }
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyIcon:
    case kSelector_DriverBuild:
        out = kText;
        return 0;
    case kAudioObjectPropertyOwnedObjects:
        out = a.mScope == kAudioObjectPropertyScopeGlobal ? 8 : 4;
        return 0;
    case kAudioObjectPropertyControlList:
        out = 0;
        return 0;
    // Size and value both come from deviceStreams, so the two calls agree on any scope: 8 bytes on
    // global, 4 on input or output.
    case kAudioDevicePropertyStreams: {
        AudioObjectID ids[2];
        out = deviceStreams(a.mScope, ids) * 4;
        return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
        out = 8;
        return 0;
    case kAudioDevicePropertyAvailableNominalSampleRates:
        // Two ranges of two doubles each, 32 bytes, for the two rates that deviceGet lists.
        out = 2 * sizeof(AudioValueRange);
        return 0;
    case kAudioDevicePropertyPreferredChannelsForStereo:
        out = 8;
        return 0;
    case kAudioDevicePropertyPreferredChannelLayout:
        out = sizeof(StereoChannelLayout);
        return 0;
    case kAudioObjectPropertyCustomPropertyInfoList:
        out = sizeof(AudioServerPlugInCustomPropertyInfo);
        return 0;
    default:
        // What is left are single 32-bit values. A new selector of another size needs its own case
        // above, or the host allocates too small a buffer.
        out = 4;
        return 0;
    }
}

void deviceGet(const AudioObjectPropertyAddress& a, Reply& r) {
    // Tested before the switch, so the cases below need not look at the scope to refuse an
    // address.
    if (!deviceServes(a)) {
        r.status = kAudioHardwareUnknownPropertyError;
        return;
    }
    const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
    const bool input = a.mScope == kAudioObjectPropertyScopeInput;
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return r.fixed<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return r.fixed<AudioClassID>(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
        return r.fixed<AudioObjectID>(kObjectID_PlugIn);
    case kAudioObjectPropertyName:
        return r.constant(kText_DeviceName);
    case kAudioObjectPropertyManufacturer:
        return r.constant(kText_DeviceManufacturer);
    case kAudioObjectPropertyOwnedObjects: {
        // The input stream is at index 0 and the output stream at index 1, so ids + 1 is a list
        // that holds just the output.
        AudioObjectID ids[2] = {kObjectID_Stream_Input, kObjectID_Stream_Output};
        if (input) {
            return r.list(ids, 1);
        }
        if (output) {
            return r.list(ids + 1, 1);
        }
        return r.list(ids, 2);
    }
    case kAudioObjectPropertyElementName:
        switch (a.mElement) {
        case 0:
            return r.constant(kText_ChannelMain);
        case 1:
            return r.constant(kText_ChannelLeft);
        case 2:
            return r.constant(kText_ChannelRight);
        default:
            return r.constant(kText_ChannelOther);
        }
    case kAudioObjectPropertyControlList:
        return r.none();
    case kAudioDevicePropertyDeviceUID:
        return r.constant(kText_DeviceUID);
    case kAudioDevicePropertyModelUID:
        return r.constant(kText_ModelUID);
    case kAudioDevicePropertyTransportType:
        return r.fixed<std::uint32_t>(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices: {
        const AudioObjectID self[] = {kObjectID_Device};
        return r.list(self, 1);
    }
    case kAudioDevicePropertyClockDomain:
        return r.fixed<std::uint32_t>(0);
    case kAudioDevicePropertyDeviceIsAlive:
        return r.fixed<std::uint32_t>(1);
    case kAudioDevicePropertyDeviceIsRunning: {
        std::uint32_t running = 0;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            // The count of running clients is reduced to 0 or 1, since the host asks for a yes or
            // no.
            running = gDevice_IOIsRunning != 0 ? 1 : 0;
        }
        return r.fixed(running);
    }
    case kAudioDevicePropertyIsHidden:
        return r.fixed<std::uint32_t>(0);
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        // Only the output side offers itself as a default device. The input is the loopback, so
        // the host is not invited to choose it as the default recording source.
        return r.fixed<std::uint32_t>(output ? 1 : 0);
    case kAudioDevicePropertyLatency:
        // The loopback delay is declared once, here on the device's input scope; the streams
        // report 0, so the host does not count it twice.
        return r.fixed<std::uint32_t>(input ? kInputLatency : 0);
    case kAudioDevicePropertySafetyOffset:
        return r.fixed<std::uint32_t>(0);
    case kAudioDevicePropertyStreams: {
        AudioObjectID ids[2];
        std::uint32_t n = deviceStreams(a.mScope, ids);
        return r.list(ids, n);
    }
    case kAudioDevicePropertyNominalSampleRate: {
        // The copy is made under the lock because the rate is a plain double that a configuration
        // change may be writing at the same time.
        double rate = 0;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            rate = gDevice_SampleRate;
        }
        return r.fixed(rate);
    }
    case kAudioDevicePropertyAvailableNominalSampleRates: {
        // Each range starts and ends at the same value, which tells the host that these are two
        // separate rates and not a span.
        const AudioValueRange rates[] = {{44100.0, 44100.0}, {48000.0, 48000.0}};
        return r.list(rates, 2);
    }
    case kAudioDevicePropertyIcon: {
        // Searched for again at each query, which reads the bundle's files. No icon is reported as
        // an error, so the host does not receive a null reference.
        JVStringRef url = copyIconURL();
        if (url == nullptr) {
            r.status = kAudioHardwareUnspecifiedError;
            return;
        }
        return r.text(url);
    }
    case kAudioDevicePropertyPreferredChannelsForStereo: {
        // Channel numbers count from 1: left is 1 and right is 2, the same numbering as the
        // element names.
        const std::uint32_t channels[2] = {1, 2};
        if (r.capacity < sizeof channels) {
            r.status = kAudioHardwareBadPropertySizeError;
            return;
        }
        std::memcpy(r.data, channels, sizeof channels);
        r.size = sizeof channels;
        return;
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
        // The cleared tag 0 tells the reader to use the channel descriptions. Labels 1 and 2 are
        // the platform's left and right; flags and coordinates stay 0.
        StereoChannelLayout layout{};
        layout.mNumberChannelDescriptions = 2;
        layout.mChannelDescriptions[0].mChannelLabel = 1;
        layout.mChannelDescriptions[1].mChannelLabel = 2;
        return r.fixed(layout);
    }
    case kAudioDevicePropertyZeroTimeStampPeriod:
        // Has to be the step that NullAudio_GetZeroTimeStamp uses, because the host predicts the
        // next time stamp from it.
        return r.fixed<std::uint32_t>(kZeroTimeStampPeriod);
    case kAudioObjectPropertyCustomPropertyInfoList: {
        const AudioServerPlugInCustomPropertyInfo info{kSelector_DriverBuild,
                                                       kAudioServerPlugInCustomPropertyDataTypeCFString,
                                                       kAudioServerPlugInCustomPropertyDataTypeNone};
        return r.list(&info, 1);
    }
    case kSelector_DriverBuild:
        return r.constant(kText_DriverBuild);
    default:
        r.status = kAudioHardwareUnknownPropertyError;
    }
}

// ---- streams

bool streamHas(AudioObjectPropertySelector s) {
    // The same list serves both streams. streamSize relies on it: a selector without its own case
    // there counts as one 32-bit value.
    switch (s) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyName:
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyLatency:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        return true;
    default:
        return false;
    }
}

bool streamSettable(AudioObjectPropertySelector s) {
    // Must match the cases of streamSet, which refuses other selectors as unknown.
    return s == kAudioStreamPropertyIsActive || s == kAudioStreamPropertyVirtualFormat ||
           s == kAudioStreamPropertyPhysicalFormat;
}

OSStatus streamSize(AudioObjectPropertySelector s, std::uint32_t& out) {
    switch (s) {
    case kAudioObjectPropertyName:
        out = kText;
        return 0;
    case kAudioObjectPropertyOwnedObjects:
        out = 0;
        return 0;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
        out = sizeof(AudioStreamBasicDescription);
        return 0;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        // Room for one entry per supported rate, 2 times 56 = 112 bytes, as streamGet writes them.
        out = 2 * sizeof(AudioStreamRangedDescription);
        return 0;
    default:
        if (!streamHas(s)) {
            return kAudioHardwareUnknownPropertyError;
        }
        out = 4;
        return 0;
    }
}

void streamGet(AudioObjectID stream, AudioObjectPropertySelector s, Reply& r) {
    // Any id other than the input's is treated as the output; the callers pass only the two stream
    // ids.
    const bool input = stream == kObjectID_Stream_Input;
    switch (s) {
    case kAudioObjectPropertyBaseClass:
        return r.fixed<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return r.fixed<AudioClassID>(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
        return r.fixed<AudioObjectID>(kObjectID_Device);
    case kAudioObjectPropertyOwnedObjects:
        return r.none();
    case kAudioObjectPropertyName:
        return r.constant(input ? kText_InputStreamName : kText_OutputStreamName);
    case kAudioStreamPropertyIsActive: {
        std::uint32_t active = 0;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            active = (input ? gStream_Input_IsActive : gStream_Output_IsActive) ? 1 : 0;
        }
        return r.fixed(active);
    }
    case kAudioStreamPropertyDirection:
        // The platform's convention: 1 is a stream that delivers sound to clients, 0 one that
        // takes it from them.
        return r.fixed<std::uint32_t>(input ? 1 : 0);
    case kAudioStreamPropertyTerminalType:
        return r.fixed<std::uint32_t>(input ? kTerminalTypeLine : kTerminalTypeSpeaker);
    case kAudioStreamPropertyStartingChannel:
        // Both streams begin at channel 1, because channels are counted separately for input and
        // output.
        return r.fixed<std::uint32_t>(1);
    case kAudioStreamPropertyLatency:
        return r.fixed<std::uint32_t>(0);
    case kAudioStreamPropertyVirtualFormat:
    // Virtual and physical format are the same value: the driver converts nothing between what
    // clients see and what it stores. The rate is the device's, so both streams report the same
    // one.
    case kAudioStreamPropertyPhysicalFormat: {
        double rate = 0;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            rate = gDevice_SampleRate;
        }
        return r.fixed(streamFormat(rate));
    }
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
        AudioStreamRangedDescription formats[2]{};
        formats[0].mFormat = streamFormat(44100.0);
        formats[0].mSampleRateRange = {44100.0, 44100.0};
        formats[1].mFormat = streamFormat(48000.0);
        formats[1].mSampleRateRange = {48000.0, 48000.0};
        return r.list(formats, 2);
    }
    default:
        r.status = kAudioHardwareUnknownPropertyError;
    }
}

bool knownObject(AudioObjectID id) {
    // NullAudio_SetPropertyData depends on this test, because its switch sends each remaining id
    // to the streams.
    return id == kObjectID_PlugIn || id == kObjectID_Box || id == kObjectID_Device || id == kObjectID_Stream_Input ||
           id == kObjectID_Stream_Output;
}

// ---------------------------------------------------------------------------------------------------
// Setting properties. A handler changes state under the lock and names what changed; the entry point
// reports it after the lock is released. Host storage is written after the lock too.

struct SetOutcome {
    // Anything but 0 makes the entry point return at once and ignore the other fields.
    OSStatus status = 0;
    std::uint32_t count = 0;
    AudioObjectPropertyAddress changed[2]{};
    // Set when the flag really changed. The new value is carried in acquired, so that the entry
    // point stores what this call set and not what another thread may have set since.
    bool storeAcquired = false;
    bool acquired = false;
    // Room for two names, the most a handler uses; a third would be dropped without notice.
    // Changes are named on the global scope and main element whatever address the caller used.
    void name(AudioObjectPropertySelector s) {
        if (count < 2) {
            changed[count++] = globalAddress(s);
        }
    }
};

// Rate change by way of a stream format. Status 0 means the request was accepted, not that the new
// rate is in force, and no property is named as changed. Asking for the current rate does nothing.
// The caller has already checked the rate with supportedRate.
SetOutcome setRate(double rate) {
    SetOutcome out;
    bool differs = false;
    {
        // The lock covers the comparison alone; requestRateChange runs after it is released.
        std::lock_guard lock(gPlugIn_StateMutex);
        differs = rate != gDevice_SampleRate;
    }
    if (differs) {
        requestRateChange(static_cast<std::uint64_t>(rate));
    }
    return out;
}

SetOutcome plugInSet(AudioObjectPropertySelector s, std::uint32_t qualifierSize, const void* qualifier,
                     std::uint32_t size, const void* data) {
    SetOutcome out;
    if (s != kSelector_PlugInCustom) {
        out.status = kAudioHardwareUnknownPropertyError;
        return out;
    }
    JVStringRef q = nullptr;
    // The size test comes before the copy below, which reads exactly that many bytes.
    if (!qualifierText(qualifierSize, qualifier, q) || size != kText) {
        out.status = kAudioHardwareBadPropertySizeError;
        return out;
    }
    JVStringRef value = nullptr;
    std::memcpy(&value, data, sizeof value);
    // The text is printed and not kept: nothing is named as changed, and reading the property
    // still returns the fixed constant.
    std::printf("NullAudio PlugIn Custom Property set: qualifier %.*s data %.*s\n",
                q != nullptr ? static_cast<int>(q->byteCount) : 0, q != nullptr ? q->utf8 : "",
                value != nullptr ? static_cast<int>(value->byteCount) : 0, value != nullptr ? value->utf8 : "");
    return out;
}

// Receives the caller's data pointer as it came, null included, unlike the other handlers. The
// entry point refuses null with a non-zero size, so a case that has checked for 4 bytes can read
// them.
SetOutcome boxSet(AudioObjectPropertySelector s, std::uint32_t size, const void* data) {
    SetOutcome out;
    switch (s) {
    case kAudioBoxPropertyAcquired: {
        if (size != 4) {
            out.status = kAudioHardwareBadPropertySizeError;
            return out;
        }
        std::uint32_t v = 0;
        std::memcpy(&v, data, 4);
        const bool wanted = v != 0;
        // Held until return, so the comparison and the store are one step. Queuing a report under
        // it is allowed, because the host is called later from the report thread.
        std::lock_guard lock(gPlugIn_StateMutex);
        // Setting the value the flag already has succeeds without a storage write or a report.
        if (wanted != gBox_Acquired.load()) {
            gBox_Acquired.store(wanted, std::memory_order_release);
            out.storeAcquired = true;
            out.acquired = wanted;
            out.name(kAudioBoxPropertyAcquired);
            out.name(kAudioBoxPropertyDeviceList);
            // The device list belongs to the plug-in, not to the box, and a SetOutcome reports on
            // one object only, so this change goes out separately. The job carries no value: the
            // host reads the list when told and gets the state of that moment.
            ReportQueue::shared().after(std::chrono::milliseconds(0), [] {
                const AudioObjectPropertyAddress devices = globalAddress(kAudioPlugInPropertyDeviceList);
                reportChanged(kObjectID_PlugIn, 1, &devices);
            });
        }
        return out;
    }
    case kAudioObjectPropertyIdentify: {
        syslog(LOG_NOTICE, "The identify property has been set on the Box implemented by the NullAudio driver.");
        if (size != 4) {
            out.status = kAudioHardwareBadPropertySizeError;
            return out;
        }
        // Returns at once and lets the report follow after 2 s. Each set queues its own echo, so
        // two sets give two reports.
        ReportQueue::shared().after(std::chrono::seconds(2), [] {
            const AudioObjectPropertyAddress identify = globalAddress(kAudioObjectPropertyIdentify);
            reportChanged(kObjectID_Box, 1, &identify);
        });
        return out;
    }
    case kAudioObjectPropertyName: {
        if (size != kText) {
            out.status = kAudioHardwareBadPropertySizeError;
            return out;
        }
        // Stays null if there is no data, so a missing buffer and a null reference end in the same
        // error and gBox_Name does not become null this way.
        JVStringRef name = nullptr;
        if (data != nullptr) {
            std::memcpy(&name, data, sizeof name);
        }
        if (data == nullptr || name == nullptr) {
            out.status = kAudioHardwareIllegalOperationError;
            return out;
        }
        JVStringRef old = nullptr;
        {
            // Pointer swap and retain happen as one step for readers. The old reference is
            // released after the lock, which keeps a possible free out of it; a reader that
            // retained the old name still holds its own reference.
            std::lock_guard lock(gPlugIn_StateMutex);
            old = gBox_Name;
            gBox_Name = jv_string_retain(name);
        }
        jv_string_release(old);
        // Named even if the new text equals the old one. The name is not written to host storage,
        // so after a reload the box has its default name again.
        out.name(kAudioObjectPropertyName);
        return out;
    }
    default:
        out.status = kAudioHardwareUnknownPropertyError;
        return out;
    }
}

SetOutcome deviceSet(const AudioObjectPropertyAddress& a, std::uint32_t size, const void* data) {
    SetOutcome out;
    if (!deviceServes(a)) {
        out.status = kAudioHardwareUnknownPropertyError;
        return out;
    }
    // The two read-only custom entries answer with an illegal operation. The other served
    // selectors, apart from the sample rate, count as unknown when someone tries to set them.
    if (a.mSelector == kAudioObjectPropertyCustomPropertyInfoList || a.mSelector == kSelector_DriverBuild) {
        out.status = kAudioHardwareIllegalOperationError;
        return out;
    }
    if (a.mSelector != kAudioDevicePropertyNominalSampleRate) {
        out.status = kAudioHardwareUnknownPropertyError;
        return out;
    }
    if (size != 8) {
        out.status = kAudioHardwareBadPropertySizeError;
        return out;
    }
    double rate = 0;
    std::memcpy(&rate, data, 8);
    // Has to come before the conversion to an integer further down, which is undefined for a
    // negative number or NaN.
    if (!supportedRate(rate)) {
        out.status = kAudioHardwareIllegalOperationError;
        return out;
    }
    // Compared under the lock but requested after it. Two threads asking at the same time may both
    // send a request; each is applied on its own by the configuration change.
    bool differs = false;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        differs = rate != gDevice_SampleRate;
    }
    if (differs) {
        requestRateChange(static_cast<std::uint64_t>(rate));
        out.name(kAudioDevicePropertyNominalSampleRate);
    }
    return out;
}

SetOutcome streamSet(AudioObjectID stream, AudioObjectPropertySelector s, std::uint32_t size, const void* data) {
    SetOutcome out;
    switch (s) {
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
        if (size != sizeof(AudioStreamBasicDescription)) {
            out.status = kAudioHardwareBadPropertySizeError;
            return out;
        }
        AudioStreamBasicDescription f{};
        std::memcpy(&f, data, sizeof f);
        // Everything except the rate must match streamFormat field by field. The rate is judged
        // separately afterwards, so a wrong layout gives an unsupported-format error and a wrong
        // rate an illegal operation.
        if (f.mFormatID != kAudioFormatLinearPCM || f.mFormatFlags != kFormatFlags || f.mBytesPerPacket != 8 ||
            f.mFramesPerPacket != 1 || f.mBytesPerFrame != 8 || f.mChannelsPerFrame != 2 || f.mBitsPerChannel != 32) {
            out.status = kAudioDeviceUnsupportedFormatError;
            return out;
        }
        if (!supportedRate(f.mSampleRate)) {
            out.status = kAudioHardwareIllegalOperationError;
            return out;
        }
        // The rate belongs to the device, so setting it on one stream changes it for both.
        return setRate(f.mSampleRate);
    }
    case kAudioStreamPropertyIsActive: {
        if (size != 4) {
            out.status = kAudioHardwareBadPropertySizeError;
            return out;
        }
        std::uint32_t v = 0;
        std::memcpy(&v, data, 4);
        std::lock_guard lock(gPlugIn_StateMutex);
        // The reference to the chosen flag is used only while the lock is held.
        bool& flag = stream == kObjectID_Stream_Input ? gStream_Input_IsActive : gStream_Output_IsActive;
        // Any non-zero number means active, so setting 5 on an active stream is no change and is
        // not reported.
        if (flag != (v != 0)) {
            flag = v != 0;
            out.name(kAudioStreamPropertyIsActive);
        }
        return out;
    }
    default:
        out.status = kAudioHardwareUnknownPropertyError;
        return out;
    }
}

// Compares addresses only and does not look behind the pointer, so a null or foreign reference is
// turned down without being read. There is one driver instance per loaded plug-in.
bool isDriver(void* driver) { return driver == static_cast<void*>(gAudioServerPlugInDriverRef); }

} // namespace

// ---------------------------------------------------------------------------------------------------
// Factory and the interface

JV_EXPORT void* NullAudio_Create(void* /*inAllocator*/, const JVUUIDBytes* inRequestedTypeUUID) {
    // Entry point for the host: checks that the requested type is an audio server plug-in and
    // returns the static driver reference. Nothing is allocated, so repeated calls return the same
    // pointer. A null or different type gives null.
    JVUUIDBytes type{};
    jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &type);
    if (inRequestedTypeUUID == nullptr || !jv_uuid_bytes_equal(inRequestedTypeUUID, &type)) {
        return nullptr;
    }
    return gAudioServerPlugInDriverRef;
}

extern "C" {

static HRESULT NullAudio_QueryInterface(void* inDriver, REFIID inUUID, void** outInterface) {
    if (!isDriver(inDriver)) {
        return kAudioHardwareBadObjectError;
    }
    if (outInterface == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The plug-in has one interface, so the base UUID and the driver interface UUID lead to the
    // same reference. On any other UUID outInterface is not written.
    JVUUIDBytes unknown{};
    JVUUIDBytes driverInterface{};
    jv_uuid_bytes_parse(IUnknownUUIDString, &unknown);
    jv_uuid_bytes_parse(kAudioServerPlugInDriverInterfaceUUIDString, &driverInterface);
    if (!jv_uuid_bytes_equal(&inUUID, &unknown) && !jv_uuid_bytes_equal(&inUUID, &driverInterface)) {
        return E_NOINTERFACE;
    }
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // Stops at the maximum instead of wrapping to 0. As with AddRef, a successful query counts
        // as one reference.
        if (gPlugIn_RefCount < std::numeric_limits<std::uint32_t>::max()) {
            ++gPlugIn_RefCount;
        }
    }
    *outInterface = gAudioServerPlugInDriverRef;
    return kJVPlugInSOK;
}

static ULONG NullAudio_AddRef(void* inDriver) {
    if (!isDriver(inDriver)) {
        return 0;
    }
    // Held until the return, so the number given back is the one this call produced.
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount < std::numeric_limits<std::uint32_t>::max()) {
        ++gPlugIn_RefCount;
    }
    return gPlugIn_RefCount;
}

static ULONG NullAudio_Release(void* inDriver) {
    if (!isDriver(inDriver)) {
        return 0;
    }
    std::lock_guard lock(gPlugIn_StateMutex);
    // The count is unsigned, so one release too many would otherwise turn 0 into the largest
    // number.
    if (gPlugIn_RefCount > 0) {
        --gPlugIn_RefCount;
    }
    // Nothing is freed: the state is static and lives as long as the bundle is loaded.
    return gPlugIn_RefCount;
}

static OSStatus NullAudio_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
    if (!isDriver(inDriver)) {
        return kAudioHardwareBadObjectError;
    }
    // From here on reports can reach the host. inHost may be null: the checks below and in the
    // reporting functions allow for it.
    gPlugIn_Host.store(inHost, std::memory_order_release);
    // The acquired flag survives reloads through host storage.
    bool acquired = true;
    // The box stays acquired unless storage says otherwise: without a host, without a storage
    // function, after a failed read or with a value of another kind, the default true is kept.
    if (inHost != nullptr && inHost->CopyFromStorage != nullptr) {
        JVStorageValue stored{};
        if (inHost->CopyFromStorage(inHost, &kText_BoxAcquiredKey, &stored) == 0) {
            if (stored.mKind == kJVStorageValueBoolean) {
                acquired = stored.mInteger != 0;
            } else if (stored.mKind == kJVStorageValueInteger) {
                // An integer is accepted as well as a boolean and is judged by its low 32 bits.
                acquired = static_cast<std::int32_t>(stored.mInteger) != 0;
            }
            // The value read from storage belongs to the driver, so the text and the data block
            // are given back whatever kind was stored. free accepts null.
            jv_string_release(stored.mString);
            std::free(stored.mData);
        }
    }
    // Taken only now, because the storage call above is a call into the host and must not happen
    // under the lock.
    std::lock_guard lock(gPlugIn_StateMutex);
    gBox_Acquired.store(acquired, std::memory_order_release);
    // A second initialisation finds a name here and has to release it; on the first one it is
    // null.
    JVStringRef old = gBox_Name;
    gBox_Name = jv_string_retain(&kText_DeviceName);
    jv_string_release(old);
    // NullAudio_GetZeroTimeStamp needs this value. Until it is stored the factor is 0, and the
    // time stamp stays at the anchor.
    gDevice_HostTicksPerFrame.store(hostTicksPerFrame(gDevice_SampleRate), std::memory_order_release);
    return 0;
}

// The driver publishes one fixed device, so creating and destroying are refused. A wrong driver
// reference is told apart from an unsupported operation by the error code.
static OSStatus NullAudio_CreateDevice(AudioServerPlugInDriverRef inDriver, JVStringRef, const AudioServerPlugInClientInfo*,
                                       AudioObjectID*) {
    return isDriver(inDriver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

static OSStatus NullAudio_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID) {
    return isDriver(inDriver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

static OSStatus NullAudio_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                          const AudioServerPlugInClientInfo*) {
    // Clients are not recorded; adding and removing them only checks the ids. What the device
    // counts is StartIO and StopIO.
    return isDriver(inDriver) && inDeviceObjectID == kObjectID_Device ? 0 : kAudioHardwareBadObjectError;
}

static OSStatus NullAudio_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             const AudioServerPlugInClientInfo*) {
    return isDriver(inDriver) && inDeviceObjectID == kObjectID_Device ? 0 : kAudioHardwareBadObjectError;
}

// Second half of a rate change, called by the host in answer to requestRateChange. The action is
// the rate itself, and any number other than the two supported ones is refused, so
// gDevice_SampleRate cannot take another value.
static OSStatus NullAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                           AudioObjectID inDeviceObjectID, uint64_t inChangeAction,
                                                           void* /*inChangeInfo*/) {
    if (!isDriver(inDriver) || inDeviceObjectID != kObjectID_Device ||
        (inChangeAction != 44100 && inChangeAction != 48000)) {
        return kAudioHardwareBadObjectError;
    }
    std::lock_guard lock(gPlugIn_StateMutex);
    // Rate and tick factor change together under the lock. Control threads read the rate under the
    // same lock, while the IO thread reads only the atomic factor.
    gDevice_SampleRate = static_cast<double>(inChangeAction);
    gDevice_HostTicksPerFrame.store(hostTicksPerFrame(gDevice_SampleRate), std::memory_order_release);
    return 0;
}

static OSStatus NullAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                         AudioObjectID inDeviceObjectID, uint64_t, void*) {
    // Nothing has to be undone: the rate is not touched until the host performs the change.
    return isDriver(inDriver) && inDeviceObjectID == kObjectID_Device ? 0 : kAudioHardwareBadObjectError;
}

static uint8_t NullAudio_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, int32_t,
                                     const AudioObjectPropertyAddress* inAddress) {
    // There is no status to return here, so a wrong reference or a missing address simply reads as
    // "no such property".
    if (!isDriver(inDriver) || inAddress == nullptr) {
        return 0;
    }
    switch (inObjectID) {
    case kObjectID_PlugIn:
        return plugInHas(inAddress->mSelector) ? 1 : 0;
    case kObjectID_Box:
        return boxHas(inAddress->mSelector) ? 1 : 0;
    case kObjectID_Device:
        return deviceHas(*inAddress) ? 1 : 0;
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        return streamHas(inAddress->mSelector) ? 1 : 0;
    default:
        return 0;
    }
}

static OSStatus NullAudio_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, int32_t,
                                             const AudioObjectPropertyAddress* inAddress, uint8_t* outIsSettable) {
    if (!isDriver(inDriver)) {
        return kAudioHardwareBadObjectError;
    }
    if (inAddress == nullptr || outIsSettable == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // An unknown selector is an error here, not a "0". The device case uses deviceServes, so a
    // latency query on the global scope is told "not settable" rather than "unknown".
    const AudioObjectPropertySelector s = inAddress->mSelector;
    switch (inObjectID) {
    case kObjectID_PlugIn:
        if (!plugInHas(s)) {
            return kAudioHardwareUnknownPropertyError;
        }
        *outIsSettable = s == kSelector_PlugInCustom ? 1 : 0;
        return 0;
    case kObjectID_Box:
        if (!boxHas(s)) {
            return kAudioHardwareUnknownPropertyError;
        }
        *outIsSettable = boxSettable(s) ? 1 : 0;
        return 0;
    case kObjectID_Device:
        if (!deviceServes(*inAddress)) {
            return kAudioHardwareUnknownPropertyError;
        }
        *outIsSettable = s == kAudioDevicePropertyNominalSampleRate ? 1 : 0;
        return 0;
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        if (!streamHas(s)) {
            return kAudioHardwareUnknownPropertyError;
        }
        *outIsSettable = streamSettable(s) ? 1 : 0;
        return 0;
    default:
        return kAudioHardwareBadObjectError;
    }
}

static OSStatus NullAudio_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, int32_t,
                                              const AudioObjectPropertyAddress* inAddress,
                                              uint32_t inQualifierDataSize, const void* inQualifierData,
                                              uint32_t* outDataSize) {
    if (!isDriver(inDriver)) {
        return kAudioHardwareBadObjectError;
    }
    if (inAddress == nullptr || outDataSize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The size helpers write outDataSize only when they succeed, so it keeps its old value after
    // an error. The qualifier matters to the plug-in alone.
    switch (inObjectID) {
    case kObjectID_PlugIn:
        return plugInSize(inAddress->mSelector, inQualifierDataSize, inQualifierData, *outDataSize);
    case kObjectID_Box:
        return boxSize(inAddress->mSelector, *outDataSize);
    case kObjectID_Device:
        return deviceSize(*inAddress, *outDataSize);
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        return streamSize(inAddress->mSelector, *outDataSize);
    default:
        return kAudioHardwareBadObjectError;
    }
}

static OSStatus NullAudio_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, int32_t,
                                          const AudioObjectPropertyAddress* inAddress, uint32_t inQualifierDataSize,
                                          const void* inQualifierData, uint32_t inDataSize, uint32_t* outDataSize,
                                          void* outData) {
    if (!isDriver(inDriver)) {
        return kAudioHardwareBadObjectError;
    }
    if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The helpers write straight into the host's buffer through r and never beyond inDataSize.
    Reply r{inDataSize, outData, 0, 0};
    switch (inObjectID) {
    case kObjectID_PlugIn:
        plugInGet(inAddress->mSelector, inQualifierDataSize, inQualifierData, r);
        break;
    case kObjectID_Box:
        boxGet(inAddress->mSelector, r);
        break;
    case kObjectID_Device:
        deviceGet(*inAddress, r);
        break;
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        streamGet(inObjectID, inAddress->mSelector, r);
        break;
    default:
        return kAudioHardwareBadObjectError;
    }
    // On failure outDataSize is left as the caller had it.
    if (r.status == 0) {
        *outDataSize = r.size;
    }
    return r.status;
}

static OSStatus NullAudio_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, int32_t,
                                          const AudioObjectPropertyAddress* inAddress, uint32_t inQualifierDataSize,
                                          const void* inQualifierData, uint32_t inDataSize, const void* inData) {
    if (!isDriver(inDriver)) {
        return kAudioHardwareBadObjectError;
    }
    // Null data is allowed only together with size 0. This lets the handlers read the data after
    // checking for the size they need.
    if (inAddress == nullptr || (inData == nullptr && inDataSize > 0)) {
        return kAudioHardwareIllegalOperationError;
    }
    // Must come before the switch, whose default case treats the id as a stream.
    if (!knownObject(inObjectID)) {
        return kAudioHardwareBadObjectError;
    }
    static const std::uint8_t kNoData[8] = {};
    const void* data = inData != nullptr ? inData : kNoData;
    SetOutcome out;
    switch (inObjectID) {
    case kObjectID_PlugIn:
        out = plugInSet(inAddress->mSelector, inQualifierDataSize, inQualifierData, inDataSize, data);
        break;
    case kObjectID_Box:
        out = boxSet(inAddress->mSelector, inDataSize, inData);
        break;
    case kObjectID_Device:
        out = deviceSet(*inAddress, inDataSize, data);
        break;
    default:
        out = streamSet(inObjectID, inAddress->mSelector, inDataSize, data);
        break;
    }
    if (out.status != 0) {
        return out.status;
    }
    // Outside the lock: the storage write and the reports.
    if (out.storeAcquired) {
        // Storing comes before reporting, so the new flag has been handed to storage when the host
        // reacts to the change. The result of the write is not checked, and the set succeeds
        // regardless.
        AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire);
        if (host != nullptr && host->WriteToStorage != nullptr) {
            JVStorageValue value{};
            value.mKind = kJVStorageValueBoolean;
            value.mInteger = out.acquired ? 1 : 0;
            host->WriteToStorage(host, &kText_BoxAcquiredKey, &value);
        }
    }
    // Goes out on the object that was set. With count 0, as after a set that changed nothing, no
    // call is made.
    reportChanged(inObjectID, out.count, out.changed);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// IO

static OSStatus NullAudio_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, uint32_t) {
    if (!isDriver(inDriver) || inDeviceObjectID != kObjectID_Device) {
        return kAudioHardwareBadObjectError;
    }
    std::lock_guard lock(gPlugIn_StateMutex);
    // One more would wrap the count to 0 and make a running device look stopped.
    if (gDevice_IOIsRunning == std::numeric_limits<std::uint64_t>::max()) {
        return kAudioHardwareIllegalOperationError;
    }
    if (gDevice_IOIsRunning == 0) {
        gDevice_IOIsRunning = 1;
        // The ring is reset before the anchor is stored, and both happen under the lock, so a
        // second client cannot return from its start between the two steps.
        jv_loopback_reset();
        gDevice_AnchorHostTime.store(hostTimeNow(), std::memory_order_release);
    } else {
        ++gDevice_IOIsRunning;
    }
    return 0;
}

static OSStatus NullAudio_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, uint32_t) {
    if (!isDriver(inDriver) || inDeviceObjectID != kObjectID_Device) {
        return kAudioHardwareBadObjectError;
    }
    std::lock_guard lock(gPlugIn_StateMutex);
    // A stop without a start is refused, which keeps the unsigned count from wrapping below 0.
    if (gDevice_IOIsRunning == 0) {
        return kAudioHardwareIllegalOperationError;
    }
    // The last stop clears nothing; the ring and the anchor stay until the next first start resets
    // them.
    --gDevice_IOIsRunning;
    return 0;
}

// Finds the latest whole period since the anchor. At 48000 a period is about 341,333,333 ns; 1 s
// after the anchor the quotient is 2.93, so k is 2, the sample time 32768 and the host time anchor
// + 682,666,666. Between two period boundaries the answer does not change.
static OSStatus NullAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                           uint32_t, double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed) {
    if (!isDriver(inDriver) || inDeviceObjectID != kObjectID_Device) {
        return kAudioHardwareBadObjectError;
    }
    const double period = gDevice_HostTicksPerFrame.load(std::memory_order_acquire) * kZeroTimeStampPeriod;
    const std::uint64_t now = hostTimeNow();
    const std::uint64_t anchor = gDevice_AnchorHostTime.load(std::memory_order_acquire);
    std::uint64_t k = 0;
    // Without the first test the unsigned subtraction would wrap if another thread had just moved
    // the anchor past now; the second avoids dividing by a period of 0.
    if (now > anchor && period > 0) {
        k = static_cast<std::uint64_t>(static_cast<double>(now - anchor) / period);
    }
    if (outSampleTime != nullptr) {
        *outSampleTime = static_cast<double>(k) * kZeroTimeStampPeriod;
    }
    // Computed from the anchor each time instead of adding up periods, so the rounding to whole
    // ticks does not accumulate.
    if (outHostTime != nullptr) {
        *outHostTime = anchor + static_cast<std::uint64_t>(static_cast<double>(k) * period);
    }
    if (outSeed != nullptr) {
        *outSeed = 1;
    }
    return 0;
}

static OSStatus NullAudio_WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                            uint32_t, uint32_t inOperationID, uint8_t* outWillDo,
                                            uint8_t* outWillDoInPlace) {
    if (!isDriver(inDriver) || inDeviceObjectID != kObjectID_Device) {
        return kAudioHardwareBadObjectError;
    }
    // The device takes part in two steps of the IO cycle: fetching input and delivering the mixed
    // output. These are the two operations that NullAudio_DoIOOperation handles.
    const bool will = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                      inOperationID == kAudioServerPlugInIOOperationWriteMix;
    if (outWillDo != nullptr) {
        *outWillDo = will ? 1 : 0;
    }
    // In place means that the operation works in the main buffer; the secondary buffer is not
    // used.
    if (outWillDoInPlace != nullptr) {
        *outWillDoInPlace = 1;
    }
    return 0;
}

static OSStatus NullAudio_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                           uint32_t, uint32_t, uint32_t, const AudioServerPlugInIOCycleInfo*) {
    // There is nothing to prepare before an operation, nor to finish in NullAudio_EndIOOperation;
    // both just check the ids.
    return isDriver(inDriver) && inDeviceObjectID == kObjectID_Device ? 0 : kAudioHardwareBadObjectError;
}

// Runs on the real-time thread, so it must not lock, allocate or log. Output frames go into the
// loopback ring at their output sample time, and input frames are read back from it; the direction
// follows from the operation, not from the stream id.
static OSStatus NullAudio_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                        AudioObjectID inStreamObjectID, uint32_t, uint32_t inOperationID,
                                        uint32_t inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                                        void* ioMainBuffer, void*) {
    if (!isDriver(inDriver) || inDeviceObjectID != kObjectID_Device ||
        (inStreamObjectID != kObjectID_Stream_Input && inStreamObjectID != kObjectID_Stream_Output)) {
        return kAudioHardwareBadObjectError;
    }
    // Counts as success with nothing moved; the buffer, if there is one, is left as it was.
    if (inIOCycleInfo == nullptr || ioMainBuffer == nullptr) {
        return 0;
    }
    // Valid because the streams accept a single layout, two interleaved floats per frame.
    // inIOBufferFrameSize counts such frames, not bytes or single samples.
    auto* frames = static_cast<JVStereoFrame*>(ioMainBuffer);
    if (inOperationID == kAudioServerPlugInIOOperationWriteMix) {
        // Sample times arrive as doubles. The conversion drops a fraction and gives the ring a
        // whole frame position.
        const auto start = static_cast<std::int64_t>(inIOCycleInfo->mOutputTime.mSampleTime);
        jv_loopback_write(start, frames, inIOBufferFrameSize);
    } else if (inOperationID == kAudioServerPlugInIOOperationReadInput) {
        // An input time of 4096 reads from frame 3584, which was written as output 512 frames
        // earlier. During the first 512 frames the position is negative, so the signed type is
        // needed. This shift is the one the device reports as input latency.
        const auto start = static_cast<std::int64_t>(inIOCycleInfo->mInputTime.mSampleTime) - kLoopbackReadDelay;
        jv_loopback_read(start, frames, inIOBufferFrameSize);
    }
    return 0;
}

static OSStatus NullAudio_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                         uint32_t, uint32_t, uint32_t, const AudioServerPlugInIOCycleInfo*) {
    return isDriver(inDriver) && inDeviceObjectID == kObjectID_Device ? 0 : kAudioHardwareBadObjectError;
}

} // extern "C"
