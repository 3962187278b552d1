// What survives a restart of the server, whether it stopped or was killed: the defaults as the user
// chose them (by device UID) and the id ranges used so far. Written at every change, atomically and
// 0600, into the plug-in storage folder, by a writer thread of its own so that the control thread never
// waits for the disk: it writes the latest state it was handed (changes in quick succession make one
// write) and everything handed to it before stop() returns. Id blocks are written before any id of
// them is handed out. The plug-ins' own state is kept by their hosts (PlugInHost.h).

#include "Platform/AudioHardware/AudioServerImpl.h"

#include <random>

#include <nlohmann/json.hpp>

namespace jorvale::platform {

using namespace audioserver;

namespace {

// Ids are reserved in blocks: a lifetime starts past every block an earlier one reserved, so an id a
// client still holds from before a crash never names a new object.
constexpr std::uint32_t kIDBlock = 4096;
// The state is a handful of numbers and device identifiers.
constexpr std::size_t kStateFileLimit = 65'536;

std::filesystem::path statePath(const std::filesystem::path& storage) {
    return storage / "jorvale.audio-server.state.json";
}

} // namespace

void AudioServer::Impl::loadState() {
    std::uint32_t proc = 0;
    std::uint32_t object = 0;
    if (!config.storageDirectory.empty()) {
        try {
            if (auto text = FileIO::readIfExists(statePath(config.storageDirectory), kStateFileLimit)) {
                auto state = nlohmann::json::parse(*text);
                proc = state.value("ioProcIDsReserved", 0u);
                object = state.value("objectIDsReserved", 0u);
                savedOutputUID_ = state.value("defaultOutputUID", std::string());
                savedInputUID_ = state.value("defaultInputUID", std::string());
                savedSystemOutputUID_ = state.value("defaultSystemOutputUID", std::string());
            }
        } catch (const std::exception& e) {
            serverLog().error(std::string("server state unreadable, starting afresh: ") + e.what());
        }
    } else {
        // Nothing is kept: start the ranges at a random point, so that two lifetimes hardly meet.
        std::random_device random;
        proc = 1 + random() % 0x40000000u;
        object = kFirstDynamicObjectID + random() % 0x10000000u;
    }
    nextProc_ = std::max<std::uint32_t>(proc, 1);
    procReserved_ = nextProc_;
    nextObject_ = std::max<AudioObjectID>(object, kFirstDynamicObjectID);
    objectReserved_ = nextObject_;
    procReserved_ += kIDBlock;
    objectReserved_ += kIDBlock;
    if (!config.storageDirectory.empty()) {
        stateExit_ = false;
        stateWriter_ = std::thread([this] {
            std::unique_lock lock(stateMutex_);
            for (;;) {
                stateWake_.wait(lock, [&] { return stateExit_ || pendingState_.has_value(); });
                if (!pendingState_) {
                    return;
                }
                std::string state = std::move(*pendingState_);
                pendingState_.reset();
                const std::uint64_t generation = stateHanded_;
                lock.unlock();
                try {
                    FileIO::createPrivateDirectory(config.storageDirectory);
                    FileIO::writeAtomically(statePath(config.storageDirectory), state, 0600);
                } catch (const std::exception& e) {
                    serverLog().error(std::string("cannot keep the server state: ") + e.what());
                }
                lock.lock();
                stateWritten_ = generation;
                stateWake_.notify_all();
            }
        });
    }
    saveState(true);
}

void AudioServer::Impl::stopStateWriter() {
    {
        std::lock_guard lock(stateMutex_);
        stateExit_ = true;
    }
    stateWake_.notify_all();
    if (stateWriter_.joinable()) {
        stateWriter_.join(); // writes what it was handed first
    }
}

void AudioServer::Impl::saveState(bool waitWritten) {
    if (config.storageDirectory.empty()) {
        return;
    }
    nlohmann::json state = {{"ioProcIDsReserved", procReserved_},
                            {"objectIDsReserved", objectReserved_},
                            {"defaultOutputUID", savedOutputUID_},
                            {"defaultInputUID", savedInputUID_},
                            {"defaultSystemOutputUID", savedSystemOutputUID_}};
    std::unique_lock lock(stateMutex_);
    pendingState_ = state.dump(2);
    const std::uint64_t generation = ++stateHanded_;
    stateWake_.notify_all();
    if (waitWritten && stateWriter_.joinable()) {
        stateWake_.wait(lock, [&] { return stateWritten_ >= generation; });
    }
}

std::uint32_t AudioServer::Impl::nextProcID() {
    if (nextProc_ >= procReserved_) {
        procReserved_ = nextProc_ + kIDBlock;
        saveState(true); // on disk before any id of the block is handed out
    }
    return nextProc_++;
}

AudioObjectID AudioServer::Impl::nextObjectID() {
    if (nextObject_ >= objectReserved_) {
        objectReserved_ = nextObject_ + kIDBlock;
        saveState(true);
    }
    return nextObject_++;
}

void AudioServer::Impl::restoreDefaults() {
    struct Slot {
        AudioObjectID* value;
        const std::string* uid;
        AudioObjectPropertyScope scope;
    };
    const Slot slots[] = {{&defaultOutput_, &savedOutputUID_, kAudioObjectPropertyScopeOutput},
                          {&defaultSystemOutput_, &savedSystemOutputUID_, kAudioObjectPropertyScopeOutput},
                          {&defaultInput_, &savedInputUID_, kAudioObjectPropertyScopeInput}};
    for (const Slot& s : slots) {
        if (s.uid->empty()) {
            continue;
        }
        for (const auto& [id, d] : devices_) {
            if (d.uid == *s.uid && canBeDefault(id, s.scope)) {
                *s.value = id;
            }
        }
    }
}

} // namespace jorvale::platform
