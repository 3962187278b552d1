#pragma once
// A fresh folder of its own for one test (mkdtemp, so 0700), removed with everything in it at the end. It lies
// in the temporary directory, or in the base folder given.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace jorvale::testing {

class TemporaryFolder {
public:
    TemporaryFolder() : TemporaryFolder(defaultBase(), "jorvale-test") {}
    // A folder named `prefix` and six random characters inside `base`.
    TemporaryFolder(const std::filesystem::path& base, const std::string& prefix) {
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Removes everything in the folder and keeps the folder.
    void empty() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    // The temporary directory, or /tmp when there is none.
    static std::filesystem::path defaultBase() {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
        return base;
    }

private:
    std::filesystem::path path_;
};

} // namespace jorvale::testing
