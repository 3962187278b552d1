#pragma once
// The diagnostic database "diagnostics.sqlite": trace lines in segments of about 1 MiB, the metadata of the
// audio recordings and the set of exported items.
//
// 1. One instance per open file; it is used from the log writer's serial queue only and takes no lock.
// 2. Every statement is prepared with bound values; no outside text ever becomes SQL.
// 3. Failures throw: DiagnosticSQLiteError (with the SQLite error code), DiagnosticFileError for an open
//    failure (fileWriteUnknown) and for exporting a segment without rows (fileNoSuchFile), std::system_error
//    from preparing the folder. append, removeAudio and clear roll back on failure.
// 4. The log table is kept within `limit` bytes of cost (payload length + 1 per row) by deleting the oldest
//    rows in the same transaction that passes the limit.
// 5. Statements are prepared once and kept while the schema they were made for holds: SQLite prepares a
//    kept statement again when the file's schema changes, and load() keeps them only for contents whose
//    schema equals the one they were made for (a different file may carry an equal schema version).

#include "Shared/Diagnostics/DiagnosticAudioFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace jorvale {

class DiagnosticDatabase {
public:
    static constexpr const char* kFileName = "diagnostics.sqlite";
    static constexpr std::int64_t kSegmentLimit = 1'048'576;

    struct Segment {
        std::string id;
        double createdAt = 0; // seconds since 1970: the smallest time of the segment's rows
        bool exported = false;
        bool operator==(const Segment&) const = default;
    };

    // One trace line: its time (seconds since 1970) and its payload, one JSON document without a line feed.
    struct Row {
        double time = 0;
        std::string payload;
    };

    // Opens or creates the file in `directory` (prepared as a private folder first); every open starts a
    // new segment.
    DiagnosticDatabase(const std::filesystem::path& directory, std::int64_t limit);
    // An empty store in memory (SQLite's memory database): nothing touches a disk and the contents end
    // with the instance. For callers that open many stores in turn, see load().
    static std::unique_ptr<DiagnosticDatabase> inMemory(std::int64_t limit);
    ~DiagnosticDatabase();
    DiagnosticDatabase(const DiagnosticDatabase&) = delete;
    DiagnosticDatabase& operator=(const DiagnosticDatabase&) = delete;

    void append(const std::vector<Row>& rows);
    void upsertAudio(const DiagnosticAudioFile& file);
    // Deletes the part's metadata and its exported mark; a name that is not stored changes nothing.
    void removeAudio(const std::string& name);
    // Newest first.
    std::vector<Segment> segments();
    // Every line of the segment in insertion order, each followed by a line feed. Exporting the current
    // segment starts a new one, so later rows never extend an exported segment.
    std::string exportSegment(const std::string& id);
    std::vector<std::pair<DiagnosticAudioFile, bool>> audio();
    // Marks a segment or recording part as exported; an id that names neither changes nothing.
    void markExported(const std::string& id);
    // Deletes everything and compacts the file.
    void clear();
    // Only for a store in memory: replaces its contents with `image`, what a database file holds (empty:
    // no file yet), and opens it as the file would be opened, with the same failures: the schema made
    // where missing, the sizes taken afresh, a new segment. A file store refuses (fileWriteUnknown).
    // After a failure the store holds the image and its operations fail until the next load.
    void load(std::span<const std::uint8_t> image);

    std::int64_t limit() const { return limit_; }
    std::int64_t bytes() const { return bytes_; }
    const std::string& currentSegment() const { return segment_; }
    std::int64_t segmentBytes() const { return segmentBytes_; }

private:
    class Statement;
    struct Memory {};
    struct Kept {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };

    DiagnosticDatabase(Memory, std::int64_t limit);
    // What every open does once the connection is there: the schema, the size of the log, a new segment.
    void start();

    // Runs a script of one or more statements, prepared afresh.
    void execute(const char* script);
    // Runs one statement from the cache; `sql` is a string literal (the cache knows it by its address).
    void run(const char* sql);
    // What the statements in the cache depend on in the contents now open: the schema's rows in order and the
    // header fields they are compiled for (encoding, schema format and the like). Empty when unknown.
    // `present` gets one bit per object of the sink's schema that is there, by its type, name and table (none
    // when the schema cannot be read).
    std::string schemaFingerprint(unsigned& present);
    void dropStatements();
    [[noreturn]] void throwSQLite();
    // `sql` deletes by the bound id from one table.
    void deleteID(const std::string& id, const char* sql);

    sqlite3* connection_ = nullptr;
    bool memory_ = false;
    std::int64_t limit_ = 0;
    std::int64_t bytes_ = 0;
    std::string segment_;
    std::int64_t segmentBytes_ = 0;
    // Prepared statements by their SQL text's address, made for the schema `fingerprint_` describes. Only
    // taken while `statementsHold_`: a load clears it until it has compared the new contents' schema.
    std::unordered_map<const char*, Kept> statements_;
    std::string fingerprint_;
    // The query of the schema that schemaFingerprint() runs (a store in memory only).
    sqlite3_stmt* schemaQuery_ = nullptr;
    bool statementsHold_ = true;
};

} // namespace jorvale
