#pragma once
// Quennet's whole job on one thread: arguments, the lease lock, start-up recovery, "prepared", the command
// loop over standard input, and the wind-down that restores the output.
//
// 1. One thread; every call blocks (poll, read, the audio-system calls, the file operations). The only
//    other thread of execution is the audio client's, which only signals the observation's semaphore.
// 2. Standard output carries one JSON event line per event, each in one write; nothing else writes it
//    (but the inspect document). Standard error carries only trace lines, written without blocking.
// 3. Exit statuses: 0 done (inspect, recover, restored), 1 after an "error" line, 2 after the "error" line
//    of a lease lock held by another process.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Shared/Routing/OutputRouteBackend.h"
#include "Shared/Routing/RouteLeaseFiles.h"

namespace jorvale {

struct RouteHelperOptions {
    std::vector<std::string> arguments; // after the program name
    int input = 0;
    int output = 1;
    // Null: the audio system's backend.
    std::function<std::unique_ptr<OutputRouteBackend>()> makeBackend;
    // Null: the lease folder of the per-user Application Support location.
    std::function<RouteLeaseLocation()> location;
    // Null: the system's monotonic clock.
    const platform::Clock* clock = nullptr;
};

class RouteHelperProgram {
public:
    static constexpr int kExitDone = 0;
    static constexpr int kExitFailure = 1;
    static constexpr int kExitLockHeld = 2;
    static constexpr const char* kLockHeldMessage = "已有输出恢复进程，请先结束当前扬声器会话";
    static constexpr const char* kOutputChangedWhileActive = "Mac 输出已被手动切换，已停止无线扬声器。";
    static constexpr const char* kOutputChangedWhilePrepared = "准备期间 Mac 输出已被手动切换，请手动重新开启。";

    // Start-up steps of the process itself: a process group of its own, SIGPIPE ignored, standard error
    // made non-blocking (a pipe gets a private non-blocking open of its own).
    static void prepareProcess();

    // Runs the helper; the result is the exit status.
    static int run(const RouteHelperOptions& options);
};

} // namespace jorvale
