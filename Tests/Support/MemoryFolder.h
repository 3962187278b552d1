#pragma once
// A folder in memory (on the tmpfs at /dev/shm) for fuzz targets whose code under test reads and writes files:
// made once per process and emptied before each input (empty()), so an input costs no disk write, no sync to
// the disk and no folder of its own. Where /dev/shm is missing it lies in the temporary directory instead.

#include <filesystem>
#include <system_error>

#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing {

class MemoryFolder : public TemporaryFolder {
public:
    MemoryFolder() : TemporaryFolder(base(), "jorvale-fuzz") {}

private:
    static std::filesystem::path base() {
        std::error_code error;
        std::filesystem::path shm = "/dev/shm";
        return std::filesystem::is_directory(shm, error) ? shm : TemporaryFolder::defaultBase();
    }
};

} // namespace jorvale::testing
