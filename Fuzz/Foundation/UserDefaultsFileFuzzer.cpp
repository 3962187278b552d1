// Feeds arbitrary bytes as the user-defaults file of a domain: the file is plain JSON that shells and
// other processes write, so its contents are outside input.
//
// Properties checked besides memory safety: a file that is no JSON object reads as empty with a
// reason in lastError(); every typed read of every key works on whatever the file holds; a set()
// keeps the other keys of a usable file and keeps an unusable one aside as it was, never losing it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Tests/Support/MemoryFolder.h"

using namespace jorvale::platform;
namespace fs = std::filesystem;

namespace {

// The input as the file, written with one call: a stream would cost an input more than the file itself.
void writeFile(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (::close(fd) != 0 || !written) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // One folder in memory for the process: the target runs thousands of inputs a second instead of making and
    // syncing files on a disk. What an input may leave that the next one reads is removed (the lock file
    // holds nothing, and a replacement is renamed into place or removed by the writer).
    static jorvale::testing::MemoryFolder memory;
    // An unusable file is logged twice (read and kept aside): the messages are still made, but the system log
    // does not get thousands of them a second.
    static const int logMask = setlogmask(LOG_MASK(LOG_EMERG));
    (void)logMask;
    const fs::path& folder = memory.path();
    const fs::path file = folder / "fuzz.json";
    writeFile(file, bytes);

    UserDefaults defaults("fuzz", folder);
    defaults.registerDefaults({{"registered", 7}});
    // Deeper nesting than the reader takes counts as unusable.
    bool tooDeep = false;
    const nlohmann::json parsed = nlohmann::json::parse(
        bytes,
        [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if (depth > 512 && (event == nlohmann::json::parse_event_t::object_start ||
                                event == nlohmann::json::parse_event_t::array_start)) {
                tooDeep = true;
                return false;
            }
            return true;
        },
        false);
    const bool usable = !tooDeep && !parsed.is_discarded() && parsed.is_object();
    if (usable != defaults.lastError().empty()) std::abort();

    if (usable) {
        for (const auto& [key, value] : parsed.items()) {
            auto read = defaults.object(key);
            if (!read || *read != value) std::abort();
            (void)defaults.boolForKey(key);
            (void)defaults.integerForKey(key);
            (void)defaults.doubleForKey(key);
            (void)defaults.stringForKey(key);
            (void)defaults.dictionaryForKey(key);
        }
    } else if (defaults.integerForKey("registered") != 7) {
        std::abort();
    }

    defaults.setInteger("fuzz.written", 1);
    if (usable) {
        UserDefaults reread("fuzz", folder);
        if (!reread.lastError().empty() || reread.integerForKey("fuzz.written") != 1) std::abort();
        for (const auto& [key, value] : parsed.items()) {
            if (key == "fuzz.written") continue;
            auto read = reread.object(key);
            if (!read || *read != value) std::abort();
        }
    } else {
        // Every unusable file is followed by the same new file holding only the written key: the first is
        // read back as a usable file is, the later ones must equal it byte for byte.
        static std::optional<std::string> fresh;
        if (!fresh) {
            UserDefaults reread("fuzz", folder);
            if (!reread.lastError().empty() || reread.integerForKey("fuzz.written") != 1) std::abort();
            fresh = FileIO::readIfExists(file);
            if (!fresh) std::abort();
        } else if (FileIO::readIfExists(file) != fresh) {
            std::abort();
        }
        // The unusable file is kept aside as it was, and removed again so that the next one must be kept too.
        const fs::path kept = folder / "fuzz.json.corrupt";
        if (FileIO::readIfExists(kept) != bytes) std::abort();
        std::error_code missing;
        if (!fs::remove(kept, missing)) std::abort();
    }
    return 0;
}
