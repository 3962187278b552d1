#pragma once
// The audio server's side of one hosted plug-in: loading a ".driver" bundle, the host interface handed
// to its Initialize, and its persistent storage.
//
// 1. Loading: "Contents/Info.plist" names the executable and the factories registered for the plug-in
//    type; the shared object is "Contents/Linux/<CFBundleExecutable>". Every failure is a
//    PlugInLoadError with the bundle path and the reason, and nothing of the bundle stays loaded.
// 2. Host callbacks may come from any plug-in thread; they only queue an event for the server's
//    control thread through the sink given at construction (PropertiesChanged and configuration
//    change requests are never run inside the plug-in's call).
// 3. Storage: one property list per plug-in bundle identifier in the storage folder (0700), written
//    atomically as 0600 at every change. Guarded by its own mutex.
// 4. Lifetime: owned by the server. Destroying it releases the driver and cuts the host interface off:
//    a plug-in thread that calls the host afterwards gets kAudioHardwareBadObjectError and reaches
//    nothing (the small host record stays allocated for that). The shared object is never unloaded.

#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AudioHardware/AudioServerPlugIn.h"

namespace jorvale::platform::audioserver {

class PlugInLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PlugInHost {
public:
    struct PropertiesChangedEvent {
        AudioObjectID localObject;
        std::vector<AudioObjectPropertyAddress> addresses;
    };
    struct ConfigurationChangeEvent {
        AudioObjectID localDevice;
        std::uint64_t action;
        void* info;
    };
    struct Sink {
        std::function<void(PlugInHost&, PropertiesChangedEvent)> propertiesChanged;
        std::function<void(PlugInHost&, ConfigurationChangeEvent)> configurationChange;
    };

    // Loads a bundle from disk.
    static std::unique_ptr<PlugInHost> load(const std::filesystem::path& bundle,
                                            const std::filesystem::path& storageDirectory, Sink sink);
    // Hosts a plug-in linked into the server.
    static std::unique_ptr<PlugInHost> builtIn(std::string bundleID, AudioServerPlugInDriverRef driver,
                                               const std::filesystem::path& storageDirectory, Sink sink);

    ~PlugInHost();
    PlugInHost(const PlugInHost&) = delete;
    PlugInHost& operator=(const PlugInHost&) = delete;

    // Calls Initialize with the host interface; returns its status.
    OSStatus initialize();

    const std::string& bundleID() const noexcept { return bundleID_; }
    const std::filesystem::path& bundlePath() const noexcept { return bundlePath_; }
    AudioServerPlugInDriverRef driver() const noexcept { return driver_; }
    const AudioServerPlugInDriverInterface& calls() const noexcept { return **driver_; }
    // The dlopen handle of a loaded bundle; null for a plug-in linked into the server.
    void* library() const noexcept { return library_; }

private:
    struct HostRecord {
        AudioServerPlugInHostInterface table; // first: the host reference points here
        PlugInHost* owner;
    };

    PlugInHost(std::string bundleID, std::filesystem::path bundlePath, void* library,
               AudioServerPlugInDriverRef driver, const std::filesystem::path& storageDirectory, Sink sink);

    static PlugInHost* from(AudioServerPlugInHostRef host);
    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, std::uint32_t count,
                                      const AudioObjectPropertyAddress* addresses);
    static OSStatus copyFromStorage(AudioServerPlugInHostRef host, JVStringRef key, JVStorageValue* out);
    static OSStatus writeToStorage(AudioServerPlugInHostRef host, JVStringRef key, const JVStorageValue* value);
    static OSStatus deleteFromStorage(AudioServerPlugInHostRef host, JVStringRef key);
    static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                               std::uint64_t action, void* info);

    bool persistLocked();

    std::string bundleID_;
    std::filesystem::path bundlePath_;
    void* library_ = nullptr;
    AudioServerPlugInDriverRef driver_ = nullptr;
    std::filesystem::path storagePath_;
    Sink sink_;
    HostRecord* host_ = nullptr; // never freed, see 4.

    std::mutex storageMutex_;
    nlohmann::json storage_ = nlohmann::json::object();
};

} // namespace jorvale::platform::audioserver
