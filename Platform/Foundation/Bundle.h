#pragma once
// Bundles: the folder shape each deliverable is built into, and the program's own bundle.
//
//   Jorvale.app/Contents/Info.plist
//   Jorvale.app/Contents/MacOS/<executable>
//   Jorvale.app/Contents/Helpers/<helper programs>
//   Jorvale.app/Contents/Resources/<resources>
//
// Bundle::main() is found from /proc/self/exe: when the executable sits in "<bundle>/Contents/MacOS/" the
// bundle is <bundle>; otherwise (a bare tool, a test binary) it is the executable's folder, with no
// Info.plist.
//
// Bundle identifier of the running deliverable, first that applies:
//   1. registerMainBundleIdentifier(id), called by the deliverable's main before anything reads it;
//   2. the link-time constant that a deliverable defines once, at global scope in the source file that
//      holds its main() (so the linker always includes it), with
//          JORVALE_DEFINE_BUNDLE_IDENTIFIER("com.jorvale.mac");
//      (the definition of a weak symbol the library declares);
//   3. CFBundleIdentifier of the main bundle's Info.plist;
//   otherwise none (tests and tools that set nothing).
//
// Bundle values are immutable after construction and safe to share between threads; main() is built once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" {
// Defined by JORVALE_DEFINE_BUNDLE_IDENTIFIER in a deliverable; null when no deliverable defines it.
extern const char* const jorvale_main_bundle_identifier __attribute__((weak));
}

#define JORVALE_DEFINE_BUNDLE_IDENTIFIER(identifier) \
    extern "C" const char* const jorvale_main_bundle_identifier = identifier

namespace jorvale::platform {

class Bundle {
public:
    // A bundle at `bundlePath` (which need not have an Info.plist). An unreadable or malformed Info.plist
    // gives an empty info dictionary; infoPlistError() tells why.
    explicit Bundle(std::filesystem::path bundlePath);

    static const Bundle& main();

    // The bundle of the running program for the given executable path (what main() does with
    // /proc/self/exe), for tests.
    static Bundle forExecutable(const std::filesystem::path& executablePath);

    // An empty identifier clears the registration.
    static void registerMainBundleIdentifier(std::string identifier);

    const std::filesystem::path& bundlePath() const noexcept { return bundlePath_; }
    // "<bundle>/Contents", or the bundle folder itself when it has no Contents folder.
    std::filesystem::path contentsDirectory() const;
    std::filesystem::path executableDirectory() const; // Contents/MacOS
    std::filesystem::path helpersDirectory() const;    // Contents/Helpers
    std::filesystem::path resourcesDirectory() const;  // Contents/Resources
    std::filesystem::path infoPlistPath() const;       // Contents/Info.plist

    // For main(): the running executable; for other bundles: Contents/MacOS/<CFBundleExecutable>.
    std::optional<std::filesystem::path> executablePath() const;

    // For main(): the identifier rules above; for other bundles: CFBundleIdentifier.
    std::optional<std::string> bundleIdentifier() const;

    // The Info.plist contents as an object (empty when there is none).
    const nlohmann::json& infoDictionary() const noexcept { return info_; }
    const std::string& infoPlistError() const noexcept { return infoError_; }
    std::optional<nlohmann::json> objectForInfoDictionaryKey(std::string_view key) const;

    // Contents/Resources[/subdirectory]/<name>[.<extension>] when that file exists. Names with path
    // separators or ".." are refused.
    std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view extension = {},
                                                         std::string_view subdirectory = {}) const;

private:
    std::filesystem::path bundlePath_;
    std::optional<std::filesystem::path> runningExecutable_;
    bool isMain_ = false;
    nlohmann::json info_ = nlohmann::json::object();
    std::string infoError_;
};

} // namespace jorvale::platform
