#pragma once
// Small helpers shared by the diagnostics tests: private temporary folders, running one awaitable to its
// end, and envelopes to feed the writer.

#include "Tests/Support/TemporaryFolder.h"

#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"

#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace jorvale::testing {


// Runs `awaitable` on a private io_context until it ends; rethrows its error.
template <typename Awaitable>
auto runToEnd(Awaitable awaitable) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
    context.run();
    return future.get();
}

inline StateTraceEnvelope makeEnvelope(std::uint64_t sequence, std::string machine = "test.machine",
                                       StateTraceOutcome outcome = StateTraceOutcome::transition,
                                       std::string reason = "") {
    StateTraceEnvelope envelope{
        "RUN", 42, sequence, 1'800'000'000.25 + static_cast<double>(sequence), sequence * 1000, 1,
        StateTraceRecord(std::move(machine), "event", "a", "b", outcome, std::move(reason), StateTraceContext(), {},
                         StateTraceFrequency::control, std::nullopt)};
    return envelope;
}

// An envelope whose canonical line is exactly `length` bytes long (padding goes into the reason).
inline StateTraceEnvelope envelopeWithLineLength(std::size_t length, std::uint64_t sequence = 1) {
    StateTraceEnvelope envelope = makeEnvelope(sequence);
    const std::size_t base = envelope.canonicalJSON().size();
    if (length < base) throw std::invalid_argument("line too short for an envelope");
    envelope.record.reason.assign(length - base, 'x');
    return envelope;
}

// A second connection of the test's own, to look at a database file as any other reader would.
class Inspector {
public:
    explicit Inspector(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot open for inspection");
        }
        sqlite3_busy_timeout(db_, 2000);
    }
    ~Inspector() { sqlite3_close(db_); }
    Inspector(const Inspector&) = delete;
    Inspector& operator=(const Inspector&) = delete;

    std::int64_t integer(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        std::int64_t value = -1;
        if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }
    std::vector<std::string> texts(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        std::vector<std::string> values;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(statement);
        return values;
    }
    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace jorvale::testing
