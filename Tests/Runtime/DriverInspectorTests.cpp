/*
 * Runs the driver inspector against an audio server started inside the test and checks the
 * statuses and readiness answers it produces. A status combines two sources, the driver bundles in
 * a plug-in folder and the devices the server has loaded, and compares them with an expected
 * build. The fixture brings up the server and a client, and each test then makes an inspector
 * whose folder, application bundle or expected build it chooses. Pointing the inspector at a
 * different folder than the server's makes the two sources disagree. The asynchronous calls are
 * run to their end on the fixture's I/O thread.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Apps/macOS/Drivers/DriverInspector.h"
#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/Foundation/PropertyList.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

namespace fs = std::filesystem;
using platform::AudioHardwareClient;
using platform::AudioServer;
using Phase = AudioDriverStatus::Phase;

// An audio server of the test's own with both drivers loaded from a plug-in folder of links, and a client.
class DriverInspectorTests : public ::testing::Test {
protected:
    // The order matters: the links are in place before the server starts so that it finds both
    // bundles, and the client comes last because its socket belongs to that server. The socket
    // lies in the test's temporary folder, which keeps it apart from the system's own audio
    // server.
    DriverInspectorTests() {
        fs::create_directories(plugIns());
        fs::create_directory_symlink(fs::path(JORVALE_TEST_PLUGIN_DIR) / "Jorvale.driver", plugIns() / "Jorvale.driver");
        fs::create_directory_symlink(JORVALE_TEST_SPEAKER_DRIVER_BUNDLE, plugIns() / "TevraSpeaker.driver");
        AudioServer::Config config;
        config.socketPath = folder_.path() / "run" / "audio.sock";
        config.plugInDirectory = plugIns();
        server_ = std::make_unique<AudioServer>(config);
        server_->start();
        AudioHardwareClient::Options options;
        options.socketPath = config.socketPath.string();
        // The server is already running, so the client must connect to it and not launch another.
        options.startServer = false;
        client_ = std::make_unique<AudioHardwareClient>(options);
    }
    // Members are destroyed only after this body has run, so without the explicit reset the client
    // would still exist while its server stops.
    ~DriverInspectorTests() override {
        client_.reset();
        server_->stop();
    }

    fs::path plugIns() const { return folder_.path() / "PlugIns"; }

    // An application bundle, with a requirements resource when `requirements` is given.
    fs::path application(const std::optional<nlohmann::json>& requirements) {
        // The counter gives every call a new bundle (App1.app, App2.app and so on). With a shared
        // name, a call without requirements would find the resource written by an earlier call.
        const fs::path bundle = folder_.path() / ("App" + std::to_string(++apps_) + ".app");
        fs::create_directories(bundle / "Contents" / "Resources");
        if (requirements) {
            platform::PropertyList::writeFile(bundle / "Contents" / "Resources" / "DriverRequirements.plist",
                                              *requirements);
        }
        return bundle;
    }

    // An empty `expected` leaves the build to the application's requirements. Without `folder` the
    // inspector reads the same folder the server loaded from, so the installed and loaded builds
    // agree. The inspector gets a raw pointer to the client and must not outlive the fixture.
    std::unique_ptr<DriverInspector> inspector(std::string expected, const std::optional<nlohmann::json>& requirements,
                                               std::optional<fs::path> folder = std::nullopt) {
        DriverInspector::Options options;
        options.expectedBuild = std::move(expected);
        options.applicationBundle = application(requirements);
        options.plugInDirectory = folder.value_or(plugIns());
        options.client = client_.get();
        return std::make_unique<DriverInspector>(options);
    }

    std::vector<AudioDriverStatus> inspect(DriverInspector& inspector) { return io_.await(inspector.inspect()); }
    // Gives the result as text, "ok" on success and the error's message otherwise, so that rows
    // can compare both cases as strings.
    std::string requireReady(DriverInspector& inspector, AudioDriverKind kind) {
        return io_.outcome(inspector.requireReady(kind));
    }

    testing::TemporaryFolder folder_;
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<AudioHardwareClient> client_;
    testing::IOThread io_;
    int apps_ = 0;
};

TEST_F(DriverInspectorTests, ReadsInstalledAndLoadedBuildsOfBothDriversMicrophoneFirst) {
    auto checker = inspector(JORVALE_TEST_MIC_DRIVER_BUILD, std::nullopt);
    const auto statuses = inspect(*checker);
    // Guards the indexing below. The order is part of the result: microphone at 0, speaker at 1.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].kind(), AudioDriverKind::microphone);
    EXPECT_EQ(statuses[0].phase(), Phase::ready) << statuses[0].detail();
    EXPECT_EQ(statuses[0].installedBuild(), JORVALE_TEST_MIC_DRIVER_BUILD);
    EXPECT_EQ(statuses[0].loadedBuild(), JORVALE_TEST_MIC_DRIVER_BUILD);
    EXPECT_EQ(statuses[1].kind(), AudioDriverKind::speaker);
    EXPECT_EQ(statuses[1].installedBuild(), JORVALE_TEST_SPEAKER_DRIVER_BUILD);
    EXPECT_EQ(statuses[1].loadedBuild(), JORVALE_TEST_SPEAKER_DRIVER_BUILD);
    // Options naming one build: both drivers are compared with it, and the speaker's differs here.
    EXPECT_EQ(statuses[1].phase(), Phase::incompatible);
}

TEST_F(DriverInspectorTests, AFreshBuildsApplicationExpectsEachDriversOwnBuild) {
    // The expected builds as the built application's Info.plist names them.
    DriverInspector::Options options = DriverInspector::defaultOptions(platform::Bundle(JORVALE_TEST_APP_BUNDLE));
    // Only the folder and the client are replaced. The expected builds stay as defaultOptions read
    // them from the bundle, one per driver, which is why both drivers can be ready here although a
    // single expected build leaves the speaker incompatible in the test above.
    options.plugInDirectory = plugIns();
    options.client = client_.get();
    DriverInspector checker(options);
    EXPECT_EQ(checker.expectedBuild(AudioDriverKind::microphone), JORVALE_TEST_MIC_DRIVER_BUILD);
    EXPECT_EQ(checker.expectedBuild(AudioDriverKind::speaker), JORVALE_TEST_SPEAKER_DRIVER_BUILD);
    const auto statuses = inspect(checker);
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& status : statuses) {
        SCOPED_TRACE(std::string(status.kind().id()));
        EXPECT_EQ(status.phase(), Phase::ready) << status.detail();
    }
}

TEST_F(DriverInspectorTests, BundleProblemsAndLookupFailuresBecomeFailedStatuses) {
    // A folder of its own for the bundles on disk; the server keeps the real ones loaded.
    const fs::path disk = folder_.path() / "Disk";
    fs::create_directories(disk / "Jorvale.driver" / "Contents");
    // The property list exists but cannot be parsed, which has to be reported as a failure and not
    // as a missing driver. The temporary stream closes at the end of the statement, so the text is
    // on disk before the inspector reads it.
    std::ofstream(disk / "Jorvale.driver" / "Contents" / "Info.plist") << "not a plist";
    auto checker = inspector(JORVALE_TEST_MIC_DRIVER_BUILD, std::nullopt, disk);
    auto statuses = inspect(*checker);
    EXPECT_EQ(statuses[0].phase(), Phase::failed);
    EXPECT_EQ(statuses[0].detail(), "无法读取已安装驱动的版本，请重新安装。");
    // No speaker bundle on disk while its device is loaded: a restart finishes the removal.
    EXPECT_EQ(statuses[1].phase(), Phase::restartRequired);

    // From here on the server answers the lookup of a device by its UID with -50. The same number
    // must appear in the status text, so the detail carries the server's error code.
    platform::audioserver::Fault fault;
    fault.target = "system";
    fault.selector = kAudioHardwarePropertyTranslateUIDToDevice;
    fault.status = -50;
    // The call returns a status, and 0 means the fault is in place. Without it the checks below
    // would run against a working lookup.
    ASSERT_EQ(client_->injectFault(fault), 0);
    // The same inspector is used again and must ask the server anew: the speaker moves from
    // restartRequired to failed, and its loaded build is empty instead of being kept from the
    // first inspection.
    statuses = inspect(*checker);
    EXPECT_EQ(statuses[1].phase(), Phase::failed);
    EXPECT_EQ(statuses[1].detail(), "无法读取系统音频设备（-50），请稍后重试。");
    EXPECT_FALSE(statuses[1].loadedBuild().has_value());
}

// A distribution counts as managed when its requirements hold only text values and include
// "build". One number among them, as in nonTextValue, makes the whole resource count as absent
// even though "build" is present.
TEST_F(DriverInspectorTests, ReadinessIsEnforcedOnlyForAManagedDistribution) {
    // No bundle is installed in this folder, so neither driver can be ready. Every row faces the
    // same state, and only the requirements decide whether requireReady complains or answers "ok".
    const fs::path empty = folder_.path() / "Empty";
    fs::create_directories(empty);
    struct Row {
        const char* name;
        std::optional<nlohmann::json> requirements;
        bool enforced;
    };
    const std::vector<Row> rows = {
        {"noResource", std::nullopt, false},
        {"nonTextValue", nlohmann::json{{"build", "1"}, {"count", 3}}, false},
        {"noBuildKey", nlohmann::json{{"other", "1"}}, false},
        {"managed", nlohmann::json{{"build", JORVALE_TEST_MIC_DRIVER_BUILD}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto checker = inspector("", row.requirements, empty);
        EXPECT_EQ(checker->managedDistribution(), row.enforced);
        const std::string microphone = requireReady(*checker, AudioDriverKind::microphone);
        const std::string speaker = requireReady(*checker, AudioDriverKind::speaker);
        if (!row.enforced) {
            EXPECT_EQ(microphone, "ok");
            EXPECT_EQ(speaker, "ok");
        } else {
            // rfind with position 0 tests only the start of the text, so this pins the opening
            // sentence for each driver and leaves the detail after it open.
            EXPECT_EQ(microphone.rfind("虚拟麦克风尚未就绪。", 0), 0u) << microphone;
            EXPECT_EQ(speaker.rfind("虚拟扬声器尚未就绪。", 0), 0u) << speaker;
        }
    }
    // Managed, installed and loaded: ready.
    auto ready = inspector("", nlohmann::json{{"build", JORVALE_TEST_MIC_DRIVER_BUILD}});
    // The one required build applies to both drivers. The speaker's own build differs from it, so
    // only the microphone is expected to pass the readiness check below.
    EXPECT_EQ(ready->expectedBuild(AudioDriverKind::microphone), JORVALE_TEST_MIC_DRIVER_BUILD);
    EXPECT_EQ(ready->expectedBuild(AudioDriverKind::speaker), JORVALE_TEST_MIC_DRIVER_BUILD);
    EXPECT_EQ(requireReady(*ready, AudioDriverKind::microphone), "ok");
}

} // namespace
} // namespace jorvale
