/*
 * Locates a bundle's folders, reads its Info.plist once in the constructor, and answers lookups
 * from that stored dictionary and from the file system. The main bundle is derived from the
 * running executable's path and also carries that path and a flag, which change how its executable
 * and identifier are found. A registered identifier lives outside the bundle objects, in
 * process-wide state behind a mutex, so it takes effect even after the main bundle has been built.
 */
#include "Platform/Foundation/Bundle.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/PropertyList.h"

namespace jorvale::platform {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the mutex is ready even when a static
// initializer elsewhere registers an identifier.
std::mutex& identifierMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared value, so callers must hold identifierMutex() for as long as
// they use it.
std::optional<std::string>& registeredIdentifier() {
    static std::optional<std::string> identifier;
    return identifier;
}

// Accepts exactly one path component, so that a joined name stays directly inside its folder. A
// NUL is refused because system calls would end the path there.
bool isSafeComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

fs::path runningExecutable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

} // namespace

Bundle::Bundle(fs::path bundlePath) : bundlePath_(std::move(bundlePath)) {
    fs::path plist = infoPlistPath();
    std::error_code error;
    // A missing Info.plist is not an error: the dictionary stays empty and so does infoError_.
    if (!fs::exists(plist, error)) return;
    try {
        nlohmann::json info = PropertyList::readFile(plist);
        if (info.is_object()) {
            info_ = std::move(info);
        } else {
            infoError_ = "Info.plist is not a dictionary";
        }
    } catch (const std::exception& e) {
        infoError_ = e.what();
    }
}

Bundle Bundle::forExecutable(const fs::path& executablePath) {
    fs::path folder = executablePath.parent_path();
    fs::path bundlePath = folder;
    // "/x/Jorvale.app/Contents/MacOS/tool" gives "/x/Jorvale.app", while "/x/build/tool" gives
    // "/x/build".
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        bundlePath = folder.parent_path().parent_path();
    }
    Bundle bundle(bundlePath);
    bundle.runningExecutable_ = executablePath;
    bundle.isMain_ = true;
    return bundle;
}

const Bundle& Bundle::main() {
    static const Bundle bundle = forExecutable(runningExecutable());
    return bundle;
}

void Bundle::registerMainBundleIdentifier(std::string identifier) {
    std::lock_guard lock(identifierMutex());
    if (identifier.empty()) {
        registeredIdentifier().reset();
    } else {
        registeredIdentifier() = std::move(identifier);
    }
}

fs::path Bundle::contentsDirectory() const {
    fs::path contents = bundlePath_ / "Contents";
    std::error_code error;
    if (fs::is_directory(contents, error)) return contents;
    return bundlePath_;
}

fs::path Bundle::executableDirectory() const { return contentsDirectory() / "MacOS"; }
fs::path Bundle::helpersDirectory() const { return contentsDirectory() / "Helpers"; }
fs::path Bundle::resourcesDirectory() const { return contentsDirectory() / "Resources"; }
fs::path Bundle::infoPlistPath() const { return contentsDirectory() / "Info.plist"; }

std::optional<fs::path> Bundle::executablePath() const {
    if (runningExecutable_) return runningExecutable_;
    auto name = objectForInfoDictionaryKey("CFBundleExecutable");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (!name || !name->is_string() || !isSafeComponent(name->get_ref<const std::string&>())) return std::nullopt;
    return executableDirectory() / name->get<std::string>();
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    if (isMain_) {
        {
            // The result is copied while the lock is held; the inner block releases it before the
            // slower lookups below.
            std::lock_guard lock(identifierMutex());
            if (registeredIdentifier()) return registeredIdentifier();
        }
        // The first test asks whether the weak symbol was linked in at all. Without a definition
        // its address is null, so reading its value first would dereference null; the second test
        // covers a constant defined as null.
        if (&jorvale_main_bundle_identifier != nullptr && jorvale_main_bundle_identifier != nullptr) {
            return std::string(jorvale_main_bundle_identifier);
        }
    }
    auto id = objectForInfoDictionaryKey("CFBundleIdentifier");
    if (id && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}

std::optional<nlohmann::json> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end()) return std::nullopt;
    return *it;
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view extension,
                                                std::string_view subdirectory) const {
    if (!isSafeComponent(name)) return std::nullopt;
    // Dots are allowed here, so an extension such as "tar.gz" works.
    if (!extension.empty() && (extension.find('/') != std::string_view::npos || extension.find('\0') != std::string_view::npos)) {
        return std::nullopt;
    }
    fs::path folder = resourcesDirectory();
    if (!subdirectory.empty()) {
        fs::path sub{std::string(subdirectory)};
        if (sub.is_absolute()) return std::nullopt;
        // Checks the folders one by one, so "a/../b" is refused. A trailing slash is refused too,
        // since "icons/" iterates as "icons" and an empty part.
        for (const auto& part : sub) {
            if (!isSafeComponent(part.string())) return std::nullopt;
        }
        folder /= sub;
    }
    std::string file(name);
    if (!extension.empty()) {
        file += '.';
        file += extension;
    }
    fs::path path = folder / file;
    std::error_code error;
    // A directory of that name, or a failed status query, counts as not found.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path;
}

} // namespace jorvale::platform
