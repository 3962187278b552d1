/*
 * Buffers trace lines in memory and turns them into size-limited files, which it also lists,
 * copies out, marks and deletes. record() only touches pending_ under pendingLock_; the disk work
 * runs in jobs on the log's own thread, which is why the writer needs no lock. Listing and
 * exporting begin with flushPending(), so they see lines recorded just before. The folder is the
 * only index: files() reads it anew, and creation time and UUID come from the file name.
 */
#include "Shared/Diagnostics/LocalDiagnosticLog.h"

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"
#include "Shared/Diagnostics/QueueJob.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace jorvale {
namespace fs = std::filesystem;

// One thread runs the context, so its jobs run one after another. The work guard keeps run() from
// returning while no job is queued, and the thread starts in the constructor body, once the
// members it uses exist.
struct LocalDiagnosticLog::Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    platform::SerialQueue queue{context.get_executor(), kQueueLabel};
    std::thread thread;
    Thread() {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "diagnostic-file");
            context.run();
        });
    }
    // stop() ends run() without starting the jobs still queued, and the join waits for one that is
    // running.
    ~Thread() {
        guard.reset();
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

struct LocalDiagnosticLog::Writer {
    fs::path directory;
    std::int64_t fileLimit = 0;
    int segmentLimit = 1;
    platform::WallClock* clock = nullptr;
    int handle = -1;
    std::optional<std::string> activeFilename;
    std::int64_t written = 0;
    std::uint64_t lastSegmentTime = 0;

    void close() {
        if (handle >= 0) ::close(handle);
        handle = -1;
        activeFilename.reset();
        written = 0;
    }

    // Opens a new active file after making room for it. The list comes newest first, so with a
    // segmentLimit of 24 the 23 newest files stay, those from index 23 on are deleted, and the new
    // file is the 24th.
    void rotate(const std::function<std::vector<fs::path>()>& list) {
        close();
        platform::FileIO::createPrivateDirectory(directory);
        auto files = list();
        const std::size_t keep = static_cast<std::size_t>(segmentLimit - 1);
        for (std::size_t i = keep; i < files.size(); ++i) {
            if (::unlink(files[i].c_str()) != 0 && errno != ENOENT) {
                throw std::system_error(errno, std::generic_category(), "delete " + files[i].string());
            }
        }
        const double seconds = clock->secondsSince1970();
        std::uint64_t stamp = seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds * 1000.0);
        // Keeps stamps rising when two segments fall in one millisecond or the clock steps back:
        // after 5000, a reading of 4990 gives 5001.
        if (stamp <= lastSegmentTime) stamp = lastSegmentTime + 1;
        lastSegmentTime = stamp;
        char name[96];
        // Twenty digits hold any 64-bit stamp, and the zero padding makes the order of names,
        // which files() sorts by, the order of times.
        std::snprintf(name, sizeof name, "trace-%020" PRIu64 "-%s.ndjson", stamp, UUID::random().uuidString().c_str());
        const fs::path path = directory / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
        handle = fd;
        activeFilename = name;
    }

    void write(const std::string& record, const std::function<std::vector<fs::path>()>& list) {
        const std::int64_t size = static_cast<std::int64_t>(record.size());
        // The newline needs a byte too: with a limit of 256, a record of 255 bytes just fits an
        // empty file and one of 256 is skipped.
        if (size >= fileLimit) return;
        if (handle < 0 || written + size + 1 > fileLimit) rotate(list);
        std::string line = record + "\n";
        const char* data = line.data();
        std::size_t left = line.size();
        // A write may take only part of the line or be interrupted by a signal, so the loop
        // continues at the first unwritten byte.
        while (left > 0) {
            const ssize_t n = ::write(handle, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "write trace file");
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        written += size + 1;
    }
};

namespace {

// A missing attribute or a failed read gives -1, so both count as not exported.
bool readsExported(const fs::path& file) {
    const ssize_t size = ::lgetxattr(file.c_str(), LocalDiagnosticLog::kExportAttribute, nullptr, 0);
    return size > 0;
}

void setExportMark(const fs::path& file) {
    if (file.empty()) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteInvalidFileName);
    const char one = 1;
    if (::lsetxattr(file.c_str(), LocalDiagnosticLog::kExportAttribute, &one, 1, 0) != 0) {
        const int code = errno > 0 ? errno : EIO;
        throw std::system_error(code, std::generic_category(), "mark exported " + file.string());
    }
}

// Resolves links in the part of the path that exists, so a destination not created yet can be
// compared too; on an error the path is only normalized as text.
fs::path resolvedPath(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// True when `destination` is `folder` or lies anywhere below it, with links resolved; the last component is
// resolved too, so that a link to the folder counts as the folder.
bool liesWithin(const fs::path& destination, const fs::path& folder) {
    const fs::path absolute = fs::absolute(destination).lexically_normal();
    const std::string target = (resolvedPath(absolute.parent_path()) / absolute.filename()).string();
    std::string guarded = resolvedPath(fs::absolute(folder)).string();
    while (guarded.size() > 1 && guarded.back() == '/') guarded.pop_back();
    // The added slash keeps siblings apart: with the folder /t/D, /t/D/a lies inside and /t/Dx/a
    // does not.
    return target == guarded || target.rfind(guarded + "/", 0) == 0 || resolvedPath(absolute).string() == guarded;
}

} // namespace

// Splits the stem at its first two hyphens only, because the UUID has hyphens of its own. A middle
// part of 00000001700000000123 gives a creation time of 1700000000.123 seconds.
std::optional<LocalDiagnosticLog::Entry::Identity> LocalDiagnosticLog::Entry::identity(const fs::path& file) {
    if (file.extension() != ".ndjson") return std::nullopt;
    const std::string stem = file.stem().string();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 2) {
        const auto dash = stem.find('-', start);
        if (dash == std::string::npos) break;
        if (dash > start) parts.push_back(stem.substr(start, dash - start));
        start = dash + 1;
    }
    // The rest, with any further hyphens, is the third part; empty parts are dropped.
    while (start < stem.size() && parts.size() < 2 && stem[start] == '-') ++start;
    if (start < stem.size()) parts.push_back(stem.substr(start));
    if (parts.size() != 3 || parts[0] != "trace" || parts[1].empty()) return std::nullopt;
    std::uint64_t stamp = 0;
    const auto* begin = parts[1].data();
    const auto* end = begin + parts[1].size();
    auto [pointer, error] = std::from_chars(begin, end, stamp);
    if (error != std::errc() || pointer != end) return std::nullopt;
    auto uuid = UUID::parse(parts[2]);
    if (!uuid) return std::nullopt;
    return Identity{static_cast<double>(stamp) / 1000.0, *uuid};
}

fs::path LocalDiagnosticLog::sharedDirectory() {
    const std::string identifier = platform::Bundle::main().bundleIdentifier().value_or("Jorvale");
    return platform::Locations::temporaryDirectory() / identifier / "Diagnostics";
}

// The instance is never deleted, so it stays usable while other statics are destroyed at exit. Its
// limits are 1 MiB per file and 24 files.
LocalDiagnosticLog& LocalDiagnosticLog::shared() {
    static LocalDiagnosticLog* log = new LocalDiagnosticLog(sharedDirectory(), false, 1'048'576, 24);
    return *log;
}

// Limits out of range are adjusted, not refused: a fileLimit of 100 becomes 256 and a segmentLimit
// of 0 becomes 1. The clock is kept by address and must outlive the log.
LocalDiagnosticLog::LocalDiagnosticLog(fs::path directory, bool enabled, std::int64_t fileLimit, int segmentLimit,
                                       platform::WallClock& clock)
    : enabled_(enabled),
      directory_(std::move(directory)),
      fileLimit_(std::max<std::int64_t>(fileLimit, 256)),
      segmentLimit_(std::clamp(segmentLimit, 1, 30)),
      logger_(platform::Bundle::main().bundleIdentifier().value_or("com.jorvale"), "DiagnosticFiles"),
      writer_(std::make_unique<Writer>()),
      thread_(std::make_unique<Thread>()) {
    writer_->directory = directory_;
    writer_->fileLimit = fileLimit_;
    writer_->segmentLimit = segmentLimit_;
    writer_->clock = &clock;
}

LocalDiagnosticLog::~LocalDiagnosticLog() {
    // The thread is joined first, so no job can still be using the writer when its file is closed.
    thread_.reset();
    writer_->close();
}

void LocalDiagnosticLog::record(std::string line) {
    std::lock_guard guard(pendingLock_);
    if (!enabled_.load()) {
        ++pending_.dropped;
        return;
    }
    pending_.records.push_back(std::move(line));
}

// Returns the trace files newest first, an order rotate() relies on to find the oldest. A folder
// that does not exist yet gives an empty list, not an error.
std::vector<fs::path> LocalDiagnosticLog::files() const {
    std::vector<fs::path> kept;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(directory_, error))) return kept;
    for (const auto& item : fs::directory_iterator(directory_)) {
        if (!Entry::identity(item.path())) continue;
        std::error_code statusError;
        const auto status = item.symlink_status(statusError);
        if (statusError || !fs::is_regular_file(status)) continue;
        kept.push_back(item.path());
    }
    std::sort(kept.begin(), kept.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
    return kept;
}

// The parsed name is used without a check, so the file must come from files(), which keeps only
// names that parse.
LocalDiagnosticLog::Entry LocalDiagnosticLog::entryFor(const fs::path& file) const {
    const auto identity = Entry::identity(file);
    return Entry{file, identity->createdAt, identity->uuid.uuidString().substr(0, 8), readsExported(file)};
}

// Looks the entry up in a fresh listing, so an export reads only what is a trace file in this
// folder now, whatever path the entry holds.
fs::path LocalDiagnosticLog::findListed(const Entry& entry) const {
    for (const auto& file : files()) {
        if (file == entry.url) return file;
    }
    throw DiagnosticFileError(DiagnosticFileError::Code::fileNoSuchFile);
}

// Takes the whole batch under the lock and writes it after letting go, so record() does not wait
// for the disk.
void LocalDiagnosticLog::flushPending() {
    Pending taken;
    {
        std::lock_guard guard(pendingLock_);
        // Refusals while recording is off are not written: nothing was meant to be recorded then.
        if (enabled_.load()) taken = std::move(pending_);
        pending_ = Pending{};
    }
    if (taken.records.empty() && taken.dropped <= 0) return;
    auto list = [this] { return files(); };
    try {
        if (taken.dropped > 0) {
            writer_->write("{\"event\":\"localLog.dropped\",\"count\":" + std::to_string(taken.dropped) + "}", list);
        }
        for (const auto& record : taken.records) writer_->write(record, list);
    } catch (...) {
        // The rest of the batch is given up and the error goes no further, so the listing or
        // export that called this still runs. Closing makes the next write start a new file
        // instead of continuing after a partial line.
        writer_->close();
        logger_.error("Local diagnostic file write failed");
    }
}

asio::awaitable<void> LocalDiagnosticLog::flush() {
    std::function<void()> job = [this] { flushPending(); };
    auto running = runQueueJob<void>(thread_->queue, std::move(job));
    co_await std::move(running);
}

asio::awaitable<std::vector<LocalDiagnosticLog::Entry>> LocalDiagnosticLog::entries() {
    std::function<std::vector<Entry>()> job = [this] {
        flushPending();
        std::vector<Entry> listed;
        for (const auto& file : files()) listed.push_back(entryFor(file));
        return listed;
    };
    auto running = runQueueJob<std::vector<Entry>>(thread_->queue, std::move(job));
    auto value = co_await std::move(running);
    co_return value;
}

asio::awaitable<LocalDiagnosticLog::ExportSnapshot> LocalDiagnosticLog::prepareExport(Entry entry) {
    std::function<ExportSnapshot()> job = [this, entry] {
        flushPending();
        const fs::path file = findListed(entry);
        std::string contents = platform::FileIO::read(file);
        // Later records then go to a new file, so the contents returned here stay complete.
        if (writer_->activeFilename == file.filename().string()) writer_->close();
        return ExportSnapshot{entry, std::move(contents)};
    };
    auto running = runQueueJob<ExportSnapshot>(thread_->queue, std::move(job));
    auto value = co_await std::move(running);
    co_return value;
}

// Returns false when the copy was written but the mark was not; the other failures throw.
asio::awaitable<bool> LocalDiagnosticLog::exportEntry(Entry entry, fs::path destination) {
    std::function<bool()> job = [this, entry, destination] {
        flushPending();
        const fs::path file = findListed(entry);
        // Checked before anything is written, so an export cannot replace a trace file in the
        // folder.
        if (liesWithin(destination, directory_)) {
            throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteInvalidFileName);
        }
        const std::string contents = platform::FileIO::read(file);
        platform::FileIO::writeAtomically(destination, contents);
        if (writer_->activeFilename == file.filename().string()) writer_->close();
        try {
            setExportMark(file);
        } catch (...) {
            logger_.error("Local diagnostic export marker write failed");
            return false;
        }
        return true;
    };
    auto running = runQueueJob<bool>(thread_->queue, std::move(job));
    auto value = co_await std::move(running);
    co_return value;
}

asio::awaitable<void> LocalDiagnosticLog::markExported(Entry entry) {
    std::function<void()> job = [this, entry] {
        for (const auto& file : files()) {
            if (file == entry.url) setExportMark(file);
        }
    };
    auto running = runQueueJob<void>(thread_->queue, std::move(job));
    co_await std::move(running);
}

// Drops the lines waiting in memory as well. The writer is closed before the deletion, so later
// records start a new file instead of going to an unlinked one.
asio::awaitable<void> LocalDiagnosticLog::clear() {
    std::function<void()> job = [this] {
        {
            std::lock_guard guard(pendingLock_);
            pending_ = Pending{};
        }
        writer_->close();
        for (const auto& file : files()) {
            if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                throw std::system_error(errno, std::generic_category(), "delete " + file.string());
            }
        }
    };
    auto running = runQueueJob<void>(thread_->queue, std::move(job));
    co_await std::move(running);
}

} // namespace jorvale
