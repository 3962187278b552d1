#pragma once
// Writes the speaker path's evidence batches off their producers' executors: each batch is a unit of work run
// in order on one serial queue of its own; at most 32 batches wait, further ones are dropped and the drop is
// reported with one line per drain pass ("speakerEvidenceExportDropped epoch=… rows=…", epoch 0 when drops
// of several epochs mixed).
//
// 1. enqueue() may be called from any thread; it takes one short lock and schedules at most one drain at a
//    time. Batches and the drop report never run under the lock, never concurrently and never out of order.
// 2. flush() resumes its caller once every batch that waited when it was called has run.
// 3. The switches "--speaker-capture-evidence", "--speaker-transport-evidence" and
//    "--speaker-playout-evidence" enable it (read once); "--speaker-synchronous-evidence" runs each batch at
//    once on its producer's thread.

#include "Platform/Foundation/SerialQueue.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace jorvale {

class SpeakerEvidenceExport {
public:
    static constexpr std::size_t kCapacity = 32;
    using Batch = std::function<void()>;
    using DropReport = std::function<void(std::uint64_t epoch, long rows)>;

    static bool isEnabled();
    static bool synchronous();
    static SpeakerEvidenceExport& shared();
    // Runs the batch now when synchronous, else queues it on the shared export.
    static void exportBatch(std::uint64_t epoch, long rows, Batch batch);

    // Without a queue: a thread of the export's own.
    SpeakerEvidenceExport(std::size_t capacity, DropReport reportDrop);
    SpeakerEvidenceExport(platform::SerialQueue queue, std::size_t capacity, DropReport reportDrop);
    ~SpeakerEvidenceExport();
    SpeakerEvidenceExport(const SpeakerEvidenceExport&) = delete;
    SpeakerEvidenceExport& operator=(const SpeakerEvidenceExport&) = delete;

    void enqueue(std::uint64_t epoch, long rows, Batch batch);
    asio::awaitable<void> flush();

private:
    struct Pending {
        std::vector<Batch> batches;
        long droppedRows = 0;
        std::uint64_t droppedEpoch = 0;
        bool draining = false;
    };
    struct Thread;

    void drain();

    std::unique_ptr<Thread> thread_;
    std::mutex lock_;
    Pending pending_;
    std::unique_ptr<platform::SerialQueue> queue_;
    std::size_t capacity_;
    DropReport reportDrop_;
};

} // namespace jorvale
