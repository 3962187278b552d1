#pragma once
// A per-run recorder of the microphone status that the runtime offers once per second. The runtime builds it
// with no output file and no folder, so snapshot() returns after one test without building the status. With
// a file it appends one JSON line per call (keys sorted, "runID" and "timestamp" added) and, with a folder
// too, rewrites "latest.json" there atomically. Write errors are ignored. Used on one thread (the runtime's).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace jorvale {

class MicEvidence {
public:
    MicEvidence();
    MicEvidence(std::optional<std::filesystem::path> file, std::optional<std::filesystem::path> directory);

    const std::string& runID() const { return runID_; }
    // `status` is evaluated only when there is a file to write to.
    void snapshot(const std::function<nlohmann::json()>& status);

private:
    std::string runID_;
    std::optional<std::filesystem::path> file_;
    std::optional<std::filesystem::path> directory_;
};

} // namespace jorvale
