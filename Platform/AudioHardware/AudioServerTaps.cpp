// Process taps and private aggregate devices. A tap carries what the server mixes into one output
// stream of a device (every client's output, after sanitising); an aggregate device that holds the tap
// offers it as its input stream on the tapped device's clock. Both belong to the client that made
// them: they vanish when it goes, and private ones are seen by their owner only.

#include "Platform/AudioHardware/AudioServerImpl.h"

namespace jorvale::platform {

using namespace audioserver;

// A private aggregate passes only for the connection that made it. A negative currentClientFD_
// lifts the filter, so code running with no client set sees every device. Devices that are not
// aggregates always pass.
bool AudioServer::Impl::visibleTo(const Device& d) const {
    return !d.aggregate || !d.isPrivate || currentClientFD_ < 0 || d.ownerFD == currentClientFD_;
}

// Applies the rule of visibleTo to taps: public ones, the current client's own, or all of them
// when currentClientFD_ is negative.
std::vector<AudioObjectID> AudioServer::Impl::visibleTaps() const {
    std::vector<AudioObjectID> ids;
    for (const auto& [id, t] : taps_) {
        if (!t.description.isPrivate || currentClientFD_ < 0 || t.ownerFD == currentClientFD_) {
            ids.push_back(id);
        }
    }
    return ids;
}

// True while some aggregate with a started IO proc holds a tap on d. The existence of a tap, or of
// an idle aggregate around it, does not count, so neither gives a device a reason to run.
// Aggregates answer false at once because createTap accepts no aggregate as a tap's device.
bool AudioServer::Impl::tapNeeded(const Device& d) const {
    if (d.aggregate) {
        return false;
    }
    for (const auto& [id, other] : devices_) {
        if (!other.aggregate || other.removed) {
            continue;
        }
        const AudioObjectID aggregateID = id;
        // Running is judged from the started flags in procs_, not from the aggregate's io. That is
        // why destroyAggregate clears those flags before it calls syncDeviceIO.
        const bool running = std::any_of(procs_.begin(), procs_.end(), [&](const auto& e) {
            return e.second.device == aggregateID && e.second.started;
        });
        if (!running) {
            continue;
        }
        for (AudioObjectID tapID : other.taps) {
            if (auto tap = taps_.find(tapID); tap != taps_.end() && tap->second.device == d.id) {
                return true;
            }
        }
    }
    return false;
}

// Hands out shared ownership of the rings, so a caller that keeps the vector can go on using a
// ring after destroyTap has erased its tap.
std::vector<std::shared_ptr<TapRing>> AudioServer::Impl::tapsOn(const Device& d) const {
    std::vector<std::shared_ptr<TapRing>> rings;
    for (const auto& [id, t] : taps_) {
        if (t.device == d.id) {
            rings.push_back(t.ring);
        }
    }
    return rings;
}

// Asks the plug-in anew on each call, so the answer follows format changes of the tapped device.
// It is empty when the device is gone or the stream index no longer exists; ownedValue then falls
// back on the format stored when the tap was made.
std::optional<AudioStreamBasicDescription> AudioServer::Impl::tapFormat(const Tap& tap) {
    auto it = devices_.find(tap.device);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    auto streams = plugInIDs(it->second.plugIn, it->second.local, kAudioDevicePropertyStreams,
                             kAudioObjectPropertyScopeOutput);
    // The index counts within the output-scope stream list from zero: with one output stream, 0 is
    // valid and 1 gives no format.
    if (tap.description.stream >= streams.size()) {
        return std::nullopt;
    }
    return plugInFormat(it->second.plugIn, streams[tap.description.stream]);
}

// All checks come before the first change of state, so a refused request leaves id at 0, uses up
// no object id and registers nothing.
OSStatus AudioServer::Impl::createTap(Client& client, const TapDescription& description, AudioObjectID& id) {
    id = 0;
    // Counted from taps_ on each request rather than kept in a counter, so there is no tally to
    // correct when a tap goes. A client that owns 16 is refused its 17th.
    const auto owned = std::count_if(taps_.begin(), taps_.end(), [&](const auto& e) { return e.second.ownerFD == client.fd; });
    if (static_cast<std::size_t>(owned) >= kMaxTapsPerClient) {
        return kAudioHardwareIllegalOperationError;
    }
    if (!description.exclusive || !description.processes.empty() ||
        description.mute != TapDescription::MuteBehavior::unmuted) {
        return kAudioHardwareUnsupportedOperationError; // only unmuted taps of every process
    }
    // The UID must be unique among the taps of all clients, private ones included, because
    // createAggregate finds its tap by this text alone. An empty one is refused here; making one
    // up is the client's job.
    if (description.uuid.empty() ||
        std::any_of(taps_.begin(), taps_.end(), [&](const auto& e) { return e.second.description.uuid == description.uuid; })) {
        return kAudioHardwareIllegalOperationError;
    }
    Device* device = nullptr;
    for (auto& [deviceID, d] : devices_) {
        // Skipping aggregates keeps taps from being stacked: a tap sits directly on a plug-in's
        // device.
        if (!d.aggregate && !d.removed && d.uid == description.deviceUID) {
            device = &d;
        }
    }
    if (device == nullptr) {
        return kAudioHardwareBadDeviceError;
    }
    Tap tap;
    tap.ownerFD = client.fd;
    tap.description = description;
    tap.device = device->id;
    auto format = tapFormat(tap);
    // The channel count is checked before the ring is built from it, so a format with no channels
    // or more than kMaxChannels never sizes a TapRing.
    if (!format || format->mChannelsPerFrame == 0 || format->mChannelsPerFrame > kMaxChannels) {
        return kAudioHardwareBadStreamError;
    }
    // This copy is the fallback for the time when tapFormat can no longer ask the device.
    tap.format = *format;
    tap.ring = std::make_shared<TapRing>(format->mChannelsPerFrame);
    tap.id = nextObjectID();
    id = tap.id;
    // The last field, the owning device, stays 0 for a tap. ownedValue therefore has to recognise
    // taps by class before it looks up o.device.
    objects_[id] = Object{id, nullptr, 0, kAudioTapClassID, 0};
    // The tap is moved from here, so the lines below use id and description instead of tap.
    taps_[id] = std::move(tap);
    // The tap is already in taps_ at this point, so a sync that collects the device's rings finds
    // the new one. A device without an io object has nothing to bring up to date.
    if (device->io) {
        syncDeviceIO(*device);
    }
    serverLog().info("tap " + std::to_string(id) + " on " + description.deviceUID + " for client " +
                     std::to_string(client.pid));
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyTapList)});
    return 0;
}

// A tap of another client gets the same answer as an id that does not exist, whether it is public
// or private.
OSStatus AudioServer::Impl::destroyTap(Client& client, AudioObjectID id) {
    auto it = taps_.find(id);
    if (it == taps_.end() || it->second.ownerFD != client.fd) {
        return kAudioHardwareBadObjectError;
    }
    // Devices refer to taps by id, so erasing one still listed would leave an aggregate with no
    // source and no format. The search covers the aggregates of all clients, since a public tap
    // may be held by somebody else's.
    const bool held = std::any_of(devices_.begin(), devices_.end(), [&](const auto& e) {
        return std::find(e.second.taps.begin(), e.second.taps.end(), id) != e.second.taps.end();
    });
    if (held) {
        return kAudioHardwareIllegalOperationError; // destroy the aggregate that holds it first
    }
    // Copied out because erasing the tap invalidates the iterator, and the device must be synced
    // after the erase so that it sees the reduced set of taps.
    const AudioObjectID device = it->second.device;
    taps_.erase(it);
    objects_.erase(id);
    if (auto d = devices_.find(device); d != devices_.end() && d->second.io) {
        syncDeviceIO(d->second);
    }
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyTapList)});
    return 0;
}

// Like createTap, checks everything before it takes ids. Nothing starts running here: the new
// device has no procs yet, and tapNeeded counts an aggregate only once one of its procs is
// started.
OSStatus AudioServer::Impl::createAggregate(Client& client, const AggregateDescription& description, AudioObjectID& id) {
    id = 0;
    const auto owned = std::count_if(devices_.begin(), devices_.end(),
                                     [&](const auto& e) { return e.second.aggregate && e.second.ownerFD == client.fd; });
    if (static_cast<std::size_t>(owned) >= kMaxAggregatesPerClient) {
        return kAudioHardwareIllegalOperationError;
    }
    // ownedValue relies on this and describes the aggregate by its first tap alone.
    if (description.taps.size() != 1) {
        return kAudioHardwareUnsupportedOperationError; // an aggregate holds exactly one tap, no sub-devices
    }
    // Compared with all devices, those of plug-ins included, as device UIDs share one namespace.
    if (description.uid.empty() ||
        std::any_of(devices_.begin(), devices_.end(), [&](const auto& e) { return e.second.uid == description.uid; })) {
        return kAudioHardwareIllegalOperationError;
    }
    Tap* tap = nullptr;
    for (auto& [tapID, t] : taps_) {
        // A private tap of another client is passed over, so naming its UID gives the same error
        // as naming an unknown one.
        if (t.description.uuid == description.taps.front().uid &&
            (!t.description.isPrivate || t.ownerFD == client.fd)) {
            tap = &t;
        }
    }
    if (tap == nullptr || !devices_.contains(tap->device)) {
        return kAudioHardwareBadObjectError;
    }
    Device d;
    d.id = nextObjectID();
    d.aggregate = true;
    d.isPrivate = description.isPrivate;
    d.ownerFD = client.fd;
    d.uid = description.uid;
    d.name = description.name;
    // The buffer size starts out equal to the tapped device's, but is separate from then on:
    // ownedSet changes the aggregate's alone.
    d.frames = devices_[tap->device].frames;
    // A second id, for the input stream. An aggregate thus takes two ids from the range, and
    // destroyAggregate has to remove both from objects_.
    d.inputStream = nextObjectID();
    d.taps = {tap->id};
    id = d.id;
    objects_[d.id] = Object{d.id, nullptr, 0, kAudioAggregateDeviceClassID, d.id};
    // The stream's entry names the aggregate as its device, which is how ownedValue gets from the
    // stream to the tap behind it.
    objects_[d.inputStream] = Object{d.inputStream, nullptr, 0, kAudioStreamClassID, d.id};
    devices_[d.id] = std::move(d);
    serverLog().info("aggregate " + std::to_string(id) + " \"" + description.uid + "\" for client " +
                     std::to_string(client.pid));
    // A private aggregate changes no other client's device list, and its owner learns the id from
    // the reply.
    if (!description.isPrivate) {
        notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
    }
    return 0;
}

// The order matters: first the procs are marked stopped, then the IO is synced, then their shared
// memory is released, and last the device is erased. Unmapping earlier could pull the memory from
// under a running IO thread.
OSStatus AudioServer::Impl::destroyAggregate(Client& client, AudioObjectID id) {
    auto it = devices_.find(id);
    if (it == devices_.end() || !it->second.aggregate || it->second.ownerFD != client.fd) {
        return kAudioHardwareBadObjectError;
    }
    // Procs on the aggregate go with it; their clients' calls then answer kAudioHardwareBadObjectError.
    std::vector<std::uint32_t> onIt;
    // Ids are gathered first because the later loop erases from procs_, which must not happen
    // while iterating over it.
    for (const auto& [procID, p] : procs_) {
        if (p.device == id) {
            onIt.push_back(procID);
        }
    }
    for (std::uint32_t procID : onIt) {
        Proc& p = procs_[procID];
        p.started = false;
    }
    Device& d = it->second;
    syncDeviceIO(d); // stops its thread and lets the tapped device stop when nobody else needs it
    for (std::uint32_t procID : onIt) {
        Proc p = std::move(procs_[procID]);
        procs_.erase(procID);
        // The flag lives in the shared memory, so it has to be set before the server's mapping
        // goes. A client with its own mapping of the memory can still read it afterwards.
        sharedIOHeader(p.io->shared)->stopping.store(1);
        unmapSharedIO(p.io->shared);
        ::close(p.memfd);
    }
    // Both values are copied because d refers into devices_ and dangles after the erase below.
    const bool wasPublic = !d.isPrivate;
    const std::vector<AudioObjectID> taps = d.taps;
    objects_.erase(d.inputStream);
    objects_.erase(id);
    devices_.erase(it);
    // Synced again now that the aggregate is out of devices_, so tapNeeded can no longer count it
    // in favour of the tapped device.
    for (AudioObjectID tapID : taps) {
        if (auto tap = taps_.find(tapID); tap != taps_.end() && devices_.contains(tap->second.device)) {
            syncDeviceIO(devices_[tap->second.device]);
        }
    }
    if (wasPublic) {
        notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
    }
    return 0;
}

// Needs the client's entry in clients_ and does nothing without it, so it must run before that
// entry is erased. Ownership is recorded by descriptor number, which the system reuses after a
// close; objects left behind would then appear to belong to the next connection with that number.
void AudioServer::Impl::dropOwnedObjects(int clientFD) {
    auto it = clients_.find(clientFD);
    if (it == clients_.end()) {
        return;
    }
    // Aggregates go before taps because destroyTap refuses a tap that an aggregate still holds. In
    // both passes the ids are collected first, since the destroy calls erase from the maps being
    // searched.
    std::vector<AudioObjectID> aggregates;
    for (const auto& [id, d] : devices_) {
        if (d.aggregate && d.ownerFD == clientFD) {
            aggregates.push_back(id);
        }
    }
    for (AudioObjectID id : aggregates) {
        destroyAggregate(it->second, id);
    }
    std::vector<AudioObjectID> taps;
    for (const auto& [id, t] : taps_) {
        if (t.ownerFD == clientFD) {
            taps.push_back(id);
        }
    }
    for (AudioObjectID id : taps) {
        destroyTap(it->second, id);
    }
}

// ---------------------------------------------------------------------------------------------------
// Their properties

std::optional<WireValue> AudioServer::Impl::ownedValue(const Object& o, const AudioObjectPropertyAddress& a,
                                                       bool& list) {
    // The one source for the properties of taps, aggregates and their streams: ownedHas,
    // ownedSettable and ownedGet all ask here, so a case added below is known to all three. An
    // empty result means the object lacks the property. list tells ownedGet that a short buffer
    // may receive part of the value instead of an error.
    list = false;
    // An empty vector still yields a value, of zero bytes, so an empty list counts as a property
    // the object has.
    auto ids = [&](std::vector<AudioObjectID> v) {
        list = true;
        return WireValue::ofBytes(v.data(), v.size() * sizeof(AudioObjectID));
    };
    auto u32 = [](std::uint32_t v) { return WireValue::of(v); };
    if (o.klass == kAudioTapClassID) {
        // A private tap is left out of other clients' tap lists; its properties answer whoever knows its id.
        auto it = taps_.find(o.id);
        if (it == taps_.end()) {
            return std::nullopt;
        }
        const Tap& t = it->second;
        switch (a.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return u32(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return u32(kAudioTapClassID);
        case kAudioObjectPropertyOwner:
            return u32(kAudioObjectSystemObject);
        case kAudioObjectPropertyName:
            return WireValue::ofText(t.description.name);
        case kAudioTapPropertyUID:
            return WireValue::ofText(t.description.uuid);
        case kJVTapPropertyDeviceUID:
            return WireValue::ofText(t.description.deviceUID);
        case kAudioTapPropertyFormat:
            // The device's present format where it can be had, otherwise the one from the tap's
            // creation.
            return WireValue::of(tapFormat(t).value_or(t.format));
        case kJVPropertyOwnerProcess:
            // Membership is tested before the subscript, which would otherwise insert an empty
            // client. An owner no longer connected reads as pid 0.
            return WireValue::of<std::int32_t>(clients_.contains(t.ownerFD) ? clients_[t.ownerFD].pid : 0);
        default:
            return std::nullopt;
        }
    }
    // Serves the aggregate and its input stream alike, as both entries carry the aggregate's id.
    // Plug-in devices and their objects end here with no value.
    Device* d = o.device != 0 && devices_.contains(o.device) ? &devices_[o.device] : nullptr;
    if (d == nullptr || !d->aggregate) {
        return std::nullopt;
    }
    const Tap* tap = nullptr;
    if (!d->taps.empty()) {
        if (auto it = taps_.find(d->taps.front()); it != taps_.end()) {
            tap = &it->second;
        }
    }
    Device* tapped = tap != nullptr && devices_.contains(tap->device) ? &devices_[tap->device] : nullptr;
    // Without a tap the format is all zeros, so the sample rate below reads 0 too.
    const AudioStreamBasicDescription format = tap != nullptr ? tapFormat(*tap).value_or(tap->format)
                                                              : AudioStreamBasicDescription{};
    const bool input = a.mScope == kAudioObjectPropertyScopeInput;
    const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
    if (o.klass == kAudioStreamClassID) {
        switch (a.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return u32(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return u32(kAudioStreamClassID);
        case kAudioObjectPropertyOwner:
            return u32(d->id);
        case kAudioObjectPropertyName:
            return WireValue::ofText("Tap Input");
        // One number answers three questions: the stream is active, its direction is input (1 in
        // the Core Audio convention), and its channels start at 1.
        case kAudioStreamPropertyIsActive:
        case kAudioStreamPropertyDirection:
        case kAudioStreamPropertyStartingChannel:
            return u32(1);
        case kAudioStreamPropertyTerminalType:
            return u32(JV_FOURCC('l', 'i', 'n', 'e'));
        case kAudioStreamPropertyLatency:
            return u32(0);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
            return WireValue::of(format);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            // A list of one entry whose lowest and highest rate are equal, because the rate is
            // dictated by the tapped device: at 48000 the range is 48000 to 48000.
            list = true;
            return WireValue::of(AudioStreamRangedDescription{format, {format.mSampleRate, format.mSampleRate}});
        default:
            return std::nullopt;
        }
    }
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return u32(kAudioDeviceClassID);
    case kAudioObjectPropertyClass:
        return u32(kAudioAggregateDeviceClassID);
    case kAudioObjectPropertyOwner:
        return u32(kAudioObjectSystemObject);
    case kAudioObjectPropertyName:
        return WireValue::ofText(d->name);
    case kAudioObjectPropertyManufacturer:
        return WireValue::ofText("Jorvale");
    case kAudioDevicePropertyDeviceUID:
        return WireValue::ofText(d->uid);
    case kAudioDevicePropertyModelUID:
        return WireValue::ofText("com.jorvale.aggregate");
    case kAudioDevicePropertyTransportType:
        return u32(kAudioDeviceTransportTypeAggregate);
    case kAudioDevicePropertyDeviceIsAlive:
        return u32(1);
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        // io is null until IO has been set up for the aggregate, which reads as not running.
        return u32(d->io && d->io->running() ? 1 : 0);
    case kAudioDevicePropertyIsHidden:
        return u32(d->isPrivate ? 1 : 0);
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertySafetyOffset:
        return u32(0);
    case kAudioDevicePropertyLatency:
        // The tap is read one buffer of the tapped device behind the aggregate's input time.
        return u32(input && tapped != nullptr ? tapped->frames : 0);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams:
        // The input stream is listed for every scope except output, where the aggregate has none.
        return ids(output ? std::vector<AudioObjectID>{} : std::vector<AudioObjectID>{d->inputStream});
    case kAudioAggregateDevicePropertyTapList:
        return ids(d->taps);
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyRelatedDevices:
        return ids({});
    case kAudioDevicePropertyNominalSampleRate:
        return WireValue::of(format.mSampleRate);
    case kAudioDevicePropertyAvailableNominalSampleRates:
        list = true;
        return WireValue::of(AudioValueRange{format.mSampleRate, format.mSampleRate});
    case kAudioDevicePropertyBufferFrameSize:
        return u32(d->frames);
    case kAudioDevicePropertyBufferFrameSizeRange:
        return WireValue::of(AudioValueRange{kMinBufferFrames, kMaxBufferFrames});
    case kAudioDevicePropertyStreamFormat:
        if (output) {
            return std::nullopt;
        }
        return WireValue::of(format);
    case kAudioDevicePropertyZeroTimeStampPeriod:
        // The aggregate runs on the tapped device's clock, so it reports that device's period, or
        // 16384 when the device is gone or gives no answer.
        return u32(tapped != nullptr ? plugInU32(tapped->plugIn, tapped->local, kAudioDevicePropertyZeroTimeStampPeriod,
                                                 kAudioObjectPropertyScopeGlobal, 16384)
                                     : 16384);
    case kJVPropertyOwnerProcess:
        return WireValue::of<std::int32_t>(clients_.contains(d->ownerFD) ? clients_[d->ownerFD].pid : 0);
    default:
        return std::nullopt;
    }
}

// Builds the full value and throws it away, so this answer cannot disagree with what ownedGet
// would find.
bool AudioServer::Impl::ownedHas(const Object& o, const AudioObjectPropertyAddress& a) {
    bool list = false;
    return ownedValue(o, a, list).has_value();
}

// The buffer size of an aggregate is the one writable property. An unknown property is an error,
// whereas a known read-only one succeeds with out left false.
OSStatus AudioServer::Impl::ownedSettable(const Object& o, const AudioObjectPropertyAddress& a, bool& out) {
    out = false;
    if (!ownedHas(o, a)) {
        return kAudioHardwareUnknownPropertyError;
    }
    out = o.klass == kAudioAggregateDeviceClassID && a.mSelector == kAudioDevicePropertyBufferFrameSize;
    return 0;
}

OSStatus AudioServer::Impl::ownedGet(const Object& o, const AudioObjectPropertyAddress& a, std::uint32_t capacity,
                                     WireValue& out) {
    bool list = false;
    auto value = ownedValue(o, a, list);
    if (!value) {
        // Tells a tap that has been destroyed from a living object that lacks the property.
        return o.klass == kAudioTapClassID && !taps_.contains(o.id) ? kAudioHardwareBadObjectError
                                                                    : kAudioHardwareUnknownPropertyError;
    }
    if (value->kind == WireValue::Kind::text) {
        // The caller's buffer receives a string reference, not the characters, so its capacity is
        // measured against the reference and the text's length does not matter.
        if (capacity < sizeof(JVStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
    } else if (list) {
        // Whole items only: every list item here is a fixed-size record.
        const std::size_t item = a.mSelector == kAudioStreamPropertyAvailableVirtualFormats ||
                                         a.mSelector == kAudioStreamPropertyAvailablePhysicalFormats
                                     ? sizeof(AudioStreamRangedDescription)
                                 : a.mSelector == kAudioDevicePropertyAvailableNominalSampleRates ? sizeof(AudioValueRange)
                                                                                                   : sizeof(AudioObjectID);
        // Rounds the capacity down to whole items: 10 bytes for 4-byte ids gives 10 / 4 * 4 = 8,
        // two ids. Room for less than one item gives an empty value and still status 0. A new list
        // property with another record type needs its size in the choice above, or items would be
        // cut in the middle.
        value->bytes.resize(std::min<std::size_t>(value->bytes.size(), capacity / item * item));
    } else if (value->bytes.size() > capacity) {
        // Single values are never shortened, since part of a number or record would be
        // meaningless.
        return kAudioHardwareBadPropertySizeError;
    }
    out = std::move(*value);
    return 0;
}

OSStatus AudioServer::Impl::ownedSet(const Object& o, const AudioObjectPropertyAddress& a, const WireValue& v) {
    bool settableHere = false;
    OSStatus status = ownedSettable(o, a, settableHere);
    if (status != 0) {
        return status;
    }
    if (!settableHere) {
        return kAudioHardwareIllegalOperationError;
    }
    // The size must be exactly four bytes, as the copy below reads that many from the client's
    // data.
    if (v.kind != WireValue::Kind::bytes || v.bytes.size() != 4) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::uint32_t frames = 0;
    std::memcpy(&frames, v.bytes.data(), 4);
    // Both limits are themselves allowed, matching the range that ownedValue reports for this
    // property.
    if (frames < kMinBufferFrames || frames > kMaxBufferFrames) {
        return kAudioHardwareIllegalOperationError;
    }
    // ownedSettable has already found the device through ownedValue, so the subscript does not
    // create one.
    Device& d = devices_[o.device];
    // The new size is handed to scheduleChange instead of being stored here, so status 0 means
    // accepted, not yet in effect. Asking for the current size succeeds without scheduling
    // anything.
    if (frames != d.frames) {
        scheduleChange(PendingChange{0, d.id, true, frames, nullptr});
    }
    return 0;
}

} // namespace jorvale::platform
