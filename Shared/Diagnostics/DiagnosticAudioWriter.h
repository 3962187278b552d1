#pragma once
// The back half of the audio recorder: turns packets of samples into recordings of the recordings folder.
// Each stream gets one recording, a sequence of parts of at most 60 s, each a CAF file (32-bit float,
// interleaved, native order) with a JSON sidecar beside it.
//
// 1. Every member runs on the recorder's serial queue only; nothing here locks. The callbacks are called
//    on that queue.
// 2. The folder is held with an exclusive advisory lock on ".audio-recording.lock" while any recording
//    exists; taking it over rebuilds the list of sealed parts from their sidecars, re-sends each to
//    `update`, and deletes ".partial" parts and parts without valid metadata left by an interrupted run.
// 3. The byte quota counts sealed parts plus, for every open part, its accepted sample bytes and 8,192 bytes
//    of header allowance; it is met by deleting the oldest sealed parts of finished recordings, never parts
//    of a recording that still exists. At most 128 sealed parts and recordings are kept.
// 4. A write failure stops its stream (reported once as "quota" or "writeFailed"); later packets of the
//    stream are ignored until it is finished. Audio paths never see these errors.

#include "Platform/Foundation/WallClock.h"
#include "Shared/Diagnostics/DiagnosticAudioFile.h"
#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"
#include "Shared/Diagnostics/DiagnosticAudioStream.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace jorvale {

class DiagnosticAudioWriter {
public:
    static constexpr std::int64_t kHeaderAllowance = 8'192;
    static constexpr std::size_t kStagingSamples = 8'192; // 32 KiB
    static constexpr std::size_t kFileCountCeiling = 128;
    static constexpr const char* kLockFileName = ".audio-recording.lock";

    struct Packet {
        DiagnosticAudioStream stream;
        std::uint32_t rate = 0;
        std::uint8_t channels = 0;
        std::uint64_t frame = 0;
        std::uint64_t frames = 0;
        std::uint64_t dropped = 0;
        const float* samples = nullptr; // frames × channels interleaved samples
    };
    using Dropped = std::unordered_map<DiagnosticAudioStream, std::uint64_t>;

    DiagnosticAudioWriter(std::filesystem::path directory, std::int64_t limit,
                          DiagnosticAudioRecorder::Callbacks callbacks,
                          platform::WallClock& clock = platform::WallClock::system());
    ~DiagnosticAudioWriter();
    DiagnosticAudioWriter(const DiagnosticAudioWriter&) = delete;
    DiagnosticAudioWriter& operator=(const DiagnosticAudioWriter&) = delete;

    void append(const Packet& packet);
    void finish(const std::string& connectionID, std::optional<std::uint64_t> epoch, const Dropped& dropped);
    void finishAll(const Dropped& dropped);
    void flush();
    // Finishes every recording and deletes every part, sidecar and temporary file; throws the lock, listing
    // or deletion error (the list of sealed parts is then kept).
    void clear();

    // The valid sidecar records among `files` (names in `directory`), oldest first; changes nothing.
    static std::vector<DiagnosticAudioFile> recover(const std::filesystem::path& directory,
                                                    const std::vector<std::string>& files);

    // The failure kind of an error: "quota" for the out-of-space file error, "writeFailed" otherwise.
    static std::string failureKind(const std::exception_ptr& error);

    // Views for tests.
    const std::vector<DiagnosticAudioFile>& sealed() const { return sealed_; }
    std::int64_t storageBytes() const { return storageBytes_; }
    bool holdsFolder() const { return lockFile_ >= 0; }
    std::size_t recordingCount() const { return recordings_.size(); }

private:
    struct Part;
    struct Recording;

    void lock();
    void prepare();
    void releaseFolder();
    void reserve(std::int64_t bytes, bool openingPart);
    std::unique_ptr<Part> openPart(Recording& recording, const Packet& packet, std::uint64_t firstFrame);
    void seal(Recording& recording);
    void finalize(Recording& recording, const DiagnosticAudioStream& stream, std::uint64_t dropped, bool truncated);
    void reportFailure(const DiagnosticAudioStream& stream, const std::exception_ptr& error);
    void saveMetadata(const DiagnosticAudioFile& file);
    void finishMatching(const std::string* connectionID, std::optional<std::uint64_t> epoch, const Dropped& dropped);

    std::filesystem::path directory_;
    std::int64_t limit_;
    DiagnosticAudioRecorder::Callbacks callbacks_;
    platform::WallClock& clock_;
    std::vector<DiagnosticAudioFile> sealed_;
    std::unordered_map<DiagnosticAudioStream, std::unique_ptr<Recording>> recordings_;
    bool initialized_ = false;
    std::int64_t storageBytes_ = 0;
    int lockFile_ = -1;
};

} // namespace jorvale
