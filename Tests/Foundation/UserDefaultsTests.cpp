/*
 * Drives a settings store that layers user values, kept in a JSON file per domain, over registered
 * defaults held only in memory. Tests call the typed getters and setters, then read the file
 * itself to see what was really stored. A second store on the same folder, or a shell command,
 * plays another process, so merging and change notices are covered as well. Observer callbacks are
 * queued on the fixture's io_context and run only when a test pumps it with runUntil or drain. Bad
 * files, failed writes and bad arguments are checked for what the store still answers afterwards.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using jorvale::testing::drain;
using jorvale::testing::runUntil;
using jorvale::testing::ScopedEnvironment;
using jorvale::testing::TemporaryFolder;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty executor. Stores are locals of the test body and are gone before these members are
// destroyed.
class UserDefaultsTest : public ::testing::Test {
protected:
    fs::path directory() const { return folder / "config" / "jorvale"; }
    fs::path file() const { return directory() / "com.jorvale.test.json"; }
    // Plants file content before a store is constructed. The folder has to be made first because
    // the file is placed inside it.
    void writeFile(std::string_view text) {
        FileIO::createPrivateDirectory(directory());
        FileIO::writeAtomically(file(), text);
    }

    TemporaryFolder folder;
    asio::io_context io;
};

TEST_F(UserDefaultsTest, UserValuesOverrideRegisteredDefaults) {
    UserDefaults defaults("com.jorvale.test", directory());
    defaults.registerDefaults(json{{"enableDuplex", true}, {"speakerHALBufferFrames", 512}});
    EXPECT_TRUE(defaults.boolForKey("enableDuplex"));
    EXPECT_EQ(defaults.integerForKey("speakerHALBufferFrames"), 512);
    EXPECT_FALSE(defaults.hasValue("missing"));

    defaults.setBool("enableDuplex", false);
    defaults.setInteger("speakerHALBufferFrames", 256);
    EXPECT_FALSE(defaults.boolForKey("enableDuplex"));
    EXPECT_EQ(defaults.integerForKey("speakerHALBufferFrames"), 256);

    // Removal drops just the user layer, so the answer goes from false back to the registered
    // true.
    defaults.remove("enableDuplex");
    EXPECT_TRUE(defaults.boolForKey("enableDuplex")); // the registered value shows again

    // Registration is not persisted; user values are.
    UserDefaults again("com.jorvale.test", directory());
    // The new store registers nothing. A missing key here therefore shows both that the removal
    // reached the file and that the registered value was not written there.
    EXPECT_FALSE(again.hasValue("enableDuplex"));
    EXPECT_EQ(again.integerForKey("speakerHALBufferFrames"), 256);
}

TEST_F(UserDefaultsTest, TypedReadsCoerceLikeThePlatform) {
    // One stored value with the answer expected from each typed getter; an empty asString means
    // the value has no text form.
    struct Case {
        const char* key;
        json value;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    // Numbers are true when nonzero, and doubles lose their fraction as integers (2.75 gives 2) or
    // stop at the limit (1e300 gives INT64_MAX). Text follows separate rules for each getter: "42"
    // is 42 as an integer yet false as a bool, while "YES" is true yet 0 as a number. Arrays and
    // objects read as false, 0 and no string.
    const Case cases[] = {
        {"true", true, true, 1, 1.0, "1"},
        {"false", false, false, 0, 0.0, "0"},
        {"int", 7, true, 7, 7.0, "7"},
        {"zero", 0, false, 0, 0.0, "0"},
        {"negative", -3, true, -3, -3.0, "-3"},
        {"double", 2.75, true, 2, 2.75, "2.75"},
        {"hugeDouble", 1e300, true, INT64_MAX, 1e300, "1e+300"},
        {"textYES", "YES", true, 0, 0.0, "YES"},
        {"textTrue", "true", true, 0, 0.0, "true"},
        {"textNumber", "42", false, 42, 42.0, "42"},
        {"textOne", "1", true, 1, 1.0, "1"},
        {"textFraction", "1.5", false, 1, 1.5, "1.5"},
        {"textWord", "maybe", false, 0, 0.0, "maybe"},
        {"array", json::array({1}), false, 0, 0.0, std::nullopt},
        {"object", json{{"a", 1}}, false, 0, 0.0, std::nullopt},
    };
    // Starting from an explicit object matters if the table is ever emptied, since a default json
    // is null and registration takes objects only.
    json registered = json::object();
    for (const auto& c : cases) registered[c.key] = c.value;
    UserDefaults defaults("com.jorvale.test", directory());
    defaults.registerDefaults(registered);
    for (const auto& c : cases) {
        EXPECT_EQ(defaults.boolForKey(c.key), c.asBool) << c.key;
        EXPECT_EQ(defaults.integerForKey(c.key), c.asInteger) << c.key;
        EXPECT_DOUBLE_EQ(defaults.doubleForKey(c.key), c.asDouble) << c.key;
        EXPECT_EQ(defaults.stringForKey(c.key), c.asString) << c.key;
    }
    EXPECT_EQ(defaults.dictionaryForKey("object"), (json{{"a", 1}}));
    // An array is not converted to a dictionary; a wrong type reads like an absent key.
    EXPECT_FALSE(defaults.dictionaryForKey("array").has_value());
    EXPECT_FALSE(defaults.boolForKey("absent"));
    EXPECT_EQ(defaults.integerForKey("absent"), 0);
    EXPECT_FALSE(defaults.stringForKey("absent").has_value());
}

TEST_F(UserDefaultsTest, StoresPlainJsonPrivately) {
    UserDefaults defaults("com.jorvale.test", directory());
    defaults.setString("name", "麦克风");
    defaults.setDouble("gain", 0.5);
    EXPECT_EQ(defaults.filePath(), file());
    // The file is read straight after the setters with no synchronize call, so each setter must
    // have written before returning.
    json stored = json::parse(FileIO::read(file()));
    EXPECT_EQ(stored, (json{{"name", "麦克风"}, {"gain", 0.5}}));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask strips the file type bits from st_mode, leaving the permissions: owner read and
    // write only, and for the folder below owner access only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat(directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(UserDefaultsTest, DefaultFolderFollowsXdgConfigHome) {
    // With no directory argument the path is built from XDG_CONFIG_HOME plus the jorvale folder
    // and the domain's file name, which is what file() spells out.
    ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "config").string());
    UserDefaults defaults("com.jorvale.test");
    EXPECT_EQ(defaults.filePath(), file());
}

TEST_F(UserDefaultsTest, WritersOfTheSameDomainKeepEachOthersKeys) {
    UserDefaults first("com.jorvale.test", directory());
    UserDefaults second("com.jorvale.test", directory()); // stands for another process
    first.setInteger("a", 1);
    second.setInteger("b", 2);
    // The first store last wrote before b existed. If it saved only what it remembered, the file
    // would end as a and c; keeping b requires each write to merge with the file's current
    // content.
    first.setInteger("c", 3);
    EXPECT_EQ(json::parse(FileIO::read(file())), (json{{"a", 1}, {"b", 2}, {"c", 3}}));
}

TEST_F(UserDefaultsTest, ConcurrentWritersWhileWatchingLoseNothing) {
    UserDefaults first("com.jorvale.test", directory());
    UserDefaults second("com.jorvale.test", directory());
    // The callback does nothing; registering it is what has the store watching the file while the
    // threads write.
    auto id = first.addObserver(io.get_executor(), [](const std::string&) {});
    constexpr int kThreads = 4, kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share the first store and 1 and 3 the second, so writes compete both
            // inside one object and between two objects on one file.
            UserDefaults& target = t % 2 == 0 ? first : second;
            for (int k = 0; k < kKeys; ++k) target.setInteger("t" + std::to_string(t) + "k" + std::to_string(k), k);
        });
    }
    for (auto& thread : threads) thread.join();
    json stored = json::parse(FileIO::read(file()));
    // The key names carry thread and index, so 4 times 25 writes must leave 100 distinct keys; a
    // smaller count means one write overwrote another's result.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kKeys));
    // Brings in what the second store wrote, without relying on the watcher having caught up; the
    // keys of threads 1 and 3 are read through the first store below.
    first.synchronize();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(first.integerForKey("t" + std::to_string(t) + "k" + std::to_string(kKeys - 1)), kKeys - 1);
    }
    // Unregistered first, then drained, so notices already queued run while the store and the
    // executor still exist.
    first.removeObserver(id);
    drain(io);
}

TEST_F(UserDefaultsTest, ABadFileFallsBackToDefaultsAndIsKeptWhenReplaced) {
    // Three ways to be unusable: broken syntax, valid JSON whose top level is an array, and an
    // empty file. All give the same error text, and reads fall back to the registered value.
    for (std::string_view bad : {std::string_view("{not json"), std::string_view("[1, 2]"), std::string_view("")}) {
        writeFile(bad);
        UserDefaults defaults("com.jorvale.test", directory());
        defaults.registerDefaults(json{{"enableDuplex", true}});
        EXPECT_TRUE(defaults.boolForKey("enableDuplex")) << bad;
        EXPECT_NE(defaults.lastError().find("not a JSON object"), std::string::npos) << bad;

        defaults.setBool("enableDuplex", false);
        EXPECT_FALSE(defaults.boolForKey("enableDuplex"));
        EXPECT_TRUE(defaults.lastError().empty());
        // The write moves the rejected bytes aside unchanged. Each round checks its own text, so a
        // later bad file has to replace the copy left by the round before.
        EXPECT_EQ(FileIO::read(fs::path(file().string() + ".corrupt")), bad);
        // The new file starts from the one value just set; nothing is salvaged from the bad text.
        EXPECT_EQ(json::parse(FileIO::read(file())), (json{{"enableDuplex", false}}));
    }
}

// Copying and comparing values recurse, so a file nested deeper than any setting needs must not be
// taken in: it falls back like any unusable file and is kept aside on the next write.
TEST_F(UserDefaultsTest, ADeeplyNestedFileIsRefusedWithoutCrashingAndKept) {
    // The depth counts arrays inside the outer object. The setting comes after them, so a reader
    // that kept going past the nesting would pick up false.
    const auto nested = [](int depth) {
        return "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"enableDuplex\": false}";
    };
    {
        // A hundred levels is still accepted, which keeps the limit from being set so low that it
        // refuses moderately nested files.
        writeFile(nested(100));
        UserDefaults defaults("com.jorvale.test", directory());
        EXPECT_TRUE(defaults.lastError().empty());
        EXPECT_TRUE(defaults.hasValue("deep"));
    }
    const std::string bad = nested(300'000);
    writeFile(bad);
    UserDefaults defaults("com.jorvale.test", directory());
    defaults.registerDefaults(json{{"enableDuplex", true}});
    // True is the registered value and the file says false, so the file was refused as a whole and
    // not just its deep key.
    EXPECT_TRUE(defaults.boolForKey("enableDuplex"));
    EXPECT_FALSE(defaults.hasValue("deep"));
    EXPECT_NE(defaults.lastError().find("nested too deeply"), std::string::npos);

    defaults.setInteger("count", 1);
    EXPECT_TRUE(defaults.lastError().empty());
    EXPECT_EQ(FileIO::read(fs::path(file().string() + ".corrupt")), bad);
    EXPECT_EQ(json::parse(FileIO::read(file())), (json{{"count", 1}}));
}

TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndChangesNothing) {
    // A plain file occupies the path of the settings folder, so nothing can be created beneath it
    // and the write has to fail.
    FileIO::createPrivateDirectory(folder / "config");
    FileIO::writeAtomically(directory(), std::string_view("a file where the folder should be"));
    UserDefaults defaults("com.jorvale.test", directory());
    defaults.registerDefaults(json{{"k", 1}});
    EXPECT_THROW(defaults.setInteger("k", 2), UserDefaultsError);
    // The value 2 must not linger in memory after the throw; otherwise this store would answer
    // differently from the file.
    EXPECT_EQ(defaults.integerForKey("k"), 1);
}

TEST_F(UserDefaultsTest, RefusesUnsafeDomains) {
    // The domain becomes a file name, so empty text, path separators, parent steps and a leading
    // dot are rejected before any path is used.
    for (const char* domain : {"", "../escape", "a/b", ".hidden"}) {
        EXPECT_THROW(UserDefaults(domain, directory()), std::invalid_argument) << domain;
    }
    UserDefaults defaults("com.jorvale.test", directory());
    EXPECT_THROW(defaults.registerDefaults(json::array()), std::invalid_argument);
}

TEST_F(UserDefaultsTest, ObserversSeeChangedKeysOnTheirExecutor) {
    UserDefaults defaults("com.jorvale.test", directory());
    std::vector<std::string> seen;
    auto id = defaults.addObserver(io.get_executor(), [&](const std::string& key) { seen.push_back(key); });
    defaults.setInteger("volume", 3);
    EXPECT_TRUE(seen.empty()); // delivered on the executor, not inline
    ASSERT_TRUE(runUntil(io, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"volume"}));

    seen.clear();
    defaults.setInteger("volume", 3);              // same value: no change
    defaults.registerDefaults(json{{"volume", 9}}); // hidden by the user value: no change
    // This real change also serves as a marker: once it arrives, a wrongly sent notice for volume
    // would have been queued earlier and would show up in the list.
    defaults.registerDefaults(json{{"fresh", 1}});
    ASSERT_TRUE(runUntil(io, [&] { return !seen.empty(); }));
    drain(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"fresh"}));

    defaults.removeObserver(id);
    seen.clear();
    defaults.setInteger("volume", 4);
    drain(io);
    EXPECT_TRUE(seen.empty());
}

TEST_F(UserDefaultsTest, ObserversSeeAChangeMadeByAnotherProcess) {
    UserDefaults defaults("com.jorvale.test", directory());
    defaults.setBool("diagnosticRecordingEnabled", false);
    std::vector<std::string> seen;
    defaults.addObserver(io.get_executor(), [&](const std::string& key) { seen.push_back(key); });
    // Runs whatever registration may have queued, so the notices checked below stem from the
    // shell's edit.
    drain(io);

    // A shell edits the file the way a person would: write a new file and move it into place.
    std::string command = "printf '{\"diagnosticRecordingEnabled\": true}' > '" + directory().string() +
                          "/edit.tmp' && mv '" + directory().string() + "/edit.tmp' '" + file().string() + "'";
    // The move gives the path a new inode, so a watch tied to the old file alone would miss it.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(runUntil(io, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"diagnosticRecordingEnabled"}));
    EXPECT_TRUE(defaults.boolForKey("diagnosticRecordingEnabled"));

    // Writing the file in place and deleting it are seen too.
    seen.clear();
    command = "printf '{\"diagnosticRecordingEnabled\": true, \"x\": 1}' > '" + file().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(runUntil(io, [&] { return !seen.empty(); }));
    // The first key is still true, so only the added x counts as changed, although the whole file
    // was rewritten.
    EXPECT_EQ(seen, (std::vector<std::string>{"x"}));

    seen.clear();
    fs::remove(file());
    // Deleting the file takes away both user values. Waiting for two notices avoids comparing
    // after just the first; they are expected in key order.
    ASSERT_TRUE(runUntil(io, [&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"diagnosticRecordingEnabled", "x"}));
    EXPECT_FALSE(defaults.hasValue("x"));
}

} // namespace
} // namespace jorvale::platform
