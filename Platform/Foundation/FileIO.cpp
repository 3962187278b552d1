/*
 * Creates folders, replaces files and reads files on POSIX calls, turning failures into
 * FileIOError through fail(). Descriptor closes each opened file on every way out, exceptions
 * included. createPrivateDirectory() builds on createDirectories() and then checks the result
 * itself, because the latter accepts existing folders as they are. The two writeAtomically()
 * overloads share one body, as do read() and readIfExists(). No state is shared between calls.
 */
#include "Platform/Foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace jorvale::platform {

namespace fs = std::filesystem;

// The message is built from `path` before `path` is moved into path_, since the base class is
// initialised first. It reads like "write /a/b: No space left on device".
FileIOError::FileIOError(std::string operation, fs::path path, std::error_code code)
    : std::runtime_error(operation + " " + path.string() + ": " + code.message()), path_(std::move(path)),
      code_(code) {}

namespace FileIO {

namespace {

// Takes the error number by value, so errno is captured before building the exception can change
// it. Callers also pass numbers of their own choice, such as ELOOP, for conditions no system call
// reported.
[[noreturn]] void fail(const char* operation, const fs::path& path, int error) {
    throw FileIOError(operation, path, std::error_code(error, std::generic_category()));
}

// Sole owner of one file descriptor; a negative value means there is none. Copying is deleted
// because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the destructor then does nothing, and the caller must close the returned
    // number.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// write() may accept only part of the data, so the loop moves on by what was taken: of 10 bytes
// with 4 accepted, the next call offers the remaining 6. Empty data makes no call.
void writeAll(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

// Works from the leaf upwards by recursion: for /a/b/c with only /a present, the call for /a/b
// finishes first, then c is made inside it. An empty path is a no-op.
void createDirectories(const fs::path& directory, mode_t mode) {
    if (directory.empty()) return;
    struct stat st {};
    // stat() follows symbolic links, so a link to a folder counts as an existing folder here.
    if (::stat(directory.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail("create folder", directory, ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail("create folder", directory, errno);
    fs::path parent = directory.parent_path();
    // The root is its own parent, which would recurse forever without the comparison; a bare
    // relative name has an empty parent.
    if (!parent.empty() && parent != directory) createDirectories(parent, mode);
    // Another thread or process may create the folder after the stat() above, so EEXIST is no
    // failure.
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) fail("create folder", directory, errno);
    // mkdir honours the umask; set the mode we were asked for.
    if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != mode) {
        ::chmod(directory.c_str(), mode);
    }
}

void createPrivateDirectory(const fs::path& directory) {
    createDirectories(directory, 0700);
    struct stat st {};
    // lstat() looks at the entry itself, so a link that createDirectories() followed is detected
    // here.
    if (::lstat(directory.c_str(), &st) != 0) fail("inspect folder", directory, errno);
    if (S_ISLNK(st.st_mode)) fail("use private folder", directory, ELOOP);
    if (!S_ISDIR(st.st_mode)) fail("use private folder", directory, ENOTDIR);
    if (st.st_uid != ::geteuid()) fail("use private folder", directory, EPERM);
    // The mask includes the set-id and sticky bits, so a mode of 02700 is also reset to 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
        fail("restrict folder", directory, errno);
    }
}

void writeAtomically(const fs::path& path, std::span<const std::uint8_t> contents, mode_t mode) {
    fs::path parent = path.parent_path();
    // A bare file name has no parent; "." keeps both the temporary name and the folder opened at
    // the end valid.
    if (parent.empty()) parent = ".";
    std::string temporaryName = ".";
    temporaryName += path.filename().string();
    temporaryName += ".XXXXXX";
    // For /d/a.txt this is /d/.a.txt.XXXXXX. It stays in the target's folder because rename()
    // cannot cross file systems.
    std::string pattern = (parent / temporaryName).string();
    // mkostemp() replaces the X characters in place, so it needs a writable, NUL-terminated
    // buffer, which afterwards holds the real name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) fail("create temporary file for", path, errno);
    fs::path temporary(name.data());
    try {
        // Unlike a mode given at creation, fchmod() is not reduced by the umask.
        if (::fchmod(fd.get(), mode) != 0) fail("set mode of", temporary, errno);
        writeAll(fd.get(), contents.data(), contents.size(), temporary);
        // Flushed before the rename; otherwise a crash could leave `path` naming a file whose data
        // never reached the disk.
        if (::fsync(fd.get()) != 0) fail("flush", temporary, errno);
        // Released first, so the destructor cannot close the number again after another thread may
        // have reused it. The result is checked because close() can report a delayed write error.
        if (::close(fd.release()) != 0) fail("close", temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("replace", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable.
    Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new contents already stand under `path`, so a failure here is not reported.
    if (dir.get() >= 0) ::fsync(dir.get());
}

void writeAtomically(const fs::path& path, std::string_view contents, mode_t mode) {
    writeAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), mode);
}

std::optional<std::string> readIfExists(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOFOLLOW: a link in the file's place is refused.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("open", path, errno);
    }
    struct stat st {};
    // Inspects the opened file rather than the path, so the checks below concern the very file
    // that is read.
    if (::fstat(fd.get(), &st) != 0) fail("inspect", path, errno);
    if (S_ISDIR(st.st_mode)) fail("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) fail("read (not a regular file)", path, EINVAL);
    // The sign is tested before the cast, which would turn a negative size into a huge one. A file
    // already too long fails before any of it is read.
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) fail("read", path, EFBIG);
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", path, errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (static_cast<std::size_t>(n) > limit - data.size()) fail("read", path, EFBIG);
        // data never exceeds `limit`, so the subtraction above cannot wrap. With a limit of 10 and
        // 8 bytes held, a read of 3 fails since only 2 fit.
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::string read(const fs::path& path, std::size_t limit) {
    auto data = readIfExists(path, limit);
    if (!data) fail("open", path, ENOENT);
    return std::move(*data);
}

} // namespace FileIO

} // namespace jorvale::platform
