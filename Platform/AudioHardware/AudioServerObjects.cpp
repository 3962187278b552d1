/*
 * Gives the audio server one table of objects and answers property calls against it. Plug-ins
 * number their objects locally; globalID() maps each pair of plug-in and local ID to a server-wide
 * ID, and refresh() keeps the device table in step with what a plug-in publishes. A get or set
 * checks injected faults first, then goes to the system object, to an object without a plug-in, or
 * through the plug-in's driver table, with some device properties answered here. Changes of device
 * list or default end in notify(), which pushes matching addresses to listening clients. A plug-in
 * must be initialized and registered before refresh() can read its devices.
 */
#include "Platform/AudioHardware/AudioServerImpl.h"

namespace jorvale::platform {

using namespace audioserver;

// ---------------------------------------------------------------------------------------------------
// Plug-ins and the object table

PlugInHost::Sink AudioServer::Impl::sink() {
    // Both callbacks only queue work through post(), so the object table is not touched in the
    // middle of a plug-in's call. The event is moved or copied into the queued lambda because the
    // callback's own argument is gone by the time it runs.
    PlugInHost::Sink s;
    s.propertiesChanged = [this](PlugInHost& host, PlugInHost::PropertiesChangedEvent e) {
        PlugInHost* p = &host;
        post([this, p, e = std::move(e)] {
            // These three selectors mean that objects may have appeared or gone, so the table has
            // to be rebuilt before the event is passed on.
            bool structural = std::any_of(e.addresses.begin(), e.addresses.end(), [](const auto& a) {
                return a.mSelector == kAudioObjectPropertyOwnedObjects || a.mSelector == kAudioPlugInPropertyDeviceList ||
                       a.mSelector == kAudioDevicePropertyStreams;
            });
            // refresh() reports true only for added or dropped devices. A change of streams alone
            // registers the new streams but does not announce a new device list.
            if (structural && refresh(p)) {
                notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
            }
            // The lookup comes after the refresh so that an object created by this very change
            // already has a global ID. An object that is still unknown has no ID a client could
            // listen on, and its event is dropped.
            if (auto global = localToGlobal(p, e.localObject)) {
                notify(*global, e.addresses);
            }
        });
    };
    s.configurationChange = [this](PlugInHost& host, PlugInHost::ConfigurationChangeEvent e) {
        PlugInHost* p = &host;
        post([this, p, e] {
            // Finding a global ID is not enough: byLocal_ keeps its entry after a device is
            // dropped, so devices_ must confirm that the device is still there.
            if (auto global = localToGlobal(p, e.localDevice); global && devices_.contains(*global)) {
                // The false marks a change the plug-in asked for, carrying its action and info.
                // set() queues a buffer size change with true and puts the frame count in the
                // action's place.
                scheduleChange(PendingChange{0, *global, false, e.action, e.info});
            }
        });
    };
    return s;
}

// Takes ownership of the host. If initialize() fails, the host is destroyed on return and nothing
// of it enters the tables, so the server runs on without that plug-in.
void AudioServer::Impl::addPlugIn(std::unique_ptr<PlugInHost> host) {
    PlugInHost* p = host.get();
    OSStatus status = p->initialize();
    if (status != 0) {
        serverLog().error("plug-in " + p->bundleID() + " failed to initialize: " + statusText(status));
        return;
    }
    plugIns_.push_back(std::move(host));
    // The plug-in object is registered before its devices and gets device 0, meaning it belongs to
    // none. systemGet() finds it again through localToGlobal() to build the plug-in list.
    globalID(p, kAudioObjectPlugInObject, kAudioPlugInClassID, 0);
    refresh(p);
    serverLog().info("loaded plug-in " + p->bundleID());
}

// The built-in speaker goes first, then the bundles from the configured directory. A bundle that
// fails is logged and the loop moves on to the next.
void AudioServer::Impl::loadPlugIns() {
    if (config.builtInOutput) {
        static const DevicePlugInSpec builtIn{"com.jorvale.audio-server.builtin", "Built-in Speaker", "Jorvale",
                                              kBuiltInUID, "BuiltInSpeakerModel", kAudioDeviceTransportTypeBuiltIn,
                                              false, false, nullptr, 48000.0};
        addPlugIn(PlugInHost::builtIn(builtIn.bundleID, makeDevicePlugIn(builtIn), config.storageDirectory, sink()));
    }
    if (!config.plugInDirectory.empty()) {
        std::error_code ec;
        std::vector<std::filesystem::path> bundles;
        // With the error code overload, a directory that can't be opened gives an empty loop
        // instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator(config.plugInDirectory, ec)) {
            if (entry.path().extension() == ".driver" && entry.is_directory()) {
                bundles.push_back(entry.path());
            }
        }
        // Directory order is unspecified, and global IDs are handed out in load order. Sorting
        // makes the numbering repeatable for the same set of bundles.
        std::sort(bundles.begin(), bundles.end());
        for (const auto& bundle : bundles) {
            try {
                addPlugIn(PlugInHost::load(bundle, config.storageDirectory, sink()));
            } catch (const std::exception& e) {
                serverLog().error(e.what());
            }
        }
    }
    fixDefaults();
}

// Returns the known ID for this plug-in and local ID, or assigns the next one. For a known pair
// the klass and device arguments are ignored, so refresh() can call this again and again without
// creating duplicates.
AudioObjectID AudioServer::Impl::globalID(PlugInHost* plugIn, AudioObjectID local, AudioClassID klass,
                                          AudioObjectID device) {
    auto key = std::make_pair(plugIn, local);
    if (auto it = byLocal_.find(key); it != byLocal_.end()) {
        return it->second;
    }
    AudioObjectID id = nextID_++;
    byLocal_[key] = id;
    objects_[id] = Object{id, plugIn, local, klass, device};
    return id;
}

// Unlike globalID(), this never registers anything; an unknown pair gives nullopt.
std::optional<AudioObjectID> AudioServer::Impl::localToGlobal(PlugInHost* plugIn, AudioObjectID local) const {
    if (auto it = byLocal_.find({plugIn, local}); it != byLocal_.end()) {
        return it->second;
    }
    return std::nullopt;
}

// Compares what the plug-in publishes now with devices_: adds new devices, registers their streams
// and other owned objects, then drops devices that are gone. The result is true only if a device
// was added or dropped. Entries in objects_ and byLocal_ are left in place, so a device that comes
// back gets its old ID.
bool AudioServer::Impl::refresh(PlugInHost* p) {
    bool changed = false;
    std::vector<AudioObjectID> deviceList = plugInIDs(p, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
                                                      kAudioObjectPropertyScopeGlobal);
    std::set<AudioObjectID> present;
    for (AudioObjectID local : deviceList) {
        // The fallback 0 also skips an entry whose class can't be read.
        if (plugInU32(p, local, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0) != kAudioDeviceClassID) {
            continue;
        }
        AudioObjectID existing = 0;
        if (auto g = localToGlobal(p, local)) {
            existing = *g;
        }
        // A device record names itself as its device, so its ID is needed before globalID()
        // assigns it. With nextID_ at 12, id is 12, globalID() stores object 12 with device 12,
        // and nextID_ moves on to 13. Nothing may take an ID between these two steps.
        AudioObjectID id = existing != 0 ? existing : nextID_;
        if (existing == 0) {
            globalID(p, local, kAudioDeviceClassID, id);
        }
        objects_[id].device = id;
        // Collects the devices seen in this pass; the last loop drops those of this plug-in that
        // are not in the set.
        present.insert(id);
        if (!devices_.contains(id)) {
            Device d;
            d.id = id;
            d.plugIn = p;
            d.local = local;
            d.uid = plugInText(p, local, kAudioDevicePropertyDeviceUID).value_or("");
            devices_[id] = std::move(d);
            changed = true;
            // A device the plug-in publishes again picks up the procs its clients left started.
            bool wanted = std::any_of(procs_.begin(), procs_.end(),
                                      [&](const auto& e) { return e.second.device == id && e.second.started; });
            if (wanted) {
                Device& back = devices_[id];
                // The plug-in is started before the server's own I/O is synced. plugInStarted is
                // set only on success, because it decides whether StopIO is owed when the device
                // goes away.
                if (p->calls().StartIO(p->driver(), local, 0) == 0) {
                    back.plugInStarted = true;
                    syncDeviceIO(back);
                }
            }
        }
        // Runs for known devices too, so streams added later are picked up. Recording the device
        // with each stream lets deviceOf() lead from a stream to its device.
        for (AudioObjectID stream :
             plugInIDs(p, local, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeGlobal)) {
            globalID(p, stream, kAudioStreamClassID, id);
        }
    }
    // Objects owned by the plug-in itself get device 0, so deviceOf() returns null for them.
    // Devices are skipped, having been handled above.
    for (AudioObjectID local : plugInIDs(p, kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects,
                                         kAudioObjectPropertyScopeGlobal)) {
        AudioClassID klass = plugInU32(p, local, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0);
        if (klass != kAudioDeviceClassID) {
            globalID(p, local, klass, 0);
        }
    }
    // Devices the plug-in no longer publishes.
    for (auto it = devices_.begin(); it != devices_.end();) {
        // Each plug-in is refreshed on its own, so devices of other plug-ins are left alone even
        // though they are not in the set.
        if (it->second.plugIn == p && !present.contains(it->first)) {
            Device& d = it->second;
            // Teardown runs in the reverse order of the start: first the server's I/O, then the
            // plug-in's StopIO, and only then is the record that holds both erased.
            if (d.io) {
                d.io->stop();
                d.io.reset();
            }
            if (d.plugInStarted) {
                p->calls().StopIO(p->driver(), d.local, 0);
            }
            it = devices_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        // Must follow the erase, since one of the defaults may have been a device that has just
        // gone, and a new device may fill an empty slot.
        fixDefaults();
    }
    return changed;
}

const AudioServer::Impl::Object* AudioServer::Impl::object(AudioObjectID id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

// Gives the device itself for a device ID and the owning device for a stream. Null covers an
// unknown object, an object with device 0, and a device no longer in devices_.
AudioServer::Impl::Device* AudioServer::Impl::deviceOf(AudioObjectID objectID) {
    const Object* o = object(objectID);
    if (o == nullptr || o->device == 0) {
        return nullptr;
    }
    auto it = devices_.find(o->device);
    return it == devices_.end() ? nullptr : &it->second;
}

// A device marked removed can still sit in devices_, so that flag is tested as well as visibility.
std::vector<AudioObjectID> AudioServer::Impl::visibleDevices() const {
    std::vector<AudioObjectID> out;
    for (const auto& [id, d] : devices_) {
        if (!visibleTo(d)) {
            continue;
        }
        if (!d.removed) {
            out.push_back(id);
        }
    }
    return out;
}

// The common path for reading a property from a plug-in; the typed readers below build on it. On
// success out holds exactly outSize bytes. On failure its content means nothing and only the
// status counts.
OSStatus AudioServer::Impl::plugInGet(PlugInHost* p, AudioObjectID local, const AudioObjectPropertyAddress& a,
                                      const WireValue& q, std::uint32_t capacity, std::vector<std::uint8_t>& out,
                                      std::uint32_t& outSize) {
    JVStringRef qualifierText = nullptr;
    const void* qualifierData = nullptr;
    std::uint32_t qualifierSize = 0;
    if (q.kind == WireValue::Kind::text) {
        qualifierText = jv_string_create(q.bytes.data(), static_cast<std::uint32_t>(q.bytes.size()));
        // A text qualifier is passed as a pointer to the string reference, not to the characters,
        // so the size is that of the reference. The local variable must stay alive until the call
        // returns.
        qualifierData = &qualifierText;
        qualifierSize = sizeof qualifierText;
    } else if (q.kind == WireValue::Kind::bytes && !q.bytes.empty()) {
        qualifierData = q.bytes.data();
        qualifierSize = static_cast<std::uint32_t>(q.bytes.size());
    }
    // At least one byte is allocated so that the driver gets a real address even when capacity is
    // 0; the capacity passed on is still 0.
    out.assign(std::max<std::uint32_t>(capacity, 1), 0);
    outSize = 0;
    OSStatus status = p->calls().GetPropertyData(p->driver(), local, 0, &a, qualifierSize, qualifierData, capacity,
                                                 &outSize, out.data());
    jv_string_release(qualifierText);
    // A plug-in that reports more than it was offered is treated as failing. Otherwise the resize
    // below would pad the result with zeros that look like data.
    if (status == 0 && outSize > capacity) {
        status = kAudioHardwareBadPropertySizeError;
    }
    if (status == 0) {
        out.resize(outSize);
    }
    return status;
}

// Returns the fallback both on an error and when the answer is not exactly 4 bytes, so callers
// choose a fallback that reads as "no" or "unknown".
std::uint32_t AudioServer::Impl::plugInU32(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s,
                                           AudioObjectPropertyScope scope, std::uint32_t fallback) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, local, {s, scope, kAudioObjectPropertyElementMain}, {}, 4, out, size) != 0 || size != 4) {
        return fallback;
    }
    std::uint32_t v = 0;
    std::memcpy(&v, out.data(), 4);
    return v;
}

// An error and an empty list look the same to the caller.
std::vector<AudioObjectID> AudioServer::Impl::plugInIDs(PlugInHost* p, AudioObjectID local,
                                                        AudioObjectPropertySelector s, AudioObjectPropertyScope scope) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    std::vector<AudioObjectID> ids;
    // 1024 bytes leave room for 256 IDs of 4 bytes.
    if (plugInGet(p, local, {s, scope, kAudioObjectPropertyElementMain}, {}, 1024, out, size) != 0) {
        return ids;
    }
    // The division drops a trailing partial ID: 10 bytes give 2 IDs.
    ids.resize(size / 4);
    if (!ids.empty()) {
        std::memcpy(ids.data(), out.data(), ids.size() * 4);
    }
    return ids;
}

// Reads a property whose value is a string reference. The plug-in hands over a reference that this
// method releases, after copying the characters into the result.
std::optional<std::string> AudioServer::Impl::plugInText(PlugInHost* p, AudioObjectID local,
                                                         AudioObjectPropertySelector s) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    // The size must be that of a reference; anything else can't be read as a pointer and gives
    // nullopt.
    if (plugInGet(p, local, globalAddress(s), {}, sizeof(JVStringRef), out, size) != 0 || size != sizeof(JVStringRef)) {
        return std::nullopt;
    }
    JVStringRef text = nullptr;
    std::memcpy(&text, out.data(), sizeof text);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string result(text->utf8, text->byteCount);
    jv_string_release(text);
    return result;
}

// Demands the full structure, so a caller never sees a format that is only partly filled in.
std::optional<AudioStreamBasicDescription> AudioServer::Impl::plugInFormat(PlugInHost* p, AudioObjectID stream) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, stream, globalAddress(kAudioStreamPropertyVirtualFormat), {}, sizeof(AudioStreamBasicDescription),
                  out, size) != 0 ||
        size != sizeof(AudioStreamBasicDescription)) {
        return std::nullopt;
    }
    AudioStreamBasicDescription f{};
    std::memcpy(&f, out.data(), sizeof f);
    return f;
}

// Looks the selector up in the plug-in's own list of custom properties, for the type of either the
// value or the qualifier. A failed query or an unlisted selector gives false, and the data is then
// handled as plain bytes.
bool AudioServer::Impl::isCustomText(PlugInHost* p, AudioObjectID local, AudioObjectPropertySelector s,
                                     bool qualifier) {
    std::vector<std::uint8_t> out;
    std::uint32_t size = 0;
    if (plugInGet(p, local, globalAddress(kAudioObjectPropertyCustomPropertyInfoList), {}, 1200, out, size) != 0) {
        return false;
    }
    // Only whole records are read. If a record takes 12 bytes and 30 arrive, offsets 0 and 12 are
    // used and the last 6 bytes are ignored.
    for (std::uint32_t off = 0; off + sizeof(AudioServerPlugInCustomPropertyInfo) <= size;
         off += sizeof(AudioServerPlugInCustomPropertyInfo)) {
        AudioServerPlugInCustomPropertyInfo info{};
        std::memcpy(&info, out.data() + off, sizeof info);
        if (info.mSelector == s) {
            // Text and property-list values both travel as text.
            std::uint32_t type = qualifier ? info.mQualifierDataType : info.mPropertyDataType;
            return type == kAudioServerPlugInCustomPropertyDataTypeCFString ||
                   type == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList;
        }
    }
    return false;
}

// Tells whether a value travels as text or bytes. For an object without a plug-in, or an unknown
// one, the selector alone decides; otherwise the plug-in's custom list can add text properties.
WireValue::Kind AudioServer::Impl::valueKind(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    if (objectID == kAudioObjectSystemObject) {
        return isTextSelector(a.mSelector) ? WireValue::Kind::text : WireValue::Kind::bytes;
    }
    const Object* o = object(objectID);
    if (o == nullptr || o->plugIn == nullptr) {
        return standardValueKind(a.mSelector);
    }
    // The standard selectors are tested first, which saves a call into the plug-in for them.
    if (isTextSelector(a.mSelector) || isCustomText(o->plugIn, o->local, a.mSelector, false)) {
        return WireValue::Kind::text;
    }
    return WireValue::Kind::bytes;
}

// The two translate selectors take a UID, which is text by definition; for the rest only the
// plug-in's custom list can say so.
WireValue::Kind AudioServer::Impl::qualifierKind(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    if (a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice ||
        a.mSelector == kAudioPlugInPropertyTranslateUIDToBox) {
        return WireValue::Kind::text;
    }
    const Object* o = object(objectID);
    if (o != nullptr && o->plugIn != nullptr && isCustomText(o->plugIn, o->local, a.mSelector, true)) {
        return WireValue::Kind::text;
    }
    return WireValue::Kind::bytes;
}

// ---------------------------------------------------------------------------------------------------
// Property calls

std::string AudioServer::Impl::targetOf(AudioObjectID objectID) const {
    // Builds the name that faults are matched against. A stream answers with the UID of its
    // device, so a fault aimed at a device also applies to its streams.
    if (objectID == kAudioObjectSystemObject) {
        return "system";
    }
    const Object* o = object(objectID);
    if (o == nullptr || o->device == 0) {
        return {};
    }
    auto it = devices_.find(o->device);
    return it == devices_.end() ? std::string() : it->second.uid;
}

// Returns the status of the first fault that fits target, selector, scope and operation; later
// ones are not looked at.
std::optional<OSStatus> AudioServer::Impl::faultFor(AudioObjectID objectID, const AudioObjectPropertyAddress& a,
                                                    Fault::Operation op) {
    const std::string target = targetOf(objectID);
    for (const Fault& f : faults_) {
        if (f.kind != Fault::Kind::propertyStatus || f.target != target) {
            continue;
        }
        if (!matches(f.selector, a.mSelector, kAudioObjectPropertySelectorWildcard) ||
            !matches(f.scope, a.mScope, kAudioObjectPropertyScopeWildcard)) {
            continue;
        }
        // settable() passes any as its operation, so it is hit only by faults set for any
        // operation, not by those limited to get or set.
        if (f.operation != Fault::Operation::any && f.operation != op) {
            continue;
        }
        // A fault without a status still has to fail the call; returning 0 would report success
        // with no value filled in.
        return f.status != 0 ? f.status : kAudioHardwareUnspecifiedError;
    }
    return std::nullopt;
}

// Removed and hidden devices, and the streams on them, answer as if they had no properties.
bool AudioServer::Impl::has(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    if (objectID == kAudioObjectSystemObject) {
        WireValue ignored;
        WireValue q = WireValue::ofText("");
        // The system object has no separate list of properties, so this tries a read. Any status
        // other than unknown property, even a size error, means the property exists.
        return systemGet(a, q, kMaxPropertyBytes, ignored) != kAudioHardwareUnknownPropertyError;
    }
    const Object* o = object(objectID);
    if (o == nullptr) {
        return false;
    }
    Device* d = deviceOf(objectID);
    if (d != nullptr && (d->removed || !visibleTo(*d))) {
        return false;
    }
    if (o->plugIn == nullptr) {
        return ownedHas(*o, a);
    }
    // These device properties are answered by the server in get(), so the plug-in is not asked.
    // The stream format counts only for input or output scope, and only if the device has a stream
    // there; failing that, the plug-in decides.
    if (o->klass == kAudioDeviceClassID &&
        (a.mSelector == kAudioDevicePropertyBufferFrameSize || a.mSelector == kAudioDevicePropertyBufferFrameSizeRange ||
         a.mSelector == kJVDevicePropertySanitisedSamples || isBridgeCounter(a.mSelector) ||
         (a.mSelector == kAudioDevicePropertyStreamFormat && d != nullptr &&
          (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput) &&
          streamFor(*d, a.mScope)))) {
        return true;
    }
    return o->plugIn->calls().HasProperty(o->plugIn->driver(), o->local, 0, &a) != 0;
}

// The first stream in the scope stands for the device wherever a device-level stream format is
// asked for.
std::optional<AudioObjectID> AudioServer::Impl::streamFor(Device& d, AudioObjectPropertyScope scope) {
    auto streams = plugInIDs(d.plugIn, d.local, kAudioDevicePropertyStreams, scope);
    if (streams.empty()) {
        return std::nullopt;
    }
    return streams.front();
}

// out is false unless a branch below sets it, so an early return with an error never leaves it
// undefined.
OSStatus AudioServer::Impl::settable(AudioObjectID objectID, const AudioObjectPropertyAddress& a, bool& out) {
    out = false;
    if (auto f = faultFor(objectID, a, Fault::Operation::any)) {
        return *f;
    }
    if (objectID == kAudioObjectSystemObject) {
        WireValue ignored;
        OSStatus status = systemGet(a, WireValue::ofText(""), kMaxPropertyBytes, ignored);
        if (status == kAudioHardwareUnknownPropertyError) {
            return status;
        }
        // Matches the cases that systemSet() accepts; a selector added to one must be added to the
        // other.
        out = a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
              a.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
              a.mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice;
        return 0;
    }
    const Object* o = object(objectID);
    Device* d = deviceOf(objectID);
    if (o == nullptr || (d != nullptr && (d->removed || !visibleTo(*d)))) {
        return kAudioHardwareBadObjectError;
    }
    if (o->plugIn == nullptr) {
        return ownedSettable(*o, a, out);
    }
    if (o->klass == kAudioDeviceClassID &&
        (a.mSelector == kAudioDevicePropertyBufferFrameSize || isBridgeCounter(a.mSelector))) {
        out = true;
        return 0;
    }
    if (o->klass == kAudioDeviceClassID && a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
        // Status 0 with out still false: the property exists but is read-only, in line with set(),
        // which refuses it.
        return 0;
    }
    if (o->klass == kAudioDeviceClassID && a.mSelector == kAudioDevicePropertyStreamFormat && d != nullptr &&
        (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)) {
        // The question goes to the stream, because set() would write the format there. Without a
        // stream in this scope, the plug-in is asked about the device itself.
        if (auto stream = streamFor(*d, a.mScope)) {
            std::uint8_t s = 0;
            AudioObjectPropertyAddress sa = globalAddress(kAudioStreamPropertyVirtualFormat);
            OSStatus status = o->plugIn->calls().IsPropertySettable(o->plugIn->driver(), *stream, 0, &sa, &s);
            out = s != 0;
            return status;
        }
    }
    std::uint8_t s = 0;
    OSStatus status = o->plugIn->calls().IsPropertySettable(o->plugIn->driver(), o->local, 0, &a, &s);
    out = s != 0;
    return status;
}

// Faults come first, so they apply even to an ID that doesn't exist. Then the call goes to the
// system object, to an object without a plug-in, to the device properties kept here, or to the
// plug-in.
OSStatus AudioServer::Impl::get(AudioObjectID objectID, const AudioObjectPropertyAddress& a, const WireValue& q,
                                std::uint32_t capacity, WireValue& out) {
    if (auto f = faultFor(objectID, a, Fault::Operation::get)) {
        return *f;
    }
    if (objectID == kAudioObjectSystemObject) {
        return systemGet(a, q, capacity, out);
    }
    const Object* o = object(objectID);
    Device* d = deviceOf(objectID);
    if (o == nullptr || (d != nullptr && (d->removed || !visibleTo(*d)))) {
        return kAudioHardwareBadObjectError;
    }
    if (o->plugIn == nullptr) {
        return ownedGet(*o, a, capacity, out);
    }
    PlugInHost* p = o->plugIn;
    AudioObjectID local = o->local;
    // local and forwarded start as the caller's own target and are changed only when a device's
    // stream format is redirected to its stream.
    AudioObjectPropertyAddress forwarded = a;
    if (o->klass == kAudioDeviceClassID && d != nullptr) {
        if (a.mSelector == kJVDevicePropertySanitisedSamples) {
            if (capacity < 8) {
                return kAudioHardwareBadPropertySizeError;
            }
            // The live I/O counts only for itself, so earlier counts are added: 40 from before and
            // 3 now give 43. Without running I/O the earlier count stands alone.
            out = WireValue::of<std::uint64_t>(d->sanitisedBefore + (d->io ? d->io->sanitisedSamples() : 0));
            return 0;
        }
        if (isBridgeCounter(a.mSelector)) {
            if (capacity < 8) {
                return kAudioHardwareBadPropertySizeError;
            }
            out = WireValue::of<std::uint64_t>(a.mSelector == kJVDevicePropertyBridgeDroppedFrames ? d->bridgeDropped
                                                                                                 : d->bridgeInserted);
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyBufferFrameSize) {
            if (capacity < 4) {
                return kAudioHardwareBadPropertySizeError;
            }
            // The server keeps the buffer size itself. A size just requested through set() shows
            // here only once the queued change has been applied.
            out = WireValue::of<std::uint32_t>(d->frames);
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
            if (capacity < sizeof(AudioValueRange)) {
                return kAudioHardwareBadPropertySizeError;
            }
            out = WireValue::of(AudioValueRange{kMinBufferFrames, kMaxBufferFrames});
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyStreamFormat &&
            (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)) {
            auto stream = streamFor(*d, a.mScope);
            if (!stream) {
                return kAudioHardwareUnknownPropertyError;
            }
            local = *stream;
            // The stream knows its format as the virtual format in global scope, so selector and
            // scope are both replaced.
            forwarded = globalAddress(kAudioStreamPropertyVirtualFormat);
        }
    }
    // Uses the caller's selector and the original object, not the redirected ones.
    const bool text = isTextSelector(a.mSelector) || isCustomText(p, o->local, a.mSelector, false);
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    OSStatus status = plugInGet(p, local, forwarded, q, text ? std::max<std::uint32_t>(capacity, 0) : capacity, bytes,
                                size);
    if (status != 0) {
        return status;
    }
    // bytes holds a reference, not characters. It is released only after its text has been read,
    // and a null reference becomes empty text.
    if (text && size == sizeof(JVStringRef)) {
        JVStringRef s = nullptr;
        std::memcpy(&s, bytes.data(), sizeof s);
        out = WireValue::ofText(s != nullptr ? std::string_view(s->utf8, s->byteCount) : std::string_view());
        jv_string_release(s);
        return 0;
    }
    // Plug-ins answer with local IDs, which mean nothing to clients, so each is replaced in place.
    // If 3 is known as 14 and 9 is unknown, the list 3, 0, 9 becomes 14, 0, 0; length and
    // positions stay the same.
    if (carriesObjectIDs(a.mSelector)) {
        for (std::size_t off = 0; off + 4 <= bytes.size(); off += 4) {
            AudioObjectID id = 0;
            std::memcpy(&id, bytes.data() + off, 4);
            AudioObjectID global = 0;
            if (id != 0) {
                if (auto g = localToGlobal(p, id)) {
                    global = *g;
                }
            }
            std::memcpy(bytes.data() + off, &global, 4);
        }
    }
    out = WireValue::ofBytes(bytes.data(), bytes.size());
    return 0;
}

// Answers for the system object from the server's own state. has(), settable() and systemSet()
// also call it to learn whether a selector exists, so a new case here shows up in all three.
OSStatus AudioServer::Impl::systemGet(const AudioObjectPropertyAddress& a, const WireValue& q,
                                      std::uint32_t capacity, WireValue& out) {
    auto fixed = [&](std::uint32_t v) -> OSStatus {
        if (capacity < 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        out = WireValue::of(v);
        return 0;
    };
    auto list = [&](const std::vector<AudioObjectID>& ids) -> OSStatus {
        // A list is cut to what fits rather than refused: a capacity of 10 with 5 IDs returns the
        // first 2.
        std::size_t n = std::min<std::size_t>(ids.size(), capacity / 4);
        out = WireValue::ofBytes(ids.data(), n * 4);
        return 0;
    };
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return fixed(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return fixed(kAudioSystemObjectClassID);
    case kAudioObjectPropertyOwner:
        return fixed(0);
    case kAudioObjectPropertyName:
        out = WireValue::ofText("Jorvale Audio Server");
        // Text is measured by the size of a string reference, not by its length.
        return capacity < sizeof(JVStringRef) ? kAudioHardwareBadPropertySizeError : 0;
    case kAudioObjectPropertyManufacturer:
        out = WireValue::ofText("Jorvale");
        return capacity < sizeof(JVStringRef) ? kAudioHardwareBadPropertySizeError : 0;
    case kAudioObjectPropertyOwnedObjects:
    case kAudioHardwarePropertyPlugInList: {
        std::vector<AudioObjectID> ids;
        for (const auto& p : plugIns_) {
            if (auto g = localToGlobal(p.get(), kAudioObjectPlugInObject)) {
                ids.push_back(*g);
            }
        }
        return list(ids);
    }
    case kAudioHardwarePropertyDevices:
        return list(visibleDevices());
    case kAudioHardwarePropertyTapList:
        return list(visibleTaps());
    // Lists all taps without the visibility test that the ordinary tap list goes through.
    case kJVHardwarePropertyAllTapList: {
        std::vector<AudioObjectID> ids;
        for (const auto& [id, t] : taps_) {
            ids.push_back(id);
        }
        return list(ids);
    }
    // Reads devices_ directly, so it also lists aggregates that visibleDevices() would leave out.
    case kJVHardwarePropertyAggregateDeviceList: {
        std::vector<AudioObjectID> ids;
        for (const auto& [id, d] : devices_) {
            if (d.aggregate) {
                ids.push_back(id);
            }
        }
        return list(ids);
    }
    case kAudioHardwarePropertyDefaultOutputDevice:
        return fixed(defaultOutput_);
    case kAudioHardwarePropertyDefaultInputDevice:
        return fixed(defaultInput_);
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
        return fixed(defaultSystemOutput_);
    case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (q.kind != WireValue::Kind::text) {
            return kAudioHardwareBadPropertySizeError;
        }
        // A UID that matches nothing is not an error: the call succeeds with ID 0. Hidden and
        // removed devices count as no match.
        AudioObjectID found = 0;
        for (const auto& [id, d] : devices_) {
            if (!d.removed && visibleTo(d) && d.uid == q.bytes) {
                found = id;
                break;
            }
        }
        return fixed(found);
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// Follows the same route as get(). Changes to the server's own device properties are made or
// queued here; the rest is handed to the plug-in, whose status is returned.
OSStatus AudioServer::Impl::set(AudioObjectID objectID, const AudioObjectPropertyAddress& a, const WireValue& q,
                                const WireValue& v) {
    if (auto f = faultFor(objectID, a, Fault::Operation::set)) {
        return *f;
    }
    if (objectID == kAudioObjectSystemObject) {
        return systemSet(a, v);
    }
    const Object* o = object(objectID);
    Device* d = deviceOf(objectID);
    if (o == nullptr || (d != nullptr && (d->removed || !visibleTo(*d)))) {
        return kAudioHardwareBadObjectError;
    }
    if (o->plugIn == nullptr) {
        return ownedSet(*o, a, v);
    }
    PlugInHost* p = o->plugIn;
    AudioObjectID local = o->local;
    AudioObjectPropertyAddress forwarded = a;
    if (o->klass == kAudioDeviceClassID && d != nullptr) {
        if (a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
            return kAudioHardwareIllegalOperationError;
        }
        if (isBridgeCounter(a.mSelector)) {
            if (v.bytes.size() != 8 || v.kind != WireValue::Kind::bytes) {
                return kAudioHardwareBadPropertySizeError;
            }
            std::uint64_t count = 0;
            std::memcpy(&count, v.bytes.data(), 8);
            std::uint64_t& held = a.mSelector == kJVDevicePropertyBridgeDroppedFrames ? d->bridgeDropped : d->bridgeInserted;
            // Writing the value already held succeeds without a notification, so listeners hear
            // only of real changes.
            if (held != count) {
                held = count;
                notify(objectID, {globalAddress(a.mSelector)});
            }
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyBufferFrameSize) {
            if (v.bytes.size() != 4 || v.kind != WireValue::Kind::bytes) {
                return kAudioHardwareBadPropertySizeError;
            }
            std::uint32_t frames = 0;
            std::memcpy(&frames, v.bytes.data(), 4);
            // Both limits are themselves allowed sizes.
            if (frames < kMinBufferFrames || frames > kMaxBufferFrames) {
                return kAudioHardwareIllegalOperationError;
            }
            // The new size is only queued; d->frames is left as it is here. Asking for the current
            // size succeeds at once and queues nothing.
            if (frames != d->frames) {
                scheduleChange(PendingChange{0, d->id, true, frames, nullptr});
            }
            return 0;
        }
        if (a.mSelector == kAudioDevicePropertyStreamFormat &&
            (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)) {
            auto stream = streamFor(*d, a.mScope);
            if (!stream) {
                return kAudioHardwareUnknownPropertyError;
            }
            local = *stream;
            forwarded = globalAddress(kAudioStreamPropertyVirtualFormat);
        }
    }
    JVStringRef qualifierText = nullptr;
    const void* qualifierData = nullptr;
    std::uint32_t qualifierSize = 0;
    if (q.kind == WireValue::Kind::text) {
        qualifierText = jv_string_create(q.bytes.data(), static_cast<std::uint32_t>(q.bytes.size()));
        qualifierData = &qualifierText;
        qualifierSize = sizeof qualifierText;
    } else if (q.kind == WireValue::Kind::bytes && !q.bytes.empty()) {
        qualifierData = q.bytes.data();
        qualifierSize = static_cast<std::uint32_t>(q.bytes.size());
    }
    // Text goes to the driver as a pointer to the reference, as with the qualifier. Both strings
    // are released only after SetPropertyData has returned, since data may point at valueText
    // until then.
    JVStringRef valueText = nullptr;
    const void* data = v.bytes.data();
    std::uint32_t size = static_cast<std::uint32_t>(v.bytes.size());
    if (v.kind == WireValue::Kind::text) {
        valueText = jv_string_create(v.bytes.data(), static_cast<std::uint32_t>(v.bytes.size()));
        data = &valueText;
        size = sizeof valueText;
    }
    OSStatus status =
        p->calls().SetPropertyData(p->driver(), local, 0, &forwarded, qualifierSize, qualifierData, size, data);
    jv_string_release(qualifierText);
    jv_string_release(valueText);
    return status;
}

// A device qualifies if it is present, not marked removed, not an aggregate, has a stream in the
// given scope, and its plug-in answers exactly 1. A failed query counts as no.
bool AudioServer::Impl::canBeDefault(AudioObjectID device, AudioObjectPropertyScope scope) {
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second.removed) {
        return false;
    }
    Device& d = it->second;
    if (d.aggregate || !streamFor(d, scope)) {
        return false; // private aggregates never become a default device
    }
    return plugInU32(d.plugIn, d.local, kAudioDevicePropertyDeviceCanBeDefaultDevice, scope, 0) == 1;
}

OSStatus AudioServer::Impl::systemSet(const AudioObjectPropertyAddress& a, const WireValue& v) {
    switch (a.mSelector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice: {
        if (v.kind != WireValue::Kind::bytes || v.bytes.size() != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        AudioObjectID device = 0;
        std::memcpy(&device, v.bytes.data(), 4);
        return setDefault(a.mSelector, device);
    }
    default: {
        WireValue ignored;
        OSStatus status = systemGet(a, WireValue::ofText(""), kMaxPropertyBytes, ignored);
        // Separates a selector that doesn't exist from one that exists but can't be written.
        return status == kAudioHardwareUnknownPropertyError ? status : kAudioHardwareIllegalOperationError;
    }
    }
}

// Faults apply only to the two output defaults. The redirect comes before the checks so that the
// replacement device is checked, and the lag comes after them so that a bad device is refused at
// once.
OSStatus AudioServer::Impl::setDefault(AudioObjectPropertySelector selector, AudioObjectID device) {
    const bool output = selector != kAudioHardwarePropertyDefaultInputDevice;
    if (output) {
        for (const Fault& f : faults_) {
            if (f.kind == Fault::Kind::defaultOutputIgnored) {
                // Reports success although nothing changes, which is the point of this fault: the
                // caller sees the default stay as it was.
                return 0;
            }
            if (f.kind == Fault::Kind::defaultOutputRedirected) {
                for (const auto& [id, d] : devices_) {
                    if (d.uid == f.redirectUID && !d.removed) {
                        device = id;
                    }
                }
            }
        }
    }
    // contains() must come first, because operator[] would insert an empty device for an unknown
    // ID.
    if (!devices_.contains(device) || devices_[device].removed) {
        return kAudioHardwareBadObjectError;
    }
    if (!canBeDefault(device, output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput)) {
        return kAudioHardwareIllegalOperationError;
    }
    if (output) {
        for (const Fault& f : faults_) {
            if (f.kind == Fault::Kind::defaultOutputLag) {
                PendingChange change;
                // The change waits in pending_ until its due time: at 5000 ms with a lag of 300,
                // it is due at 5300.
                change.dueMS = monotonicMS() + f.lagMS;
                change.device = device;
                change.defaultSelector = selector;
                pending_.push_back(change);
                return 0;
            }
        }
    }
    commitDefault(selector, device);
    return 0;
}

// The device must be in devices_, since it is looked up with operator[], which would otherwise add
// an empty record.
void AudioServer::Impl::commitDefault(AudioObjectPropertySelector selector, AudioObjectID device) {
    AudioObjectID& slot = selector == kAudioHardwarePropertyDefaultOutputDevice  ? defaultOutput_
                          : selector == kAudioHardwarePropertyDefaultInputDevice ? defaultInput_
                                                                                 : defaultSystemOutput_;
    if (slot != device) {
        slot = device;
        notify(kAudioObjectSystemObject, {globalAddress(selector)});
    }
    // The user's choice outlives the server, whichever way it ends; listeners hear of it first.
    std::string& saved = selector == kAudioHardwarePropertyDefaultOutputDevice  ? savedOutputUID_
                         : selector == kAudioHardwarePropertyDefaultInputDevice ? savedInputUID_
                                                                                : savedSystemOutputUID_;
    // Compared separately from the slot, because fixDefaults() moves the slot without touching the
    // saved UID. If the user picks the device already in use as a fallback, nobody is notified but
    // the choice is still saved.
    if (saved != devices_[device].uid) {
        saved = devices_[device].uid;
        saveState();
    }
}

void AudioServer::Impl::fixDefaults() {
    struct Slot {
        AudioObjectID* value;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
    };
    Slot slots[] = {{&defaultOutput_, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeOutput},
                    {&defaultSystemOutput_, kAudioHardwarePropertyDefaultSystemOutputDevice,
                     kAudioObjectPropertyScopeOutput},
                    {&defaultInput_, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeInput}};
    for (const Slot& s : slots) {
        // A default that still works is kept, even if the built-in output has become available.
        if (*s.value != 0 && canBeDefault(*s.value, s.scope)) {
            continue;
        }
        AudioObjectID next = 0;
        // The built-in output is the fallback output, as on a machine whose headset was unplugged.
        for (auto& [id, d] : devices_) {
            if (d.uid == kBuiltInUID && s.scope == kAudioObjectPropertyScopeOutput && canBeDefault(id, s.scope)) {
                next = id;
            }
        }
        // Reached with next still 0 for input, or when the built-in output can't serve; the first
        // usable device is taken. If there is none, the slot becomes 0.
        for (auto& [id, d] : devices_) {
            if (next == 0 && canBeDefault(id, s.scope)) {
                next = id;
            }
        }
        if (next != *s.value) {
            *s.value = next;
            // While the server is starting up, slots are filled silently.
            if (started_) {
                notify(kAudioObjectSystemObject, {globalAddress(s.selector)});
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Notifications

void AudioServer::Impl::notify(AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses) {
    // The descriptors are copied first and each client is looked up again, so the loop stays valid
    // if clients_ changes while a notification is being pushed.
    std::vector<int> fds;
    for (const auto& [fd, c] : clients_) {
        fds.push_back(fd);
    }
    for (int fd : fds) {
        auto it = clients_.find(fd);
        if (it == clients_.end()) {
            continue;
        }
        Client& c = it->second;
        // A client gets at most one push per call, holding just the addresses it listens for on
        // this object. If it listens for two of three changed addresses, it gets one push with
        // those two.
        std::vector<AudioObjectPropertyAddress> matched;
        for (const auto& a : addresses) {
            bool any = std::any_of(c.listens.begin(), c.listens.end(), [&](const auto& l) {
                return l.first == objectID && addressMatches(l.second, a);
            });
            if (any) {
                matched.push_back(a);
            }
        }
        if (!matched.empty()) {
            pushNotification(c, objectID, matched);
        }
    }
}

} // namespace jorvale::platform
