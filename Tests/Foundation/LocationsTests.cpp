/*
 * Checks how the standard folders are derived from HOME and the XDG variables, which names an app
 * group container may have, and which folder is chosen for temporary files. The fixture points
 * HOME at a fresh folder and clears the XDG variables, and a test then sets single variables for a
 * scope to see the result change.
 */
#include "Platform/Foundation/Locations.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

namespace fs = std::filesystem;
using jorvale::testing::ScopedEnvironment;
using jorvale::testing::TemporaryFolder;

class LocationsTest : public ::testing::Test {
protected:
    TemporaryFolder home;
    // Must stay below home, since members are initialised in declaration order and this one reads
    // home.path().
    ScopedEnvironment homeVariable{"HOME", home.path().string()};
    // Cleared so that the settings of the machine running the tests can't decide the results.
    ScopedEnvironment data{"XDG_DATA_HOME", std::nullopt};
    ScopedEnvironment config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnvironment cache{"XDG_CACHE_HOME", std::nullopt};
    ScopedEnvironment runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(LocationsTest, StandardFoldersFollowHomeAndXdgVariables) {
    EXPECT_EQ(Locations::homeDirectory(), home.path());
    EXPECT_EQ(Locations::applicationSupportDirectory(), home.path() / ".local" / "share");
    EXPECT_EQ(Locations::configDirectory(), home.path() / ".config");
    EXPECT_EQ(Locations::cachesDirectory(), home.path() / ".cache");

    ScopedEnvironment dataSet("XDG_DATA_HOME", (home / "data").string());
    ScopedEnvironment configSet("XDG_CONFIG_HOME", (home / "config").string());
    ScopedEnvironment cacheSet("XDG_CACHE_HOME", "relative/cache"); // relative values are ignored
    EXPECT_EQ(Locations::applicationSupportDirectory(), home / "data");
    EXPECT_EQ(Locations::configDirectory(), home / "config");
    EXPECT_EQ(Locations::cachesDirectory(), home.path() / ".cache");
}

TEST_F(LocationsTest, AppGroupContainersLiveUnderApplicationSupport) {
    EXPECT_EQ(Locations::appGroupContainer("group.com.jorvale.shared"),
              home.path() / ".local" / "share" / "jorvale" / "groups" / "group.com.jorvale.shared");
    // Asking for a container only computes its path; nothing is created on disk.
    EXPECT_FALSE(fs::exists(*Locations::appGroupContainer("group.com.jorvale.shared")));
    // Each of these would name no folder of its own directly under groups. The explicit length 3
    // keeps the NUL inside the last one, which would otherwise end at "a".
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(Locations::appGroupContainer(bad).has_value()) << bad;
    }
    // 256 bytes is one more than the 255 that common Linux file systems allow for a single name.
    EXPECT_FALSE(Locations::appGroupContainer(std::string(256, 'g')).has_value());
}

TEST_F(LocationsTest, TemporaryFolderIsPrivateAndPrefersAUsableRuntimeFolder) {
    fs::path fallback = Locations::temporaryDirectory();
    EXPECT_EQ(fallback, home.path() / ".cache" / "jorvale" / "tmp");
    struct stat st {};
    // Unlike the container lookup, temporaryDirectory() creates its folder, so stat must find it
    // here.
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);

    fs::path runtimeFolder = home / "run";
    FileIO::createPrivateDirectory(runtimeFolder);
    {
        ScopedEnvironment runtimeSet("XDG_RUNTIME_DIR", runtimeFolder.string());
        EXPECT_EQ(Locations::temporaryDirectory(), runtimeFolder / "jorvale");
    }
    // A runtime folder that others may enter is not private enough.
    ASSERT_EQ(::chmod(runtimeFolder.c_str(), 0755), 0);
    ScopedEnvironment runtimeSet("XDG_RUNTIME_DIR", runtimeFolder.string());
    EXPECT_EQ(Locations::temporaryDirectory(), fallback);
}

} // namespace
} // namespace jorvale::platform
