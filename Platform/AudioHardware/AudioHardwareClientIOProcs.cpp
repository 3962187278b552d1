// The audio hardware client's IO procs: each proc's real-time thread and its cycles, the proc calls
// (create, start, stop, destroy, missed cycles), and making a proc of an earlier server connection
// current again after a recovery. Threads: the proc calls run on the caller's thread under procMutex_,
// recreateProc also on the supervisor's; ioThreadMain and runCycle run on the proc's own IO thread.

#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <atomic>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClientIOProc.h"
#include "Platform/AudioHardware/AudioHardwareClientValues.h"
#include "Platform/AudioHardware/RealTimePriority.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/Log.h"

using namespace jorvale::platform::audioserver;

namespace jorvale::platform {

using audioclient::bodyReader;

namespace {

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe, so IO threads may arrive here together.
const Log& clientLog() {
    static const Log log("com.jorvale.audio", "HardwareClient");
    return log;
}

void raiseThreadPriority() {
    // Without the right to real-time scheduling the thread keeps its normal priority; say so once.
    const int status = requestRealTimePriority(sched_get_priority_min(SCHED_FIFO) + 10);
    // One flag serves the IO threads of all procs, and the exchange lets a single failing thread
    // log. A successful request leaves the flag clear, so a later failure is still reported.
    static std::atomic<bool> logged{false};
    if (status != 0 && !logged.exchange(true)) {
        clientLog().info(std::string("IO procs run without real-time priority: ") + std::strerror(status));
    }
}

// Builds buffer lists that point straight into the shared area, so the proc reads its input and
// writes its output in place, without a copy. The thread's loop calls this in cycle order.
void runCycle(JVIOProcRecord* record, std::uint32_t seq) {
    SharedIOHeader* header = sharedIOHeader(record->shared);
    ClientCycleView cycle;
    if (!clientCycleView(record->shared, seq, cycle)) {
        return; // a cycle that was never posted to this proc (it started later)
    }
    AudioBufferList input{};
    AudioBufferList output{};
    AudioBufferList empty{};
    // A direction without channels gets a list of zero buffers; its mBuffers[0] is filled in
    // anyway but lies outside the list.
    input.mNumberBuffers = cycle.inputChannels > 0 ? 1 : 0;
    // The size is in bytes, four per 32-bit float sample: 512 frames of 2 channels make 4096.
    input.mBuffers[0] = AudioBuffer{cycle.inputChannels, cycle.frames * cycle.inputChannels * 4, cycle.input};
    output.mNumberBuffers = cycle.outputChannels > 0 ? 1 : 0;
    output.mBuffers[0] = AudioBuffer{cycle.outputChannels, cycle.frames * cycle.outputChannels * 4, cycle.output};
    // inCallback is raised before `stopped` is read, while stopIOProc sets `stopped` before it
    // reads inCallback. With sequential consistency on all four accesses at least one side sees
    // the other: either the call is skipped here or stopIOProc waits for it. Weaker ordering could
    // let both miss.
    record->inCallback.store(true, std::memory_order_seq_cst);
    if (!record->stopped.load(std::memory_order_seq_cst)) {
        record->proc(record->device, &cycle.now, cycle.inputChannels > 0 ? &input : &empty, &cycle.inputTime, &output,
                     &cycle.outputTime, record->clientData);
    }
    record->inCallback.store(false, std::memory_order_seq_cst);
    // The cycle is marked done even when a stopped proc was skipped. Slots are reused, so the mark
    // is the sequence number itself, which tells whose cycle it is. The release stores come after
    // the proc's writes, so a reader that acquires the mark also sees the samples.
    header->slotDone[seq % kSlotCount].store(seq, std::memory_order_release);
    header->doneSeq.store(seq, std::memory_order_release);
}

// `last` is the cycle posted before the thread was made: every later one was posted to this proc, so a
// thread that gets going late still runs the cycles posted meanwhile, as far as they can reach the mix.
void ioThreadMain(JVIOProcRecord* record, std::uint32_t last) {
    raiseThreadPriority();
    auto* header = sharedIOHeader(record->shared);
    // The exit flag is looked at between catch-ups only, so a thread told to leave first finishes
    // the cycles it has begun to work through.
    while (!record->exit.load(std::memory_order_acquire)) {
        const std::uint32_t seq = header->cycleSeq.load(std::memory_order_acquire);
        if (seq == last) {
            // The wait does not sleep if cycleSeq has already moved past `seq`, so a cycle posted
            // since the load is not missed. stopProcThread wakes without changing cycleSeq; should
            // that wake land just before the wait, the time limit brings the loop back to the exit
            // check.
            futexWait(&header->cycleSeq, seq, 50'000'000);
            continue;
        }
        // Catch up in order while the cycles' output can still reach the mix; older ones are gone.
        for (std::uint32_t next = audioclient::firstCycleToRun(last, seq); sequenceReached(seq, next); ++next) {
            // With `last` at 10 and 12 posted, this runs 11 and then 12, provided 11 is still
            // within the slack. The loop's bound is sequenceReached and not a plain comparison
            // because the 32-bit counter wraps.
            runCycle(record, next);
        }
        last = seq;
    }
}

} // namespace

// The caller holds mutex_, which guards procs_. Only the callbacks end here: threads, mappings and
// wantStarted stay, so recreateProc can bring a started proc back on a new connection.
void AudioHardwareClient::dropProcsLocked() {
    // Procs belong to one server connection; without it they can never run again.
    for (AudioDeviceIOProcID id : procs_) {
        id->stopped = true;
    }
}

bool AudioHardwareClient::procCurrent(AudioDeviceIOProcID proc) {
    if (proc->gone) {
        return false;
    }
    std::uint64_t generation = 0;
    bool connected = false;
    {
        // The values are copied out and the lock released, because recreateProc locks mutex_
        // itself and makes server calls.
        std::lock_guard lock(mutex_);
        generation = generation_;
        connected = fd_ >= 0;
    }
    if (proc->generation == generation && connected) {
        return true;
    }
    recreateProc(proc);
    return !proc->gone && proc->generation != 0 && connected;
}

// `stopped` comes first so that no new callback begins, then the exit flag, then the wake that
// ends a sleep. A second call finds the thread no longer joinable and skips the join, as when
// freeProc follows a recreateProc that gave up. It must not run on the proc's own thread, which
// cannot join itself.
void AudioHardwareClient::stopProcThread(AudioDeviceIOProcID proc) {
    proc->stopped.store(true, std::memory_order_seq_cst);
    proc->exit.store(true, std::memory_order_release);
    futexWakeAll(&sharedIOHeader(proc->shared)->cycleSeq);
    if (proc->thread.joinable()) {
        proc->thread.join();
    }
}

void AudioHardwareClient::startProcThread(AudioDeviceIOProcID proc) {
    // An earlier stopProcThread left the flag set, and the new thread would leave at once.
    // `stopped` is not touched here: the thread follows the cycles but calls the proc only once
    // that is cleared.
    proc->exit.store(false, std::memory_order_release);
    const std::uint32_t posted = sharedIOHeader(proc->shared)->cycleSeq.load(std::memory_order_acquire);
    proc->thread = std::thread(ioThreadMain, proc, posted);
    proc->threadID = proc->thread.get_id();
}

// The order matters: the thread reads both the shared area and the record, so it is joined before
// either goes.
void AudioHardwareClient::freeProc(AudioDeviceIOProcID proc) {
    stopProcThread(proc);
    unmapSharedIO(proc->shared);
    delete proc;
}

// Looks the device up by its UID, has the server make a new proc for it, then swaps the new area
// and server id into the same record, so the caller's handle stays valid. Until the new area is
// mapped, the old thread and mapping are left in place.
void AudioHardwareClient::recreateProc(AudioDeviceIOProcID proc) {
    JVStringRef uid = jv_string_create(proc->deviceUID.data(), static_cast<std::uint32_t>(proc->deviceUID.size()));
    AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    // The qualifier is the reference itself, not the characters: marshalQualifier expects exactly
    // sizeof(JVStringRef) bytes for text.
    const OSStatus found = getPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size, &device);
    jv_string_release(uid);
    if (found == kAudioHardwareServerUnavailableError) {
        return; // stays stale until the server answers
    }
    // The same UID under another id is not enough, since callers name the proc together with its
    // device id. `gone` is final: procCurrent refuses such a proc before any new attempt. The
    // record and its mapping stay until destroyIOProcID, so its missed cycles can still be read.
    if (found != 0 || device != proc->device) {
        proc->gone = true; // its device did not come back under the same id
        stopProcThread(proc);
        return;
    }
    MessageWriter m(MessageType::createIOProc, 0);
    m.u32(device);
    Reply reply = call(m);
    if (reply.status != 0) {
        if (reply.fd >= 0) {
            ::close(reply.fd);
        }
        if (reply.status != kAudioHardwareServerUnavailableError) {
            proc->gone = true;
            stopProcThread(proc);
        }
        return;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    const std::uint32_t serverID = r.u32();
    void* shared = r.ok() ? mapSharedIO(reply.fd) : nullptr;
    // A mapping outlives its descriptor, so this is closed whether or not the mapping succeeded.
    if (reply.fd >= 0) {
        ::close(reply.fd);
    }
    if (shared == nullptr) {
        return;
    }
    stopProcThread(proc);
    // The count lives in the area about to be unmapped, so it moves to the record first: 3 carried
    // over and 2 in the old area give 5. The join above comes before the swap because the old
    // thread reads record->shared.
    proc->missedBefore += sharedIOHeader(proc->shared)->missedCycles.load(std::memory_order_relaxed);
    unmapSharedIO(proc->shared);
    proc->shared = shared;
    proc->serverID = serverID;
    {
        std::lock_guard lock(mutex_);
        proc->generation = generation_;
    }
    startProcThread(proc);
    // `stopped` is cleared before the request so that cycles posted before the reply are not
    // skipped. If the start fails, wantStarted stays set and a later recreation tries again.
    if (proc->wantStarted) {
        proc->stopped.store(false, std::memory_order_seq_cst);
        MessageWriter start(MessageType::startIOProc, 0);
        start.u32(device).u32(serverID);
        if (call(start).status != 0) {
            proc->stopped.store(true, std::memory_order_seq_cst);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Proc calls

bool AudioHardwareClient::procKnown(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::lock_guard lock(mutex_);
    // The set is searched by pointer value before anything is read through the handle, so a handle
    // already destroyed is turned down without touching freed memory.
    return proc != nullptr && procs_.contains(proc) && proc->device == device;
}

// Unlike procCurrent this only looks and does not recreate: stop and destroy have nothing to ask
// of a server that does not know the proc.
bool AudioHardwareClient::onCurrentConnection(AudioDeviceIOProcID proc) {
    std::lock_guard lock(mutex_);
    return !proc->gone && proc->generation == generation_ && fd_ >= 0;
}

// The new proc starts out stopped, with its thread already following the cycles. The handle is
// handed out only on success. procMutex_ is held throughout, server calls included, and mutex_ is
// taken inside it for short moments, never the other way round here.
OSStatus AudioHardwareClient::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                             AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard plock(procMutex_);
    // The UID finds the device again after a restart of the server.
    std::string uid;
    {
        AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        JVStringRef text = nullptr;
        std::uint32_t size = sizeof text;
        OSStatus status = getPropertyData(device, &a, 0, nullptr, &size, &text);
        if (status != 0) {
            return status;
        }
        if (text != nullptr) {
            uid.assign(text->utf8, text->byteCount);
            jv_string_release(text);
        }
    }
    MessageWriter m(MessageType::createIOProc, 0);
    m.u32(device);
    Reply reply = call(m);
    if (reply.status != 0) {
        if (reply.fd >= 0) {
            ::close(reply.fd);
        }
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    std::uint32_t serverID = r.u32();
    // Map only a sealed memfd of exactly the layout's size that the server initialised.
    void* shared = r.ok() ? mapSharedIO(reply.fd) : nullptr;
    if (reply.fd >= 0) {
        ::close(reply.fd);
    }
    if (shared == nullptr) {
        // The server has already made the proc, so it is told to drop it; without a readable id
        // there is nothing to name in the request.
        if (r.ok()) {
            MessageWriter d(MessageType::destroyIOProc, 0);
            d.u32(device).u32(serverID);
            (void)call(d);
        }
        return kAudioHardwareUnspecifiedError;
    }
    auto* record = new JVIOProcRecord;
    record->device = device;
    record->deviceUID = uid;
    record->serverID = serverID;
    record->proc = proc;
    record->clientData = clientData;
    record->shared = shared;
    {
        std::lock_guard lock(mutex_);
        record->generation = generation_;
    }
    // The fields the thread reads are set before it starts. It needs the record but not procs_, so
    // the insertion can follow.
    startProcThread(record);
    {
        std::lock_guard lock(mutex_);
        procs_.insert(record);
    }
    *outProcID = record;
    return 0;
}

OSStatus AudioHardwareClient::startIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    if (!procKnown(device, procID)) {
        return kAudioHardwareBadObjectError;
    }
    if (procID->gone) {
        return kAudioHardwareBadObjectError;
    }
    // This may recreate the proc and change its serverID, so the id is read for the request only
    // afterwards.
    if (!procCurrent(procID)) {
        return procID->gone ? kAudioHardwareBadObjectError : kAudioHardwareServerUnavailableError;
    }
    procID->stopped.store(false, std::memory_order_seq_cst);
    MessageWriter m(MessageType::startIOProc, 0);
    m.u32(device).u32(procID->serverID);
    OSStatus status = call(m).status;
    if (status != 0) {
        procID->stopped.store(true, std::memory_order_seq_cst);
    } else {
        procID->wantStarted = true;
    }
    return status;
}

OSStatus AudioHardwareClient::stopIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    if (!procKnown(device, procID)) {
        return kAudioHardwareBadObjectError;
    }
    // Cleared before the server is asked, so that a later recovery does not restart the proc even
    // if the request fails.
    procID->wantStarted = false;
    OSStatus status = 0;
    const bool current = onCurrentConnection(procID);
    if (current) {
        MessageWriter m(MessageType::stopIOProc, 0);
        m.u32(device).u32(procID->serverID);
        status = call(m).status;
    }
    procID->stopped.store(true, std::memory_order_seq_cst);
    // On any other thread the return means that no callback is running. From inside the callback
    // the wait would never end, so that call returns while its own callback still runs.
    if (std::this_thread::get_id() != procID->threadID) {
        while (procID->inCallback.load(std::memory_order_seq_cst)) {
            std::this_thread::yield();
        }
    }
    // A server that has gone away runs no cycles, so the proc counts as stopped.
    return status == kAudioHardwareServerUnavailableError ? 0 : status;
}

OSStatus AudioHardwareClient::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    if (!procKnown(device, procID)) {
        return kAudioHardwareBadObjectError;
    }
    if (std::this_thread::get_id() == procID->threadID) {
        return kAudioHardwareIllegalOperationError;
    }
    const bool current = onCurrentConnection(procID);
    // A proc of an earlier server connection exists nowhere but here: it goes without asking.
    if (current) {
        MessageWriter m(MessageType::destroyIOProc, 0);
        m.u32(device).u32(procID->serverID);
        OSStatus status = call(m).status;
        // With either of these two statuses the server side is gone, and the local record is freed
        // all the same. Any other failure leaves the record intact and the handle usable.
        if (status != 0 && status != kAudioHardwareServerUnavailableError && status != kAudioHardwareBadObjectError) {
            return status;
        }
    }
    {
        // The record leaves the set before it is freed, so that code walking procs_ under mutex_
        // cannot reach it.
        std::lock_guard lock(mutex_);
        procs_.erase(procID);
    }
    // Read before freeProc unmaps the area. Keeping the sum stops the total of
    // missedCyclesOfAllProcs from falling when a proc is destroyed.
    missedByDestroyedProcs_ += procID->missedBefore + sharedIOHeader(procID->shared)->missedCycles.load(std::memory_order_relaxed);
    freeProc(procID);
    return 0;
}

std::uint32_t AudioHardwareClient::missedCycles(AudioDeviceIOProcID procID) {
    std::lock_guard plock(procMutex_);
    {
        std::lock_guard lock(mutex_);
        if (procID == nullptr || !procs_.contains(procID)) {
            return 0;
        }
    }
    // procMutex_ is still held here and keeps the record and its mapping from being swapped or
    // freed. An unknown handle gave 0 above, the same as a proc that missed nothing.
    return procID->missedBefore + sharedIOHeader(procID->shared)->missedCycles.load(std::memory_order_relaxed);
}

// Adds the destroyed procs' sum to the live ones: 4 from destroyed procs and a live one with 1
// carried over and 2 in its area give 7.
std::uint64_t AudioHardwareClient::missedCyclesOfAllProcs() {
    std::lock_guard plock(procMutex_);
    std::uint64_t missed = missedByDestroyedProcs_;
    std::lock_guard lock(mutex_);
    for (AudioDeviceIOProcID procID : procs_) {
        missed += procID->missedBefore + sharedIOHeader(procID->shared)->missedCycles.load(std::memory_order_relaxed);
    }
    return missed;
}

} // namespace jorvale::platform
