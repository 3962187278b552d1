#pragma once
// SHA-256 digests.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace jorvale::platform {

class SHA256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    static Digest hash(std::span<const std::uint8_t> data);
    static Digest hash(std::string_view text);

    // Incremental form, for digests over several pieces without joining them first.
    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view text);
    Digest finalize();

private:
    struct State;
    State* state_;
};

} // namespace jorvale::platform
