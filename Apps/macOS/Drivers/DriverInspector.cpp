/*
 * Compares the build in each driver's bundle on disk with the build the audio server reports and
 * the build expected here. The constructor settles the expected builds, first from the options and
 * then from the bundle's requirements. inspect() hands copies of them to the queue, where
 * inspectNow() calls inspectOne() for each driver. requireReady() runs a fresh inspection and
 * turns a driver that is not ready into an exception, but only in a managed distribution.
 */
#include "Apps/macOS/Drivers/DriverInspector.h"

#include <cstdlib>
#include <system_error>

#include "Platform/AudioHardware/AudioHardwareTypes.h"
#include "Platform/Foundation/PropertyList.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"

namespace jorvale {

namespace {

constexpr AudioObjectPropertySelector kLoadedBuildSelector = JV_FOURCC('j', 'v', 'v', 'b');

// Gives nothing for a missing bundle, an unreadable property list or a version that is not text;
// inspectOne() tells a missing bundle from the other cases.
std::optional<std::string> installedBuild(const std::filesystem::path& bundle) {
    try {
        const nlohmann::json info = platform::PropertyList::readFile(bundle / "Contents" / "Info.plist");
        auto version = info.find("CFBundleVersion");
        if (info.is_object() && version != info.end() && version->is_string()) return version->get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
}

// Later failures replace earlier ones, so the status carries one message: if the version on disk
// is unreadable and the device lookup fails too, the lookup's message is kept. A bundle that is
// simply absent sets no failure.
AudioDriverStatus inspectOne(platform::AudioHardwareClient& client, const DriverInspector::Driver& driver,
                             const std::filesystem::path& plugInDirectory, const std::string& expectedBuild) {
    const std::filesystem::path bundle = plugInDirectory / driver.bundleName;
    const std::optional<std::string> installed = installedBuild(bundle);
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    const bool bundleExists = std::filesystem::exists(bundle, ec);
    std::optional<std::string> failure;
    if (bundleExists && !installed) failure = "无法读取已安装驱动的版本，请重新安装。";

    AudioObjectID device = 0;
    {
        JVStringRef uid = jv_string_create_cstring(driver.deviceUID);
        AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
        std::uint32_t size = sizeof device;
        // The UID goes in as the qualifier, passed as the address of the string reference with the
        // size of that reference. It must stay alive until the call returns.
        const OSStatus status =
            client.getPropertyData(kAudioObjectSystemObject, &address, sizeof uid, &uid, &size, &device);
        jv_string_release(uid);
        if (status != 0) {
            failure = "无法读取系统音频设备（" + std::to_string(status) + "），请稍后重试。";
            // Clears whatever the failed call may have written, so the loaded build is not asked
            // of a wrong object.
            device = 0;
        }
    }

    std::optional<std::string> loaded;
    if (device != 0) {
        AudioObjectPropertyAddress address{kLoadedBuildSelector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
        // A device without this property leaves the loaded build unset, which is not recorded as a
        // failure.
        if (client.hasProperty(device, &address)) {
            JVStringRef text = nullptr;
            std::uint32_t size = sizeof text;
            const OSStatus status = client.getPropertyData(device, &address, 0, nullptr, &size, &text);
            if (status != 0) {
                failure = "无法读取已加载驱动版本（" + std::to_string(status) + "），请重试。";
            } else if (text != nullptr) {
                loaded = std::string(text->utf8, text->byteCount);
            }
            // The returned string is released here on every path, even when the call reported an
            // error; its bytes were copied above.
            if (text != nullptr) jv_string_release(text);
        }
    }
    return AudioDriverStatus(driver.kind, expectedBuild, installed, loaded, device != 0, failure);
}

} // namespace

DriverInspector::Options DriverInspector::defaultOptions() { return defaultOptions(platform::Bundle::main()); }

DriverInspector::Options DriverInspector::defaultOptions(const platform::Bundle& main) {
    Options options;
    if (auto value = main.objectForInfoDictionaryKey("JVExpectedDriverBuild"); value && value->is_string()) {
        options.expectedBuild = value->get<std::string>();
    }
    // A missing or non-text value leaves the option unset, which makes the constructor use the
    // speaker's build for the microphone too.
    if (auto value = main.objectForInfoDictionaryKey("JVExpectedMicrophoneDriverBuild"); value && value->is_string()) {
        options.expectedMicrophoneBuild = value->get<std::string>();
    }
    options.applicationBundle = main.bundlePath();
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("JORVALE_HAL_PLUGIN_DIR"); env != nullptr && *env != '\0') {
        options.plugInDirectory = env;
    } else {
        options.plugInDirectory = kSystemPlugInDirectory;
    }
    return options;
}

// The fallback reads the member, not the option just moved from, so expectedBuild_ must stay
// declared before expectedMicrophoneBuild_. With "12" given and no microphone build, both become
// "12"; with "14" for the microphone they stay "12" and "14", until a requirements build of "15"
// sets both to "15".
DriverInspector::DriverInspector(Options options)
    : expectedBuild_(std::move(options.expectedBuild)),
      expectedMicrophoneBuild_(options.expectedMicrophoneBuild.value_or(expectedBuild_)),
      plugInDirectory_(std::move(options.plugInDirectory)) {
    // A managed distribution names its build in the bundle's requirements; only then is readiness enforced.
    platform::Bundle bundle(options.applicationBundle);
    if (auto path = bundle.pathForResource("DriverRequirements", "plist")) {
        try {
            const nlohmann::json requirements = platform::PropertyList::readFile(*path);
            bool allText = requirements.is_object();
            if (allText) {
                // One value that is not text voids the whole resource: {"build": "15", "note": 3}
                // leaves the builds as they were and readiness unenforced. A file that cannot be
                // read ends the same way, through the catch below.
                for (const auto& [key, value] : requirements.items()) allText = allText && value.is_string();
            }
            if (allText && requirements.contains("build")) {
                // A managed distribution names one build for both drivers.
                expectedBuild_ = requirements.at("build").get<std::string>();
                expectedMicrophoneBuild_ = expectedBuild_;
                managedDistribution_ = true;
            }
        } catch (...) {
        }
    }
    platform::AudioHardwareClient& client =
        options.client != nullptr ? *options.client : platform::AudioHardwareClient::shared();
    queue_ = std::make_unique<platform::AudioHardwareQueue>(client);
}

std::vector<AudioDriverStatus> DriverInspector::inspectNow(platform::AudioHardwareClient& client,
                                                           const std::filesystem::path& plugInDirectory,
                                                           const std::string& expectedBuild,
                                                           const std::string& expectedMicrophoneBuild) {
    std::vector<AudioDriverStatus> statuses;
    for (const auto& driver : kDrivers) {
        const std::string& expected = driver.kind == AudioDriverKind::microphone ? expectedMicrophoneBuild : expectedBuild;
        statuses.push_back(inspectOne(client, driver, plugInDirectory, expected));
    }
    return statuses;
}

asio::awaitable<std::vector<AudioDriverStatus>> DriverInspector::inspect() {
    const std::filesystem::path folder = plugInDirectory_;
    const std::string expected = expectedBuild_;
    const std::string microphone = expectedMicrophoneBuild_;
    // The job owns copies of the folder and the builds, so the worker thread does not read the
    // inspector's members.
    auto work = [folder, expected, microphone](platform::AudioHardwareClient& client) {
        return inspectNow(client, folder, expected, microphone);
    };
    auto call = queue_->call(std::move(work));
    std::vector<AudioDriverStatus> statuses = co_await std::move(call);
    co_return statuses;
}

asio::awaitable<void> DriverInspector::requireReady(AudioDriverKind kind) {
    if (!managedDistribution_) co_return;
    auto inspection = inspect();
    const std::vector<AudioDriverStatus> statuses = co_await std::move(inspection);
    // Stays in use only if no status of the requested kind is found; otherwise that driver's own
    // detail replaces it.
    std::string detail = "请在设置中检查音频组件。";
    for (const auto& status : statuses) {
        if (status.kind() != kind) continue;
        if (status.phase() == AudioDriverStatus::Phase::ready) co_return;
        detail = status.detail();
        break;
    }
    const char* prefix = kind == AudioDriverKind::speaker ? "虚拟扬声器尚未就绪。" : "虚拟麦克风尚未就绪。";
    throw AudioFailure(AudioFailure::Kind::audio, prefix + detail);
}

} // namespace jorvale
