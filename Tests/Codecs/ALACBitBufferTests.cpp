/*
 * Checks the bit writer against bytes worked out by hand, then by reading its output back through
 * ALACBitReader. Each test points a BitBuffer at memory it owns with BitBufferInit, writes fields
 * into it and then looks at the bytes, the bit position and the overflowed flag. Bytes are
 * compared after BitBufferByteAlign has padded the last one.
 */
#include "Codecs/ALAC/ALACBitBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Codecs/ALAC/ALACBitReader.h"

namespace jorvale::alac {
namespace {

struct Write {
    std::uint32_t value;
    std::uint32_t bits;
};

struct WriteCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<std::uint8_t> expected;
    std::uint32_t position;
};

TEST(ALACBitBuffer, WritesMostSignificantBitFirst) {
    // In the 35-bit case 101 is followed by 32 ones: the first byte is 101 11111, or 0xBF, three
    // bytes of ones follow, and the last three ones padded with zeros give 0xE0.
    const WriteCase cases[] = {
        {"nothing", {}, {}, 0},
        {"one bit", {{1, 1}}, {0x80}, 1},
        {"tag and instance", {{1, 3}, {0, 4}}, {0x20}, 7},
        {"only the low bits of a value count", {{0xFFFFFFFF, 4}}, {0xF0}, 4},
        {"a whole word", {{0x12345678, 32}}, {0x12, 0x34, 0x56, 0x78}, 32},
        {"a word after three bits", {{5, 3}, {0xFFFFFFFF, 32}}, {0xBF, 0xFF, 0xFF, 0xFF, 0xE0}, 35},
        {"zero-width writes", {{7, 0}, {1, 1}, {7, 0}}, {0x80}, 1},
        {"escape frame end", {{0x1FF, 9}, {0x00ABCDEF, 24}, {7, 3}}, {0xFF, 0xD5, 0xE6, 0xF7, 0xF0}, 36},
    };
    for (const auto& c : cases) {
        // The 0xAA fill exposes stale bits: the unused end of the last byte must come out as
        // zeros, and the next byte must still be 0xAA.
        std::vector<std::uint8_t> out(16, 0xAA);
        BitBuffer bits;
        BitBufferInit(&bits, out.data(), static_cast<std::uint32_t>(out.size()));
        for (const auto& w : c.writes) {
            BitBufferWrite(&bits, w.value, w.bits);
        }
        EXPECT_EQ(BitBufferGetPosition(&bits), c.position) << c.name;
        BitBufferByteAlign(&bits);
        // Alignment rounds up to a multiple of 8, so 35 becomes 40 while 0 and 32 stay put.
        EXPECT_EQ(BitBufferGetPosition(&bits), (c.position + 7) / 8 * 8) << c.name;
        EXPECT_FALSE(bits.overflowed) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
                  c.expected)
            << c.name;
        EXPECT_EQ(out[c.expected.size()], 0xAA) << c.name << ": nothing written past the last byte";
    }
}

TEST(ALACBitBuffer, WidthAbove32IsRefused) {
    std::uint8_t out[8] = {};
    BitBuffer bits;
    BitBufferInit(&bits, out, sizeof out);
    // A refused width sets the flag but leaves the position alone, unlike a write that runs out of
    // room, which still advances it.
    BitBufferWrite(&bits, 1, 33);
    EXPECT_TRUE(bits.overflowed);
    EXPECT_EQ(BitBufferGetPosition(&bits), 0u);
}

TEST(ALACBitBuffer, LowBytesOfEntries) {
    const std::uint16_t entries[] = {0x1234, 0x00FF, 0xAB01};
    std::uint8_t out[4] = {};
    BitBuffer bits;
    BitBufferInit(&bits, out, sizeof out);
    BitBufferWrite(&bits, 0, 4);
    // After four zero bits the low bytes 34, FF and 01 straddle the byte boundaries: 03, 4F, F0,
    // then 1 and four padding zeros.
    BitBufferWriteLowBytes(&bits, entries, 3);
    BitBufferByteAlign(&bits);
    EXPECT_EQ(out[0], 0x03);
    EXPECT_EQ(out[1], 0x4F);
    EXPECT_EQ(out[2], 0xF0);
    EXPECT_EQ(out[3], 0x10);
    EXPECT_FALSE(bits.overflowed);
    // The 28 bits were padded to 32, so the buffer is full and two more entries must overflow.
    BitBufferWriteLowBytes(&bits, nullptr, 2);
    EXPECT_TRUE(bits.overflowed);
}

// Every buffer size from 0 to past the data: the writer stops at the end (ASan checks the heap
// block has no byte more) and reports the overflow only when bits were refused.
TEST(ALACBitBuffer, NeverWritesPastTheEnd) {
    for (std::uint32_t size = 0; size <= 12; ++size) {
        auto out = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
        BitBuffer bits;
        BitBufferInit(&bits, size == 0 ? nullptr : out.get(), size);
        for (int i = 0; i < 9; ++i) {
            BitBufferWrite(&bits, 0xFFFFFFFFu, 9);
        }
        BitBufferWriteLowBytes(&bits, std::vector<std::uint16_t>(3, 0xFF).data(), 3);
        BitBufferByteAlign(&bits);
        // Refused bits count too: 9 writes of 9 bits and 3 of 8 make 105, which rounds up to 112
        // whatever the buffer size.
        EXPECT_EQ(BitBufferGetPosition(&bits), 112u);
        EXPECT_EQ(bits.overflowed, size < 14) << size;
        // 105 one bits, then zeros to the byte boundary: 13 bytes 0xFF and 0x80.
        for (std::uint32_t i = 0; i < size; ++i) {
            EXPECT_EQ(out[i], i < 13 ? 0xFF : 0x80) << "size " << size << " byte " << i;
        }
    }
}

TEST(ALACBitBuffer, ReaderReadsWhatWriterWrote) {
    std::vector<std::uint8_t> out(256, 0);
    BitBuffer bits;
    BitBufferInit(&bits, out.data(), 256);
    std::vector<Write> writes;
    for (std::uint32_t i = 0; i < 60; ++i) {
        // 7 and 32 share no factor, so the 60 writes cover each width from 1 to 32.
        writes.push_back({i * 2654435761u, 1 + (i * 7) % 32});
    }
    std::uint32_t total = 0;
    for (const auto& w : writes) {
        BitBufferWrite(&bits, w.value, w.bits);
        total += w.bits;
    }
    BitBufferByteAlign(&bits);
    ASSERT_FALSE(bits.overflowed);
    ALACBitReader reader(out.data(), (total + 7) / 8);
    for (const auto& w : writes) {
        // Shifting a 32-bit value by 32 is undefined, so the full width needs its own mask.
        const std::uint32_t mask = w.bits == 32 ? 0xFFFFFFFFu : (1u << w.bits) - 1;
        ASSERT_EQ(reader.read(w.bits), w.value & mask);
    }
    EXPECT_FALSE(reader.overrun());
}

}  // namespace
}  // namespace jorvale::alac
