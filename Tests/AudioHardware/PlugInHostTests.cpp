/*
 * Loads driver bundles from disk and runs a built-in plug-in through the same host interface,
 * checking what comes back. The refusal cases build a small bundle in a temporary folder, damage
 * one part of it and read the reason out of the thrown PlugInLoadError. The storage test runs two
 * hosts one after the other over one folder: the first changes the sample rate and is destroyed,
 * the second must start with the changed rate. In each test initialize() comes before the first
 * property call.
 */
#include "Platform/AudioHardware/PlugInHost.h"

#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/DevicePlugIn.h"
#include "Platform/Foundation/PropertyList.h"
#include "Tests/AudioHardware/AudioHardwareTestSupport.h"

namespace jorvale::platform::audioserver {
namespace {

using jorvale::platform::testing::TempFolder;

const std::filesystem::path kBuiltBundle = std::filesystem::path(JORVALE_TEST_PLUGIN_DIR) / "Jorvale.driver";

// The same factory UUID appears in both dictionaries, and that is the link a loader follows:
// plug-in type to UUID, then UUID to function name. A case breaks one link by passing another type
// or function. The arguments go into the XML unescaped, so they must not hold characters such as <
// or &.
std::string infoPlist(const std::string& executable, const std::string& function, const std::string& type) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.jorvale.test-bundle</string>"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>"
           "<key>CFPlugInFactories</key><dict><key>11111111-2222-3333-4444-555555555555</key><string>" + function +
           "</string></dict>"
           "<key>CFPlugInTypes</key><dict><key>" + type +
           "</key><array><string>11111111-2222-3333-4444-555555555555</string></array></dict>"
           "</dict></plist>\n";
}

// An empty plist means that no Info.plist is written at all, which differs from writing a
// malformed one.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& plist, bool withObject) {
    const auto bundle = folder / "Test.driver";
    // Neither ofstream nor copy_file creates parent folders, so the tree has to exist before both.
    std::filesystem::create_directories(bundle / "Contents" / "Linux");
    if (!plist.empty()) {
        std::ofstream(bundle / "Contents" / "Info.plist") << plist;
    }
    if (withObject) {
        // The real driver is copied under the name Test.so, so a plist naming Test.so finds an
        // object that does export the microphone factory.
        std::filesystem::copy_file(kBuiltBundle / "Contents" / "Linux" / "Jorvale.so",
                                   bundle / "Contents" / "Linux" / "Test.so");
    }
    return bundle;
}

TEST(PlugInHost, LoadsTheMicrophoneDriverBundleThroughItsFactory) {
    TempFolder folder;
    auto host = PlugInHost::load(kBuiltBundle, folder.path(), {});
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->bundleID(), "com.jorvale.driver");
    EXPECT_EQ(host->calls().mVersion, static_cast<std::uint64_t>(kAudioServerPlugInDriverInterfaceVersion));
    EXPECT_EQ(host->initialize(), 0);
    // The version is read from the plist on disk, not through the host, so this compares the built
    // bundle with the build number compiled into the test.
    auto info = PropertyList::readFile(kBuiltBundle / "Contents" / "Info.plist");
    EXPECT_EQ(info["CFBundleVersion"], JORVALE_TEST_MIC_DRIVER_BUILD);
}

TEST(PlugInHost, RefusesBrokenBundlesWithTheReason) {
    const std::string type = kAudioServerPlugInTypeUUIDString;
    struct Case {
        const char* name;
        std::string plist;
        bool withObject;
        const char* reason;
    };
    const Case cases[] = {
        {"no Info.plist", "", true, "Info.plist"},
        {"not a plist", "garbage", true, "Info.plist"},
        {"executable outside the bundle", infoPlist("../Test.so", "JorvaleMicrophoneDriverFactory", type), true,
         "CFBundleExecutable"},
        {"no factory for the plug-in type", infoPlist("Test.so", "JorvaleMicrophoneDriverFactory",
                                                      "00000000-0000-0000-0000-000000000001"),
         true, "no factory"},
        {"factory function missing", infoPlist("Test.so", "NoSuchFactory", type), true, "NoSuchFactory"},
        {"shared object missing", infoPlist("Test.so", "JorvaleMicrophoneDriverFactory", type), false, "Test.so"},
    };
    // ADD_FAILURE does not throw, so a bundle that loads by mistake is reported and the remaining
    // cases still run. An exception of another type is not caught here and fails the test.
    for (const auto& c : cases) {
        TempFolder folder;
        auto bundle = makeBundle(folder.path(), c.plist, c.withObject);
        try {
            PlugInHost::load(bundle, folder.path(), {});
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const PlugInLoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("Test.driver"), std::string::npos) << c.name;
        }
    }
}

TEST(PlugInHost, KeepsStoragePrivateAndAcrossLoads) {
    TempFolder folder;
    const auto storage = folder.path() / "storage";
    std::mutex mutex;
    std::vector<std::uint64_t> requests;
    PlugInHost::Sink sink;
    // The lambda captures the mutex and the list by reference, so both are declared before the
    // host that calls it and outlive it.
    sink.configurationChange = [&](PlugInHost&, PlugInHost::ConfigurationChangeEvent e) {
        std::lock_guard lock(mutex);
        requests.push_back(e.action);
    };
    const DevicePlugInSpec spec{"com.jorvale.storage-test", "D", "J", "uid", "m", kAudioDeviceTransportTypeVirtual,
                                true, true, nullptr, 48000.0};
    {
        auto host = PlugInHost::builtIn(spec.bundleID, makeDevicePlugIn(spec), storage, sink);
        ASSERT_EQ(host->initialize(), 0);
        double rate = 44100.0;
        AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        // The new rate only becomes a request here: the sink must have received it by the time the
        // call returns, with the rate itself, 44100, as the action.
        ASSERT_EQ(host->calls().SetPropertyData(host->driver(), kDevicePlugInDeviceID, 0, &a, 0, nullptr, 8, &rate), 0);
        ASSERT_EQ(requests, std::vector<std::uint64_t>{44100});
        // Plays the server's part by granting the request with the same action number.
        ASSERT_EQ(host->calls().PerformDeviceConfigurationChange(host->driver(), kDevicePlugInDeviceID, 44100, nullptr), 0);
    }
    // The first host is gone by now, so the file holds what it left behind. Its name is the bundle
    // ID plus .plist.
    const auto file = storage / "com.jorvale.storage-test.plist";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: owner only, 0600 for the file
    // and 0700 for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(storage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = PlugInHost::builtIn(spec.bundleID, makeDevicePlugIn(spec), storage, {});
    ASSERT_EQ(again->initialize(), 0);
    double rate = 0;
    std::uint32_t size = 0;
    AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(again->calls().GetPropertyData(again->driver(), kDevicePlugInDeviceID, 0, &a, 0, nullptr, 8, &size, &rate), 0);
    // The spec still says 48000, so 44100 can only have come from storage.
    EXPECT_EQ(rate, 44100.0);
}

} // namespace
} // namespace jorvale::platform::audioserver
