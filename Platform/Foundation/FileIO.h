#pragma once
// File helpers that every layer uses for user data: private folders, atomic replacement, whole-file reads.
//
// Folders we create are 0700 and files holding user data 0600. Writes go to a temporary name in the same
// folder, are flushed to disk and renamed into place, so readers see the old or the new contents, never a
// mix. All functions are thread-safe; failures throw FileIOError with the path and the system's reason.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace jorvale::platform {

class FileIOError : public std::runtime_error {
public:
    FileIOError(std::string operation, std::filesystem::path path, std::error_code code);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::error_code& code() const noexcept { return code_; }

private:
    std::filesystem::path path_;
    std::error_code code_;
};

namespace FileIO {

// Creates `directory` and any missing parents; the folders it creates get `mode` (default 0700). An
// existing folder is left as it is. Throws when a component exists but is not a folder.
void createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

// createDirectories, then makes sure the folder itself is ours and owner-only: a folder owned by another
// user, or a symbolic link, is refused; a folder of ours with looser permissions is tightened to 0700.
void createPrivateDirectory(const std::filesystem::path& directory);

// Replaces `path` with `contents` atomically (temporary file in the same folder, fsync, rename, fsync of
// the folder). The parent folder must exist. The file gets `mode` exactly.
void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> contents, mode_t mode = 0600);
void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// The largest file read() and readIfExists() take unless the caller gives a limit fitting its format.
inline constexpr std::size_t kDefaultReadLimit = 16 * 1024 * 1024;

// The whole file; std::nullopt when it does not exist; throws on other errors. Only a regular file is read:
// a symbolic link in its place, a FIFO, a device, a socket or a folder, and a file longer than `limit`
// bytes, throw FileIOError without waiting on the file (another program may have planted any of them).
std::optional<std::string> readIfExists(const std::filesystem::path& path, std::size_t limit = kDefaultReadLimit);
// The whole file; throws FileIOError when it cannot be read (also when it is missing).
std::string read(const std::filesystem::path& path, std::size_t limit = kDefaultReadLimit);

} // namespace FileIO

} // namespace jorvale::platform
