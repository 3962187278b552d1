/*
 * Stamps each status object with the run id and the current UTC time, turns it into text once, and
 * uses that same text for the appended line and for the latest copy. The run id is drawn at
 * construction, so records of one recorder share it.
 */
#include "Apps/macOS/Diagnostics/MicEvidence.h"

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/UUID.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace jorvale {
namespace {

std::string isoTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

MicEvidence::MicEvidence() : MicEvidence(std::nullopt, std::nullopt) {}

MicEvidence::MicEvidence(std::optional<std::filesystem::path> file, std::optional<std::filesystem::path> directory)
    : runID_(UUID::random().uuidString()), file_(std::move(file)), directory_(std::move(directory)) {}

void MicEvidence::snapshot(const std::function<nlohmann::json()>& status) {
    if (!file_) return;
    nlohmann::json record = status();
    // Only an object can take the two added keys; an array would throw on a text key.
    if (!record.is_object()) return;
    record["runID"] = runID_;
    record["timestamp"] = isoTimestamp();
    std::string text;
    // dump() throws on text that is not valid UTF-8; such a record is dropped.
    try {
        text = record.dump(); // nlohmann objects keep their keys sorted
    } catch (...) {
        return;
    }
    const int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Text and newline go out in one write, so that O_APPEND places them together at the end.
        const std::string line = text + "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
    if (directory_) {
        try {
            platform::FileIO::writeAtomically(*directory_ / "latest.json", text);
        } catch (...) {
        }
    }
}

} // namespace jorvale
