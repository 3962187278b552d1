/*
 * Checks how a Bundle works out its folder, executable, identifier, Info.plist entries and
 * resource paths. The fixture lays out a small app folder on disk before each of its tests, and
 * the test then makes a Bundle either from an executable's path or from the app folder itself. The
 * registered main identifier lives outside the Bundle objects, so the test that sets it also
 * clears it. The last test has no fixture and looks at the running test binary instead.
 */
#include "Platform/Foundation/Bundle.h"

#include <gtest/gtest.h>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/PropertyList.h"
#include "Tests/Foundation/FoundationTestSupport.h"

namespace jorvale::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using jorvale::testing::TemporaryFolder;

// Jorvale.app/Contents/{Info.plist, MacOS/Jorvale, Helpers/Quennet, Resources/DriverRequirements.plist}
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = folder / "Jorvale.app";
        FileIO::createDirectories(app / "Contents" / "MacOS");
        FileIO::createDirectories(app / "Contents" / "Helpers");
        FileIO::createDirectories(app / "Contents" / "Resources" / "Sub");
        PropertyList::writeFile(app / "Contents" / "Info.plist",
                                json{{"CFBundleIdentifier", "com.jorvale.mac"},
                                     {"CFBundleExecutable", "Jorvale"},
                                     {"JVExpectedDriverBuild", "31"}});
        // Needs the MacOS folder made above, since writeAtomically throws FileIOError when the
        // parent folder is missing.
        FileIO::writeAtomically(app / "Contents" / "MacOS" / "Jorvale", std::string_view("#!"), 0755);
        PropertyList::writeFile(app / "Contents" / "Resources" / "DriverRequirements.plist", json{{"build", "31"}});
        FileIO::writeAtomically(app / "Contents" / "Resources" / "Sub" / "note.txt", std::string_view("n"));
    }

    TemporaryFolder folder;
    fs::path app;
};

// The bundle is three parents up from the executable: Jorvale, then MacOS, then Contents, then
// Jorvale.app.
TEST_F(BundleTest, FindsItsBundleFromAnExecutableInContentsMacOS) {
    Bundle bundle = Bundle::forExecutable(app / "Contents" / "MacOS" / "Jorvale");
    EXPECT_EQ(bundle.bundlePath(), app);
    EXPECT_EQ(bundle.helpersDirectory(), app / "Contents" / "Helpers");
    EXPECT_EQ(bundle.resourcesDirectory(), app / "Contents" / "Resources");
    EXPECT_EQ(bundle.executablePath(), app / "Contents" / "MacOS" / "Jorvale");
    // The entry keeps its plist type: it comes back as the string "31", which does not equal the
    // number 31.
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("JVExpectedDriverBuild"), json("31"));
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Missing").has_value());
    EXPECT_TRUE(bundle.infoPlistError().empty());
}

// The tool file is never created, so its bundle comes from the path alone. Without a
// Contents/MacOS above it, the folder holding the executable serves as the bundle.
TEST_F(BundleTest, ABareToolIsItsOwnFolderWithoutInfo) {
    FileIO::createDirectories(folder / "bin");
    Bundle bundle = Bundle::forExecutable(folder / "bin" / "tool");
    EXPECT_EQ(bundle.bundlePath(), folder / "bin");
    EXPECT_TRUE(bundle.infoDictionary().empty());
    EXPECT_EQ(bundle.executablePath(), folder / "bin" / "tool");
}

// Made from the folder alone, the bundle has no executable path to start from, so the name must
// come from CFBundleExecutable.
TEST_F(BundleTest, OtherBundlesNameTheirExecutableAndIdentifierFromInfo) {
    Bundle bundle(app);
    EXPECT_EQ(bundle.bundleIdentifier(), "com.jorvale.mac");
    EXPECT_EQ(bundle.executablePath(), app / "Contents" / "MacOS" / "Jorvale");
}

// One Bundle object gives three answers in turn, so the registration has to be consulted at each
// call and not copied when the object is made.
TEST_F(BundleTest, MainBundleIdentifierPrefersTheRegistration) {
    Bundle bundle = Bundle::forExecutable(app / "Contents" / "MacOS" / "Jorvale");
    EXPECT_EQ(bundle.bundleIdentifier(), "com.jorvale.mac"); // from Info.plist
    Bundle::registerMainBundleIdentifier("com.jorvale.mac.route-helper");
    EXPECT_EQ(bundle.bundleIdentifier(), "com.jorvale.mac.route-helper");
    Bundle::registerMainBundleIdentifier(""); // clears the registration
    EXPECT_EQ(bundle.bundleIdentifier(), "com.jorvale.mac");
}

// A resource is found only if it is a regular entry below Resources. Refusals give an empty
// optional, as a missing file does, and do not throw.
TEST_F(BundleTest, FindsResourcesAndRefusesPathsOutsideThem) {
    Bundle bundle(app);
    EXPECT_EQ(bundle.pathForResource("DriverRequirements", "plist"),
              app / "Contents" / "Resources" / "DriverRequirements.plist");
    EXPECT_EQ(bundle.pathForResource("note", "txt", "Sub"), app / "Contents" / "Resources" / "Sub" / "note.txt");
    EXPECT_EQ(bundle.pathForResource("note.txt", {}, "Sub"), app / "Contents" / "Resources" / "Sub" / "note.txt");
    EXPECT_FALSE(bundle.pathForResource("Missing", "plist").has_value());
    EXPECT_FALSE(bundle.pathForResource("..", {}).has_value());
    // Resources/../Info.plist does exist in this tree, so an existence check alone would wrongly
    // find it; the path itself has to be refused.
    EXPECT_FALSE(bundle.pathForResource("Info", "plist", "..").has_value());
    EXPECT_FALSE(bundle.pathForResource("x/../../Info", "plist").has_value());
    EXPECT_FALSE(bundle.pathForResource("Sub").has_value()); // a folder, not a file
}

// A parse failure must not escape the constructor: it shows up as text in infoPlistError, and
// lookups then act as if there were no entries.
TEST_F(BundleTest, AMalformedInfoPlistGivesAnEmptyDictionaryAndAReason) {
    FileIO::writeAtomically(app / "Contents" / "Info.plist", std::string_view("garbage"));
    Bundle bundle(app);
    EXPECT_TRUE(bundle.infoDictionary().empty());
    EXPECT_FALSE(bundle.infoPlistError().empty());
    EXPECT_FALSE(bundle.bundleIdentifier().has_value());
}

TEST(BundleMainTest, TheTestBinaryIsABareTool) {
    const Bundle& bundle = Bundle::main();
    ASSERT_TRUE(bundle.executablePath().has_value());
    // Ties the test to the name of the built binary, so renaming that target means changing this
    // string too.
    EXPECT_EQ(bundle.executablePath()->filename(), "FoundationTests");
    EXPECT_EQ(bundle.bundlePath(), bundle.executablePath()->parent_path());
}

} // namespace
} // namespace jorvale::platform
