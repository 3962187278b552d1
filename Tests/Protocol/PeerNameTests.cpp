/*
 * Checks how a peer's name is cut to eighty characters as a reader sees them, not bytes or code
 * points. An absent name gets a default text, while an empty one stays empty. The tables cover
 * plain text, then clusters of several code points, and the last test feeds malformed bytes to the
 * underlying prefix function.
 */
#include "Shared/Protocol/PeerName.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// Repeats whole pieces, so input and expected text are counted in the same units.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(PeerNameTests, CutsAtEightyCharactersNeverInsideASequence) {
    struct Case { const char* what; std::optional<std::string> name; std::string expected; };
    // In the mixed row a piece is four characters in ten bytes. Of the 100 characters, 80 remain,
    // which is 20 whole pieces.
    const Case cases[] = {
        {"absent", std::nullopt, "附近设备"},
        {"empty stays empty", std::string(), ""},
        {"short", std::string("Ann's iPhone"), "Ann's iPhone"},
        {"100 ASCII characters", std::string(100, 'a'), std::string(80, 'a')},
        {"exactly 80", std::string(80, 'b'), std::string(80, 'b')},
        {"100 Chinese characters", repeat("设", 100), repeat("设", 80)},
        {"79 ASCII then Chinese", std::string(79, 'c') + "设备名", std::string(79, 'c') + "设"},
        {"four-byte characters", repeat("\xF0\x9F\x93\xB1", 81), repeat("\xF0\x9F\x93\xB1", 80)},
        {"mixed widths", repeat("a\xC3\xA9设\xF0\x9F\x93\xB1", 25), repeat("a\xC3\xA9设\xF0\x9F\x93\xB1", 20)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PeerName::verified(c.name), c.expected) << c.what;
    }
}

TEST(PeerNameTests, KeepsWhatTheUserSeesAsOneCharacterWhole) {
    // Each sample is several code points that count as one character, so 81 flags are cut to 80
    // flags and not to 40.
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";                 // two regional indicators
    const std::string decomposed = "e\xCC\x81";                                        // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // joined
    const std::string hangul = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";          // conjoining jamo of one syllable
    struct Case { const char* what; std::string name; std::string expected; };
    // The limit falls between clusters. After 79 letters the flag is the eightieth character and
    // stays whole while y is dropped; a mark after the eightieth letter belongs to it and is kept,
    // but z is not.
    const Case cases[] = {
        {"flags", repeat(flag, 81), repeat(flag, 80)},
        {"base and mark", repeat(decomposed, 100), repeat(decomposed, 80)},
        {"joined emoji", repeat(family, 81), repeat(family, 80)},
        {"conjoining jamo", repeat(hangul, 90), repeat(hangul, 80)},
        {"a flag across the cut", std::string(79, 'x') + flag + "y", std::string(79, 'x') + flag},
        {"a mark after the eightieth letter", std::string(80, 'x') + "\xCC\x81z", std::string(79, 'x') + "x\xCC\x81"},
        {"CR LF is one character", repeat("\r\n", 81), repeat("\r\n", 80)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PeerName::verified(c.name), c.expected) << c.what;
    }
}

// In the first check the two stray bytes use up a limit of 2, so abc is left out.
TEST(PeerNameTests, MalformedBytesCountOneCharacterEach) {
    // A truncated sequence never swallows the bytes after it.
    EXPECT_EQ(PeerName::prefix("\xE8\xAE" "abc", 2), "\xE8\xAE");
    // A limit larger than the text returns all of it, malformed bytes included.
    EXPECT_EQ(PeerName::prefix("\xFF\xFE", 5), "\xFF\xFE");
    EXPECT_EQ(PeerName::prefix("\xE8", 1), "\xE8");
    EXPECT_EQ(PeerName::prefix("abc", 0), "");
}

} // namespace
} // namespace jorvale
