#pragma once
// SystemAudioDatabase: the SQLite file that the processes of the controls group share.
//
// 1. Owns one connection from a successful open until destruction, which closes it. Opened in SQLite's
//    serialized mode (FULLMUTEX), but it keeps no lock of its own: its owner (the store actor) calls it
//    one call at a time. No statement outlives the call that prepared it, also on failure.
// 2. Opening sets a 500 ms busy timeout, WAL journalling and foreign keys, then creates the schema and
//    migrates it (the `platform` column of `paired_mac`) inside one immediate transaction.
// 3. Every SQLite failure is thrown as SystemAudioStoreError::database with SQLite's message.
// 4. Text is bound with its byte length: a value with an embedded NUL is stored whole, never cut short.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Shared/AppCore/Sources/SystemControls/SystemAudioStoreError.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jorvale {

class SystemAudioDatabase {
public:
    struct Null {
        bool operator==(const Null&) const = default;
    };
    // One bound parameter: text, blob, real, 32-bit int or NULL.
    using Value = std::variant<std::string, std::vector<std::uint8_t>, double, std::int32_t, Null>;
    static Value text(std::string_view value) { return Value(std::in_place_index<0>, value); }
    static Value blob(std::vector<std::uint8_t> value) { return Value(std::in_place_index<1>, std::move(value)); }
    static Value blob(std::string_view value) { return Value(std::in_place_index<1>, value.begin(), value.end()); }
    static Value real(double value) { return Value(std::in_place_index<2>, value); }
    static Value integer(std::int32_t value) { return Value(std::in_place_index<3>, value); }
    static Value null() { return Value(std::in_place_index<4>); }
    static Value optionalText(const std::optional<std::string>& value) { return value ? text(*value) : null(); }

    // The current row of a query; valid only inside the reader it is handed to.
    class Row {
    public:
        explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
        // Nothing for NULL.
        std::optional<std::string> text(int column) const;
        // Nothing for NULL and for a zero-length blob.
        std::optional<std::vector<std::uint8_t>> bytes(int column) const;
        double real(int column) const;

    private:
        sqlite3_stmt* statement_;
    };

    explicit SystemAudioDatabase(const std::filesystem::path& path);
    ~SystemAudioDatabase();
    SystemAudioDatabase(const SystemAudioDatabase&) = delete;
    SystemAudioDatabase& operator=(const SystemAudioDatabase&) = delete;

    // Runs one statement once; the number of rows it changed.
    std::int32_t execute(std::string_view sql, const std::vector<Value>& values = {});

    template <typename T>
    std::vector<T> query(std::string_view sql, const std::vector<Value>& values, const std::function<T(const Row&)>& map) {
        std::vector<T> rows;
        queryRows(sql, values, [&](const Row& row) { rows.push_back(map(row)); });
        return rows;
    }

    // Runs `work` inside BEGIN IMMEDIATE … COMMIT; on any failure rolls back (ignoring the rollback's own
    // failure) and rethrows the first error.
    template <typename F>
    auto inTransaction(F&& work) -> decltype(work()) {
        exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                exec("COMMIT");
                return;
            } else {
                auto result = work();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

private:
    void exec(const char* sql);
    void rollback() noexcept;
    sqlite3_stmt* prepare(std::string_view sql, const std::vector<Value>& values);
    void queryRows(std::string_view sql, const std::vector<Value>& values, const std::function<void(const Row&)>& row);
    SystemAudioStoreError failure() const;

    sqlite3* connection_ = nullptr;
};

} // namespace jorvale
