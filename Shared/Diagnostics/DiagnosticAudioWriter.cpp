/*
 * Samples travel through three stages: a packet is copied into the staging buffer of its stream's
 * open part, flushed in batches to a ".partial" file, and sealed by renaming that file and writing
 * its sidecar. Folder state is set up lazily, when the first packet arrives, and is dropped again
 * once the folder is released. Errors travel as exceptions from the part up to the entry point,
 * which stops the stream and keeps what had already been written. The running byte total must
 * change together with the parts, because every eviction decision is taken from it.
 */
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"

#include "Platform/Foundation/FileIO.h"
#include "Shared/Diagnostics/DiagnosticDirectory.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jorvale {
namespace fs = std::filesystem;

namespace {

// A sidecar holds one part's metadata; a longer file is not one.
constexpr std::size_t kSidecarLimit = 65'536;

// The audio file layer's failure, with its status text.
class AudioFileStatusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws errno-style codes as system_error. A code of zero or below becomes EIO, so the exception
// always carries a real error.
[[noreturn]] void throwPOSIX(int code, const std::string& what) {
    if (code <= 0) code = EIO;
    throw std::system_error(code, std::generic_category(), what);
}

// Takes the text after the last dot, so "x.caf.partial" gives "partial" and "x.caf.json" gives
// "json", never "caf". The lock file's name gives "lock", which keeps it out of both clean-up
// loops.
std::string extensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

} // namespace

// One open CAF file with its staging buffer. Its length so far is metadata.frames (written) plus
// stagedFrames (still in memory); both are needed to find the 60 s limit.
struct DiagnosticAudioWriter::Part {
    std::vector<float> staging;
    int channels = 0;
    std::int64_t stagingCapacity = 0;
    std::int64_t stagedFrames = 0;
    // Sample bytes accepted so far, staged or written, at 4 bytes per float: 480 stereo frames add
    // 3,840. Sealing subtracts exactly this amount from the writer's total.
    std::int64_t reservedPCMBytes = 0;
    fs::path temporary;
    SNDFILE* handle = nullptr;
    DiagnosticAudioFile metadata;

    // Discards whatever was not finished. After a successful finish the handle is null and the
    // temporary name has been renamed away, so neither step touches the sealed file.
    ~Part() {
        if (handle) sf_close(handle);
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }

    // Stretches larger than the staging buffer go through it in pieces.
    void append(const float* samples, std::int64_t frames, std::uint64_t missing) {
        // Counted before any flush can throw, so the loss is recorded even when the samples that
        // follow it cannot be written.
        metadata.missingFrames += missing;
        while (frames > 0) {
            if (stagingCapacity == stagedFrames) flushPCM();
            const std::int64_t n = std::min(frames, stagingCapacity - stagedFrames);
            std::copy_n(samples, n * channels, staging.begin() + stagedFrames * channels);
            stagedFrames += n;
            reservedPCMBytes += n * channels * 4;
            samples += n * channels;
            frames -= n;
        }
    }

    // Writes the staged frames as one batch. A batch that fails is not retried, but frames that
    // reached the file before the failure are still counted.
    void flushPCM() {
        if (stagedFrames == 0) return;
        if (!handle) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
        const std::int64_t staged = stagedFrames;
        // Emptied before the write: when a failed part is sealed afterwards, its flush finds
        // nothing staged and the frames already written can still be kept.
        stagedFrames = 0;
        const sf_count_t written = sf_writef_float(handle, staging.data(), staged);
        metadata.writeBatches = metadata.writeBatches.value_or(0) + 1;
        if (written < 0 || sf_error(handle) != SF_ERR_NO_ERROR) {
            if (written > 0) metadata.frames += static_cast<std::uint64_t>(written);
            throw AudioFileStatusError(std::string("audio write: ") + sf_strerror(handle));
        }
        metadata.frames += static_cast<std::uint64_t>(written);
        if (written < staged) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    }

    // Turns the temporary file into a finished part and returns its record. The order matters:
    // closing completes the file, only then is its size final, and the rename makes it visible
    // under its real name last. A part without a single written frame throws, and the destructor
    // then deletes it.
    DiagnosticAudioFile finish(const fs::path& directory, double now) {
        SNDFILE* closing = handle;
        // Cleared before closing so that the destructor cannot close the same handle again if a
        // later step throws.
        handle = nullptr;
        if (closing && sf_close(closing) != 0) throw AudioFileStatusError("audio close failed");
        if (metadata.frames == 0) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
        struct stat status {};
        if (::stat(temporary.c_str(), &status) != 0) throwPOSIX(errno, "stat " + temporary.string());
        const fs::path target = directory / metadata.name;
        if (::rename(temporary.c_str(), target.c_str()) != 0) throwPOSIX(errno, "rename " + target.string());
        metadata.finishedAt = now;
        metadata.bytes = static_cast<std::int64_t>(status.st_size);
        return metadata;
    }
};

// State of one stream across its successive parts. It outlives each part, so numbering and loss
// counts continue from one file to the next.
struct DiagnosticAudioWriter::Recording {
    UUID id = UUID::random();
    std::unique_ptr<Part> part;
    // Record of the newest sealed part; losses reported when no part is open are added to it.
    std::optional<DiagnosticAudioFile> last;
    // Frame number expected next; empty at the start and after a format change, when no gap or
    // overlap can be computed.
    std::optional<std::uint64_t> nextFrame;
    // Set by the first failure. The entry stays in the map so that later packets find it and are
    // ignored.
    bool stopped = false;
};

DiagnosticAudioWriter::DiagnosticAudioWriter(fs::path directory, std::int64_t limit,
                                             DiagnosticAudioRecorder::Callbacks callbacks, platform::WallClock& clock)
    : directory_(std::move(directory)), limit_(limit), callbacks_(std::move(callbacks)), clock_(clock) {}

// Open parts are discarded here, not sealed; finishAll must run first if they are to be kept. They
// are destroyed before the lock is released, so their temporary files are deleted while the folder
// is still held.
DiagnosticAudioWriter::~DiagnosticAudioWriter() {
    recordings_.clear();
    releaseFolder();
}

// Rethrows the stored exception to examine its type. A null pointer, like any other kind of error,
// gives "writeFailed".
std::string DiagnosticAudioWriter::failureKind(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const DiagnosticFileError& fileError) {
        if (fileError.code() == DiagnosticFileError::Code::fileWriteOutOfSpace) return "quota";
    } catch (...) {
    }
    return "writeFailed";
}

// Takes the folder lock without waiting: if another holder has it, the call throws at once.
// Calling it while the lock is held does nothing.
void DiagnosticAudioWriter::lock() {
    if (lockFile_ >= 0) return;
    DiagnosticDirectory::prepare(directory_);
    const fs::path path = directory_ / kLockFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwPOSIX(errno, "open " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        throwPOSIX(code, "lock " + path.string());
    }
    lockFile_ = fd;
}

// Closing the descriptor gives up the lock. Clearing initialized_ makes the next packet read the
// folder again, since another process may have changed it in the meantime.
void DiagnosticAudioWriter::releaseFolder() {
    if (lockFile_ >= 0) ::close(lockFile_);
    lockFile_ = -1;
    initialized_ = false;
}

static std::vector<std::string> listNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
    return names;
}

// Takes over the folder once per lock period. If a step throws, initialized_ stays false and the
// next call starts again.
void DiagnosticAudioWriter::prepare() {
    if (initialized_) return;
    lock();
    // One listing serves both recovery and clean-up, so both judge the same set of files.
    const std::vector<std::string> names = listNames(directory_);
    sealed_ = recover(directory_, names);
    storageBytes_ = 0;
    for (const auto& file : sealed_) storageBytes_ += file.bytes;
    for (const auto& file : sealed_) callbacks_.update(file);
    std::error_code ignored;
    for (const auto& name : names) {
        const std::string extension = extensionOf(name);
        if (extension == "partial") {
            fs::remove(directory_ / name, ignored);
        } else if (extension == "caf") {
            const bool known = std::any_of(sealed_.begin(), sealed_.end(),
                                           [&](const DiagnosticAudioFile& file) { return file.name == name; });
            if (!known) fs::remove(directory_ / name, ignored);
        }
    }
    initialized_ = true;
}

// Keeps a sidecar only if it can be read, decodes, is named after the part it describes and has
// that part beside it. One bad file is passed over without stopping the rest.
std::vector<DiagnosticAudioFile> DiagnosticAudioWriter::recover(const fs::path& directory,
                                                                const std::vector<std::string>& files) {
    std::vector<DiagnosticAudioFile> kept;
    for (const auto& name : files) {
        if (extensionOf(name) != "json") continue;
        std::optional<std::string> contents;
        try {
            contents = platform::FileIO::readIfExists(directory / name, kSidecarLimit);
        } catch (...) {
            continue;
        }
        if (!contents) continue;
        auto record = DiagnosticAudioFile::decodeJSON(*contents);
        if (!record || name != record->name + ".json") continue;
        // The part's name must stay inside the folder.
        if (record->name.empty() || record->name.find('/') != std::string::npos || record->name == "." ||
            record->name == "..") {
            continue;
        }
        std::error_code error;
        if (!fs::exists(fs::symlink_status(directory / record->name, error))) continue;
        kept.push_back(std::move(*record));
    }
    // reserve evicts from the front of this list, so oldest first is required; the stable sort
    // keeps listing order for equal times.
    std::stable_sort(kept.begin(), kept.end(), [](const DiagnosticAudioFile& a, const DiagnosticAudioFile& b) {
        return a.createdAt < b.createdAt;
    });
    return kept;
}

// Makes room for the given bytes before they are accepted, evicting one sealed part at a time.
// With a limit of 1,000,000, a total of 990,000 and a request for 30,000, at least 20,000 bytes
// must go. It throws the quota error when no finished recording has a part left.
void DiagnosticAudioWriter::reserve(std::int64_t bytes, bool openingPart) {
    // The file count matters only when a part is opened. The stream being served is already in
    // recordings_, so it is included.
    auto countExceeded = [&] { return openingPart && sealed_.size() + recordings_.size() > kFileCountCeiling; };
    std::int64_t total = storageBytes_ + bytes;
    if (total <= limit_ && !countExceeded()) return;
    std::vector<UUID> active;
    for (const auto& [stream, recording] : recordings_) active.push_back(recording->id);
    while (total > limit_ || countExceeded()) {
        auto oldest = std::find_if(sealed_.begin(), sealed_.end(), [&](const DiagnosticAudioFile& file) {
            return std::find(active.begin(), active.end(), file.recordingID) == active.end();
        });
        if (oldest == sealed_.end()) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteOutOfSpace);
        const fs::path part = directory_ / oldest->name;
        // A part that is already gone counts as deleted. Any other error leaves the list and the
        // total unchanged.
        if (::unlink(part.c_str()) != 0 && errno != ENOENT) throwPOSIX(errno, "delete " + part.string());
        std::error_code ignored;
        fs::remove(directory_ / (oldest->name + ".json"), ignored);
        const DiagnosticAudioFile evicted = *oldest;
        sealed_.erase(oldest);
        storageBytes_ -= evicted.bytes;
        callbacks_.remove(evicted.name);
        total = storageBytes_ + bytes;
    }
}

// Creates the temporary file and its CAF header. The header allowance is added only once
// everything has succeeded, so a failed open leaves the total as it was.
std::unique_ptr<DiagnosticAudioWriter::Part> DiagnosticAudioWriter::openPart(Recording& recording, const Packet& packet,
                                                                             std::uint64_t firstFrame) {
    auto part = std::make_unique<Part>();
    const std::string name = "audio-" + std::string(rawValue(packet.stream.direction)) + "-" +
                             UUID::random().uuidString() + ".caf";
    part->temporary = directory_ / (name + ".partial");
    part->staging.assign(kStagingSamples, 0.0f);
    part->channels = packet.channels;
    // Rounded down to whole frames: 8,192 samples hold 4,096 stereo frames, or 2,730 frames of
    // three channels.
    part->stagingCapacity = static_cast<std::int64_t>(kStagingSamples / packet.channels);
    const double now = clock_.secondsSince1970();
    part->metadata = DiagnosticAudioFile{name, packet.stream, recording.id, now, now, packet.rate, packet.channels,
                                         firstFrame, 0, 0, false, 0, std::nullopt};

    const int fd = ::open(part->temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        part->temporary.clear(); // nothing of ours to delete
        throwPOSIX(code, "create " + name);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(packet.rate);
    info.channels = packet.channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_CPU;
    part->handle = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!part->handle) {
        // The library owns the descriptor from here on (closed with the failed handle).
        throw AudioFileStatusError(std::string("audio create: ") + sf_strerror(nullptr));
    }
    storageBytes_ += kHeaderAllowance;
    return part;
}

void DiagnosticAudioWriter::saveMetadata(const DiagnosticAudioFile& file) {
    platform::FileIO::writeAtomically(directory_ / (file.name + ".json"), file.encodedJSON());
}

// Closes the open part and moves it into the sealed list. If the last flush fails, the part is
// still sealed, marked truncated, and the error is rethrown at the end so the caller can stop the
// stream.
void DiagnosticAudioWriter::seal(Recording& recording) {
    if (!recording.part) return;
    std::unique_ptr<Part> part = std::move(recording.part);
    // The estimate is removed before anything can throw; the real file size replaces it only after
    // the sidecar is saved. A part lost on the way therefore leaves no bytes behind in the total.
    storageBytes_ -= part->reservedPCMBytes + kHeaderAllowance;
    std::exception_ptr kept;
    try {
        part->flushPCM();
    } catch (...) {
        part->metadata.truncated = true;
        kept = std::current_exception();
    }
    DiagnosticAudioFile record = part->finish(directory_, clock_.secondsSince1970());
    try {
        saveMetadata(record);
    } catch (...) {
        // Without its sidecar the part would not be recovered, so the audio file is removed too.
        std::error_code ignored;
        fs::remove(directory_ / record.name, ignored);
        throw;
    }
    recording.last = record;
    sealed_.push_back(record);
    storageBytes_ += record.bytes;
    callbacks_.update(record);
    if (kept) std::rethrow_exception(kept);
}

void DiagnosticAudioWriter::reportFailure(const DiagnosticAudioStream& stream, const std::exception_ptr& error) {
    callbacks_.report(stream, failureKind(error));
}

// Ends a recording's current part with its final loss count. With truncated set, the caller has
// already reported the failure, so a second error while sealing is not reported again.
void DiagnosticAudioWriter::finalize(Recording& recording, const DiagnosticAudioStream& stream, std::uint64_t dropped,
                                     bool truncated) {
    if (recording.part) {
        recording.part->metadata.missingFrames += dropped;
        recording.part->metadata.truncated = recording.part->metadata.truncated || truncated;
        try {
            seal(recording);
        } catch (...) {
            if (!truncated) reportFailure(stream, std::current_exception());
        }
        return;
    }
    if (!(truncated || dropped != 0) || !recording.last) return;
    // No part is open, so the loss goes to the last sealed one. The copy replaces the records in
    // memory only after its sidecar is saved, keeping both in step.
    DiagnosticAudioFile copy = *recording.last;
    if (dropped == 0 && copy.truncated) return;
    copy.missingFrames += dropped;
    copy.truncated = copy.truncated || truncated;
    try {
        saveMetadata(copy);
    } catch (...) {
        return;
    }
    for (auto& file : sealed_) {
        if (file.name == copy.name) file = copy;
    }
    recording.last = copy;
    callbacks_.update(copy);
}

// Places a packet on the stream's timeline, then splits it at part boundaries. Frames already
// recorded are skipped, and frames never received are counted as missing, not filled with silence.
void DiagnosticAudioWriter::append(const Packet& packet) {
    auto found = recordings_.find(packet.stream);
    if (found == recordings_.end()) found = recordings_.emplace(packet.stream, std::make_unique<Recording>()).first;
    Recording& recording = *found->second;
    if (recording.stopped) return;

    std::uint64_t dropped = packet.dropped;
    // Shared exit for every failure: the stream is stopped and reported, then the open part is
    // sealed as truncated with any loss not yet counted.
    auto fail = [&](std::exception_ptr error) {
        recording.stopped = true;
        reportFailure(packet.stream, error);
        finalize(recording, packet.stream, dropped, true);
    };
    try {
        prepare();
    } catch (...) {
        return fail(std::current_exception());
    }
    if (recording.part &&
        (recording.part->metadata.rate != packet.rate || recording.part->metadata.channels != packet.channels)) {
        try {
            seal(recording);
        } catch (...) {
            return fail(std::current_exception());
        }
        // Frame numbers from before the format change are not compared with those after it.
        recording.nextFrame.reset();
    }

    std::uint64_t f = packet.frame;
    std::uint64_t gap = 0;
    std::uint64_t skip = 0;
    if (recording.nextFrame) {
        const std::uint64_t next = *recording.nextFrame;
        if (f > next) gap = f - next;
        // With 1,000 expected, a packet of 480 frames at 900 skips 100 and keeps 380, starting at
        // 1,000. A packet at 1,480 gives a gap of 480 instead.
        if (f < next) skip = std::min(packet.frames, next - f);
    }
    f += skip;
    std::uint64_t remaining = packet.frames - skip;
    std::size_t offset = static_cast<std::size_t>(skip) * packet.channels;
    if (remaining == 0) return;
    const std::uint64_t perPart = static_cast<std::uint64_t>(packet.rate) * 60;
    // The gap and the dropped count can describe the same loss, so the larger is taken, not the
    // sum: 480 and 480 give 480.
    std::uint64_t missing = std::max(gap, dropped);
    while (remaining > 0) {
        const std::uint64_t inPart =
            recording.part ? static_cast<std::uint64_t>(recording.part->stagedFrames) + recording.part->metadata.frames : 0;
        // At 48,000 Hz a part holds 2,880,000 frames. If 2,879,800 are in it, a packet of 480 puts
        // 200 there and the other 280 open the next part.
        const std::uint64_t n = std::min(perPart - inPart, remaining);
        const bool opening = !recording.part;
        try {
            reserve(static_cast<std::int64_t>(n * packet.channels * 4) + (opening ? kHeaderAllowance : 0), opening);
            if (opening) recording.part = openPart(recording, packet, f);
        } catch (...) {
            return fail(std::current_exception());
        }
        Part& part = *recording.part;
        const std::int64_t before = part.reservedPCMBytes;
        std::exception_ptr appendError;
        try {
            part.append(packet.samples + offset, static_cast<std::int64_t>(n), missing);
        } catch (...) {
            appendError = std::current_exception();
        }
        // Done even after an error, because the part may have accepted some samples and sealing
        // will subtract all of them.
        storageBytes_ += part.reservedPCMBytes - before;
        // The part has counted the loss by now; clearing it stops the failure path from adding it
        // again.
        dropped = 0;
        if (appendError) return fail(appendError);
        remaining -= n;
        f += n;
        offset += static_cast<std::size_t>(n) * packet.channels;
        recording.nextFrame = f;
        if (static_cast<std::uint64_t>(part.stagedFrames) + part.metadata.frames == perPart) {
            try {
                seal(recording);
            } catch (...) {
                return fail(std::current_exception());
            }
        }
        missing = 0;
    }
}

// Finishes the recordings that match; a null connection or an empty epoch matches all. Keys are
// collected first because extracting entries while iterating would invalidate the iterator.
void DiagnosticAudioWriter::finishMatching(const std::string* connectionID, std::optional<std::uint64_t> epoch,
                                           const Dropped& dropped) {
    std::vector<DiagnosticAudioStream> streams;
    for (const auto& [stream, recording] : recordings_) {
        if (connectionID && stream.connectionID != *connectionID) continue;
        if (epoch && stream.epoch != *epoch) continue;
        streams.push_back(stream);
    }
    for (const auto& stream : streams) {
        auto node = recordings_.extract(stream);
        auto count = dropped.find(stream);
        finalize(*node.mapped(), stream, count == dropped.end() ? 0 : count->second, false);
    }
}

// The folder stays locked while recordings of other connections or epochs remain.
void DiagnosticAudioWriter::finish(const std::string& connectionID, std::optional<std::uint64_t> epoch,
                                   const Dropped& dropped) {
    finishMatching(&connectionID, epoch, dropped);
    if (recordings_.empty()) releaseFolder();
}

void DiagnosticAudioWriter::finishAll(const Dropped& dropped) {
    finishMatching(nullptr, std::nullopt, dropped);
    releaseFolder();
}

// Writes staged samples out but leaves the parts open. A failure stops only its own stream, and
// the loop goes on to the others.
void DiagnosticAudioWriter::flush() {
    for (auto& [stream, recording] : recordings_) {
        if (!recording->part) continue;
        try {
            recording->part->flushPCM();
        } catch (...) {
            recording->stopped = true;
            reportFailure(stream, std::current_exception());
            finalize(*recording, stream, 0, true);
        }
    }
}

// Works from the folder's listing, not from sealed_, so leftovers of earlier runs go too. The lock
// is taken again because finishAll released it, and a missing folder is not created just to be
// emptied.
void DiagnosticAudioWriter::clear() {
    finishAll({});
    std::error_code error;
    if (fs::exists(directory_, error)) {
        lock();
        try {
            for (const auto& name : listNames(directory_)) {
                const std::string extension = extensionOf(name);
                if (extension != "caf" && extension != "json" && extension != "partial") continue;
                const fs::path path = directory_ / name;
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwPOSIX(errno, "delete " + path.string());
            }
        } catch (...) {
            releaseFolder();
            throw;
        }
        releaseFolder();
    }
    // Reached only when every deletion succeeded, so no part is announced as removed while its
    // file may still exist.
    for (const auto& file : sealed_) callbacks_.remove(file.name);
    sealed_.clear();
    storageBytes_ = 0;
    initialized_ = false;
}

} // namespace jorvale
