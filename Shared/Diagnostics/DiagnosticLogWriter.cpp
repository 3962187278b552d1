#include "Shared/Diagnostics/DiagnosticLogWriter.h"

#include "Platform/Foundation/Bundle.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/DiagnosticSQLiteError.h"

#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace jorvale {
namespace {

std::string dropMarker(std::int64_t count) {
    return "{\"event\":\"localLog.dropped\",\"count\":" + std::to_string(count) + "}";
}

bool isSummary(const StateTraceEnvelope& envelope) { return envelope.record.machine == "audio.summary"; }

// The file is not a database, or its pages do not hold together: no later attempt can store into it.
bool isDamage(const DiagnosticSQLiteError& error) {
    return error.code() == SQLITE_CORRUPT || error.code() == SQLITE_NOTADB;
}

constexpr const char* kDamagedSuffix = ".unreadable";

} // namespace

// The queue's own thread when no executor is injected.
struct DiagnosticLogWriter::OwnThread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;

    OwnThread() {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "diagnostics.log");
            context.run();
        });
    }
    ~OwnThread() { stop(); }
    void stop() {
        guard.reset();
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

struct DiagnosticLogWriter::Core : std::enable_shared_from_this<Core> {
    struct Event {
        StateTraceEnvelope envelope;
        bool persist = false;
    };
    struct AudioOperation {
        bool remove = false;
        std::string name;
        DiagnosticAudioFile file;
        // An index that replaced a held remove of the same part: the remove's clearing of the exported mark
        // must still happen first.
        bool removeFirst = false;
    };

    Core(std::filesystem::path folder, const asio::any_io_executor& executor, Dependencies dependencies)
        : queue(executor, kQueueLabel),
          // Clocks of our own rather than the process-wide ones: the queue may still run while the process
          // exits and static objects are being destroyed.
          ownFlushClock(dependencies.flushClock ? nullptr : std::make_unique<platform::SystemUptimeClock>()),
          ownRetryClock(dependencies.retryClock ? nullptr : std::make_unique<platform::SystemContinuousClock>()),
          flushClock(dependencies.flushClock ? dependencies.flushClock : ownFlushClock.get()),
          retryClock(dependencies.retryClock ? dependencies.retryClock : ownRetryClock.get()),
          wallClock(dependencies.wallClock),
          switches(dependencies.switches ? *dependencies.switches : DiagnosticRun::switches()),
          logger(dependencies.log ? *dependencies.log
                                  : platform::Log(platform::Bundle::main().bundleIdentifier().value_or("com.jorvale.tools"), "StateMachine")),
          directory(std::move(folder)) {
        events.reserve(kPendingLimit);
    }

    // Pending, under the mutex.
    std::mutex mutex;
    std::vector<Event> events;
    std::int64_t dropped = 0;
    std::int64_t durableDrops = 0;
    bool scheduled = false;

    platform::SerialQueue queue;
    std::unique_ptr<platform::Clock> ownFlushClock;
    std::unique_ptr<platform::Clock> ownRetryClock;
    platform::Clock* flushClock;
    platform::Clock* retryClock;
    platform::WallClock* wallClock; // null: the system's wall clock
    DiagnosticSwitches switches;

    double wallNow() const {
        if (wallClock) return wallClock->secondsSince1970();
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // Storage, on the queue only.
    platform::Log logger;
    std::filesystem::path directory;
    std::unique_ptr<DiagnosticDatabase> database;
    std::optional<Instant> retryAfter;
    std::int64_t carriedDrops = 0;
    std::deque<AudioOperation> heldAudio;
    bool retryScheduled = false;
    int failedAudioRetries = 0;

    void submit(const StateTraceEnvelope& envelope, bool persist) {
        // The copy is made before the lock, so the lock covers only the list and the counts.
        Event event{envelope, persist};
        const bool summary = isSummary(envelope);
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            if (events.size() < kPendingLimit) {
                events.push_back(std::move(event));
            } else {
                auto oldestSummary = summary ? events.end()
                                             : std::find_if(events.begin(), events.end(),
                                                            [](const Event& pending) { return isSummary(pending.envelope); });
                ++dropped;
                if (oldestSummary != events.end()) {
                    if (oldestSummary->persist) ++durableDrops;
                    events.erase(oldestSummary);
                    events.push_back(std::move(event));
                } else if (persist) {
                    ++durableDrops;
                }
            }
            schedule = !scheduled;
            scheduled = true;
        }
        // The deadline is taken now, at the first submit, not when the queue gets to the timed flush: a busy
        // queue must not add its busy time to the 100 ms.
        if (schedule) scheduleTimedFlush(flushClock->now() + flushDelay());
    }

    void scheduleTimedFlush(Instant deadline) {
        auto self = shared_from_this();
        asio::co_spawn(
            queue.executor(),
            [self, deadline]() -> asio::awaitable<void> {
                try {
                    co_await self->flushClock->sleepUntil(deadline);
                } catch (...) {
                    // A sleep cut short still flushes: the envelopes must not wait for the next submit.
                }
                self->flush(true);
            },
            asio::detached);
    }

    void flush(bool timerFired) {
        queue.assertCurrent("DiagnosticLogWriter::flush");
        std::vector<Event> taken;
        std::int64_t takenDropped = 0;
        std::int64_t takenDurable = 0;
        {
            std::lock_guard lock(mutex);
            taken.swap(events);
            events.reserve(kPendingLimit);
            takenDropped = std::exchange(dropped, 0);
            takenDurable = std::exchange(durableDrops, 0);
            if (timerFired) scheduled = false;
        }
        if (taken.empty() && takenDropped == 0) return;

        const bool console = switches.consoleLines();
        std::vector<DiagnosticDatabase::Row> rows;
        rows.reserve(taken.size() + 1);
        std::int64_t unstorable = 0;
        for (const auto& event : taken) {
            std::optional<std::string> line;
            try {
                line = event.envelope.canonicalJSON();
            } catch (...) {
                line.reset();
            }
            if (console && line) consoleLine(event.envelope, *line);
            if (!event.persist) continue;
            if (!line || line->size() > kLargestLine) {
                ++unstorable;
                continue;
            }
            rows.push_back(DiagnosticDatabase::Row{event.envelope.wallTime, std::move(*line)});
        }
        const std::int64_t envelopeRows = static_cast<std::int64_t>(rows.size());
        const std::int64_t markerCount = takenDurable + unstorable + carriedDrops;
        carriedDrops = 0;
        if (markerCount >= 1) {
            rows.push_back(DiagnosticDatabase::Row{wallNow(), dropMarker(markerCount)});
        }
        const std::int64_t allDropped = takenDropped + unstorable;
        if (console && allDropped >= 1) {
            logger.notice("diagnostic records dropped=" + std::to_string(allDropped));
        }
        if (rows.empty()) return;
        const bool stored = write([&](DiagnosticDatabase& db) { db.append(rows); });
        // What did not reach the database is still a loss the user should see: the next marker reports it.
        if (!stored) carriedDrops += envelopeRows + markerCount;
    }

    void consoleLine(const StateTraceEnvelope& envelope, const std::string& line) {
        const bool problem = envelope.record.outcome == StateTraceOutcome::rejected ||
                             envelope.record.outcome == StateTraceOutcome::failed;
        logger.write(problem ? platform::LogLevel::error : platform::LogLevel::info, "[TevraState] " + line);
    }

    bool paused() const { return retryAfter && retryClock->now() < *retryAfter; }

    void storeFailed() {
        retryAfter = retryClock->now() + retryDelay();
        // Always at error level: a failing store loses user data whether or not a console switch is on.
        logger.error("保存本地诊断失败");
    }

    template <typename Body>
    bool write(Body&& body) {
        queue.assertCurrent("DiagnosticLogWriter::write");
        if (paused()) return false;
        try {
            withDatabase(body);
        } catch (...) {
            storeFailed();
            scheduleAudioRetry();
            return false;
        }
        retryAfter.reset();
        drainAudio();
        return true;
    }

    // Runs `body` with the database, opened or created first. A damaged file is moved aside and the body runs
    // once more with a fresh one: keeping it would lose every later trace.
    template <typename Body>
    void withDatabase(Body&& body) {
        try {
            if (!database) database = std::make_unique<DiagnosticDatabase>(directory, kDatabaseLimit);
            body(*database);
        } catch (const DiagnosticSQLiteError& error) {
            if (!isDamage(error)) throw;
            moveDamagedAside(error);
            database = std::make_unique<DiagnosticDatabase>(directory, kDatabaseLimit);
            body(*database);
        }
    }

    // Keeps the damaged file (and its write-ahead log, which belongs to it) for people to look at, out of the
    // way of the fresh database.
    void moveDamagedAside(const DiagnosticSQLiteError& error) {
        database.reset();
        const std::filesystem::path file = directory / DiagnosticDatabase::kFileName;
        for (const char* part : {"", "-wal", "-shm"}) {
            std::filesystem::path from = file;
            from += part;
            std::filesystem::path aside = from;
            aside += kDamagedSuffix;
            std::error_code renameError;
            std::filesystem::rename(from, aside, renameError);
            if (renameError && renameError != std::errc::no_such_file_or_directory) {
                throw std::filesystem::filesystem_error("move aside", from, renameError);
            }
        }
        logger.error(std::string("diagnostic database damaged, moved aside: ") + error.what());
    }

    DiagnosticDatabase* openExisting() {
        queue.assertCurrent("DiagnosticLogWriter::openExisting");
        if (database) return database.get();
        std::error_code error;
        if (!std::filesystem::exists(directory / DiagnosticDatabase::kFileName, error)) return nullptr;
        try {
            database = std::make_unique<DiagnosticDatabase>(directory, kDatabaseLimit);
        } catch (const DiagnosticSQLiteError& damage) {
            if (!isDamage(damage)) throw;
            // As if there were none yet: the next store makes a fresh one.
            moveDamagedAside(damage);
            return nullptr;
        }
        return database.get();
    }

    void holdAudio(AudioOperation operation) {
        queue.assertCurrent("DiagnosticLogWriter::holdAudio");
        // A later operation on the same part replaces an earlier one, except that an index replacing a held
        // remove must still clear the part's exported mark first.
        for (auto held = heldAudio.begin(); held != heldAudio.end();) {
            if (held->name != operation.name) {
                ++held;
                continue;
            }
            if (held->remove || held->removeFirst) operation.removeFirst = !operation.remove;
            held = heldAudio.erase(held);
        }
        if (heldAudio.size() >= kHeldAudioLimit) {
            logger.error("diagnostic audio index dropped name=" + heldAudio.front().name);
            heldAudio.pop_front();
        }
        heldAudio.push_back(std::move(operation));
        drainAudio();
    }

    void drainAudio() {
        queue.assertCurrent("DiagnosticLogWriter::drainAudio");
        if (heldAudio.empty()) return;
        if (paused()) {
            scheduleAudioRetry();
            return;
        }
        try {
            withDatabase([this](DiagnosticDatabase& db) {
                while (!heldAudio.empty()) {
                    const AudioOperation& operation = heldAudio.front();
                    if (operation.remove || operation.removeFirst) db.removeAudio(operation.name);
                    if (!operation.remove) db.upsertAudio(operation.file);
                    heldAudio.pop_front();
                }
            });
        } catch (...) {
            storeFailed();
            scheduleAudioRetry();
            return;
        }
        retryAfter.reset();
        failedAudioRetries = 0;
    }

    void scheduleAudioRetry() {
        queue.assertCurrent("DiagnosticLogWriter::scheduleAudioRetry");
        if (heldAudio.empty() || retryScheduled || !retryAfter) return;
        retryScheduled = true;
        auto self = shared_from_this();
        const Instant deadline = *retryAfter;
        asio::co_spawn(
            queue.executor(),
            [self, deadline]() -> asio::awaitable<void> {
                try {
                    co_await self->retryClock->sleepUntil(deadline);
                } catch (...) {
                }
                self->retryScheduled = false;
                self->retryHeldAudio();
            },
            asio::detached);
    }

    void retryHeldAudio() {
        queue.assertCurrent("DiagnosticLogWriter::retryHeldAudio");
        if (heldAudio.empty()) return;
        if (paused()) {
            scheduleAudioRetry();
            return;
        }
        drainAudio();
        if (heldAudio.empty()) return;
        if (++failedAudioRetries >= kAudioRetryLimit) {
            logger.error("diagnostic audio index given up count=" + std::to_string(heldAudio.size()));
            heldAudio.clear();
            failedAudioRetries = 0;
        }
    }
};

DiagnosticLogWriter::DiagnosticLogWriter(std::filesystem::path directory)
    : DiagnosticLogWriter(std::move(directory), Dependencies{}) {}

DiagnosticLogWriter::DiagnosticLogWriter(std::filesystem::path directory, Dependencies dependencies) {
    asio::any_io_executor executor;
    if (dependencies.executor) {
        executor = *dependencies.executor;
    } else {
        ownThread_ = std::make_unique<OwnThread>();
        executor = ownThread_->context.get_executor();
    }
    core_ = std::make_shared<Core>(std::move(directory), executor, std::move(dependencies));
}

DiagnosticLogWriter::~DiagnosticLogWriter() {
    // The queue's strand must go while its io_context still exists: stop the thread, drop our share of
    // the core, then let the io_context destroy the work that still holds the rest.
    if (ownThread_) ownThread_->stop();
    core_.reset();
    ownThread_.reset();
}

void DiagnosticLogWriter::submit(const StateTraceEnvelope& envelope, bool persist) noexcept {
    try {
        core_->submit(envelope, persist);
    } catch (...) {
        // Out of memory: this envelope is lost; the caller never learns of it.
    }
}

void DiagnosticLogWriter::index(const DiagnosticAudioFile& file) noexcept {
    try {
        auto core = core_;
        core->queue.post([core, file] { core->holdAudio(Core::AudioOperation{false, file.name, file}); });
    } catch (...) {
    }
}

void DiagnosticLogWriter::removeAudio(const std::string& name) noexcept {
    try {
        auto core = core_;
        core->queue.post([core, name] { core->holdAudio(Core::AudioOperation{true, name, {}}); });
    } catch (...) {
    }
}

void DiagnosticLogWriter::enqueueAccess(AccessJob job) {
    auto core = core_;
    core->queue.post([core, job = std::move(job)]() mutable {
        core->flush(false);
        DiagnosticDatabase* database = nullptr;
        std::exception_ptr openError;
        try {
            database = core->openExisting();
        } catch (...) {
            openError = std::current_exception();
        }
        job(database, openError);
    });
}

const platform::SerialQueue& DiagnosticLogWriter::queue() const { return core_->queue; }
const std::filesystem::path& DiagnosticLogWriter::directory() const { return core_->directory; }

} // namespace jorvale
