#pragma once
// Display names as both widget programs and the controls store keep them: white space and line breaks
// (Unicode separators, tab to carriage return, next line) removed from both ends, then cut to a number of
// characters as the user perceives them (grapheme clusters), never inside a UTF-8 sequence. Pure.

#include <cstddef>
#include <string>
#include <string_view>

namespace jorvale::DisplayText {

inline constexpr std::size_t maximumNameCharacters = 120;

// `text` without leading and trailing white space and line breaks. Malformed UTF-8 bytes are kept as they
// are and end the trimming at their side.
std::string trimmed(std::string_view text);

// trimmed(text) cut to its first `characters` characters; the kept text is not trimmed again. Empty when
// nothing but white space was given.
std::string cleanedName(std::string_view text, std::size_t characters = maximumNameCharacters);

} // namespace jorvale::DisplayText
