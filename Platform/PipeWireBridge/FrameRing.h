#pragma once
// A single-producer single-consumer ring of interleaved float frames between two real-time threads: the
// audio server's IO proc on one side and PipeWire's data thread on the other. Neither side locks or
// allocates; the storage is made once by the owner before either thread runs.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace jorvale::platform::pipewire {

class FrameRing {
public:
    FrameRing(std::uint32_t channels, std::uint32_t capacityFrames)
        : channels_(channels), capacity_(capacityFrames), samples_(static_cast<std::size_t>(channels) * capacityFrames) {}

    std::uint32_t channels() const noexcept { return channels_; }
    std::uint32_t capacity() const noexcept { return capacity_; }

    // Frames the consumer can read now.
    std::uint32_t available() const noexcept {
        return static_cast<std::uint32_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
    }

    // Producer: stores up to `frames` frames; returns how many fitted (the rest is the caller's to count).
    std::uint32_t write(const float* frames, std::uint32_t count) noexcept {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::uint32_t room = capacity_ - static_cast<std::uint32_t>(w - r);
        const std::uint32_t n = std::min(room, count);
        copyIn(w, frames, n);
        written_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: takes up to `count` frames; returns how many it took.
    std::uint32_t read(float* frames, std::uint32_t count) noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = written_.load(std::memory_order_acquire);
        const std::uint32_t n = std::min(static_cast<std::uint32_t>(w - r), count);
        copyOut(r, frames, n);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer: drops up to `count` frames without reading them.
    std::uint32_t skip(std::uint32_t count) noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = written_.load(std::memory_order_acquire);
        const std::uint32_t n = std::min(static_cast<std::uint32_t>(w - r), count);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

private:
    void copyIn(std::uint64_t at, const float* src, std::uint32_t n) noexcept {
        const std::uint32_t start = static_cast<std::uint32_t>(at % capacity_);
        const std::uint32_t first = std::min(n, capacity_ - start);
        std::memcpy(&samples_[static_cast<std::size_t>(start) * channels_], src, sizeof(float) * first * channels_);
        std::memcpy(samples_.data(), src + static_cast<std::size_t>(first) * channels_,
                    sizeof(float) * (n - first) * channels_);
    }
    void copyOut(std::uint64_t at, float* dst, std::uint32_t n) const noexcept {
        const std::uint32_t start = static_cast<std::uint32_t>(at % capacity_);
        const std::uint32_t first = std::min(n, capacity_ - start);
        std::memcpy(dst, &samples_[static_cast<std::size_t>(start) * channels_], sizeof(float) * first * channels_);
        std::memcpy(dst + static_cast<std::size_t>(first) * channels_, samples_.data(),
                    sizeof(float) * (n - first) * channels_);
    }

    const std::uint32_t channels_;
    const std::uint32_t capacity_;
    std::vector<float> samples_;
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

} // namespace jorvale::platform::pipewire
