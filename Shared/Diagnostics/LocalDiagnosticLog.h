#pragma once
// The folder of older trace files: newline-delimited JSON files named "trace-<ms since 1970, 20 digits>-
// <UUID>.ndjson". Lists them, reads one whole for export, copies one out, marks exported files with the
// extended attribute "user.com.jorvale.log-exported" on the file itself, and deletes them on request.
//
// 1. Every operation but construction is one job on the serial queue "com.jorvale.diagnostic-files" (a
//    thread of the log's own); the caller is resumed on its own executor with the result or error. Jobs
//    never overlap.
// 2. The shared instance keeps its files in a per-user private folder (the platform's temporary folder:
//    $XDG_RUNTIME_DIR/jorvale or a 0700 cache folder, owner and mode checked), never in a shared /tmp.
//    Files are created 0600 without following links; the export mark is read and written without
//    following links; listing keeps regular files only.
// 3. The shared instance is built with recording off; record() then refuses everything. With recording on,
//    records are appended to the active file at the next flush(), rotating at `fileLimit` bytes and keeping
//    at most `segmentLimit` files.

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/WallClock.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jorvale {

class LocalDiagnosticLog {
public:
    static constexpr const char* kQueueLabel = "com.jorvale.diagnostic-files";
    static constexpr const char* kExportAttribute = "user.com.jorvale.log-exported";

    struct Entry {
        std::filesystem::path url;
        double createdAt = 0; // seconds since 1970
        std::string shortID;
        bool exported = false;
        bool operator==(const Entry&) const = default;

        struct Identity {
            double createdAt = 0;
            UUID uuid;
        };
        // The creation time and UUID of a trace file name, or nothing when it is not one.
        static std::optional<Identity> identity(const std::filesystem::path& file);
    };

    struct ExportSnapshot {
        Entry entry;
        std::string contents;
    };

    static LocalDiagnosticLog& shared();
    // <private temporary folder>/<bundle identifier, else "Jorvale">/Diagnostics.
    static std::filesystem::path sharedDirectory();

    LocalDiagnosticLog(std::filesystem::path directory, bool enabled, std::int64_t fileLimit, int segmentLimit,
                       platform::WallClock& clock = platform::WallClock::system());
    ~LocalDiagnosticLog();
    LocalDiagnosticLog(const LocalDiagnosticLog&) = delete;
    LocalDiagnosticLog& operator=(const LocalDiagnosticLog&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::int64_t fileLimit() const { return fileLimit_; }
    int segmentLimit() const { return segmentLimit_; }

    // Thread-safe; refused (and counted) while recording is off.
    void record(std::string line);

    asio::awaitable<void> flush();
    asio::awaitable<std::vector<Entry>> entries();
    asio::awaitable<ExportSnapshot> prepareExport(Entry entry);
    asio::awaitable<bool> exportEntry(Entry entry, std::filesystem::path destination);
    asio::awaitable<void> markExported(Entry entry);
    asio::awaitable<void> clear();

private:
    struct Writer;
    struct Pending {
        std::vector<std::string> records;
        std::int64_t dropped = 0;
        bool scheduled = false;
    };
    struct Thread;

    void flushPending();                  // queue only
    std::vector<std::filesystem::path> files() const; // queue only
    Entry entryFor(const std::filesystem::path& file) const;
    std::filesystem::path findListed(const Entry& entry) const;

    std::atomic<bool> enabled_;
    std::mutex pendingLock_;
    Pending pending_;
    std::filesystem::path directory_;
    std::int64_t fileLimit_;
    int segmentLimit_;
    platform::Log logger_;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Thread> thread_;
};

} // namespace jorvale
