/*
 * Loads audio server plug-in bundles, or wraps a driver already in the process, and gives each one
 * a host table to call back into. Loading reads Info.plist, opens the shared object, runs the
 * registered factory and checks the driver interface; initialize() then hands the host table to
 * the driver. Notifications and configuration requests go to the caller's sink, while the storage
 * callbacks work on a dictionary kept in memory and rewritten to a plist on every change. One
 * process-wide mutex ties callbacks to host lifetime, and a second one per host guards the
 * dictionary, taken after the first.
 */
#include "Platform/AudioHardware/PlugInHost.h"

#include <cstring>

#include <dlfcn.h>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/PropertyList.h"

namespace jorvale::platform::audioserver {

namespace {

// Guards every HostRecord's owner: a callback and the destruction of its host never overlap.
std::mutex& hostRecordMutex() {
    static std::mutex mutex;
    return mutex;
}

// Every host record ever made, so that they stay reachable after their hosts are gone.
std::vector<void*>& hostRecords() {
    // A plug-in may keep its host pointer and call through it late. The record must then still be
    // valid memory, so that the callback finds a null owner and returns an error.
    static auto* records = new std::vector<void*>; // never destroyed: plug-in threads may outlive exit
    return *records;
}

// Accepts a name only if it stays one path component, because the bundle identifier becomes a
// storage file name and the executable name is appended to Contents/Linux. "../x" is refused for
// its slash, and an embedded NUL because it would cut the path short in C calls.
bool safeComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 255;
}

// Changes ASCII letters only, whatever the locale, so UUIDs written in either case compare equal:
// "ab-1f" becomes "AB-1F".
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

} // namespace

std::unique_ptr<PlugInHost> PlugInHost::load(const std::filesystem::path& bundle,
                                             const std::filesystem::path& storageDirectory, Sink sink) {
    // Builds the exception without throwing it, so each failure reads as a throw at its own place
    // and carries the bundle path.
    auto fail = [&](const std::string& reason) {
        return PlugInLoadError("cannot load audio plug-in " + bundle.string() + ": " + reason);
    };
    nlohmann::json info;
    try {
        info = PropertyList::readFile(bundle / "Contents" / "Info.plist");
    } catch (const std::exception& e) {
        throw fail(std::string("Info.plist: ") + e.what());
    }
    if (!info.is_object()) {
        throw fail("Info.plist is not a dictionary");
    }
    // A missing key and a value that is not a string both come back empty, which safeComponent
    // then refuses.
    auto text = [&](const char* key) -> std::string {
        auto it = info.find(key);
        return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string bundleID = text("CFBundleIdentifier");
    const std::string executable = text("CFBundleExecutable");
    if (!safeComponent(bundleID)) {
        throw fail("no usable CFBundleIdentifier");
    }
    if (!safeComponent(executable)) {
        throw fail("no usable CFBundleExecutable");
    }
    // The factory registered for the plug-in type, and the function it names.
    std::string function;
    auto types = info.find("CFPlugInTypes");
    auto factories = info.find("CFPlugInFactories");
    if (types == info.end() || !types->is_object() || factories == info.end() || !factories->is_object()) {
        throw fail("no CFPlugInTypes or CFPlugInFactories");
    }
    for (const auto& [type, list] : types->items()) {
        if (upper(type) != kAudioServerPlugInTypeUUIDString || !list.is_array()) {
            continue;
        }
        // The type lists factory UUIDs, and CFPlugInFactories maps each UUID to a function name. A
        // listed UUID without a usable entry is passed over, and the search of the list stops at
        // the first one that gives a name.
        for (const auto& factory : list) {
            if (!factory.is_string()) {
                continue;
            }
            for (const auto& [uuid, name] : factories->items()) {
                if (upper(uuid) == upper(factory.get<std::string>()) && name.is_string()) {
                    function = name.get<std::string>();
                    break;
                }
            }
            if (!function.empty()) {
                break;
            }
        }
    }
    if (function.empty()) {
        throw fail("no factory registered for the audio server plug-in type");
    }
    const auto object = bundle / "Contents" / "Linux" / executable;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps the
    // plug-in's symbols out of the global scope, so two bundles may export the same factory name.
    void* library = ::dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        throw fail(error != nullptr ? error : "dlopen failed");
    }
    auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(library, function.c_str()));
    if (factory == nullptr) {
        ::dlclose(library);
        throw fail("factory function " + function + " not found");
    }
    JVUUIDBytes type{};
    jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &type);
    // The factory is told which plug-in type is wanted and may return null for another, as the
    // microphone driver's factory does.
    void* unknown = factory(nullptr, &type);
    if (unknown == nullptr) {
        ::dlclose(library);
        throw fail("the factory returned nothing");
    }
    // The returned pointer leads to a pointer to the function table, so one dereference gives the
    // table, while the calls themselves take the outer pointer.
    auto unknownTable = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
    JVUUIDBytes driverInterface{};
    jv_uuid_bytes_parse(kAudioServerPlugInDriverInterfaceUUIDString, &driverInterface);
    void* driver = nullptr;
    if (unknownTable == nullptr || unknownTable->QueryInterface == nullptr ||
        unknownTable->QueryInterface(unknown, driverInterface, &driver) != kJVPlugInSOK || driver == nullptr) {
        ::dlclose(library);
        throw fail("the driver interface is not offered");
    }
    auto ref = static_cast<AudioServerPlugInDriverRef>(driver);
    // The version must match exactly, and it is checked before any other entry of the driver's
    // table is used.
    if ((*ref)->mVersion != kAudioServerPlugInDriverInterfaceVersion) {
        ::dlclose(library);
        throw fail("unsupported driver interface version " + std::to_string((*ref)->mVersion));
    }
    // The factory's reference is not needed beside the interface's own.
    if (unknownTable->Release != nullptr) {
        // With the factory's reference and the one from QueryInterface the count is 2; this takes
        // it to 1, and the destructor gives up the last.
        unknownTable->Release(unknown);
    }
    return std::unique_ptr<PlugInHost>(
        new PlugInHost(bundleID, bundle, library, ref, storageDirectory, std::move(sink)));
}

// Takes over the caller's reference to the driver, which the destructor releases. There is no
// library or bundle path here, and the identifier is not checked, so it must already be usable as
// a file name.
std::unique_ptr<PlugInHost> PlugInHost::builtIn(std::string bundleID, AudioServerPlugInDriverRef driver,
                                                const std::filesystem::path& storageDirectory, Sink sink) {
    return std::unique_ptr<PlugInHost>(
        new PlugInHost(std::move(bundleID), {}, nullptr, driver, storageDirectory, std::move(sink)));
}

PlugInHost::PlugInHost(std::string bundleID, std::filesystem::path bundlePath, void* library,
                       AudioServerPlugInDriverRef driver, const std::filesystem::path& storageDirectory, Sink sink)
    : bundleID_(std::move(bundleID)), bundlePath_(std::move(bundlePath)), library_(library), driver_(driver),
      sink_(std::move(sink)) {
    // The record is allocated apart from the host and never deleted, since the plug-in keeps a
    // pointer into it that can outlast this object.
    host_ = new HostRecord{};
    {
        std::lock_guard lock(hostRecordMutex());
        hostRecords().push_back(host_);
    }
    host_->table.mVersion = kAudioServerPlugInDriverInterfaceVersion;
    host_->table.PropertiesChanged = &PlugInHost::propertiesChanged;
    host_->table.CopyFromStorage = &PlugInHost::copyFromStorage;
    host_->table.WriteToStorage = &PlugInHost::writeToStorage;
    host_->table.DeleteFromStorage = &PlugInHost::deleteFromStorage;
    host_->table.RequestDeviceConfigurationChange = &PlugInHost::requestConfigurationChange;
    // Set without the mutex, which is fine because the plug-in does not get the table before
    // initialize().
    host_->owner = this;
    // An empty directory leaves storagePath_ empty: storage then works in memory and nothing is
    // written. Otherwise "com.jorvale.driver" is kept in "com.jorvale.driver.plist".
    if (!storageDirectory.empty()) {
        storagePath_ = storageDirectory / (bundleID_ + ".plist");
        try {
            if (std::filesystem::exists(storagePath_)) {
                nlohmann::json stored = PropertyList::readFile(storagePath_);
                if (stored.is_object()) {
                    storage_ = std::move(stored);
                }
            }
        } catch (const std::exception&) {
            // Unreadable storage starts empty; the next write replaces it.
        }
    }
}

// Clearing the owner under the mutex waits for a running callback to finish and turns later ones
// away. The mutex is let go before Release, because the driver may call the host from inside it
// and the mutex is not recursive.
PlugInHost::~PlugInHost() {
    {
        std::lock_guard lock(hostRecordMutex());
        host_->owner = nullptr;
    }
    if (driver_ != nullptr && calls().Release != nullptr) {
        calls().Release(driver_);
    }
    // The shared object stays mapped: a plug-in may have threads or statics that outlive its last call.
}

// A separate step after construction, as the driver may call back before Initialize returns. No
// lock is held here, so those callbacks can take the mutex.
OSStatus PlugInHost::initialize() {
    if (calls().Initialize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    return calls().Initialize(driver_, &host_->table);
}

// The cast relies on the table sitting at the very start of HostRecord. Callers hold
// hostRecordMutex() while they read and use the result, or the host could be destroyed under them.
PlugInHost* PlugInHost::from(AudioServerPlugInHostRef host) {
    if (host == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const HostRecord*>(host)->owner;
}

// The sink runs with hostRecordMutex() held, so it must not create or destroy a PlugInHost or
// cause a host callback on the same thread, which would deadlock.
OSStatus PlugInHost::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, std::uint32_t count,
                                       const AudioObjectPropertyAddress* addresses) {
    std::lock_guard guard(hostRecordMutex());
    PlugInHost* self = from(host);
    if (self == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (count > 0 && addresses == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // Copies the addresses, so the event stays valid after the plug-in's array is gone.
    PropertiesChangedEvent event{object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)};
    if (self->sink_.propertiesChanged) {
        self->sink_.propertiesChanged(*self, std::move(event));
    }
    return 0;
}

// A result of 0 means the request was accepted, not that the change was made, and it is also
// returned when no sink is set. The info pointer is passed on as it is. The sink is under the same
// lock rule as in propertiesChanged.
OSStatus PlugInHost::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                std::uint64_t action, void* info) {
    std::lock_guard guard(hostRecordMutex());
    PlugInHost* self = from(host);
    if (self == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (self->sink_.configurationChange) {
        self->sink_.configurationChange(*self, ConfigurationChangeEvent{device, action, info});
    }
    return 0;
}

OSStatus PlugInHost::copyFromStorage(AudioServerPlugInHostRef host, JVStringRef key, JVStorageValue* out) {
    std::lock_guard guard(hostRecordMutex());
    PlugInHost* self = from(host);
    if (self == nullptr || key == nullptr || out == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    *out = JVStorageValue{};
    std::lock_guard lock(self->storageMutex_);
    auto it = self->storage_.find(std::string(key->utf8, key->byteCount));
    // A missing key is not an error: the caller gets 0 and a zeroed value. A stored array or
    // dictionary ends the same way, as no branch below takes it.
    if (it == self->storage_.end()) {
        return 0;
    }
    const auto& v = *it;
    if (v.is_boolean()) {
        out->mKind = kJVStorageValueBoolean;
        out->mInteger = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_integer()) {
        out->mKind = kJVStorageValueInteger;
        out->mInteger = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        out->mKind = kJVStorageValueReal;
        out->mReal = v.get<double>();
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        out->mKind = kJVStorageValueString;
        // The new string is not kept here, so it belongs to the caller, as does the malloc block
        // for data.
        out->mString = jv_string_create(s.data(), static_cast<std::uint32_t>(s.size()));
    } else if (v.is_binary()) {
        const auto& b = v.get_binary();
        out->mKind = kJVStorageValueData;
        out->mDataByteSize = static_cast<std::uint32_t>(b.size());
        // Asks for one byte when the data is empty, since malloc(0) may return null; the size
        // still says 0.
        out->mData = std::malloc(b.empty() ? 1 : b.size());
        if (!b.empty()) {
            std::memcpy(out->mData, b.data(), b.size());
        }
    }
    return 0;
}

OSStatus PlugInHost::writeToStorage(AudioServerPlugInHostRef host, JVStringRef key, const JVStorageValue* value) {
    std::lock_guard guard(hostRecordMutex());
    PlugInHost* self = from(host);
    if (self == nullptr || key == nullptr || value == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The value is converted before the storage lock is taken, so a refused one leaves both the
    // dictionary and the file as they were.
    nlohmann::json v;
    switch (value->mKind) {
    case kJVStorageValueBoolean:
        v = value->mInteger != 0;
        break;
    case kJVStorageValueInteger:
        v = value->mInteger;
        break;
    case kJVStorageValueReal:
        v = value->mReal;
        break;
    case kJVStorageValueString:
        if (value->mString == nullptr) {
            return kAudioHardwareIllegalOperationError;
        }
        // The length comes from byteCount, so the text needs no terminator and may contain NUL
        // bytes.
        v = std::string(value->mString->utf8, value->mString->byteCount);
        break;
    case kJVStorageValueData: {
        if (value->mData == nullptr && value->mDataByteSize > 0) {
            return kAudioHardwareIllegalOperationError;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(value->mData);
        v = nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + value->mDataByteSize));
        break;
    }
    default:
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(self->storageMutex_);
    self->storage_[std::string(key->utf8, key->byteCount)] = std::move(v);
    // If writing fails, the new value still stays in memory, and the next successful write saves
    // it along with the rest.
    return self->persistLocked() ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus PlugInHost::deleteFromStorage(AudioServerPlugInHostRef host, JVStringRef key) {
    std::lock_guard guard(hostRecordMutex());
    PlugInHost* self = from(host);
    if (self == nullptr || key == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(self->storageMutex_);
    self->storage_.erase(std::string(key->utf8, key->byteCount));
    return self->persistLocked() ? 0 : kAudioHardwareUnspecifiedError;
}

// The caller must hold storageMutex_, as the whole dictionary is written out. Failures become
// false here so that no exception crosses into the plug-in's C call. Mode 0600 leaves the file to
// its owner alone.
bool PlugInHost::persistLocked() {
    if (storagePath_.empty()) {
        return true;
    }
    try {
        FileIO::createPrivateDirectory(storagePath_.parent_path());
        PropertyList::writeFile(storagePath_, storage_, PropertyListFormat::xml, 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace jorvale::platform::audioserver
