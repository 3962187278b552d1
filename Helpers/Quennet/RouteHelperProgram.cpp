/*
 * Runs one leased switch of the default audio output: it takes the lock, recovers what an earlier
 * run left behind, serves line commands from the input and restores the output at the end. run
 * picks the path; session owns the loop and hands complete lines to dispatch, which changes the
 * phase in session_ and the heartbeat mark that the loop tests. Each break or phase change that
 * ends the loop falls through to one wind-down, which restores, then unlocks, then reports.
 * Exceptions reach run, which turns them into an "error" event and the failure status.
 */
#include "Helpers/Quennet/RouteHelperProgram.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Helpers/Quennet/CoreAudioOutputRoutes.h"
#include "Platform/Foundation/CanonicalJSON.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Routing/OutputRouteLease.h"
#include "Shared/Routing/OutputRouteSession.h"
#include "Shared/Routing/RouteHelperEvent.h"

namespace jorvale {

namespace {

// The window restarts at "prepared", after an activation and at each "heartbeat" line.
constexpr Duration kHeartbeatLimit = Duration::seconds(2);
constexpr Duration kConfirmationTimeout = Duration::seconds(1);
// Bounds one wait for input, so a silent parent does not delay the heartbeat and output checks at
// the top of the loop.
constexpr int kPollMilliseconds = 100;
constexpr std::size_t kReadChunk = 512;
// Tested after a read is appended and before lines are split off: 4000 bytes left over plus a read
// of 97 make 4097 and end the session, even if that read held a newline.
constexpr std::size_t kLineBufferLimit = 4096;

using Phase = OutputRouteSession::Phase;

bool has(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// Loops because a write may take only part of the bytes: 600 accepted of 1000 leaves 400 for the
// next pass. A failure other than an interruption ends it without a report.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class Helper {
public:
    explicit Helper(const RouteHelperOptions& options)
        : options_(options), clock_(options.clock ? options.clock : &platform::SystemUptimeClock::shared()) {}

    int run();

private:
    void emit(std::string_view kind, std::optional<std::string> message = std::nullopt);
    int inspect();
    int session(OutputRouteLease& lease, RouteLeaseLock& lock, SpeakerRouteTarget target);
    void dispatch(std::string_view line, OutputRouteLease& lease);
    void traceInputFailure(std::string_view reason);
    std::unique_ptr<OutputRouteBackend> makeBackend() {
        if (options_.makeBackend) return options_.makeBackend();
        return std::make_unique<CoreAudioOutputRoutes>();
    }

    // A reference, so the options must outlive the helper; RouteHelperProgram::run keeps to this
    // by using a temporary Helper within its own call.
    const RouteHelperOptions& options_;
    const platform::Clock* clock_;
    OutputRouteSession session_;
    Instant heartbeatMark_;
};

// Only the kind "error" is traced as failed; "outputChanged" counts as accepted, like the normal
// steps.
void Helper::emit(std::string_view kind, std::optional<std::string> message) {
    if (DiagnosticRun::tracingActive()) StateTraceLogger::record(StateTraceRecord(
        "route.helper", std::string(kind), "helper", std::string(kind),
        kind == "error" ? StateTraceOutcome::failed : StateTraceOutcome::accepted, "", StateTraceLogger::routeContext(),
        {{"parentPID", std::to_string(::getppid())}}, StateTraceFrequency::control, std::nullopt));
    std::string line = RouteHelperEvent{std::string(kind), std::move(message)}.encoded();
    line.push_back('\n');
    // One write; with SIGPIPE ignored a parent that has gone only makes it fail.
    ssize_t written;
    // The result is not passed on, so a parent that has gone cannot keep session from restoring
    // the output.
    do {
        written = ::write(options_.output, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

// Runs before the lock and the lease are touched, so it can answer while another helper holds the
// lock.
int Helper::inspect() {
    auto backend = makeBackend();
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& device : backend->outputDevices()) {
        devices.push_back({{"uid", device.uid}, {"builtIn", device.isBuiltIn}, {"hardware", device.isHardware}});
    }
    nlohmann::json document = {{"currentUID", backend->currentOutputUID()}, {"devices", std::move(devices)}};
    writeAll(options_.output, CanonicalJSON::write(document));
    return RouteHelperProgram::kExitDone;
}

void Helper::traceInputFailure(std::string_view reason) {
    // Read before beginRestoring so that the record shows both ends of the transition; the phase
    // change itself does not depend on tracing.
    const std::string from = session_.traceState();
    session_.beginRestoring();
    if (DiagnosticRun::tracingActive()) StateTraceLogger::record(StateTraceRecord("route.helper", "input.failed", from, session_.traceState(),
                                              StateTraceOutcome::failed, std::string(reason),
                                              StateTraceLogger::routeContext(), {}, StateTraceFrequency::control,
                                              std::nullopt));
}

// Matches the whole line exactly, so "stop" followed by a carriage return is an invalid command.
// An invalid command begins the restore just as "stop" does.
void Helper::dispatch(std::string_view line, OutputRouteLease& lease) {
    if (line == "heartbeat") {
        if (DiagnosticRun::tracingActive()) StateTraceLogger::record(StateTraceRecord("route.helper", "heartbeat", session_.traceState(),
                                                  session_.traceState(), StateTraceOutcome::accepted, "",
                                                  StateTraceLogger::routeContext(), {}, StateTraceFrequency::frequent,
                                                  std::nullopt));
        heartbeatMark_ = clock_->now();
    } else if (line == "activate") {
        // Asked again rather than taken from the loop's last look, because the poll in between may
        // have waited long enough for the user to switch the output.
        const std::string current = lease.backend().currentOutputUID();
        Activation answer = routeTrace(session_, "activate.request", StateTraceFrequency::control,
                                       [&](OutputRouteSession& s) { return s.activateRequest(current); });
        switch (answer) {
        case Activation::proceed:
            // Must return before the phase moves on and the parent hears "active"; if it throws,
            // neither happens and run reports the error.
            lease.activate();
            routeTrace(session_, "activated", StateTraceFrequency::control,
                       [](OutputRouteSession& s) { return s.activated(); });
            // Activation blocks on the audio system; restarting the window keeps that time from
            // counting as a missed heartbeat.
            heartbeatMark_ = clock_->now();
            emit("active");
            break;
        case Activation::changed:
            emit("outputChanged", RouteHelperProgram::kOutputChangedWhilePrepared);
            break;
        case Activation::ignore:
            break;
        }
    } else if (line == "stop") {
        routeTrace(session_, "stop.request", StateTraceFrequency::control,
                   [](OutputRouteSession& s) { s.beginRestoring(); });
    } else {
        routeTrace(session_, "invalidCommand", StateTraceFrequency::control,
                   [](OutputRouteSession& s) { s.beginRestoring(); });
    }
}

int Helper::session(OutputRouteLease& lease, RouteLeaseLock& lock, SpeakerRouteTarget target) {
    // The current output is stored before "prepared" goes out, so the session already has its
    // baseline when the parent answers with "activate".
    session_ = OutputRouteSession{Phase::prepared, lease.backend().currentOutputUID(), target};
    emit("prepared");
    heartbeatMark_ = clock_->now();
    std::string buffer;

    while (session_.phase == Phase::prepared || session_.phase == Phase::active) {
        // Comes before the input is read, so a heartbeat still unread at the limit does not extend
        // the session. With the mark at 10 s, a pass at 12 s breaks.
        if (clock_->now() - heartbeatMark_ >= kHeartbeatLimit) break;

        const std::string observed = lease.backend().currentOutputUID();
        const bool changed = routeTrace(session_, "output.observed", StateTraceFrequency::frequent,
                                        [&](OutputRouteSession& s) { return s.outputObserved(observed); });
        if (changed) {
            emit("outputChanged", RouteHelperProgram::kOutputChangedWhileActive);
            break;
        }

        pollfd wait{options_.input, POLLIN | POLLHUP, 0};
        const int ready = ::poll(&wait, 1, kPollMilliseconds);
        // A timeout and a signal both go back to the top, where heartbeat and output are checked
        // again.
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) {
            traceInputFailure("pollFailed");
            break;
        }

        char chunk[kReadChunk];
        ssize_t count;
        // A hang-up without data also gets here; the read then returns 0 and takes the
        // end-of-input branch.
        do {
            count = ::read(options_.input, chunk, sizeof chunk);
        } while (count < 0 && errno == EINTR);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (count <= 0) {
            routeTrace(session_, "stdin.eof", StateTraceFrequency::control,
                       [](OutputRouteSession& s) { s.beginRestoring(); });
            break;
        }
        // A read may end in mid-line: "heart" followed by "beat\nstop\n" dispatches nothing the
        // first time, then "heartbeat" and "stop".
        buffer.append(chunk, static_cast<std::size_t>(count));
        if (buffer.size() > kLineBufferLimit) {
            traceInputFailure("lineOverflow");
            break;
        }
        // Every complete line is dispatched before the phase is looked at again.
        for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            dispatch(line, lease);
        }
    }

    // The break at the top of the loop leaves no reason behind, so the age is tested again to
    // trace an expiry by name.
    if (clock_->now() - heartbeatMark_ >= kHeartbeatLimit) {
        routeTrace(session_, "heartbeat.expired", StateTraceFrequency::control,
                   [](OutputRouteSession& s) { s.beginRestoring(); });
    }
    // Reached from every normal way out, often with the restore already begun, so beginRestoring
    // has to bear repeated calls.
    routeTrace(session_, "restore.begin", StateTraceFrequency::control,
               [](OutputRouteSession& s) { s.beginRestoring(); });
    lease.recover();
    routeTrace(session_, "restore.end", StateTraceFrequency::control,
               [](OutputRouteSession& s) { return s.restoreEnded(); });
    // Released after the output is back, so no other helper starts in the middle of the restore,
    // and before "restored", so a parent that reacts to the event does not meet this lock.
    lock.release();
    emit("restored");
    lock.close();
    return RouteHelperProgram::kExitDone;
}

int Helper::run() {
    const auto& arguments = options_.arguments;
    try {
        if (has(arguments, "--inspect")) return inspect();

        const RouteLeaseLocation location = options_.location ? options_.location() : RouteLeaseLocation::standard();
        prepareRouteLeaseFolder(location.folder);

        // Declared before the lease and therefore destroyed after it, also when an exception
        // unwinds.
        RouteLeaseLock lock;
        if (lock.acquire(location.lockFile) == RouteLeaseLock::Result::heldElsewhere) {
            emit("error", RouteHelperProgram::kLockHeldMessage);
            return RouteHelperProgram::kExitLockHeld;
        }

        const SpeakerRouteTarget target =
            has(arguments, "--shared-mix-trial") ? SpeakerRouteTarget::sharedMixTrial : SpeakerRouteTarget::standard;
        OutputRouteLease lease(makeBackend(), location.journal, kConfirmationTimeout, target, clock_);
        // Runs ahead of both paths, so a session takes its baseline from the recovered output, not
        // from one left switched by an earlier run.
        lease.recover();
        if (has(arguments, "--recover")) {
            emit("restored");
            return RouteHelperProgram::kExitDone;
        }
        return session(lease, lock, target);
    } catch (const std::exception& error) {
        emit("error", std::string(error.what()));
    } catch (...) {
        emit("error", std::string("输出恢复程序内部错误"));
    }
    return RouteHelperProgram::kExitFailure;
}

} // namespace

void RouteHelperProgram::prepareProcess() {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    // Trace lines must never hold up the helper: a full pipe drops them instead. A pipe gets a fresh open
    // of its own, so the flag does not reach the other holders of the same pipe end.
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) != 0) return;
    if (S_ISFIFO(info.st_mode)) {
        int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
            return;
        }
    }
    // Sockets come here because they cannot be reopened through /proc, and so does a pipe whose
    // reopen failed. The flag then applies to everyone sharing the open description.
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
}

int RouteHelperProgram::run(const RouteHelperOptions& options) { return Helper(options).run(); }

} // namespace jorvale
