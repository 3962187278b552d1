/*
 * Resolves per-user folders from the environment, falling back to paths below homeDirectory().
 * Each XDG lookup goes through xdgVariable(), so unset, empty and relative values all lead to the
 * default. Except for temporaryDirectory(), which has FileIO create and check its folder, the
 * functions only compute paths.
 */
#include "Platform/Foundation/Locations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.h"

namespace jorvale::platform::Locations {

namespace fs = std::filesystem;

namespace {

// An XDG variable that is set to an absolute path.
std::optional<fs::path> xdgVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// lstat() makes a symbolic link fail the folder test. Any group or other permission bit
// disqualifies: 0700 passes, while 0750 leaves 0050 under the mask and fails.
bool isUsableRuntimeDirectory(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

} // namespace

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when it has no fixed limit, hence the fallback size. The strings of
    // `entry` point into this buffer, so it must outlive the use of pw_dir.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r() returns 0 with a null result when the user has no entry, so both are tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir) {
        return fs::path(result->pw_dir);
    }
    throw std::runtime_error("The home folder of the current user is unknown.");
}

fs::path applicationSupportDirectory() {
    if (auto path = xdgVariable("XDG_DATA_HOME")) return *path;
    return homeDirectory() / ".local" / "share";
}

fs::path configDirectory() {
    if (auto path = xdgVariable("XDG_CONFIG_HOME")) return *path;
    return homeDirectory() / ".config";
}

fs::path cachesDirectory() {
    if (auto path = xdgVariable("XDG_CACHE_HOME")) return *path;
    return homeDirectory() / ".cache";
}

fs::path temporaryDirectory() {
    fs::path folder;
    if (auto runtime = xdgVariable("XDG_RUNTIME_DIR"); runtime && isUsableRuntimeDirectory(*runtime)) {
        folder = *runtime / "jorvale";
    } else {
        folder = cachesDirectory() / "jorvale" / "tmp";
    }
    // Runs on each call, so a folder that was removed or loosened in between is restored before it
    // is returned.
    FileIO::createPrivateDirectory(folder);
    return folder;
}

std::optional<fs::path> appGroupContainer(std::string_view groupIdentifier) {
    // Each of these would name something other than one direct child of the groups folder, or
    // could not be a file name at all.
    if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." || groupIdentifier.size() > 255 ||
        groupIdentifier.find('/') != std::string_view::npos || groupIdentifier.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return applicationSupportDirectory() / "jorvale" / "groups" / std::string(groupIdentifier);
}

} // namespace jorvale::platform::Locations
