/*
 * Runs the IO procs of clients: each gets a block of shared memory, and a device has a thread
 * while a started proc or a tap needs it. Starting, stopping or destroying a proc changes its flag
 * and then calls syncDeviceIO, which compares what is wanted with what runs and adjusts the thread
 * and the plug-in. ioConfig is read when a thread is created, so a new rate or buffer size needs a
 * new thread. scheduleChange queues such changes and runDueChanges carries them out later: IO
 * stops, the change is applied, and syncDeviceIO starts IO again.
 */
#include "Platform/AudioHardware/AudioServerImpl.h"

namespace jorvale::platform {

using namespace audioserver;

// ---------------------------------------------------------------------------------------------------
// IO procs and device threads

OSStatus AudioServer::Impl::createProc(Client& client, AudioObjectID device, std::uint32_t& id, int& memfd) {
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second.removed || !visibleTo(it->second)) {
        return kAudioHardwareBadObjectError;
    }
    const auto owned = std::count_if(procs_.begin(), procs_.end(),
                                     [&](const auto& e) { return e.second.clientFD == client.fd; });
    if (static_cast<std::size_t>(owned) >= kMaxIOProcsPerClient) {
        return kAudioHardwareIllegalOperationError;
    }
    int fd = ::memfd_create("jorvale-audio-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return kAudioHardwareUnspecifiedError;
    }
    void* shared = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(kSharedIOBytes)) == 0) {
        shared = ::mmap(nullptr, kSharedIOBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // The seals fix the size for good. The client maps the same file, and if it could shrink it,
    // the server's next access past the new end would raise SIGBUS.
    if (shared == MAP_FAILED || ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        if (shared != MAP_FAILED) {
            ::munmap(shared, kSharedIOBytes);
        }
        ::close(fd);
        return kAudioHardwareUnspecifiedError;
    }
    (void)lockSharedIO(shared, kSharedIOBytes);
    SharedIOHeader* header = new (shared) SharedIOHeader{};
    header->magic = kSharedIOMagic;
    header->slotCount = kSlotCount;
    Proc p;
    p.id = nextProcID();
    p.clientFD = client.fd;
    p.device = device;
    // The proc owns this descriptor and destroyProc closes it. The caller gets the same number in
    // memfd, not a duplicate, so it must not close it.
    p.memfd = fd;
    p.io = std::make_unique<ServerProcIO>();
    p.io->shared = shared;
    id = p.id;
    memfd = fd;
    procs_[p.id] = std::move(p);
    return 0;
}

OSStatus AudioServer::Impl::startProc(Client& client, std::uint32_t id, AudioObjectID device) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.clientFD != client.fd || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    auto d = devices_.find(device);
    if (d == devices_.end() || d->second.removed) {
        return kAudioHardwareBadObjectError;
    }
    if (it->second.started) {
        return 0;
    }
    Device& dev = d->second;
    // syncDeviceIO would call StartIO too, but it only logs a failure; calling it here first
    // returns the status to the client and leaves the proc stopped. An aggregate has no plug-in to
    // start.
    if (!dev.aggregate && !dev.plugInStarted) {
        OSStatus status = dev.plugIn->calls().StartIO(dev.plugIn->driver(), dev.local, 0);
        if (status != 0) {
            return status;
        }
        dev.plugInStarted = true;
    }
    it->second.started = true;
    syncDeviceIO(dev);
    return 0;
}

OSStatus AudioServer::Impl::stopProc(Client& client, std::uint32_t id, AudioObjectID device) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.clientFD != client.fd || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    if (!it->second.started) {
        return 0;
    }
    // The flag is cleared first because syncDeviceIO collects the procs still flagged as started;
    // it calls StopIO only when none is left and no tap needs the device.
    it->second.started = false;
    if (auto d = devices_.find(device); d != devices_.end()) {
        syncDeviceIO(d->second);
    }
    return 0;
}

OSStatus AudioServer::Impl::destroyProc(Client& client, std::uint32_t id, AudioObjectID device, bool force) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.clientFD != client.fd || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    if (!force) {
        const std::string target = targetOf(device);
        // An injected failure leaves the proc as it was, started or not. A fault with an empty
        // target hits the procs of every device, and one with status 0 answers
        // kAudioHardwareIllegalOperationError.
        for (const Fault& f : faults_) {
            if (f.kind == Fault::Kind::ioProcDestroyFails && (f.target.empty() || f.target == target)) {
                return f.status != 0 ? f.status : kAudioHardwareIllegalOperationError;
            }
        }
    }
    // The device thread is given raw pointers to the procs' io, so a started proc must leave its
    // list before the memory is unmapped below.
    if (it->second.started) {
        it->second.started = false;
        if (auto d = devices_.find(device); d != devices_.end()) {
            syncDeviceIO(d->second);
        }
    }
    Proc p = std::move(it->second);
    procs_.erase(it);
    // The client's own mapping outlives the unmapping here, so it can still read this flag
    // afterwards.
    sharedIOHeader(p.io->shared)->stopping.store(1);
    ::munmap(p.io->shared, kSharedIOBytes);
    ::close(p.memfd);
    return 0;
}

// Falls back to 48000 when the device has no plug-in, the read fails or the value lies outside
// 1000 to 768000; NaN fails the comparison and ends there too.
double AudioServer::Impl::deviceRate(Device& d) {
    double rate = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    if (d.plugIn != nullptr &&
        plugInGet(d.plugIn, d.local, globalAddress(kAudioDevicePropertyNominalSampleRate), {}, 8, bytes, size) == 0 &&
        size == 8) {
        std::memcpy(&rate, bytes.data(), 8);
    }
    return rate >= 1000.0 && rate <= 768000.0 ? rate : 48000.0;
}

DeviceIOThread::Config AudioServer::Impl::ioConfig(Device& d) {
    DeviceIOThread::Config c;
    c.name = d.uid;
    c.frames = d.frames;
    if (d.aggregate) {
        // An aggregate of taps runs on the clock of the tapped device and reads its tap's ring one
        // buffer of that device behind, so that the device has always written what is read.
        for (AudioObjectID tapID : d.taps) {
            // The first tap whose device still exists decides, and later ones are not looked at.
            // With the tapped device at 512 frames and 48000 Hz, the delay is 512 frames, about
            // 10.7 ms. If none is found, syncDeviceIO sees a null plugIn and does not run the
            // aggregate.
            auto tap = taps_.find(tapID);
            if (tap == taps_.end() || !devices_.contains(tap->second.device)) {
                continue;
            }
            Device& tapped = devices_[tap->second.device];
            c.plugIn = tapped.plugIn;
            c.localDevice = tapped.local;
            c.rate = deviceRate(tapped);
            c.inputTap = tap->second.ring;
            c.tapDelayFrames = tapped.frames;
            break;
        }
        return c;
    }
    c.plugIn = d.plugIn;
    c.localDevice = d.local;
    if (auto in = streamFor(d, kAudioObjectPropertyScopeInput)) {
        c.inputStream = *in;
        c.inputChannels = plugInFormat(d.plugIn, *in).value_or(AudioStreamBasicDescription{}).mChannelsPerFrame;
    }
    if (auto out = streamFor(d, kAudioObjectPropertyScopeOutput)) {
        c.outputStream = *out;
        c.outputChannels = plugInFormat(d.plugIn, *out).value_or(AudioStreamBasicDescription{}).mChannelsPerFrame;
    }
    c.rate = deviceRate(d);
    return c;
}

void AudioServer::Impl::syncDeviceIO(Device& d) {
    std::vector<ServerProcIO*> started;
    for (const auto& [id, p] : procs_) {
        if (p.device == d.id && p.started) {
            started.push_back(p.io.get());
        }
    }
    const bool wasRunning = d.io && d.io->running();
    const bool wanted = !d.removed && (!started.empty() || tapNeeded(d));
    auto syncTapped = [&] {
        for (AudioObjectID tapID : d.taps) {
            if (auto tap = taps_.find(tapID); tap != taps_.end() && devices_.contains(tap->second.device)) {
                syncDeviceIO(devices_[tap->second.device]);
            }
        }
    };
    if (!wanted) {
        if (d.io) {
            d.io->stop();
            // The count ends with the thread, so it is added to the device's total first: 30 from
            // earlier threads and 12 from this one make 42.
            d.sanitisedBefore += d.io->sanitisedSamples();
            d.io.reset();
        }
        // A removed device comes here as well. While procs on it are still started, its plug-in
        // keeps running and only the server's thread ends.
        if (d.plugInStarted && started.empty() && !tapNeeded(d)) {
            d.plugIn->calls().StopIO(d.plugIn->driver(), d.local, 0);
            d.plugInStarted = false;
        }
        if (d.aggregate) {
            syncTapped();
        }
    } else {
        if (d.aggregate) {
            syncTapped(); // the tapped device's clock runs before the aggregate reads it
        } else if (!d.plugInStarted) {
            OSStatus status = d.plugIn->calls().StartIO(d.plugIn->driver(), d.local, 0);
            if (status != 0) {
                serverLog().error("cannot start IO of " + d.uid + ": " + statusText(status));
                return;
            }
            d.plugInStarted = true;
        }
        if (!d.io) {
            DeviceIOThread::Config config = ioConfig(d);
            if (config.plugIn == nullptr) {
                // An aggregate whose tapped device is gone has no clock to run on.
                serverLog().error("cannot run " + d.uid + ": the device its tap is on is gone");
                return;
            }
            d.io = std::make_unique<DeviceIOThread>(std::move(config));
        }
        // An existing thread is kept and just gets the new list, so a proc that joins or leaves
        // does not make the others restart. An aggregate gets no rings here; it reads its tap
        // through the config.
        d.io->setProcs(started, d.aggregate ? std::vector<std::shared_ptr<TapRing>>{} : tapsOn(d));
        d.io->start();
    }
    const bool running = d.io && d.io->running();
    if (running != wasRunning) {
        notify(d.id, {globalAddress(kAudioDevicePropertyDeviceIsRunning)});
    }
}

// A live thread keeps the config it was made with, so it is replaced to pick up new values. A
// device without a thread needs nothing, as its next start calls ioConfig anyway.
void AudioServer::Impl::rebuildIO(Device& d) {
    if (!d.io) {
        return;
    }
    d.io->stop();
    d.io.reset();
    syncDeviceIO(d);
}

void AudioServer::Impl::scheduleChange(PendingChange change) {
    const std::string target = targetOf(change.device);
    // Without a lag the change is due at once, but it still waits for runDueChanges instead of
    // running inside the caller. Lags add up: faults of 200 and 300 ms delay it by 500.
    change.dueMS = monotonicMS();
    for (const Fault& f : faults_) {
        if (f.target != target) {
            continue;
        }
        // The change is not queued at all, so clearing the faults later does not bring it back.
        if (f.kind == Fault::Kind::configurationNever) {
            serverLog().info("configuration change of " + target + " held back by an injected fault");
            return;
        }
        if (f.kind == Fault::Kind::configurationLag) {
            change.dueMS += f.lagMS;
        }
    }
    pending_.push_back(change);
}

void AudioServer::Impl::runDueChanges() {
    const std::uint64_t now = monotonicMS();
    // Due changes leave pending_ before the first one runs, so that a change scheduled meanwhile
    // cannot invalidate the iteration. They run in the order they were queued, not by due time.
    std::vector<PendingChange> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->dueMS <= now) {
            due.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& change : due) {
        if (change.defaultSelector == 0) {
            applyChange(change);
        } else if (devices_.contains(change.device) && !devices_[change.device].removed) {
            commitDefault(change.defaultSelector, change.device); // a lagging default-output change
        }
    }
}

void AudioServer::Impl::applyChange(const PendingChange& change) {
    auto it = devices_.find(change.device);
    if (it == devices_.end()) {
        return;
    }
    Device& d = it->second;
    // IO is stopped around the change, in the server and in the plug-in, as the plug-in expects; the
    // device's timeline afterwards is what the plug-in's zero time stamps say.
    const bool running = d.io != nullptr;
    if (running) {
        d.io->stop();
        d.sanitisedBefore += d.io->sanitisedSamples();
        d.io.reset();
    }
    // This can hold without a thread, as for a removed device with started procs. Nothing restarts
    // it below then; syncDeviceIO calls StartIO when the device returns.
    if (d.plugInStarted) {
        d.plugIn->calls().StopIO(d.plugIn->driver(), d.local, 0);
        d.plugInStarted = false;
    }
    if (change.bufferSize) {
        // For a buffer change, action carries the frame count, for example 256, and the plug-in is
        // not told of it.
        d.frames = static_cast<std::uint32_t>(change.action);
        notify(d.id, {globalAddress(kAudioDevicePropertyBufferFrameSize)});
    } else if (d.plugIn != nullptr) {
        OSStatus status = d.plugIn->calls().PerformDeviceConfigurationChange(d.plugIn->driver(), d.local,
                                                                            change.action, change.info);
        if (status != 0) {
            serverLog().error("configuration change of " + d.uid + " failed: " + statusText(status));
        }
    }
    if (running) {
        syncDeviceIO(d);
    }
    // Aggregates that tap the device follow its new rate and buffer.
    for (auto& [id, other] : devices_) {
        if (!other.aggregate || !other.io) {
            continue;
        }
        bool taps = std::any_of(other.taps.begin(), other.taps.end(), [&](AudioObjectID t) {
            auto tap = taps_.find(t);
            return tap != taps_.end() && tap->second.device == d.id;
        });
        if (taps) {
            rebuildIO(other);
        }
    }
}

void AudioServer::Impl::setRemoved(Device& d, bool removed) {
    if (d.removed == removed) {
        return;
    }
    d.removed = removed;
    // The device stays in devices_ and its procs keep their started flags, so on its return
    // syncDeviceIO resumes them without a new request from the clients.
    if (removed) {
        if (d.io) {
            d.io->stop();
            d.sanitisedBefore += d.io->sanitisedSamples();
            d.io.reset();
        }
    } else {
        syncDeviceIO(d);
    }
    notify(d.id, {globalAddress(kAudioDevicePropertyDeviceIsAlive)});
    notify(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)});
    fixDefaults();
}

} // namespace jorvale::platform
