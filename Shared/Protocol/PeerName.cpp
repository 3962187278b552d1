#include "Shared/Protocol/PeerName.h"

#include <climits>
#include <memory>
#include <optional>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace jorvale {

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the bytes there are not one (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                          : 0;
    if (length == 0 || i + length > text.size()) return 0;
    unsigned char second = byte(i + 1);
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return length;
}

bool isWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = sequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Code points (and malformed bytes) as characters: the fallback for text the break iterator cannot take.
std::size_t codePointPrefixLength(std::string_view text, std::size_t characters) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < characters && i < text.size(); ++count) {
        std::size_t length = sequenceLength(text, i);
        i += length == 0 ? 1 : length;
    }
    return i;
}

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextClose {
    void operator()(UText* text) const { utext_close(text); }
};

// Byte length of the first `characters` grapheme clusters of well-formed UTF-8, or absent when the library
// cannot segment the text.
std::optional<std::size_t> clusterPrefixLength(std::string_view text, std::size_t characters) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextClose> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status) || !utf8 || !iterator) return std::nullopt;
    ubrk_setUText(iterator.get(), utf8.get(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Over UTF-8 text the iterator's positions are byte offsets.
    int32_t boundary = ubrk_first(iterator.get());
    for (std::size_t count = 0; count < characters; ++count) {
        int32_t following = ubrk_next(iterator.get());
        if (following == UBRK_DONE) break;
        boundary = following;
    }
    return static_cast<std::size_t>(boundary);
}

} // namespace

std::string PeerName::prefix(std::string_view text, std::size_t characters) {
    if (characters == 0 || text.empty()) return {};
    std::optional<std::size_t> length;
    if (isWellFormed(text)) {
        length = clusterPrefixLength(text, characters);
    }
    if (!length) {
        length = codePointPrefixLength(text, characters);
    }
    return std::string(text.substr(0, *length));
}

std::string PeerName::verified(const std::optional<std::string>& name) {
    if (!name) return std::string(fallback);
    return prefix(*name, maximumCharacters);
}

} // namespace jorvale
