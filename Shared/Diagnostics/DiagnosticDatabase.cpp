#include "Shared/Diagnostics/DiagnosticDatabase.h"

#include "Platform/Foundation/UUID.h"
#include "Shared/Diagnostics/DiagnosticDirectory.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"
#include "Shared/Diagnostics/DiagnosticSQLiteError.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jorvale {
namespace {

// The file's journal; a store in memory has none to set.
constexpr const char* kJournal =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA wal_autocheckpoint = 256;\n"
    "PRAGMA journal_size_limit = 1048576;";

// The schema, made in this order where missing. Each statement changes nothing where an object of its name
// and type is there already, so one that is present may be left out.
struct SchemaObject {
    const char* type;
    const char* name;
    const char* table;
    const char* create;
};
constexpr SchemaObject kSchema[] = {
    {"table", "log", "log",
     "CREATE TABLE IF NOT EXISTS log (\n"
     "    id INTEGER PRIMARY KEY, segment TEXT NOT NULL, time REAL NOT NULL, payload BLOB NOT NULL\n"
     ")"},
    {"index", "log_segment", "log", "CREATE INDEX IF NOT EXISTS log_segment ON log(segment)"},
    {"table", "audio", "audio", "CREATE TABLE IF NOT EXISTS audio (id TEXT PRIMARY KEY, metadata BLOB NOT NULL)"},
    {"table", "exported", "exported", "CREATE TABLE IF NOT EXISTS exported (id TEXT PRIMARY KEY)"},
};
constexpr std::size_t kSchemaObjects = std::size(kSchema);

std::string freshSegment() { return UUID::random().uuidString(); }

} // namespace

// One prepared statement. Kept in the store's cache, it is reset and put back on every path; one the cache
// cannot give (it is being used, or the schema it was made for is not known to hold) is finalized.
class DiagnosticDatabase::Statement {
public:
    Statement(DiagnosticDatabase& owner, const char* sql) : owner_(owner) {
        Kept* kept = nullptr;
        if (owner_.statementsHold_) {
            kept = &owner_.statements_[sql];
            if (kept->statement && !kept->inUse) {
                statement_ = kept->statement;
                kept->inUse = true;
                kept_ = kept;
                return;
            }
            if (kept->statement) kept = nullptr;
        }
        const unsigned flags = kept ? SQLITE_PREPARE_PERSISTENT : 0;
        if (sqlite3_prepare_v3(owner_.connection_, sql, -1, flags, &statement_, nullptr) != SQLITE_OK || !statement_) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
            owner_.throwSQLite();
        }
        if (kept) {
            kept->statement = statement_;
            kept->inUse = true;
            kept_ = kept;
        }
    }
    ~Statement() {
        if (kept_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
            kept_->inUse = false;
        } else {
            sqlite3_finalize(statement_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bindText(int index, const std::string& text) {
        check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void bindBlob(int index, const std::string& bytes) {
        if (bytes.empty()) {
            check(sqlite3_bind_zeroblob(statement_, index, 0));
        } else {
            check(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        }
    }
    void bindDouble(int index, double value) { check(sqlite3_bind_double(statement_, index, value)); }
    void bindInt64(int index, std::int64_t value) { check(sqlite3_bind_int64(statement_, index, value)); }

    // True on a row, false when done; anything else throws.
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        owner_.throwSQLite();
    }
    void stepDone() {
        if (step()) owner_.throwSQLite();
    }
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::int64_t int64(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        const int count = sqlite3_column_bytes(statement_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)) : std::string();
    }
    std::string blob(int column) const {
        const void* bytes = sqlite3_column_blob(statement_, column);
        const int count = sqlite3_column_bytes(statement_, column);
        return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(count)) : std::string();
    }

private:
    void check(int result) {
        if (result != SQLITE_OK) owner_.throwSQLite();
    }

    DiagnosticDatabase& owner_;
    sqlite3_stmt* statement_ = nullptr;
    Kept* kept_ = nullptr;
};

DiagnosticDatabase::DiagnosticDatabase(const std::filesystem::path& directory, std::int64_t limit)
    : bytes_(0), segment_(freshSegment()), segmentBytes_(0) {
    DiagnosticDirectory::prepare(directory);
    limit_ = limit;

    const std::filesystem::path file = directory / kFileName;
    // The file holds the user's traces: create it owner-only before SQLite opens it (its -wal and -shm files
    // take the database file's mode), and never follow a link planted in its place.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    // A file made before, or by someone else's umask, may be readable by others: make it owner-only, and so
    // the journal files SQLite made beside it.
    struct stat status {};
    const bool tightened = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                           ((status.st_mode & 07777) == 0600 || ::fchmod(descriptor, 0600) == 0);
    ::close(descriptor);
    if (!tightened) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path companion = file;
        companion += suffix;
        const int journal = ::open(companion.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (journal < 0) continue;
        if (::fstat(journal, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) != 0600) {
            ::fchmod(journal, 0600);
        }
        ::close(journal);
    }

    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK || !handle) {
        sqlite3_close(handle);
        throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    }
    connection_ = handle;
    sqlite3_busy_timeout(connection_, 100);
    try {
        start();
    } catch (...) {
        dropStatements();
        sqlite3_finalize(schemaQuery_);
        sqlite3_close(connection_);
        connection_ = nullptr;
        throw;
    }
}

std::unique_ptr<DiagnosticDatabase> DiagnosticDatabase::inMemory(std::int64_t limit) {
    return std::unique_ptr<DiagnosticDatabase>(new DiagnosticDatabase(Memory{}, limit));
}

DiagnosticDatabase::DiagnosticDatabase(Memory, std::int64_t limit)
    : memory_(true), limit_(limit), segment_(freshSegment()) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK || !handle) {
        sqlite3_close(handle);
        throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    }
    connection_ = handle;
    try {
        // Sorting, grouping and compacting keep their scratch data in memory too, never in a temporary file.
        execute("PRAGMA temp_store = MEMORY");
        start();
    } catch (...) {
        dropStatements();
        sqlite3_finalize(schemaQuery_);
        sqlite3_close(connection_);
        connection_ = nullptr;
        throw;
    }
}

void DiagnosticDatabase::start() {
    if (!memory_) {
        execute(kJournal);
        for (const auto& object : kSchema) execute(object.create);
    } else {
        // Contents loaded in place of others, read with one query of their schema: only the objects missing
        // there are made (most loads find all of them). The statements kept so far fit the contents only if
        // their schema is the same, which an equal schema version does not promise.
        unsigned present = 0;
        std::string fingerprint = schemaFingerprint(present);
        if (present != (1u << kSchemaObjects) - 1) {
            for (std::size_t i = 0; i < kSchemaObjects; ++i) {
                if (!(present & (1u << i))) execute(kSchema[i].create);
            }
            fingerprint = schemaFingerprint(present);
        }
        if (fingerprint.empty() || fingerprint != fingerprint_) {
            dropStatements();
            fingerprint_ = std::move(fingerprint);
        }
        statementsHold_ = !fingerprint_.empty();
    }
    bytes_ = 0;
    Statement total(*this, "SELECT coalesce(sum(length(payload) + 1), 0) FROM log");
    if (total.step()) bytes_ = total.int64(0);
    segment_ = freshSegment();
    segmentBytes_ = 0;
}

void DiagnosticDatabase::load(std::span<const std::uint8_t> image) {
    if (!memory_) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    // No kept statement is taken until start() has compared the schema of the new contents.
    statementsHold_ = false;
    // SQLite owns the copy (freed with the contents it replaces, or at once when it refuses it).
    const auto size = static_cast<sqlite3_int64>(image.size());
    unsigned char* copy = nullptr;
    if (size > 0) {
        copy = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
        if (!copy) throw DiagnosticSQLiteError(SQLITE_NOMEM);
        std::memcpy(copy, image.data(), image.size());
        // Memory has no write-ahead journal: a file in that mode reads as the rollback file it equals when
        // its journal is missing, which an image never carries.
        if (size > 19) {
            if (copy[18] == 2) copy[18] = 1;
            if (copy[19] == 2) copy[19] = 1;
        }
    }
    const int loaded = sqlite3_deserialize(connection_, "main", copy, size, size,
                                           SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (loaded != SQLITE_OK) throw DiagnosticSQLiteError(loaded);
    start();
}

DiagnosticDatabase::~DiagnosticDatabase() {
    dropStatements();
    sqlite3_finalize(schemaQuery_);
    sqlite3_close(connection_);
}

void DiagnosticDatabase::dropStatements() {
    for (auto& entry : statements_) sqlite3_finalize(entry.second.statement);
    statements_.clear();
}

std::string DiagnosticDatabase::schemaFingerprint(unsigned& present) {
    present = 0;
    std::string fingerprint;
    // The header of the contents as they are now (a store in memory keeps them in one block). What changes
    // with every write is left out: change counter, size, free list, schema version, version numbers.
    sqlite3_int64 size = 0;
    const unsigned char* header = sqlite3_serialize(connection_, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (!header || size < 100) return fingerprint;
    fingerprint.append(reinterpret_cast<const char*>(header) + 16, 8);
    fingerprint.append(reinterpret_cast<const char*>(header) + 44, 48);
    // Kept across loads: the schema table has the same place and columns in every file, so the query fits any
    // contents, and SQLite prepares it again where their schema version differs.
    if (!schemaQuery_ &&
        sqlite3_prepare_v3(connection_, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema ORDER BY rowid",
                           -1, SQLITE_PREPARE_PERSISTENT, &schemaQuery_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(schemaQuery_);
        schemaQuery_ = nullptr;
        return {};
    }
    sqlite3_stmt* const query = schemaQuery_;
    int result = SQLITE_ROW;
    unsigned found = 0;
    while ((result = sqlite3_step(query)) == SQLITE_ROW) {
        // SQLite reads a schema only where each row's type, name and table are those of its statement, and
        // finds a name in any case of its ASCII letters, as sqlite3_stricmp compares.
        const auto* objectType = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        const auto* objectName = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
        const auto* objectTable = reinterpret_cast<const char*>(sqlite3_column_text(query, 2));
        for (std::size_t i = 0; objectType && objectName && objectTable && i < kSchemaObjects; ++i) {
            if (sqlite3_stricmp(objectType, kSchema[i].type) == 0 && sqlite3_stricmp(objectName, kSchema[i].name) == 0 &&
                sqlite3_stricmp(objectTable, kSchema[i].table) == 0) {
                found |= 1u << i;
            }
        }
        for (int column = 0; column < 5; ++column) {
            // Each value with its type and length, so no two schemas read alike.
            const int type = sqlite3_column_type(query, column);
            const auto* bytes = sqlite3_column_blob(query, column);
            const int count = sqlite3_column_bytes(query, column);
            fingerprint += static_cast<char>('0' + type);
            fingerprint += std::to_string(count);
            fingerprint += ':';
            if (bytes) fingerprint.append(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
        }
    }
    sqlite3_reset(query);
    if (result != SQLITE_DONE) return {};
    present = found;
    return fingerprint;
}

void DiagnosticDatabase::throwSQLite() { throw DiagnosticSQLiteError(sqlite3_errcode(connection_)); }

void DiagnosticDatabase::execute(const char* script) {
    if (sqlite3_exec(connection_, script, nullptr, nullptr, nullptr) != 0) throwSQLite();
}

void DiagnosticDatabase::run(const char* sql) { Statement(*this, sql).stepDone(); }

void DiagnosticDatabase::append(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::int64_t workingBytes = bytes_;
    std::string workingSegment = segment_;
    std::int64_t workingSegmentBytes = segmentBytes_;

    run("BEGIN IMMEDIATE");
    try {
        {
            Statement insert(*this, "INSERT INTO log(segment, time, payload) VALUES (?, ?, ?)");
            const std::int64_t largest = std::min(limit_, kSegmentLimit);
            for (const auto& row : rows) {
                const std::int64_t cost = static_cast<std::int64_t>(row.payload.size()) + 1;
                if (cost > largest) continue;
                if (workingSegmentBytes + cost > kSegmentLimit) {
                    workingSegment = freshSegment();
                    workingSegmentBytes = 0;
                }
                insert.bindText(1, workingSegment);
                insert.bindDouble(2, row.time);
                insert.bindBlob(3, row.payload);
                insert.stepDone();
                insert.reset();
                workingSegmentBytes += cost;
                workingBytes += cost;
            }
        }
        if (workingBytes > limit_) {
            std::int64_t lastID = 0;
            {
                Statement oldest(*this, "SELECT id, length(payload) + 1 FROM log ORDER BY id");
                while (workingBytes > limit_) {
                    if (!oldest.step()) throwSQLite();
                    lastID = oldest.int64(0);
                    workingBytes -= oldest.int64(1);
                }
            }
            Statement trim(*this, "DELETE FROM log WHERE id <= ?");
            trim.bindInt64(1, lastID);
            trim.stepDone();
            run("DELETE FROM exported WHERE id NOT IN (SELECT segment FROM log) AND id NOT IN (SELECT id FROM audio)");
        }
        run("COMMIT");
    } catch (...) {
        sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    bytes_ = workingBytes;
    segment_ = std::move(workingSegment);
    segmentBytes_ = workingSegmentBytes;
}

void DiagnosticDatabase::upsertAudio(const DiagnosticAudioFile& file) {
    Statement upsert(*this, "INSERT OR REPLACE INTO audio(id, metadata) VALUES (?, ?)");
    upsert.bindText(1, file.name);
    upsert.bindBlob(2, file.encodedJSON());
    upsert.stepDone();
}

void DiagnosticDatabase::deleteID(const std::string& id, const char* sql) {
    Statement remove(*this, sql);
    remove.bindText(1, id);
    remove.stepDone();
}

void DiagnosticDatabase::removeAudio(const std::string& name) {
    run("BEGIN IMMEDIATE");
    try {
        deleteID(name, "DELETE FROM audio WHERE id = ?");
        deleteID(name, "DELETE FROM exported WHERE id = ?");
        run("COMMIT");
    } catch (...) {
        sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<DiagnosticDatabase::Segment> DiagnosticDatabase::segments() {
    Statement query(*this,
                    "SELECT segment, min(time), EXISTS(SELECT 1 FROM exported WHERE id = segment)\n"
                    "FROM log GROUP BY segment ORDER BY min(time) DESC");
    std::vector<Segment> result;
    while (query.step()) {
        if (query.isNull(0)) continue;
        result.push_back(Segment{query.text(0), query.real(1), query.int64(2) != 0});
    }
    return result;
}

std::string DiagnosticDatabase::exportSegment(const std::string& id) {
    std::string result;
    bool any = false;
    {
        Statement query(*this, "SELECT payload FROM log WHERE segment = ? ORDER BY id");
        query.bindText(1, id);
        while (query.step()) {
            any = true;
            result += query.blob(0);
            result += '\n';
        }
    }
    if (!any) throw DiagnosticFileError(DiagnosticFileError::Code::fileNoSuchFile);
    if (id == segment_) {
        segment_ = freshSegment();
        segmentBytes_ = 0;
    }
    return result;
}

std::vector<std::pair<DiagnosticAudioFile, bool>> DiagnosticDatabase::audio() {
    Statement query(*this, "SELECT metadata, EXISTS(SELECT 1 FROM exported WHERE exported.id = audio.id) FROM audio");
    std::vector<std::pair<DiagnosticAudioFile, bool>> result;
    while (query.step()) {
        auto file = DiagnosticAudioFile::decodeJSON(query.blob(0));
        if (!file) continue;
        result.emplace_back(std::move(*file), query.int64(1) != 0);
    }
    return result;
}

void DiagnosticDatabase::markExported(const std::string& id) {
    Statement mark(*this,
                   "INSERT OR IGNORE INTO exported SELECT ?1 WHERE\n"
                   "EXISTS(SELECT 1 FROM log WHERE segment = ?1) OR EXISTS(SELECT 1 FROM audio WHERE id = ?1)");
    mark.bindText(1, id);
    mark.stepDone();
}

void DiagnosticDatabase::clear() {
    run("BEGIN IMMEDIATE");
    try {
        run("DELETE FROM log");
        run("DELETE FROM audio");
        run("DELETE FROM exported");
        run("COMMIT");
    } catch (...) {
        sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    bytes_ = 0;
    segment_ = freshSegment();
    segmentBytes_ = 0;
    // The file gives its space back and keeps no deleted rows in its free pages. A store in memory has no file
    // to shrink or to leave them in: its free pages are reused, and the next load replaces them.
    if (!memory_) execute("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

} // namespace jorvale
