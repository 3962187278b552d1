/*
 * Runs one helper process at a time and turns its output lines into state that the public calls
 * wait on. A launch spawns the child, then starts a reader that stores each decoded event in
 * event_ and error_; waitFor polls those fields, so nothing is handed directly from reader to
 * waiter. Commands go the other way through writer_. A stop closes that pipe, waits for the exit,
 * drains the reader and judges success by the last event stored. The outcome stays in
 * restorationFailure_, which blocks a normal launch until a later stop clears it.
 */
#include "Apps/macOS/Routing/SpeakerRouteClient.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::CancellationError;
using platform::Process;

namespace {

// The helper receives the generation token under this name, the same UUID that trace() puts into
// connectionID, so the records of both processes can be matched.
constexpr const char* kTraceRouteIDVariable = "JORVALE_TRACE_ROUTE_ID";
constexpr const char* kAlreadyRunning = "输出恢复程序已经运行";
constexpr const char* kRetryRestoreFirst = "请先重试恢复 Mac 输出";
constexpr const char* kHelperMissing = "App 缺少 Quennet，请重新构建安装";
constexpr const char* kPipeUnprotected = "无法保护输出恢复管道";
constexpr const char* kHelperFailed = "输出恢复程序失败";
constexpr const char* kHelperTimedOut = "输出恢复程序响应超时";
constexpr const char* kHelperEnded = "输出恢复程序已结束";
constexpr const char* kHelperExited = "输出恢复程序已退出";
constexpr const char* kStillRunning = "Mac 输出尚未恢复，请重试恢复输出。";
constexpr const char* kNotConfirmed = "输出恢复程序未确认恢复，请重试。";
// A helper line longer than this is not an event; it is skipped up to its line feed.
constexpr std::size_t kLineLimit = 64 * 1024;

// The event names the client tells apart. traceState() maps any other non-empty kind to "unknown".
bool isKnownKind(std::string_view kind) {
    return kind == "prepared" || kind == "active" || kind == "restored" || kind == "error" ||
           kind == "outputChanged";
}

// A directory can pass the X_OK test too, so the regular file check is needed as well. stat
// follows symbolic links, so a link to an executable file is accepted.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; the caller
// here checks that first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MicError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kHelperFailed;
    }
}

} // namespace

// The client has to be owned by a shared_ptr, because launch() and the public calls use
// weak_from_this() and shared_from_this().
std::shared_ptr<SpeakerRouteClient> SpeakerRouteClient::make(const asio::any_io_executor& executor,
                                                             std::optional<std::filesystem::path> executable,
                                                             SpeakerRouteTarget target, platform::Clock* clock) {
    std::filesystem::path path =
        executable ? std::move(*executable) : platform::Bundle::main().bundlePath() / kHelperRelativePath;
    return std::make_shared<SpeakerRouteClient>(executor, std::move(path), target, clock);
}

// The clock is kept as a raw pointer and a null one selects the system clock. An injected clock
// must outlive the client and its heartbeat task.
SpeakerRouteClient::SpeakerRouteClient(const asio::any_io_executor& executor, std::filesystem::path executable,
                                       SpeakerRouteTarget target, platform::Clock* clock)
    : Actor(strandOf(executor)),
      executable_(std::move(executable)),
      target_(target),
      clock_(clock ? clock : &platform::SystemUptimeClock::shared()),
      generation_(UUID::random()) {}

// Closing the command pipe gives a helper that is still running the end of its input.
SpeakerRouteClient::~SpeakerRouteClient() { closeWriter(); }

// MARK: traces

std::string SpeakerRouteClient::traceState() const {
    if (event_.empty()) return "idle";
    if (isKnownKind(event_)) return event_;
    return "unknown";
}

// Each record carries the generation current at the time of the call, so a trace made after
// generation_ changes belongs to the new instance.
void SpeakerRouteClient::trace(std::string_view event, std::string from, std::string to, StateTraceOutcome outcome,
                               std::string reason, StateTraceFields fields, StateTraceFrequency frequency) {
    if (!DiagnosticRun::tracingActive()) return;
    StateTraceContext context;
    context.connectionID = generation_.uuidString();
    StateTraceLogger::record(StateTraceRecord("route.client", std::string(event), std::move(from), std::move(to),
                                              outcome, std::move(reason), std::move(context), std::move(fields),
                                              frequency, std::nullopt));
}

// MARK: launch

asio::awaitable<void> SpeakerRouteClient::prepare(bool recoverOnly) {
    co_return co_await onStrand(launch(recoverOnly, false));
}

// There is no pause between the process_ check and the assignment of process_ below, so two
// launches that overlap on the strand can't both spawn a child. ownsStop is true when the caller
// is already the running stop task.
asio::awaitable<void> SpeakerRouteClient::launch(bool recoverOnly, bool ownsStop) {
    assertOnStrand("SpeakerRouteClient::launch");
    if (process_) throw MicError(kAlreadyRunning);
    // Recover mode is let through here, because it is the way a pending failure gets cleared.
    if (!recoverOnly && restorationFailure_) throw MicError(kRetryRestoreFirst);
    if (!isExecutableFile(executable_)) throw MicError(kHelperMissing);

    // The token changes before the fields are reset, so events still queued from an older reader
    // are rejected by receive() and can't fill the fresh state.
    generation_ = UUID::random();
    const UUID token = generation_;

    platform::ProcessOptions options;
    options.executable = executable_;
    const std::string prefix = std::string(kTraceRouteIDVariable) + "=";
    for (auto& entry : Process::currentEnvironment()) {
        // An inherited value of the trace variable is dropped, so the child sees just the entry
        // added after the loop.
        if (entry.rfind(prefix, 0) != 0) options.environment.push_back(std::move(entry));
    }
    options.environment.push_back(prefix + token.uuidString());
    // Recover mode takes precedence over the target: a shared mix client that recovers passes
    // "--recover" alone.
    if (recoverOnly) {
        options.arguments = {"--recover"};
    } else if (target_ == SpeakerRouteTarget::sharedMixTrial) {
        options.arguments = {"--shared-mix-trial"};
    }
    options.standardInput = platform::ProcessStream::pipe;
    options.standardOutput = platform::ProcessStream::pipe;
    options.standardError = platform::ProcessStream::null;

    // Taken before event_ is cleared; afterwards traceState() would answer "idle" and the reset
    // could not be traced as a transition.
    const std::string before = traceState();
    event_.clear();
    error_.reset();
    outputClosed_ = false;
    trace("prepare.reset", before, "idle", before == "idle" ? StateTraceOutcome::accepted : StateTraceOutcome::transition);

    // Writes to a helper that has gone must fail with EPIPE, never raise a signal.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) throw MicError(kPipeUnprotected);

    auto child = std::make_shared<Process>(Process::spawn(options));
    process_ = child;
    {
        const std::string state = traceState();
        trace("helper.launched", state, state, StateTraceOutcome::accepted, {},
              {{"helperPID", std::to_string(child->pid())}});
    }

    // From here the client owns this descriptor. Recover mode takes no commands, so its pipe is
    // closed at once and writer_ stays -1; otherwise closeWriter() closes it.
    const int input = child->releaseStandardInput();
    if (recoverOnly) {
        ::close(input);
    } else {
        const int flags = ::fcntl(input, F_GETFL);
        if (flags >= 0) ::fcntl(input, F_SETFL, flags | O_NONBLOCK);
        writer_ = input;
    }
    const std::weak_ptr<SpeakerRouteClient> weak = weak_from_this();
    // The reader takes over the output descriptor and keeps its own copy of the token, which ties
    // everything it delivers to this instance.
    readerTask_ = platform::Task<void>::start(strand(), readOutput(weak, child->releaseStandardOutput(), token));

    std::string expected = "restored";
    if (!recoverOnly) {
        expected = "prepared";
        heartbeat_ = platform::Task<void>::start(strand(), beat(weak, clock_));
    }

    // C++ forbids co_await inside a catch handler, so the error is kept here, the helper is
    // stopped after the handler, and the error is rethrown last.
    std::exception_ptr failure;
    try {
        auto wait = waitFor(expected, child);
        co_await std::move(wait);
    } catch (...) {
        failure = std::current_exception();
    }
    // While this call was waiting, another stop may have released the child; then there is nothing
    // left to clean up. A recover instance is stopped on success too, as its work is done with
    // "restored".
    if (process_ == child && (failure || recoverOnly)) {
        // stopBody() would find the stop task that is running this very launch and wait for it,
        // which could never end. The owner of the stop therefore calls stopResources() directly.
        if (ownsStop) {
            co_await stopResources();
        } else {
            co_await stopBody();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// MARK: reading and receiving

asio::awaitable<void> SpeakerRouteClient::readOutput(std::weak_ptr<SpeakerRouteClient> client, int fd, UUID token) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, fd);
    std::string buffer;
    bool skipping = false; // inside a line that ran over the limit
    std::optional<std::string> readError;
    std::vector<char> chunk(4096);

    // Lines that don't decode are dropped. The client is locked just for the call, so the reader
    // doesn't keep it alive between reads.
    auto deliver = [&](std::string_view line) {
        auto event = RouteHelperEvent::decode(line);
        if (!event) return;
        if (auto self = client.lock()) self->receive(*event, token);
    };

    for (;;) {
        std::error_code error;
        auto completion = asio::redirect_error(asio::use_awaitable, error);
        const std::size_t count = co_await stream.async_read_some(asio::buffer(chunk), completion);
        if (error) {
            // End of file is the normal end of the helper's output and isn't reported as an error.
            if (error != asio::error::eof) readError = error.message();
            break;
        }
        buffer.append(chunk.data(), count);
        // One read may hold several lines or part of one: after "a\nb" the line "a" is delivered
        // and "b" waits in the buffer for its line feed.
        for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            if (!skipping) deliver(std::string_view(buffer).substr(0, end));
            skipping = false;
            buffer.erase(0, end + 1);
        }
        // Checked on the unfinished rest only: 65,536 bytes are kept, 65,537 are thrown away. With
        // reads of at most 4,096 bytes the buffer never holds more than 69,632.
        if (buffer.size() > kLineLimit) {
            buffer.clear();
            skipping = true;
        }
    }
    // The last line may come without a line feed; it still counts unless it is the tail of a
    // skipped line.
    if (!buffer.empty() && !skipping) deliver(buffer);
    if (readError) {
        // A read failure takes the same path as an error sent by the helper, including the token
        // check.
        if (auto self = client.lock()) self->receive(RouteHelperEvent{"error", readError}, token);
    }
    std::error_code ignored;
    stream.close(ignored);
    // Comes after the last events, so an observer gets the helper's own error text, if there is
    // one, before the general "exited" text.
    if (auto self = client.lock()) self->outputEnded(token);
}

// event_ holds only the latest kind, whereas error_ stays set until the next launch. A "restored"
// that follows an "error" therefore changes event_ but leaves the error text in place.
void SpeakerRouteClient::receive(const RouteHelperEvent& event, const UUID& token) {
    assertOnStrand("SpeakerRouteClient::receive");
    if (token != generation_) {
        const std::string state = traceState();
        trace("event.ignored", state, state, StateTraceOutcome::ignored, "staleGeneration");
        return;
    }
    const std::string earlier = traceState();
    event_ = event.kind;
    const std::string now = traceState();
    StateTraceOutcome outcome = StateTraceOutcome::transition;
    if (event.kind == "error") {
        outcome = StateTraceOutcome::failed;
    } else if (earlier == now) {
        outcome = StateTraceOutcome::accepted;
    }
    trace("event." + now, earlier, now, outcome);
    if (event.kind == "error" || event.kind == "outputChanged") error_ = event.message.value_or(kHelperFailed);
    if (error_) {
        finishFailureObserver(error_);
    } else if (earlier == "active" && event_ != "active") {
        finishFailureObserver(std::string(kHelperExited));
    }
}

void SpeakerRouteClient::outputEnded(const UUID& token) {
    assertOnStrand("SpeakerRouteClient::outputEnded");
    if (token != generation_) return;
    // From now on activeFailure() reports a failure even if the process itself hasn't exited yet.
    outputClosed_ = true;
    finishFailureObserver(error_ ? error_ : std::optional<std::string>(kHelperExited));
}

// The observer is taken out of the field before its feed is touched, so it can be finished once
// only and later calls do nothing. Without a reason the stream ends with no value, as in a
// requested stop.
void SpeakerRouteClient::finishFailureObserver(std::optional<std::string> reason) {
    if (!failureObserver_) return;
    auto observer = std::move(*failureObserver_);
    failureObserver_.reset();
    if (reason) observer.feed.yield(std::move(*reason));
    observer.feed.finish();
}

// MARK: commands and waits

asio::awaitable<void> SpeakerRouteClient::beat(std::weak_ptr<SpeakerRouteClient> client, platform::Clock* clock) {
    for (;;) {
        {
            auto self = client.lock();
            if (!self) co_return;
            try {
                self->command("heartbeat");
            } catch (...) {
                co_return; // the helper has gone or its input is closed
            }
        }
        co_await clock->sleepUntil(clock->now() + kHeartbeatInterval);
    }
}

// Sends the name and a line feed, so "stop" becomes "stop\n". It throws if the writer is closed or
// the write fails, and callers decide whether that matters.
void SpeakerRouteClient::command(std::string_view name) {
    assertOnStrand("SpeakerRouteClient::command");
    if (writer_ < 0) throw MicError(kHelperEnded);
    const std::string state = traceState();
    trace("command." + std::string(name), state, state, StateTraceOutcome::accepted, {}, {},
          name == "heartbeat" ? StateTraceFrequency::frequent : StateTraceFrequency::control);
    std::string line(name);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(writer_, rest.data(), rest.size());
        // An interrupted write is repeated with the same bytes. A full pipe is not waited for: it
        // reaches the throw below like any other error.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::system_error(errno, std::generic_category(), "写入输出恢复程序失败");
        // A write may take fewer bytes than offered; the loop continues with the remainder.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Each sleep frees the strand so that receive() can run. The fields are tested before the time
// limit, so an event that came in during the last sleep still counts, and a matching event wins
// over a stored error.
asio::awaitable<void> SpeakerRouteClient::waitFor(std::string_view kind, std::shared_ptr<Process> child) {
    const Instant start = clock_->now();
    for (;;) {
        if (event_ == kind) {
            if (process_ == child) co_return;
            throw CancellationError();
        }
        // The instance was stopped or replaced during a pause. That is a cancellation for this
        // waiter, not a failure of the helper.
        if (process_ != child) throw CancellationError();
        if (error_) throw MicError(*error_);
        const Instant now = clock_->now();
        if (now - start >= kEventWait) throw MicError(kHelperTimedOut);
        co_await clock_->sleepUntil(now + kPollInterval);
    }
}

// MARK: activation and checks

asio::awaitable<void> SpeakerRouteClient::activate() {
    // Taken before the switch to the strand, so the client stays alive until the body has ended,
    // even if the caller's reference goes away.
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> {
        if (!self->process_) throw MicError(kHelperEnded);
        self->command("activate");
        // The process is passed by value, so waitFor() can compare it with process_ after each
        // pause.
        auto wait = self->waitFor("active", self->process_);
        co_await std::move(wait);
    };
    co_return co_await onStrand(body());
}

// Doesn't block: a known exit status is used first, otherwise tryWait() is asked once. A null
// child counts as not running.
bool SpeakerRouteClient::childRunning(const std::shared_ptr<Process>& child) {
    if (!child) return false;
    if (child->exitStatus()) return false;
    return !child->tryWait().has_value();
}

// No value means the route is working. That needs a live process, "active" as the latest event and
// an open output; a stored error text takes priority over the general one.
std::optional<std::string> SpeakerRouteClient::activeFailure() {
    if (error_) return error_;
    if (process_ && childRunning(process_) && event_ == "active" && !outputClosed_) return std::nullopt;
    return std::string(kHelperExited);
}

asio::awaitable<void> SpeakerRouteClient::check() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> {
        if (auto failure = self->activeFailure()) throw MicError(*failure);
        co_return;
    };
    co_return co_await onStrand(body());
}

asio::awaitable<RouteFailureStream> SpeakerRouteClient::activeFailures() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<RouteFailureStream> {
        if (self->failureObserver_) {
            auto earlier = std::move(*self->failureObserver_);
            self->failureObserver_.reset();
            earlier.feed.finish();
        }
        // The id ties the end callback to this one stream. Without it, a late callback from a
        // replaced stream would remove its successor's observer.
        const UUID id = UUID::random();
        std::weak_ptr<SpeakerRouteClient> weak = self;
        auto strand = self->strand();
        auto made = RouteFailureStream::make([weak, id, strand] {
            // Posted to the strand, because the callback may run elsewhere and failureObserver_
            // belongs to the strand.
            asio::post(strand, [weak, id] {
                if (auto client = weak.lock()) client->removeFailureObserver(id);
            });
        });
        RouteFailureStream stream = std::move(made.first);
        RouteFailureFeed feed = std::move(made.second);
        // The check and the registration have no pause between them, so no failure can slip
        // through unseen. A route that has already failed yields its text at once.
        if (auto failure = self->activeFailure()) {
            feed.yield(std::move(*failure));
            feed.finish();
        } else {
            self->failureObserver_ = FailureObserver{id, std::move(feed)};
        }
        co_return stream;
    };
    co_return co_await onStrand(body());
}

void SpeakerRouteClient::removeFailureObserver(const UUID& id) {
    assertOnStrand("SpeakerRouteClient::removeFailureObserver");
    if (failureObserver_ && failureObserver_->id == id) failureObserver_.reset();
}

// MARK: stop

asio::awaitable<void> SpeakerRouteClient::stop() { co_return co_await onStrand(stopBody()); }

asio::awaitable<void> SpeakerRouteClient::stopBody() {
    assertOnStrand("SpeakerRouteClient::stop");
    {
        const std::string state = traceState();
        trace("stop.request", state, state, StateTraceOutcome::accepted);
    }
    // Overlapping stops share one task, so the helper gets one shutdown sequence. The handle is
    // copied, because stopTask_ may be reset while this caller waits.
    if (stopTask_) {
        platform::Task<void> running = *stopTask_;
        co_await running.value();
        co_return;
    }
    auto self = shared_from_this();
    platform::Task<void> task =
        platform::Task<void>::start(strand(), [self]() -> asio::awaitable<void> { co_await self->stopResources(); });
    stopTask_ = task;
    try {
        co_await task.value();
    } catch (...) {
        // The stop's body reports through restorationFailure; nothing else to hand on.
    }
    // Cleared only if it is still this call's task, so that a newer stop isn't forgotten.
    if (stopTask_ == task) stopTask_.reset();
    const std::string state = traceState();
    trace("stop.end", state, state, restorationFailure_ ? StateTraceOutcome::failed : StateTraceOutcome::end);
}

// Setting -1 makes repeated calls harmless and lets command() recognise a closed pipe.
void SpeakerRouteClient::closeWriter() noexcept {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
}

// With a process it shuts that process down; without one it retries a pending restoration. Run it
// through stopBody(), or from a launch that the stop itself started.
asio::awaitable<void> SpeakerRouteClient::stopResources() {
    assertOnStrand("SpeakerRouteClient::stopResources");
    if (!process_) {
        if (restorationFailure_ && pendingJournal_) {
            std::error_code error;
            // The failure is dropped only when the journal is known to be gone. If the lookup
            // itself fails, error is set and the retry below goes ahead.
            if (!std::filesystem::exists(*pendingJournal_, error) && !error) {
                restorationFailure_.reset();
                pendingJournal_.reset();
                co_return;
            }
        }
        if (restorationFailure_) {
            std::exception_ptr failure;
            try {
                // A successful recover launch ends in a nested stopResources() call that clears
                // restorationFailure_. A failed one throws, and its text replaces the old reason.
                co_await launch(true, true);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) restorationFailure_ = describe(failure);
        }
        co_return;
    }
    const std::shared_ptr<Process> child = process_;
    // Done before "stop" is sent; otherwise the helper's "restored" would reach the observer as an
    // unexpected exit.
    finishFailureObserver(std::nullopt);
    if (heartbeat_) {
        heartbeat_->cancel();
        heartbeat_.reset();
    }
    try {
        command("stop");
    } catch (...) {
        // No writer (recover mode) or a helper that has gone: the end of its input follows anyway.
    }
    closeWriter();

    const Instant start = clock_->now();
    // The wait ends at the exit or after 3 s, looking every 10 ms.
    while (childRunning(child) && clock_->now() - start < kExitWait) {
        try {
            co_await clock_->sleepUntil(clock_->now() + kPollInterval);
        } catch (const CancellationError&) {
            // The stop runs to its end: the output's restoration is what it waits for.
        }
    }
    if (childRunning(child)) {
        const std::string state = traceState();
        trace("stop.timeout", state, state, StateTraceOutcome::failed, "helperStillRunning");
        // process_, the reader and the token are kept, so a late "restored" is still accepted and
        // the next stop waits again for the same child.
        restorationFailure_ = kStillRunning;
        co_return;
    }
    // The child can exit with its last line still unread. Waiting for the reader puts a final
    // "restored" into event_ before it is judged below.
    if (readerTask_) {
        platform::Task<void> reader = *readerTask_;
        try {
            co_await reader.value();
        } catch (...) {
        }
    }
    if (event_ == "restored") {
        restorationFailure_.reset();
        pendingJournal_.reset();
    } else {
        restorationFailure_ = error_ ? *error_ : std::string(kNotConfirmed);
    }
    if (process_ == child) {
        readerTask_.reset();
        process_.reset();
        // A fresh token makes anything that still arrives from the ended instance stale.
        generation_ = UUID::random();
    }
}

asio::awaitable<std::optional<std::string>> SpeakerRouteClient::restorationFailure() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<std::optional<std::string>> { co_return self->restorationFailure_; };
    co_return co_await onStrand(body());
}

asio::awaitable<void> SpeakerRouteClient::keepRestorationPending(std::string text, std::filesystem::path journal) {
    auto self = shared_from_this();
    // The closure captures nothing and takes its data as parameters, which are stored in the
    // coroutine's frame. The closure object is gone after this statement, so captures would
    // dangle.
    auto body = [](std::shared_ptr<SpeakerRouteClient> client, std::string reason,
                   std::filesystem::path file) -> asio::awaitable<void> {
        // The first pending failure wins, and its text and journal are left as they are.
        if (client->restorationFailure_) co_return;
        client->restorationFailure_ = std::move(reason);
        client->pendingJournal_ = std::move(file);
        co_return;
    }(self, std::move(text), std::move(journal));
    co_await onStrand(std::move(body));
}

asio::awaitable<UUID> SpeakerRouteClient::currentGeneration() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<UUID> { co_return self->generation_; };
    co_return co_await onStrand(body());
}

asio::awaitable<std::string> SpeakerRouteClient::currentTraceState() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<std::string> { co_return self->traceState(); };
    co_return co_await onStrand(body());
}

} // namespace jorvale
