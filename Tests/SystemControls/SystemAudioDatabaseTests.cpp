/*
 * Runs the database wrapper against real SQLite files: what opening sets up or migrates, how
 * values are bound and read back, and what a failed transaction leaves behind. Each test gets a
 * fixture with a folder and file path of its own, so no state passes between tests. Opening a
 * `Database` creates the schema as needed; statements then go through `execute`, `query` or
 * `inTransaction`, and failures surface as `SystemAudioStoreError`.
 */
#include "Shared/AppCore/Sources/SystemControls/SystemAudioDatabase.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

using Database = SystemAudioDatabase;

std::vector<std::string> texts(Database& database, const std::string& sql) {
    return database.query<std::string>(sql, {}, [](const Database::Row& row) { return row.text(0).value_or("<null>"); });
}

class SystemAudioDatabaseFile : public ::testing::Test {
protected:
    // Declared before `path`, whose initialiser reads it; members are initialised in declaration
    // order. It is destroyed after the test body, when the body's local databases are already
    // gone.
    testing::TemporaryFolder folder;
    std::filesystem::path path = folder.path() / "KelvaneControls.sqlite";
};

// The table and column lists are exact, so a schema change has to be repeated here.
TEST_F(SystemAudioDatabaseFile, OpensWithWALForeignKeysAndSchema) {
    Database database(path);
    EXPECT_EQ(texts(database, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // SQLite keeps this setting per connection, not in the file, so every opening has to switch it
    // on.
    EXPECT_EQ(texts(database, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(texts(database, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"commands", "paired_mac", "preferences", "runtime_snapshot"}));
    EXPECT_EQ(texts(database, "SELECT name FROM pragma_table_info('paired_mac')"),
              (std::vector<std::string>{"id", "public_key", "name", "service_name", "platform"}));
    // Foreign keys hold: a selection of a peer that does not exist is refused.
    try {
        // The fresh `paired_mac` table is empty, so any peer named here breaks the reference.
        database.execute("INSERT INTO preferences (id, last_peer) VALUES (1, ?)", {Database::text("nobody")});
        ADD_FAILURE() << "inserted";
    } catch (const SystemAudioStoreError& error) {
        EXPECT_EQ(error.kind(), SystemAudioStoreError::Kind::database);
        EXPECT_NE(std::string(error.what()).find("FOREIGN KEY"), std::string::npos) << error.what();
    }
}

// Existing rows must gain the platform "mac" when an older file is opened, and opening it again
// must not add the column twice.
TEST_F(SystemAudioDatabaseFile, MigratesAnOlderTrustTableOnce) {
    {
        // Uses SQLite directly, because opening through `Database` would already create the
        // current schema.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE paired_mac (id TEXT PRIMARY KEY NOT NULL, public_key BLOB NOT NULL, name TEXT, "
                               "service_name TEXT); INSERT INTO paired_mac (id, public_key) VALUES ('a', x'01'), ('b', x'02');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    {
        // The scope ends this connection before the file is opened a second time.
        Database database(path);
        EXPECT_EQ(texts(database, "SELECT platform FROM paired_mac ORDER BY id"), (std::vector<std::string>{"mac", "mac"}));
    }
    Database again(path);
    EXPECT_EQ(texts(again, "SELECT count(*) FROM pragma_table_info('paired_mac') WHERE name = 'platform'"),
              std::vector<std::string>{"1"});
}

// SQLite can create a missing file but not a missing folder.
TEST_F(SystemAudioDatabaseFile, OpeningInAMissingFolderFails) {
    try {
        Database database(folder.path() / "missing" / "x.sqlite");
        ADD_FAILURE() << "opened";
    } catch (const SystemAudioStoreError& error) {
        EXPECT_EQ(error.kind(), SystemAudioStoreError::Kind::database);
        EXPECT_STREQ(error.what(), sqlite3_errstr(SQLITE_CANTOPEN));
    }
}

TEST_F(SystemAudioDatabaseFile, BindsAndReadsValues) {
    Database database(path);
    // Columns without a declared type have no affinity, so each value keeps the storage class it
    // was bound with.
    database.execute("CREATE TABLE t (a, b)");
    // `execute` returns the number of changed rows, here none.
    EXPECT_EQ(database.execute("DELETE FROM t"), 0);
    // Text is bound by its length: an embedded NUL is kept, never cut short.
    std::string withNul("ab\0cd", 5);
    EXPECT_EQ(database.execute("INSERT INTO t (a, b) VALUES (?, ?)", {Database::text(withNul), Database::blob(std::vector<std::uint8_t>{})}), 1);
    EXPECT_EQ(database.execute("INSERT INTO t (a, b) VALUES (?, ?)", {Database::real(2.5), Database::integer(-7)}), 1);
    EXPECT_EQ(database.execute("INSERT INTO t (a, b) VALUES (?, ?)", {Database::null(), Database::blob("xyz")}), 1);
    struct Read {
        std::optional<std::string> a;
        std::optional<std::vector<std::uint8_t>> b;
        std::string type;
    };
    // Insertion order, so `rows` lines up with the three inserts. typeof yields text even for
    // NULL, so its column can be dereferenced.
    auto rows = database.query<Read>("SELECT a, b, typeof(b) FROM t ORDER BY rowid", {}, [](const Database::Row& row) {
        return Read{row.text(0), row.bytes(1), *row.text(2)};
    });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].a, withNul);
    EXPECT_EQ(rows[0].b, std::nullopt); // a zero-length blob reads as no bytes
    EXPECT_EQ(rows[0].type, "blob");    // but it is stored as one, not as NULL
    EXPECT_EQ(rows[1].a, "2.5");
    // Reading an integer as bytes gives its decimal text, not its binary form.
    EXPECT_EQ(rows[1].b, (std::vector<std::uint8_t>{'-', '7'}));
    EXPECT_EQ(rows[2].a, std::nullopt);
    EXPECT_EQ(rows[2].b, (std::vector<std::uint8_t>{'x', 'y', 'z'}));
    // Would find the first row if binding had cut the text at the NUL.
    EXPECT_EQ(database.query<int>("SELECT 1 FROM t WHERE a = ?", {Database::text("ab")}, [](const Database::Row&) { return 1; }).size(),
              0u);
    EXPECT_TRUE(database.query<int>("SELECT 1 FROM t WHERE 0", {}, [](const Database::Row&) { return 1; }).empty());
    EXPECT_THROW(database.execute("SELEKT"), SystemAudioStoreError);
    // More values than placeholders is an error, not silently ignored.
    EXPECT_THROW(database.execute("INSERT INTO t (a) VALUES (?)", {Database::text("a"), Database::text("b")}), SystemAudioStoreError);
}

TEST_F(SystemAudioDatabaseFile, FailedTransactionLeavesNothing) {
    Database database(path);
    database.execute("CREATE TABLE t (a UNIQUE)");
    database.execute("INSERT INTO t VALUES (1)");
    // The first insert succeeds and the second breaks UNIQUE, so the 2 has to be rolled back with
    // it.
    EXPECT_THROW(database.inTransaction([&] {
        database.execute("INSERT INTO t VALUES (2)");
        database.execute("INSERT INTO t VALUES (1)");
    }),
                 SystemAudioStoreError);
    EXPECT_EQ(texts(database, "SELECT a FROM t"), std::vector<std::string>{"1"});
    // An exception that has nothing to do with the database also rolls back, and reaches the
    // caller with its type unchanged.
    EXPECT_THROW(database.inTransaction([&] {
        database.execute("INSERT INTO t VALUES (3)");
        throw std::runtime_error("work failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(texts(database, "SELECT a FROM t"), std::vector<std::string>{"1"});
    // Works only if the failures above left no transaction open. The closure's result, one changed
    // row, is handed through, and the table then holds 1 and 4.
    EXPECT_EQ(database.inTransaction([&] { return database.execute("INSERT INTO t VALUES (4)"); }), 1);
    EXPECT_EQ(texts(database, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

} // namespace
} // namespace jorvale
