#pragma once
// Standard per-user folders, resolved from HOME and the XDG variables at each call (so tests isolate
// themselves by setting them). Relative XDG values are ignored, as the XDG rules ask.
//
//   applicationSupportDirectory()  $XDG_DATA_HOME, default ~/.local/share
//   configDirectory()              $XDG_CONFIG_HOME, default ~/.config
//   cachesDirectory()              $XDG_CACHE_HOME, default ~/.cache
//   temporaryDirectory()           $XDG_RUNTIME_DIR/jorvale when the runtime folder is usable (ours,
//                                  owner-only), else ~/.cache/jorvale/tmp; created 0700 and checked to be
//                                  ours. Never a shared folder such as /tmp.
//   appGroupContainer(id)          $XDG_DATA_HOME/jorvale/groups/<id>/ (not created: its existence tells
//                                  that the group's other program is installed)
//
// Nothing here creates folders except temporaryDirectory(). Thread-safe as long as nobody changes the
// environment concurrently.

#include <filesystem>
#include <optional>
#include <string_view>

namespace jorvale::platform::Locations {

// $HOME, else the password database's home folder. Throws std::runtime_error when neither is known.
std::filesystem::path homeDirectory();

std::filesystem::path applicationSupportDirectory();
std::filesystem::path configDirectory();
std::filesystem::path cachesDirectory();

// Throws FileIOError when the folder cannot be created or is not private.
std::filesystem::path temporaryDirectory();

// std::nullopt for an identifier that is not a single safe path component (empty, ".", "..", containing
// '/' or a NUL, or longer than 255 bytes).
std::optional<std::filesystem::path> appGroupContainer(std::string_view groupIdentifier);

} // namespace jorvale::platform::Locations
