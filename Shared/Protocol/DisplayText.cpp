/*
 * Trims and shortens names by walking UTF-8 code points inward from both ends. The two scans only
 * move byte positions, and the text is copied once at the end. The cut to a character count is
 * left to PeerName and comes after trimming, so leading blanks do not use up the allowance.
 */
#include "Shared/Protocol/DisplayText.h"

#include <climits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Shared/Protocol/PeerName.h"

namespace jorvale::DisplayText {

namespace {

bool isWhiteSpaceOrNewline(UChar32 c) {
    // Tab to carriage return and U+0085 are control characters in Unicode, so the category test
    // below would miss them.
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c == 0x85) return true;
    int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

} // namespace

std::string trimmed(std::string_view text) {
    // Names are short; text beyond the iterator's index range is left alone rather than misread.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // ICU sets c below zero for a malformed sequence, which stops the scan before those bytes.
        if (c < 0 || !isWhiteSpaceOrNewline(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Bounded by begin, so text that is all white space ends as an empty range.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !isWhiteSpaceOrNewline(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string cleanedName(std::string_view text, std::size_t characters) {
    return PeerName::prefix(trimmed(text), characters);
}

} // namespace jorvale::DisplayText
