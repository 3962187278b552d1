// Opens a damaged or foreign diagnostics database and runs every operation of the sink on it: the file sits
// in the user's folder, where an older build, another program or a crash may have left any schema and any
// values.
//
// Input: byte 0 picks the form. Even: the rest is the database file itself. Odd: the three tables are made
// without types or constraints, and the log has the sink's index, as the sink's own files have it; where
// bits 5 and 6 of byte 0 are both set, bits 1-3 leave a table out and bit 4 the index, so the sink makes its
// own (a quarter of the inputs: the rest reach the sink's operations with the statements it kept). The rest
// of the input is up to 64 rows: one byte for the table, then per column a type byte (NULL, integer, real,
// text, blob) and, where needed, a length byte and the value's bytes. The audio table's metadata takes a
// type byte from 128 up as a well-formed metadata document whose fields come from the bytes that follow
// (for the first 4 such rows), so that those recordings get past the JSON decoder to the checks of their
// fields and are listed, marked and removed by their names.
//
// Everything stays in memory: stores in SQLite's memory database, kept open for the process (one per form),
// are loaded with each input's file as opening that file would (DiagnosticDatabase::load), so an input costs
// no file. The stores' limit is small, so that the log's oldest rows are trimmed.
//
// Properties checked besides memory safety: every failure is the sink's own error (DiagnosticSQLiteError or
// DiagnosticFileError) and the listing, export, marking, appending, removing and clearing are all tried;
// after a clear that succeeds, nothing is listed.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/UUID.h"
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

void bindValue(sqlite3_stmt* statement, int index, Reader& input, std::uint8_t type) {
    switch (type % 5) {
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

// A metadata document in the sink's own form, its values taken from the input: any name and stream, any
// numbers (dates that are no finite number, and counts out of range for the decoder, are refused there).
// Written here rather than by the sink's encoder, which would cost an input more than the sink's decoding.
class Document {
public:
    void text(const char* key, std::span<const std::uint8_t> bytes) {
        this->key(key);
        out_ += '"';
        for (const std::uint8_t byte : bytes) {
            if (byte == '"' || byte == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(byte);
            } else if (byte < 0x20 || byte >= 0x7f) {
                // Any byte as the character of its value, so the document stays valid UTF-8.
                constexpr char kHex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += kHex[byte >> 4];
                out_ += kHex[byte & 15];
            } else {
                out_ += static_cast<char>(byte);
            }
        }
        out_ += '"';
    }
    template <typename Number>
    void number(const char* key, Number value) {
        this->key(key);
        if constexpr (std::is_floating_point_v<Number>) {
            if (!std::isfinite(value)) {
                out_ += "null";
                return;
            }
        }
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
    }
    void literal(const char* key, const char* value) {
        this->key(key);
        out_ += value;
    }
    void open(const char* key) {
        this->key(key);
        out_ += '{';
        first_ = true;
    }
    void close() {
        out_ += '}';
        first_ = false;
    }
    std::string finish() {
        close();
        return std::move(out_);
    }

private:
    void key(const char* key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string out_ = "{";
    bool first_ = true;
};

std::string metadataDocument(Reader& input) {
    const auto number = [&input]<typename T>(T) {
        T value{};
        auto bytes = input.take(sizeof(T));
        std::memcpy(&value, bytes.data(), bytes.size());
        return value;
    };
    const std::uint8_t flags = input.byte();
    Document document;
    document.text("name", input.take(input.byte() % 33));
    document.open("stream");
    document.text("connectionID", input.take(input.byte() % 17));
    document.number("epoch", number(std::uint64_t{}));
    document.literal("direction", (flags & 1) ? "\"send\"" : "\"receive\"");
    document.close();
    UUID::Bytes id{};
    auto idBytes = input.take(id.size());
    std::memcpy(id.data(), idBytes.data(), idBytes.size());
    const std::string recordingID = UUID(id).uuidString();
    document.text("recordingID", std::span(reinterpret_cast<const std::uint8_t*>(recordingID.data()), recordingID.size()));
    document.number("createdAt", number(double{}));
    document.number("finishedAt", number(double{}));
    // Counts mostly within their range; bit 3 gives each the whole width of a signed number.
    if (flags & 8) {
        document.number("rate", number(std::int64_t{}));
        document.number("channels", number(std::int64_t{}));
    } else {
        document.number("rate", number(std::uint32_t{}));
        document.number("channels", input.byte());
    }
    document.number("firstFrame", number(std::uint64_t{}));
    document.number("frames", number(std::uint64_t{}));
    document.number("missingFrames", number(std::uint64_t{}));
    document.literal("truncated", (flags & 2) ? "true" : "false");
    document.number("bytes", number(std::int64_t{}));
    if (flags & 4) document.number("writeBatches", number(std::uint64_t{}));
    return document.finish();
}

// At most this many rows per input: enough for every path of the sink (several segments, repeated keys,
// rows it cannot read), while a long input's rows would only make its scans of tables without an index
// slower, not reach more of it.
constexpr int kRowLimit = 64;
// Of which at most this many recordings carry a well-formed metadata document: decoding one costs an input
// more than all the sink's statements, and the decoder has its own fuzz target; a few reach every path of
// listing, marking and removing recordings by name.
constexpr int kDocumentLimit = 4;

// The stores' limit on their log: small enough that two rows of long payloads pass it, so the sink's
// trimming of the oldest rows runs.
constexpr std::int64_t kStoreLimit = 512;

sqlite3_stmt* prepare(sqlite3* connection, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) == SQLITE_OK);
    return statement;
}

// Loads `image` into the connection's main database (SQLite owns the copy).
void deserialize(sqlite3* connection, const std::vector<std::uint8_t>& image) {
    const auto size = static_cast<sqlite3_int64>(image.size());
    auto* copy = static_cast<unsigned char*>(size > 0 ? sqlite3_malloc64(static_cast<sqlite3_uint64>(size)) : nullptr);
    check(size == 0 || copy != nullptr);
    if (size > 0) std::memcpy(copy, image.data(), image.size());
    check(sqlite3_deserialize(connection, "main", copy, size, size,
                              SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) == SQLITE_OK);
}

// One choice of foreign tables (bit t: table t left out; bit 3: the log has the sink's index): a memory
// database of its own, kept for the process, its empty image and its statements. Each input starts from a
// copy of the empty image, so the schema the statements were prepared for is the one they run on, and they
// are prepared once.
struct ForeignForm {
    sqlite3* connection = nullptr;
    std::vector<std::uint8_t> empty;
    sqlite3_stmt* inserts[3] = {};
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;

    explicit ForeignForm(int tables) {
        check(sqlite3_open(":memory:", &connection) == SQLITE_OK);
        for (int t = 0; t < 3; ++t) {
            if (tables & (1 << t)) continue;
            check(sqlite3_exec(connection, kTables[t].create, nullptr, nullptr, nullptr) == SQLITE_OK);
        }
        // With the index in place, loading the image makes none, so the statements the sink keeps stay valid
        // (SQLite expires every prepared statement when an index is made).
        if ((tables & 9) == 8) {
            check(sqlite3_exec(connection, "CREATE INDEX log_segment ON log(segment)", nullptr, nullptr, nullptr) ==
                  SQLITE_OK);
        }
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(connection, "main", &size, 0);
        empty.assign(bytes, bytes + (bytes ? size : 0));
        sqlite3_free(bytes);
        deserialize(connection, empty);
        for (int t = 0; t < 3; ++t) {
            if (!(tables & (1 << t))) inserts[t] = prepare(connection, kTables[t].insert);
        }
        begin = prepare(connection, "BEGIN");
        commit = prepare(connection, "COMMIT");
    }
};

// Which foreign tables an odd form byte leaves out (bits 0-2) and whether the log has the sink's index (bit 3).
int foreignTables(std::uint8_t form) {
    const bool leaveOut = (form & 0x60) == 0x60;
    const int missing = leaveOut ? (form >> 1) & 7 : 0;
    const bool indexed = !(missing & 1) && !(leaveOut && (form & 16));
    return missing | (indexed ? 8 : 0);
}

// The foreign database's file: the form's empty tables and the input's rows.
std::vector<std::uint8_t> foreignImage(int tables, Reader& input) {
    static ForeignForm* forms[16] = {};
    if (!forms[tables]) forms[tables] = new ForeignForm(tables);
    ForeignForm& made = *forms[tables];
    deserialize(made.connection, made.empty);
    // The rows go in as one transaction (a refused one is left out, the rest stay).
    check(sqlite3_step(made.begin) == SQLITE_DONE);
    sqlite3_reset(made.begin);
    int documents = 0;
    for (int row = 0; row < kRowLimit && !input.empty(); ++row) {
        const int t = input.byte() % 3;
        sqlite3_stmt* statement = made.inserts[t];
        if (!statement) continue;
        for (int c = 1; c <= kTables[t].columns; ++c) {
            const std::uint8_t type = input.byte();
            if (t == 1 && c == 2 && type >= 128 && documents < kDocumentLimit) {
                ++documents;
                const std::string document = metadataDocument(input);
                sqlite3_bind_blob(statement, c, document.data(), static_cast<int>(document.size()), SQLITE_TRANSIENT);
            } else {
                bindValue(statement, c, input, type);
            }
        }
        sqlite3_step(statement);  // a repeated key is refused; the rest go in
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    check(sqlite3_step(made.commit) == SQLITE_DONE);
    sqlite3_reset(made.commit);
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(made.connection, "main", &size, 0);
    std::vector<std::uint8_t> image(bytes, bytes + (bytes ? size : 0));
    sqlite3_free(bytes);
    return image;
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
    // Stores in memory kept for the process, one for the files of each foreign form and one for the other
    // files; each input replaces the contents of its form's store. A form's inputs share their schema, so
    // its store keeps the statements it prepared for them (another form's input would have it prepare them
    // again).
    static std::unique_ptr<DiagnosticDatabase> stores[17];
    Reader input(std::span<const std::uint8_t>(data + 1, size - 1));
    std::vector<std::uint8_t> image;
    int form = 16;
    if (data[0] % 2 == 0) {
        auto bytes = input.take(size);
        image.assign(bytes.begin(), bytes.end());
    } else {
        form = foreignTables(data[0]);
        image = foreignImage(form, input);
    }
    if (!stores[form]) stores[form] = DiagnosticDatabase::inMemory(kStoreLimit);
    DiagnosticDatabase* const database = stores[form].get();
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
