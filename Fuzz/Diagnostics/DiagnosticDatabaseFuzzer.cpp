// Opens a damaged or foreign diagnostics database and runs every operation of the sink on it: the file sits
// in the user's folder, where an older build, another program or a crash may have left any schema and any
// values.
//
// Input: byte 0 picks the form. Even: the rest is the database file itself. Odd: the three tables are made
// without types or constraints (bits 1-3 of byte 0 leave one out, so the sink makes its own), and the rest is
// rows: one byte for the table, then per column a type byte (NULL, integer, real, text, blob) and, where
// needed, a length byte and the value's bytes.
//
// Everything stays in memory: one store in SQLite's memory database, kept open for the process, is loaded
// with each input's file as opening that file would (DiagnosticDatabase::load), so an input costs no file.
//
// Properties checked besides memory safety: every failure is the sink's own error (DiagnosticSQLiteError or
// DiagnosticFileError) and the listing, export, marking, appending, removing and clearing are all tried;
// after a clear that succeeds, nothing is listed.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Shared/Diagnostics/DiagnosticDatabase.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"
#include "Shared/Diagnostics/DiagnosticSQLiteError.h"

using namespace jorvale;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Table {
    const char* name;
    const char* create;
    const char* insert;
    int columns;
};

constexpr Table kTables[] = {
    {"log", "CREATE TABLE log (id INTEGER PRIMARY KEY, segment, time, payload)", "INSERT INTO log VALUES (?, ?, ?, ?)", 4},
    {"audio", "CREATE TABLE audio (id, metadata)", "INSERT INTO audio VALUES (?, ?)", 2},
    {"exported", "CREATE TABLE exported (id)", "INSERT INTO exported VALUES (?)", 1},
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    std::uint8_t byte() {
        if (bytes_.empty()) return 0;
        std::uint8_t b = bytes_.front();
        bytes_ = bytes_.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> take(std::size_t count) {
        count = std::min(count, bytes_.size());
        auto out = bytes_.first(count);
        bytes_ = bytes_.subspan(count);
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

void bindValue(sqlite3_stmt* statement, int index, Reader& input) {
    switch (input.byte() % 5) {
    case 0: sqlite3_bind_null(statement, index); break;
    case 1: {
        std::int64_t value = 0;
        auto bytes = input.take(8);
        std::memcpy(&value, bytes.data(), bytes.size());
        sqlite3_bind_int64(statement, index, value);
        break;
    }
    case 2: {
        double value = 0;
        auto bytes = input.take(8);
        std::memcpy(&value, bytes.data(), bytes.size());
        sqlite3_bind_double(statement, index, value);
        break;
    }
    case 3: {
        auto bytes = input.take(input.byte());
        sqlite3_bind_text(statement, index, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
        break;
    }
    default: {
        auto bytes = input.take(input.byte());
        sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    }
}

// The foreign database's file, made in a memory database of its own that is kept for the process. Each form's
// empty tables are made once; each input starts from a copy of that empty image.
std::vector<std::uint8_t> foreignImage(std::uint8_t form, Reader& input) {
    static sqlite3* connection = [] {
        sqlite3* opened = nullptr;
        check(sqlite3_open(":memory:", &opened) == SQLITE_OK);
        return opened;
    }();
    auto load = [](const std::vector<std::uint8_t>& image) {
        const auto size = static_cast<sqlite3_int64>(image.size());
        auto* copy = static_cast<unsigned char*>(size > 0 ? sqlite3_malloc64(static_cast<sqlite3_uint64>(size)) : nullptr);
        check(size == 0 || copy != nullptr);
        if (size > 0) std::memcpy(copy, image.data(), image.size());
        check(sqlite3_deserialize(connection, "main", copy, size, size,
                                  SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) == SQLITE_OK);
    };
    auto serialized = [] {
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(connection, "main", &size, 0);
        std::vector<std::uint8_t> image(bytes, bytes + (bytes ? size : 0));
        sqlite3_free(bytes);
        return image;
    };
    // The empty image of each choice of tables (bits 1-3 of the form).
    static std::vector<std::uint8_t> empties[8];
    static bool made[8] = {};
    const int tables = (form >> 1) & 7;
    if (!made[tables]) {
        load({});
        for (int t = 0; t < 3; ++t) {
            if (form & (2 << t)) continue;
            check(sqlite3_exec(connection, kTables[t].create, nullptr, nullptr, nullptr) == SQLITE_OK);
        }
        empties[tables] = serialized();
        made[tables] = true;
    }
    load(empties[tables]);
    // One insert statement per table made, prepared once for all of the input's rows.
    sqlite3_stmt* inserts[3] = {};
    for (int t = 0; t < 3; ++t) {
        if (form & (2 << t)) continue;
        check(sqlite3_prepare_v2(connection, kTables[t].insert, -1, &inserts[t], nullptr) == SQLITE_OK);
    }
    // The rows go in as one transaction (a refused one is left out, the rest stay).
    check(sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK);
    while (!input.empty()) {
        const int t = input.byte() % 3;
        sqlite3_stmt* statement = inserts[t];
        if (!statement) continue;
        for (int c = 1; c <= kTables[t].columns; ++c) bindValue(statement, c, input);
        sqlite3_step(statement);  // a repeated key is refused; the rest go in
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    for (sqlite3_stmt* statement : inserts) sqlite3_finalize(statement);
    return serialized();
}

// Runs one operation; the sink's own errors are expected from a foreign file, anything else is a fault.
template <typename Operation>
bool attempt(Operation&& operation) {
    try {
        operation();
        return true;
    } catch (const DiagnosticSQLiteError&) {
    } catch (const DiagnosticFileError&) {
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // One store in memory for the process; each input replaces its contents.
    static const std::unique_ptr<DiagnosticDatabase> database = DiagnosticDatabase::inMemory(65'536);
    Reader input(std::span<const std::uint8_t>(data + 1, size - 1));
    std::vector<std::uint8_t> image;
    if (data[0] % 2 == 0) {
        auto bytes = input.take(size);
        image.assign(bytes.begin(), bytes.end());
    } else {
        image = foreignImage(data[0], input);
    }
    if (!attempt([&] { database->load(image); })) return 0;
    std::vector<DiagnosticDatabase::Segment> segments;
    attempt([&] { segments = database->segments(); });
    for (const auto& segment : segments) {
        attempt([&] { (void)database->exportSegment(segment.id); });
        attempt([&] { database->markExported(segment.id); });
    }
    std::vector<std::pair<DiagnosticAudioFile, bool>> audio;
    attempt([&] { audio = database->audio(); });
    for (const auto& entry : audio) {
        const std::string& name = entry.first.name;
        attempt([&] { database->markExported(name); });
        attempt([&] { database->removeAudio(name); });
    }
    attempt([&] { database->append({DiagnosticDatabase::Row{1.9e9, "{\"kind\":\"fuzz\"}"}}); });
    if (attempt([&] { database->clear(); })) {
        attempt([&] { check(database->segments().empty() && database->audio().empty()); });
    }
    return 0;
}
