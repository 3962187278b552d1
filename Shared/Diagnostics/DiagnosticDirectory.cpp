#include "Shared/Diagnostics/DiagnosticDirectory.h"

#include "Platform/Foundation/FileIO.h"

#include <cerrno>
#include <system_error>

#include <sys/xattr.h>

namespace jorvale {

void DiagnosticDirectory::prepare(const std::filesystem::path& given) {
    // "Audio/" or "Audio/." would make every later check look through a symbolic link at its target.
    std::filesystem::path folder = given;
    while (folder.has_relative_path() && (folder.filename().empty() || folder.filename() == ".")) {
        folder = folder.parent_path();
    }
    if (folder.empty()) folder = ".";
    // Refuses a symbolic link or a folder of another user, and tightens an existing folder of ours to 0700.
    platform::FileIO::createPrivateDirectory(folder);

    // The desktop convention for "do not back this up"; a file system without user attributes has no
    // backup marker to set, which is not a failure of the folder.
    static constexpr char kBackupAttribute[] = "user.xdg.robots.backup";
    if (::setxattr(folder.c_str(), kBackupAttribute, "false", 5, 0) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
        throw std::system_error(errno, std::generic_category(), "exclude from backups " + folder.string());
    }
}

} // namespace jorvale
