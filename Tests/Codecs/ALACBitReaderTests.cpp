/*
 * Checks that the bit reader takes bits from the top of each byte downwards, and how it behaves at
 * the end of its data. Reading or skipping past the end is not an error return: the missing bits
 * read as zero and overrun() turns true, so callers can test once after a series of reads.
 */
#include "Codecs/ALAC/ALACBitReader.h"

#include <gtest/gtest.h>

#include <memory>

namespace jorvale::alac {
namespace {

TEST(ALACBitReader, ReadsAcrossBytesMostSignificantFirst) {
    const std::uint8_t bytes[] = {0xA5, 0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    ALACBitReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.read(3), 0x5u);
    // Bits 3 to 11 are 00101 from 0xA5 and 0000 from 0x0F. Peeking leaves the position alone, so
    // the read below returns the same value.
    EXPECT_EQ(reader.peek(9), 0x050u);
    EXPECT_EQ(reader.read(9), 0x050u);
    EXPECT_EQ(reader.read(0), 0u);
    EXPECT_EQ(reader.read(32), 0xFF012345u);
    EXPECT_EQ(reader.position(), 44u);
    reader.byteAlign();
    EXPECT_EQ(reader.position(), 48u);
    EXPECT_EQ(reader.read(24), 0x789ABCu);
    EXPECT_FALSE(reader.overrun());
}

// The last bytes of a heap block of exactly the packet's size: ASan proves no read goes beyond.
TEST(ALACBitReader, PeeksZerosAndFlagsOverrunPastTheEnd) {
    for (std::uint32_t size = 0; size <= 9; ++size) {
        auto bytes = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
        for (std::uint32_t i = 0; i < size; ++i) {
            bytes[i] = 0xFF;
        }
        ALACBitReader reader(size == 0 ? nullptr : bytes.get(), size);
        std::uint32_t consumed = 0;
        // Stops with fewer than 5 bits left: one byte leaves 3, so the 32-bit peek gives
        // 0xE0000000.
        while (consumed + 5 <= size * 8) {
            ASSERT_EQ(reader.read(5), 0x1Fu);
            consumed += 5;
        }
        EXPECT_FALSE(reader.overrun());
        const std::uint32_t left = size * 8 - consumed;
        EXPECT_EQ(reader.peek(32), left == 0 ? 0u : (0xFFFFFFFFu << (32 - left)));
        // Reaching the end exactly is no overrun; the next single bit is.
        reader.skip(left);
        EXPECT_FALSE(reader.overrun());
        EXPECT_EQ(reader.read(1), 0u);
        EXPECT_TRUE(reader.overrun());
    }
}

TEST(ALACBitReader, HugeSkipOverruns) {
    const std::uint8_t bytes[4] = {};
    ALACBitReader reader(bytes, 4);
    // Skips 612000 bits in a packet of 32.
    reader.skip(std::uint64_t{255} * 8 * 300);
    EXPECT_TRUE(reader.overrun());
    EXPECT_EQ(reader.peek(32), 0u);
}

}  // namespace
}  // namespace jorvale::alac
