#pragma once
// A folder in memory (on the tmpfs at /dev/shm) for fuzz targets whose code under test reads and writes files:
// made once per process and emptied before each input, so an input costs no disk write, no sync to the disk and
// no folder of its own. Where /dev/shm is missing it lies in the temporary directory instead.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace jorvale::testing {

class MemoryFolder {
public:
    MemoryFolder() {
        std::error_code error;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, error)) base = std::filesystem::temp_directory_path(error);
        std::string pattern = (base / "jorvale-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~MemoryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;

    // Removes whatever the previous input left in the folder.
    void empty() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace jorvale::testing
