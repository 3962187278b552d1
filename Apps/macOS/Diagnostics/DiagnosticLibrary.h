#pragma once
// Everything kept on disk for diagnosis, as one list of entries newest first: the log segments of the
// diagnostic database, the sealed audio recordings and the older trace files. Lists them, writes one to a
// chosen file, stages one for sharing, exports a selection as one ZIP archive, records export marks and
// deletes everything.
//
// 1. A copyable value holding two shared references (the diagnostic center and the older trace log); copies
//    may be used from any thread. Every operation is a coroutine that may be awaited from any executor.
// 2. The database is reached only through the log writer's access() jobs (one at a time, after every trace
//    submitted before); the recordings through the recorder and the recordings folder; the older trace
//    files through their log's serial queue.
// 3. No export writes into the diagnostics folder or the older trace folder, or below either: destinations
//    are compared on canonical paths (links resolved), so a link into either is refused too.
// 4. Share staging lives in the user's private temporary folder ("JorvaleSharedDiagnostics"), one fresh
//    0700 subfolder per share; cleaning never follows links. The shell cleans it at launch and quit.

#include "Shared/Diagnostics/DiagnosticAudioFile.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/LocalDiagnosticLog.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <locale>
#include <string>
#include <variant>
#include <vector>

namespace jorvale {

class DiagnosticLibrary {
public:
    static constexpr const char* kShareFolderName = "JorvaleSharedDiagnostics";
    static constexpr double kShareLifetimeSeconds = 3'600;

    struct Segment {
        bool operator==(const Segment&) const = default;
    };

    struct Entry {
        using Source = std::variant<DiagnosticAudioFile, LocalDiagnosticLog::Entry, Segment>;

        std::string id;
        std::string filename;
        double createdAt = 0; // seconds since 1970
        bool exported = false;
        Source source;

        bool operator==(const Entry&) const = default;

        std::string title() const;
        // Recordings: duration with one decimal in `locale`, rate and channels; segments: the first 8
        // characters of the id; older trace files: their short id.
        std::string detail(const std::locale& locale = std::locale()) const;
        // The media type of the written-out file by its extension; generic data when unknown.
        std::string contentType() const;
    };

    struct Snapshot {
        Entry entry;
        std::string contents;
    };

    static DiagnosticLibrary shared();
    DiagnosticLibrary(DiagnosticCenter& center, LocalDiagnosticLog& legacy) : center_(&center), legacy_(&legacy) {}

    asio::awaitable<std::vector<Entry>> entries() const;
    asio::awaitable<Snapshot> prepareExport(Entry entry) const;
    asio::awaitable<void> finishExport(Snapshot snapshot) const;
    asio::awaitable<void> markExported(Entry entry) const;
    // True when the export mark was recorded too.
    asio::awaitable<bool> exportEntry(Entry entry, std::filesystem::path destination) const;
    // One ZIP archive of the entries, moved over the destination in one rename; true when every mark was
    // recorded.
    asio::awaitable<bool> exportZIP(std::vector<Entry> entries, std::filesystem::path destination) const;
    asio::awaitable<void> clear() const;

    // The file a share hands on: a fresh folder under the staging root holding `entry.filename`. Shares older
    // than an hour are cleaned first.
    asio::awaitable<std::filesystem::path> stageShare(Entry entry) const;
    // <private temporary folder>/JorvaleSharedDiagnostics.
    static std::filesystem::path shareStagingRoot();
    // Removes staged shares whose folder is older than `olderThanSeconds` (0: all of them), never following
    // links; errors are ignored. At launch and quit the shell passes 0.
    static void cleanShareStaging(double olderThanSeconds, double nowSeconds);

    DiagnosticCenter& center() const { return *center_; }
    LocalDiagnosticLog& legacy() const { return *legacy_; }
    std::filesystem::path diagnosticsFolder() const { return center_->audioDirectory().parent_path(); }

    // Fails with fileWriteInvalidFileName when `destination` is, or lies below, one of `protectedFolders`
    // (all compared with links resolved).
    static void refuseProtectedDestination(const std::filesystem::path& destination,
                                           const std::vector<std::filesystem::path>& protectedFolders);

private:
    DiagnosticCenter* center_;
    LocalDiagnosticLog* legacy_;
};

} // namespace jorvale
