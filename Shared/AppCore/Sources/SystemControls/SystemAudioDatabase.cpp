#include "Shared/AppCore/Sources/SystemControls/SystemAudioDatabase.h"

#include <climits>
#include <memory>

#include <sqlite3.h>

namespace jorvale {

namespace {

// Can run at every open because existing tables are skipped, which also means a changed definition
// here does not alter them. CHECK (id = 1) holds preferences and runtime_snapshot to a single row
// each.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS paired_mac (\n"
    "  id TEXT PRIMARY KEY NOT NULL,\n"
    "  public_key BLOB NOT NULL,\n"
    "  name TEXT,\n"
    "  service_name TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS preferences (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  last_peer TEXT NOT NULL REFERENCES paired_mac(id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS commands (\n"
    "  id TEXT UNIQUE NOT NULL,\n"
    "  payload BLOB NOT NULL,\n"
    "  expires_at REAL NOT NULL,\n"
    "  category INTEGER NOT NULL,\n"
    "  peer_id TEXT,\n"
    "  claimed INTEGER NOT NULL DEFAULT 0,\n"
    "  cancelled INTEGER NOT NULL DEFAULT 0,\n"
    "  result BLOB\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS runtime_snapshot (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  payload BLOB NOT NULL\n"
    ");";

// Lets a statement be finalized on every exit, including when an exception unwinds.
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

} // namespace

// Copies the value because SQLite's pointer lasts only until the next step or finalize. The length
// is read after the text, since fetching text may convert the value and change its size; using it
// also preserves embedded zero bytes.
std::optional<std::string> SystemAudioDatabase::Row::text(int column) const {
    const unsigned char* data = sqlite3_column_text(statement_, column);
    if (data == nullptr) return std::nullopt;
    int length = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

std::optional<std::vector<std::uint8_t>> SystemAudioDatabase::Row::bytes(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    if (data == nullptr) return std::nullopt;
    int length = sqlite3_column_bytes(statement_, column);
    const auto* begin = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(begin, begin + length);
}

// A NULL column reads as 0.0, so unlike text and bytes this cannot report absence.
double SystemAudioDatabase::Row::real(int column) const { return sqlite3_column_double(statement_, column); }

SystemAudioDatabase::SystemAudioDatabase(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    int status = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
    if (status != SQLITE_OK || handle == nullptr) {
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        if (handle != nullptr) sqlite3_close_v2(handle);
        throw SystemAudioStoreError::database(sqlite3_errstr(status));
    }
    connection_ = handle;
    try {
        // Set first, so that later statements wait up to 500 ms for another connection's lock
        // before failing as busy.
        sqlite3_busy_timeout(connection_, 500);
        // Runs outside the transaction: SQLite cannot switch to WAL inside one and ignores
        // foreign_keys there. foreign_keys is per connection, so each open must set it for the
        // last_peer reference to be enforced.
        exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
        inTransaction([&] {
            exec(kSchema);
            bool hasPlatform = false;
            // Column 1 of table_info is the column name.
            queryRows("PRAGMA table_info(paired_mac)", {}, [&](const Row& row) {
                if (row.text(1) == std::optional<std::string>("platform")) hasPlatform = true;
            });
            // kSchema lacks this column, so new and older tables both gain it here. SQLite demands
            // a non-null default when adding a NOT NULL column; existing rows read as 'mac'.
            if (!hasPlatform) exec("ALTER TABLE paired_mac ADD COLUMN platform TEXT NOT NULL DEFAULT 'mac'");
        });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
        throw;
    }
}

SystemAudioDatabase::~SystemAudioDatabase() {
    if (connection_ != nullptr) sqlite3_close_v2(connection_);
}

// Must be called before another SQLite call on the connection replaces the message.
SystemAudioStoreError SystemAudioDatabase::failure() const {
    return SystemAudioStoreError::database(sqlite3_errmsg(connection_));
}

void SystemAudioDatabase::exec(const char* sql) {
    if (sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw failure();
}

// The status is dropped, so a failed rollback raises nothing of its own.
void SystemAudioDatabase::rollback() noexcept { sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr); }

// Ownership of the returned statement passes to the caller, which must finalize it. Only the first
// statement in `sql` is compiled.
sqlite3_stmt* SystemAudioDatabase::prepare(std::string_view sql, const std::vector<Value>& values) {
    // The length is passed as an int, so a larger size would not survive the cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw SystemAudioStoreError::invalidRecord();
    sqlite3_stmt* raw = nullptr;
    // Empty or comment-only SQL compiles to a null statement with SQLITE_OK, and is treated as a
    // failure too.
    if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK ||
        raw == nullptr) {
        if (raw != nullptr) sqlite3_finalize(raw);
        throw failure();
    }
    Statement statement(raw);
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1. A surplus value makes
    // binding fail; a parameter left without one stays NULL.
    int index = 1;
    for (const Value& value : values) {
        int status = SQLITE_OK;
        // The case numbers are positions in the Value variant, so reordering its alternatives
        // requires changing them.
        switch (value.index()) {
        case 0: {
            const std::string& text = std::get<0>(value);
            // SQLITE_TRANSIENT makes SQLite copy the data, so `values` need not outlive this call.
            status = sqlite3_bind_text64(raw, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case 1: {
            const auto& bytes = std::get<1>(value);
            // A zero-length blob, never NULL: SQLite takes a null pointer for NULL.
            static const std::uint8_t empty = 0;
            status = sqlite3_bind_blob64(raw, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
            break;
        }
        case 2: status = sqlite3_bind_double(raw, index, std::get<2>(value)); break;
        case 3: status = sqlite3_bind_int(raw, index, std::get<3>(value)); break;
        default: status = sqlite3_bind_null(raw, index); break;
        }
        if (status != SQLITE_OK) throw failure();
        ++index;
    }
    return statement.release();
}

std::int32_t SystemAudioDatabase::execute(std::string_view sql, const std::vector<Value>& values) {
    Statement statement(prepare(sql, values));
    // A statement that produces a row counts as a failure here; use queryRows for those.
    if (sqlite3_step(statement.get()) != SQLITE_DONE) throw failure();
    // Counts rows of the latest INSERT, UPDATE or DELETE; other statements leave the earlier count
    // in place.
    return static_cast<std::int32_t>(sqlite3_changes(connection_));
}

void SystemAudioDatabase::queryRows(std::string_view sql, const std::vector<Value>& values,
                                    const std::function<void(const Row&)>& reader) {
    Statement statement(prepare(sql, values));
    while (true) {
        int status = sqlite3_step(statement.get());
        if (status == SQLITE_DONE) return;
        if (status != SQLITE_ROW) throw failure();
        // The Row is a view of the current step, so the reader must copy what it keeps. An
        // exception from the reader ends the loop and still finalizes the statement.
        reader(Row(statement.get()));
    }
}

} // namespace jorvale
