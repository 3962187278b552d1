#pragma once
// The audio hardware client's record of one IO proc, shared by the client's files (not part of the
// layer's interface). AudioDeviceIOProcID points at one.
//
// Threads: the plain fields change only under the client's procMutex_ (on a caller's thread or the
// supervisor's); `generation` also under its mutex_. The atomics are shared with the proc's own IO
// thread, which reads the record's proc, client data and shared area and writes nothing else; the
// client's mutex_ alone may set `stopped` (the connection broke).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Platform/AudioHardware/AudioHardwareTypes.h"

// The client's record of one IO proc. Lives from create until a destroy the server accepted.
struct JVIOProcRecord {
    AudioObjectID device = 0;
    std::string deviceUID;       // to find the device again after a server restart
    std::uint64_t generation = 0; // the connection the server id belongs to
    bool wantStarted = false;    // started by the caller (restarted after a recovery)
    bool gone = false;           // the device did not come back after a restart
    std::uint32_t serverID = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    void* shared = nullptr;
    std::thread thread;
    std::atomic<bool> exit{false};
    std::atomic<bool> stopped{true};
    std::atomic<bool> inCallback{false};
    std::thread::id threadID;
    std::uint32_t missedBefore = 0; // cycles missed on earlier server connections
};
