#pragma once
// The display name of a verified peer, from its hello: the given name, or "附近设备" without one, cut to its
// first 80 characters. A character is what the user sees as one (an extended grapheme cluster): a flag, an
// accented letter written as base and mark, or an emoji joined from several code points is never split, and the
// cut never falls inside a UTF-8 sequence, so the name stays valid text for the interface, the traces and the
// JSON files it reaches.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jorvale {

struct PeerName {
    static constexpr std::string_view fallback = "附近设备";
    static constexpr std::size_t maximumCharacters = 80;

    static std::string verified(const std::optional<std::string>& name);
    // The longest prefix of `text` holding at most `characters` characters. Text that is not valid UTF-8 (never
    // the case for a decoded control message) counts one character per malformed byte and per code point, so
    // the result is never longer than the input.
    static std::string prefix(std::string_view text, std::size_t characters);
};

} // namespace jorvale
