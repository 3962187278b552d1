/*
 * Moves evidence batches from their producers to one serial queue through a bounded waiting list.
 * enqueue() stores a batch or adds its rows to the drop count, and posts a drain only when none is
 * pending. drain() takes all waiting work under lock_, runs it outside, and loops until nothing is
 * left. The list, the drop counters and the draining flag change only under that lock.
 */
#include "Shared/Diagnostics/SpeakerEvidenceExport.h"

#include "Platform/Foundation/Log.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/QueueJob.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace jorvale {

// The guard exists before the thread starts, so run() keeps waiting while no work is posted.
struct SpeakerEvidenceExport::Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
    Thread() {
        thread = std::thread([this] {
            // Linux refuses thread names longer than 15 characters; this one has 14.
            pthread_setname_np(pthread_self(), "speaker-evidnc");
            context.run();
        });
    }
    ~Thread() {
        guard.reset();
        // Makes run() return after the handler in progress, leaving queued ones unrun. The join
        // must follow before the context is destroyed.
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

namespace {
bool hasArgument(const char* flag) {
    const auto& arguments = DiagnosticRun::arguments();
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}
} // namespace

bool SpeakerEvidenceExport::isEnabled() {
    static const bool value = hasArgument("--speaker-capture-evidence") || hasArgument("--speaker-transport-evidence") ||
                              hasArgument("--speaker-playout-evidence");
    return value;
}

bool SpeakerEvidenceExport::synchronous() {
    static const bool value = hasArgument("--speaker-synchronous-evidence");
    return value;
}

SpeakerEvidenceExport& SpeakerEvidenceExport::shared() {
    static SpeakerEvidenceExport* instance = new SpeakerEvidenceExport(kCapacity, [](std::uint64_t epoch, long rows) {
        static const platform::Log log("com.jorvale.audio", "SpeakerEvidenceExport");
        log.log("speakerEvidenceExportDropped epoch=" + std::to_string(epoch) + " rows=" + std::to_string(rows));
    });
    return *instance;
}

void SpeakerEvidenceExport::exportBatch(std::uint64_t epoch, long rows, Batch batch) {
    if (synchronous()) return batch();
    shared().enqueue(epoch, rows, std::move(batch));
}

SpeakerEvidenceExport::SpeakerEvidenceExport(std::size_t capacity, DropReport reportDrop)
    : thread_(std::make_unique<Thread>()),
      queue_(std::make_unique<platform::SerialQueue>(thread_->context.get_executor(), "com.jorvale.speaker-evidence")),
      capacity_(capacity),
      reportDrop_(std::move(reportDrop)) {}

SpeakerEvidenceExport::SpeakerEvidenceExport(platform::SerialQueue queue, std::size_t capacity, DropReport reportDrop)
    : queue_(std::make_unique<platform::SerialQueue>(std::move(queue))), capacity_(capacity), reportDrop_(std::move(reportDrop)) {}

SpeakerEvidenceExport::~SpeakerEvidenceExport() {
    queue_.reset(); // its strand belongs to the context of the thread
    thread_.reset();
}

void SpeakerEvidenceExport::enqueue(std::uint64_t epoch, long rows, Batch batch) {
    {
        std::lock_guard guard(lock_);
        if (pending_.batches.size() >= capacity_) {
            // With the list full, a drop of 5 rows in epoch 7 records epoch 7; 3 more rows in
            // epoch 8 make it 8 rows with epoch 0, which then stays 0 until a drain takes the
            // counters.
            if (pending_.droppedRows == 0) {
                pending_.droppedEpoch = epoch;
            } else if (pending_.droppedEpoch != epoch) {
                pending_.droppedEpoch = 0;
            }
            pending_.droppedRows += rows;
        } else {
            pending_.batches.push_back(std::move(batch));
        }
        // A drain already posted or running will find this work, because it clears the flag only
        // under this lock and only when nothing waits.
        if (pending_.draining) return;
        pending_.draining = true;
    }
    queue_->post([this] { drain(); });
}

void SpeakerEvidenceExport::drain() {
    for (;;) {
        std::vector<Batch> batches;
        long droppedRows = 0;
        std::uint64_t droppedEpoch = 0;
        {
            std::lock_guard guard(lock_);
            if (pending_.batches.empty() && pending_.droppedRows <= 0) {
                pending_.draining = false;
                return;
            }
            // The swap empties the list, so up to capacity_ new batches can wait while these run,
            // and a batch may itself call enqueue().
            batches.swap(pending_.batches);
            droppedRows = pending_.droppedRows;
            droppedEpoch = pending_.droppedEpoch;
            pending_.droppedRows = 0;
            pending_.droppedEpoch = 0;
        }
        for (auto& batch : batches) batch();
        if (droppedRows > 0) reportDrop_(droppedEpoch, droppedRows);
    }
}

asio::awaitable<void> SpeakerEvidenceExport::flush() {
    // The empty job runs behind a drain already posted, which returns only once nothing is
    // waiting.
    std::function<void()> job = [] {};
    auto running = runQueueJob<void>(*queue_, std::move(job));
    co_await std::move(running);
}

} // namespace jorvale
