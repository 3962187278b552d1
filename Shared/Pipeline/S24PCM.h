#pragma once
// Float samples to packed little-endian signed 24-bit integers, for compressed encoding.

#include <cstdint>
#include <span>

namespace jorvale {

namespace S24PCM {

// Each sample x: x × 8,388,608 in double precision, rounded to nearest (ties to even), clamped to
// −8,388,608 … 8,388,607, written as 3 bytes, least significant first. Returns how many samples were
// clamped. Throws PipelineError::invalidAudio for a non-finite sample or a buffer shorter than 3
// bytes per sample.
std::uint64_t pack(std::span<const float> samples, std::span<std::uint8_t> into);

} // namespace S24PCM

} // namespace jorvale
