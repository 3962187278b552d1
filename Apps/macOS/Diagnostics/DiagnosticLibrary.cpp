/*
 * Lists, exports, shares and clears diagnostics from three sources: trace segments in a database,
 * audio recordings in a folder, and an older local log. Each entry carries its source as a
 * variant, and that variant decides which path an operation takes. Work on the database and the
 * recordings goes through the log store's access as a job, which may be handed no database; the
 * older log does its own work. An export first takes a snapshot of the contents, then writes it,
 * and only then marks the entry as exported. A share writes the snapshot to a staging folder under
 * the temporary directory, where a later share removes it once it is old enough.
 */
#include "Apps/macOS/Diagnostics/DiagnosticLibrary.h"

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"
#include "Shared/Diagnostics/DiagnosticDirectory.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jorvale {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> listNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A folder that cannot be opened, such as one not created yet, counts as empty.
    if (error) return names;
    for (const auto& item : it) names.push_back(item.path().filename().string());
    return names;
}

// The whole file, refusing a link in its place.
std::string readRegularFile(const fs::path& path) {
    // O_NOFOLLOW refuses a link only in the last component and makes open fail; links in the
    // parent folders are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file gets the diagnostics' own error code, while other failures keep their
        // system error.
        if (errno == ENOENT) throw DiagnosticFileError(DiagnosticFileError::Code::fileNoSuchFile);
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    std::string contents;
    char buffer[65'536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "read " + path.string());
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

// `path` with every link resolved as far as it exists, and no "." or ".." left.
fs::path canonicalPath(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    // If the links cannot be resolved, the path is at least made absolute and cleaned of "." and
    // ".." by its text alone.
    if (error) resolved = fs::absolute(path).lexically_normal();
    // Trailing slashes are cut so that paths can be compared as strings and extended with "/". The
    // root itself keeps its slash.
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

DiagnosticLibrary DiagnosticLibrary::shared() {
    return DiagnosticLibrary(DiagnosticCenter::shared(), LocalDiagnosticLog::shared());
}

std::string DiagnosticLibrary::Entry::title() const {
    if (const auto* file = std::get_if<DiagnosticAudioFile>(&source)) {
        std::string text = file->stream.direction == DiagnosticDirection::send ? "发送录音" : "接收录音";
        // Both a recording that was cut short and one with missing frames are marked as
        // incomplete.
        if (file->truncated || file->missingFrames != 0) text += " · 不完整";
        return text;
    }
    return "状态日志";
}

std::string DiagnosticLibrary::Entry::detail(const std::locale& locale) const {
    if (const auto* file = std::get_if<DiagnosticAudioFile>(&source)) {
        std::ostringstream seconds;
        // The locale shapes only the seconds, for example 1.5 or 1,5 for 72,000 frames at 48,000
        // Hz. A rate of zero gives 0 seconds instead of a division by zero.
        seconds.imbue(locale);
        const double duration = file->rate == 0 ? 0.0 : static_cast<double>(file->frames) / file->rate;
        seconds << std::fixed << std::setprecision(1) << duration;
        return seconds.str() + " 秒 · " + std::to_string(file->rate) + " Hz · " +
               std::to_string(static_cast<unsigned>(file->channels)) + " 声道";
    }
    if (const auto* legacyEntry = std::get_if<LocalDiagnosticLog::Entry>(&source)) return legacyEntry->shortID;
    // A trace segment shows the first eight characters of its id; a shorter id is shown whole.
    return id.substr(0, 8);
}

std::string DiagnosticLibrary::Entry::contentType() const {
    // The text after the last dot decides, with case taken into account. No dot or an unknown
    // extension gives the generic binary type.
    const auto dot = filename.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : filename.substr(dot + 1);
    if (extension == "caf") return "audio/x-caf";
    if (extension == "ndjson") return "application/x-ndjson";
    if (extension == "json") return "application/json";
    if (extension == "zip") return "application/zip";
    return "application/octet-stream";
}

// Throws if a write to `destination` would land on or inside one of the protected folders, so that
// an export cannot overwrite the stored diagnostics.
void DiagnosticLibrary::refuseProtectedDestination(const fs::path& destination,
                                                   const std::vector<fs::path>& protectedFolders) {
    // The parent with its links resolved, then the last component: a destination that is itself a link is
    // replaced, not followed, by the write.
    const fs::path absolute = fs::absolute(destination).lexically_normal();
    const fs::path target = canonicalPath(absolute.parent_path()) / absolute.filename();
    const std::string text = target.string();
    for (const auto& folder : protectedFolders) {
        const std::string guarded = canonicalPath(folder).string();
        // The added "/" limits the prefix test to real children: with /a/logs protected, /a/logs/x
        // is refused and /a/logs-old is not. The last test catches a destination that is itself a
        // link to the folder.
        if (text == guarded || text.rfind(guarded + "/", 0) == 0 || canonicalPath(target).string() == guarded) {
            throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteInvalidFileName);
        }
    }
}

// Gathers the entries of all three sources, newest first. Without a database the segments are
// missing, but recordings and older log entries are still listed.
asio::awaitable<std::vector<DiagnosticLibrary::Entry>> DiagnosticLibrary::entries() const {
    auto listing = legacy_->entries();
    std::vector<LocalDiagnosticLog::Entry> legacyEntries = co_await std::move(listing);
    const fs::path audioFolder = center_->audioDirectory();
    auto job = [audioFolder](DiagnosticDatabase* database) {
        std::vector<Entry> found;
        std::vector<std::pair<std::string, bool>> flags;
        if (database) {
            for (const auto& segment : database->segments()) {
                found.push_back(Entry{segment.id, "trace-" + segment.id + ".ndjson", segment.createdAt,
                                      segment.exported, Segment{}});
            }
            // The database knows which recordings were exported, while the folder decides which
            // ones exist. The flags are therefore collected here and matched by file name below; a
            // recording without a row counts as not exported.
            for (const auto& [file, exported] : database->audio()) flags.emplace_back(file.name, exported);
        }
        for (auto& file : DiagnosticAudioWriter::recover(audioFolder, listNames(audioFolder))) {
            bool exported = false;
            for (const auto& [name, flag] : flags) {
                if (name == file.name) exported = flag;
            }
            // Copied out because the file is moved into the same entry below.
            const std::string name = file.name;
            const double createdAt = file.createdAt;
            found.push_back(Entry{name, name, createdAt, exported, std::move(file)});
        }
        return found;
    };
    auto access = center_->logs().access(std::move(job));
    std::vector<Entry> all = co_await std::move(access);
    for (auto& legacyEntry : legacyEntries) {
        const std::string name = legacyEntry.url.filename().string();
        const double createdAt = legacyEntry.createdAt;
        const bool exported = legacyEntry.exported;
        all.push_back(Entry{name, name, createdAt, exported, std::move(legacyEntry)});
    }
    // The sort is stable, so entries with equal times keep the order in which they were gathered:
    // segments, recordings, older log.
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.createdAt > b.createdAt; });
    co_return all;
}

// Reads the whole contents of an entry into memory. A segment comes from the database, a recording
// from its file, and an older entry from its own log.
asio::awaitable<DiagnosticLibrary::Snapshot> DiagnosticLibrary::prepareExport(Entry entry) const {
    if (const auto* legacyEntry = std::get_if<LocalDiagnosticLog::Entry>(&entry.source)) {
        auto preparing = legacy_->prepareExport(*legacyEntry);
        LocalDiagnosticLog::ExportSnapshot snapshot = co_await std::move(preparing);
        co_return Snapshot{std::move(entry), std::move(snapshot.contents)};
    }
    const fs::path audioFolder = center_->audioDirectory();
    auto job = [audioFolder, entry](DiagnosticDatabase* database) -> std::string {
        if (std::holds_alternative<Segment>(entry.source)) {
            if (!database) throw DiagnosticFileError(DiagnosticFileError::Code::fileNoSuchFile);
            return database->exportSegment(entry.id);
        }
        const auto& file = std::get<DiagnosticAudioFile>(entry.source);
        // The name must be a single path component, since it is joined to the audio folder; a
        // slash or ".." could lead out of it.
        if (file.name.find('/') != std::string::npos || file.name == ".." || file.name.empty()) {
            throw DiagnosticFileError(DiagnosticFileError::Code::fileNoSuchFile);
        }
        return readRegularFile(audioFolder / file.name);
    };
    auto access = center_->logs().access(std::move(job));
    std::string contents = co_await std::move(access);
    co_return Snapshot{std::move(entry), std::move(contents)};
}

asio::awaitable<void> DiagnosticLibrary::markExported(Entry entry) const {
    // The id is the segment's id or the recording's file name, as set in entries. Without a
    // database the mark cannot be stored, so the job throws.
    const std::string id = entry.id;
    auto job = [id](DiagnosticDatabase* database) {
        if (!database) throw DiagnosticFileError(DiagnosticFileError::Code::fileNoSuchFile);
        database->markExported(id);
    };
    auto access = center_->logs().access(std::move(job));
    co_await std::move(access);
}

// The second half of an export, to be called once the contents have been delivered. It sends the
// mark to the store that owns the entry.
asio::awaitable<void> DiagnosticLibrary::finishExport(Snapshot snapshot) const {
    if (const auto* legacyEntry = std::get_if<LocalDiagnosticLog::Entry>(&snapshot.entry.source)) {
        auto marking = legacy_->markExported(*legacyEntry);
        co_await std::move(marking);
        co_return;
    }
    auto marking = markExported(std::move(snapshot.entry));
    co_await std::move(marking);
}

// Throws if the file could not be written. Once it is written, the result only tells whether the
// entry was also marked as exported.
asio::awaitable<bool> DiagnosticLibrary::exportEntry(Entry entry, fs::path destination) const {
    const std::vector<fs::path> guarded{diagnosticsFolder(), legacy_->directory()};
    if (const auto* legacyEntry = std::get_if<LocalDiagnosticLog::Entry>(&entry.source)) {
        refuseProtectedDestination(destination, guarded);
        auto exporting = legacy_->exportEntry(*legacyEntry, destination);
        const bool marked = co_await std::move(exporting);
        co_return marked;
    }
    auto preparing = prepareExport(std::move(entry));
    Snapshot snapshot = co_await std::move(preparing);
    auto job = [guarded, destination, contents = snapshot.contents](DiagnosticDatabase*) {
        // Checked inside the job, right before the write, because links and folders may change
        // while the snapshot is being prepared.
        refuseProtectedDestination(destination, guarded);
        platform::FileIO::writeAtomically(destination, contents);
    };
    auto access = center_->logs().access(std::move(job));
    co_await std::move(access);
    bool marked = true;
    // The file is already at its destination, so a failed mark is reported as false and does not
    // make the export fail.
    try {
        auto finishing = finishExport(std::move(snapshot));
        co_await std::move(finishing);
    } catch (...) {
        marked = false;
    }
    co_return marked;
}

// Clears the recordings, then the database, then the older log, each awaited before the next. An
// exception in one step leaves the later ones undone.
asio::awaitable<void> DiagnosticLibrary::clear() const {
    auto clearing = center_->audio().clear();
    co_await std::move(clearing);
    auto job = [](DiagnosticDatabase* database) {
        if (database) database->clear();
    };
    auto access = center_->logs().access(std::move(job));
    co_await std::move(access);
    auto legacyClearing = legacy_->clear();
    co_await std::move(legacyClearing);
}

fs::path DiagnosticLibrary::shareStagingRoot() { return platform::Locations::temporaryDirectory() / kShareFolderName; }

// Removes staged shares older than the given age; an age of zero or less removes them all. It is a
// best effort: an unusable root or an item that cannot be read or removed is passed over without
// an error.
void DiagnosticLibrary::cleanShareStaging(double olderThanSeconds, double nowSeconds) {
    const fs::path root = shareStagingRoot();
    std::error_code error;
    // The status is that of the root itself, so a link in its place is not a directory and ends
    // the cleanup before anything behind it is deleted.
    const auto rootStatus = fs::symlink_status(root, error);
    if (error || !fs::is_directory(rootStatus)) return;
    struct stat rootInfo {};
    // The temporary directory may be shared with other users, so only a root owned by the
    // effective user is cleaned.
    if (::lstat(root.c_str(), &rootInfo) != 0 || rootInfo.st_uid != ::geteuid()) return;
    fs::directory_iterator it(root, error);
    if (error) return;
    for (const auto& item : it) {
        struct stat info {};
        // The folder of a share is written only when it is made: its modification time is its creation.
        if (::lstat(item.path().c_str(), &info) != 0) continue;
        const double made = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        // With now at 10,000 and an age of 3,600 the limit is 6,400: a folder made at 6,399 goes,
        // one made at 6,400 stays.
        if (olderThanSeconds > 0 && !(made < nowSeconds - olderThanSeconds)) continue;
        std::error_code ignored;
        fs::remove_all(item.path(), ignored); // removes a link itself, never what it points at
    }
}

// Writes an entry's contents to a file that can be handed to another program, and returns its
// path. It does not call finishExport, so marking the entry is left to the caller.
asio::awaitable<fs::path> DiagnosticLibrary::stageShare(Entry entry) const {
    auto preparing = prepareExport(std::move(entry));
    Snapshot snapshot = co_await std::move(preparing);
    auto job = [snapshot](DiagnosticDatabase*) {
        const fs::path root = shareStagingRoot();
        // Earlier shares are cleaned up here, before the new folder exists, and only past their
        // lifetime, since a recent one may still be in use.
        cleanShareStaging(kShareLifetimeSeconds, platform::WallClock::system().secondsSince1970());
        // A fresh folder per share lets the file keep its plain name, even if the same entry is
        // shared twice.
        const fs::path folder = root / UUID::random().uuidString();
        DiagnosticDirectory::prepare(folder);
        const std::string& name = snapshot.entry.filename;
        // The name is joined to the folder, so it must be one real component; otherwise the file
        // could land outside the staging folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteInvalidFileName);
        }
        platform::FileIO::writeAtomically(folder / name, snapshot.contents);
        return folder / name;
    };
    auto access = center_->logs().access(std::move(job));
    fs::path staged = co_await std::move(access);
    co_return staged;
}

} // namespace jorvale
