/*
 * Lists the output devices, reads and switches the default one, and lets a caller wait for changes
 * of it, all through audio hardware properties. Callers name devices by UID; object ids are looked
 * up afresh in each call and not kept. A failing status becomes an AudioStatusError, except while
 * listing, where a device that cannot be read is skipped. Change notices arrive in a listener that
 * raises a counter under a mutex, and the waiting side takes them off one by one.
 */
#include "Helpers/Quennet/CoreAudioOutputRoutes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "Platform/AudioHardware/AudioHardware.h"

namespace jorvale {

using namespace jorvale::platform;

namespace {

// Many status codes are four ASCII characters packed into an integer, so these are shown as text
// too: 2003332927 is 0x77686F3F and adds 'who?'. For -1 all four bytes are 0xFF, which is not
// printable, and only the number appears.
std::string statusDescription(OSStatus status) {
    std::string text = "音频系统操作失败（OSStatus " + std::to_string(status);
    const auto code = static_cast<std::uint32_t>(status);
    char four[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                    static_cast<char>(code), 0};
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && four[i] >= 0x20 && four[i] < 0x7f;
    if (printable) text += std::string(" '") + four + "'";
    return text + "）";
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

void check(OSStatus status) {
    if (status != kAudioHardwareNoError) throw AudioStatusError(status);
}

// Succeeds only if exactly four bytes came back; after false, `value` must not be used.
bool readU32(AudioObjectID object, const AudioObjectPropertyAddress& where, std::uint32_t& value) {
    std::uint32_t size = sizeof value;
    return AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) == kAudioHardwareNoError &&
           size == sizeof value;
}

// The semaphore of one observation, shared with its listener.
struct Signal {
    std::mutex mutex;
    std::condition_variable wake;
    // Changes not yet taken by `wait`; read and written only with `mutex` held.
    std::uint64_t count = 0;
};

class ListenerObservation final : public DefaultOutputObservation {
public:
    ListenerObservation() : signal_(std::make_shared<Signal>()), property_(address(kAudioHardwarePropertyDefaultOutputDevice)) {
        // The listener captures its own reference to the signal instead of `this`, so a callback
        // still running while the observation is destroyed keeps a valid mutex and counter.
        auto signal = signal_;
        listener_ = std::make_shared<const AudioObjectPropertyListenerBlock>(
            [signal](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) {
                {
                    std::lock_guard lock(signal->mutex);
                    ++signal->count;
                }
                signal->wake.notify_one();
            });
        // If this throws, the destructor does not run, so a registration that failed is never
        // removed.
        check(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &property_, std::nullopt, listener_));
    }

    ~ListenerObservation() override {
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &property_, std::nullopt, listener_);
    }

    // Takes one change per call and returns false on timeout. Changes that came before the call
    // count: after three of them, three calls return true without blocking.
    bool wait(Duration timeout) override {
        std::unique_lock lock(signal_->mutex);
        const auto limit = std::chrono::nanoseconds(timeout.toNanoseconds());
        if (!signal_->wake.wait_for(lock, limit, [&] { return signal_->count > 0; })) return false;
        --signal_->count;
        return true;
    }

private:
    std::shared_ptr<Signal> signal_;
    AudioObjectPropertyAddress property_;
    AudioObjectPropertyListenerRef listener_;
};

} // namespace

AudioStatusError::AudioStatusError(OSStatus status) : std::runtime_error(statusDescription(status)), status_(status) {}

// Copies the text by its byte count and releases the reference, so the caller owns a plain string.
// A null text despite a good status is reported as -1.
std::string CoreAudioOutputRoutes::uid(AudioObjectID device) {
    auto where = address(kAudioDevicePropertyDeviceUID);
    JVStringRef text = nullptr;
    std::uint32_t size = sizeof text;
    check(AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &text));
    if (text == nullptr) throw AudioStatusError(-1);
    std::string result(text->utf8, text->byteCount);
    jv_string_release(text);
    return result;
}

AudioObjectID CoreAudioOutputRoutes::defaultOutputDevice() {
    auto where = address(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    check(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device));
    return device;
}

std::vector<OutputRouteDevice> CoreAudioOutputRoutes::outputDevices() {
    auto list = address(kAudioHardwarePropertyDevices);
    std::uint32_t size = 0;
    check(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size));
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty()) return {};
    size = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    check(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data()));
    // The list can shrink between the two calls, and `size` now holds the bytes really written:
    // with room for 5 ids (20 bytes) and 16 bytes returned, 4 ids remain.
    ids.resize(size / sizeof(AudioObjectID));

    std::vector<OutputRouteDevice> devices;
    for (AudioObjectID id : ids) {
        // A device that fails any check (or vanished meanwhile) is left out without an error.
        auto streams = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
        std::uint32_t streamBytes = 0;
        // The size alone answers the question: zero bytes in the output scope means no output
        // streams, as for a microphone.
        if (AudioObjectGetPropertyDataSize(id, &streams, 0, nullptr, &streamBytes) != kAudioHardwareNoError ||
            streamBytes == 0) {
            continue;
        }
        std::string deviceUID;
        try {
            deviceUID = uid(id);
        } catch (const AudioStatusError&) {
            continue;
        }
        std::uint32_t canBeDefault = 0, transport = 0, alive = 0;
        if (!readU32(id, address(kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput),
                     canBeDefault) ||
            canBeDefault != 1) {
            continue;
        }
        if (!readU32(id, address(kAudioDevicePropertyTransportType), transport)) continue;
        if (!readU32(id, address(kAudioDevicePropertyDeviceIsAlive), alive) || alive == 0) continue;
        // The first flag marks built-in devices, the second excludes unknown, aggregate and
        // virtual transports: built-in gives true and true, USB false and true, an aggregate false
        // and false.
        devices.push_back(OutputRouteDevice{
            std::move(deviceUID), transport == kAudioDeviceTransportTypeBuiltIn,
            transport != 0 && transport != kAudioDeviceTransportTypeAggregate &&
                transport != kAudioDeviceTransportTypeVirtual});
    }
    return devices;
}

std::string CoreAudioOutputRoutes::currentOutputUID() { return uid(defaultOutputDevice()); }

void CoreAudioOutputRoutes::setOutput(const std::string& deviceUID) {
    auto translate = address(kAudioHardwarePropertyTranslateUIDToDevice);
    JVStringRef text = jv_string_create(deviceUID.data(), static_cast<std::uint32_t>(deviceUID.size()));
    if (text == nullptr) throw AudioStatusError(-1);
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    // The qualifier is the string reference itself, so its size is that of the pointer, not of the
    // text.
    OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof text, &text, &size, &device);
    // Released before the status is checked, because `check` may throw and skip it.
    jv_string_release(text);
    check(status);
    // The lookup can succeed without finding a device; stopping here keeps the unknown id from
    // being set as the default.
    if (device == kAudioObjectUnknown) throw AudioStatusError(-1);
    auto defaultOutput = address(kAudioHardwarePropertyDefaultOutputDevice);
    check(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, sizeof device, &device));
}

// Counting starts with this call, so a change made before it is not reported. The listener stays
// registered as long as the returned object lives.
std::unique_ptr<DefaultOutputObservation> CoreAudioOutputRoutes::observeDefaultOutput() {
    return std::make_unique<ListenerObservation>();
}

} // namespace jorvale
