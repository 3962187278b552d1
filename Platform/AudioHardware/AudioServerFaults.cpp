/*
 * Keeps the list of faults that tests inject: a removal takes the device out of service at once,
 * while the other kinds wait in faults_ until, for instance, scheduleChange or destroyProc looks
 * them up.
 */
#include "Platform/AudioHardware/AudioServerImpl.h"

namespace jorvale::platform {

using namespace audioserver;

// ---------------------------------------------------------------------------------------------------
// Faults

OSStatus AudioServer::Impl::injectFault(const Fault& f) {
    const bool needsDevice = f.kind == Fault::Kind::configurationLag || f.kind == Fault::Kind::configurationNever ||
                             f.kind == Fault::Kind::deviceRemoved;
    Device* target = nullptr;
    for (auto& [id, d] : devices_) {
        if (d.uid == f.target) {
            target = &d;
        }
    }
    if (needsDevice && target == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    // A property fault may name the literal target system instead of a device UID; another target
    // without a device is refused before anything is stored.
    if (f.kind == Fault::Kind::propertyStatus && f.target != "system" && target == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (f.kind == Fault::Kind::defaultOutputRedirected &&
        std::none_of(devices_.begin(), devices_.end(), [&](const auto& e) { return e.second.uid == f.redirectUID; })) {
        return kAudioHardwareBadObjectError;
    }
    faults_.push_back(f);
    serverLog().info("fault injected, kind " + std::to_string(static_cast<int>(f.kind)) + " on " + f.target);
    if (f.kind == Fault::Kind::deviceRemoved) {
        setRemoved(*target, true);
    }
    return 0;
}

void AudioServer::Impl::clearFaults() {
    faults_.clear();
    // setRemoved returns early for a device that is not flagged as removed, so only those coming
    // back send notifications.
    for (auto& [id, d] : devices_) {
        setRemoved(d, false);
    }
}

} // namespace jorvale::platform
