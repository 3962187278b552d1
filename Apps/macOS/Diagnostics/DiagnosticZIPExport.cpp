// The ZIP export of a selection of library entries: staged one file per entry in a private folder beside the
// destination, archived with libzip (members at the root, no platform metadata), moved over the destination
// in one rename, then marked as exported.

#include "Apps/macOS/Diagnostics/DiagnosticLibrary.h"

#include "Platform/Foundation/CancellationError.h"
#include "Shared/Diagnostics/DiagnosticDirectory.h"
#include "Shared/Diagnostics/DiagnosticFileError.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace jorvale {
namespace fs = std::filesystem;

namespace {

// The temporary folder of one export, removed with everything in it unless released.
class ExportFolder {
public:
    // Placing the folder beside the destination keeps both on one file system, as the later rename
    // cannot cross file systems. mkdtemp makes a folder with a fresh name that only the user can
    // enter.
    explicit ExportFolder(const fs::path& besideDestination) {
        std::string pattern = (besideDestination / ".jorvale-export-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "create export folder");
        }
        // mkdtemp has replaced the six X characters in place, so the pattern now holds the real
        // path.
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing while another exception
    // unwinds.
    ~ExportFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// O_EXCL makes an existing file an error instead of overwriting it. The loop goes on after a short
// write: if 4 of 10 bytes are taken, the next call starts at byte 4 with 6 left.
void writeNew(const fs::path& path, const std::string& contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may change errno.
            const int code = errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "write " + path.string());
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path.string());
}

// Archives the staged files (in the given order) at the root of a new ZIP file.
void compress(const fs::path& staging, const std::vector<std::string>& names, const fs::path& archive) {
    int status = 0;
    // libzip reads the staged files only in zip_close, so they must stay in place until then.
    // ZIP_EXCL refuses an archive that already exists.
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &status);
    if (!zip) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    for (const auto& name : names) {
        zip_source_t* source = zip_source_file(zip, (staging / name).c_str(), 0, -1);
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // A successful zip_file_add takes over the source; after a failed one it still belongs
            // to this function.
            if (source) zip_source_free(source);
            zip_discard(zip);
            throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
        }
    }
    // A failed zip_close leaves the handle open, so it must still be discarded.
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteUnknown);
    }
}

} // namespace

asio::awaitable<bool> DiagnosticLibrary::exportZIP(std::vector<Entry> entries, fs::path destination) const {
    std::set<std::string> seen;
    for (const auto& entry : entries) {
        const std::string& name = entry.filename;
        // Each name becomes a path below the staging folder and a member name, so separators and
        // dot names are refused. Of two entries called "a.json", the second fails the insert and
        // stops the export before anything is written.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            !seen.insert(name).second) {
            throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteInvalidFileName);
        }
    }
    if (entries.empty()) throw DiagnosticFileError(DiagnosticFileError::Code::fileWriteInvalidFileName);
    refuseProtectedDestination(destination, {diagnosticsFolder(), legacy_->directory()});

    // Made absolute so that a bare name has a usable parent: "out.zip" in /tmp/work becomes
    // /tmp/work/out.zip, and the export folder goes into /tmp/work.
    const fs::path target = fs::absolute(destination).lexically_normal();
    auto folder = std::make_unique<ExportFolder>(target.parent_path());
    const fs::path staging = folder->path() / "files";
    DiagnosticDirectory::prepare(staging);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        auto checking = platform::checkCancellation();
        co_await std::move(checking);
        // One entry's contents in memory at a time.
        auto preparing = prepareExport(entry);
        Snapshot snapshot = co_await std::move(preparing);
        writeNew(staging / entry.filename, snapshot.contents);
        names.push_back(entry.filename);
    }
    const fs::path archive = folder->path() / "export.zip";
    compress(staging, names, archive);
    // Last cancellation check: once the rename has replaced the destination, this function makes
    // no further one.
    auto checking = platform::checkCancellation();
    co_await std::move(checking);
    if (::rename(archive.c_str(), target.c_str()) != 0) {
        // A code of 0 would read as success, so EIO stands in for it.
        const int code = errno > 0 ? errno : EIO;
        throw std::system_error(code, std::generic_category(), "move archive to " + target.string());
    }
    // Marks come after the rename, so a failed export marks nothing. A failed mark leaves the
    // archive in place, the other entries are still tried, and the result becomes false.
    bool allMarked = true;
    for (const auto& entry : entries) {
        try {
            auto finishing = finishExport(Snapshot{entry, {}});
            co_await std::move(finishing);
        } catch (...) {
            allMarked = false;
        }
    }
    // The archive has already moved out, so only the staged copies are deleted here.
    folder.reset();
    co_return allMarked;
}

} // namespace jorvale
