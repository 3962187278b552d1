#pragma once
// Private folders for diagnostics: the database, the recordings, the share staging and the ZIP export.

#include <filesystem>

namespace jorvale {

class DiagnosticDirectory {
public:
    DiagnosticDirectory() = delete;

    // Creates the folder and its missing parents with mode 0700 and marks it as excluded from backups.
    // An existing folder must be a real folder (not a symbolic link) owned by this user; its mode is set to
    // 0700, so traces never sit in a folder others can read. Throws platform::FileIOError on any refusal
    // or failure (std::system_error when the backup mark cannot be set). Callable from any thread.
    static void prepare(const std::filesystem::path& folder);
};

} // namespace jorvale
