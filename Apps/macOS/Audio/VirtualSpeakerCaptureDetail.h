#pragma once
// What the speaker capture's own source files share: its timing and size constants, the property addresses
// and texts of the audio hardware calls, and the coroutine bodies its strand runs. Nothing outside
// VirtualSpeakerCapture*.cpp and SharedSpeakerCaptureInput.cpp includes this header.
#include <cstdint>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "Platform/AudioHardware/AudioHardwareClient.h"

namespace jorvale::speaker_capture {

inline constexpr double kCaptureRate = 48'000.0;
inline constexpr int kRateSleeps = 20;
inline constexpr std::int64_t kRatePollMS = 25;
inline constexpr std::int64_t kBufferSettleMS = 220;
inline constexpr std::int64_t kBufferPollMS = 5;
inline constexpr std::uint32_t kUnconfiguredBufferFrames = 128;
inline constexpr std::uint32_t kQueueSamples = 7'680;
inline constexpr std::uint32_t kHeadroomQueueSamples = 11'520;
inline constexpr std::uint64_t kLifetimeNS = 80'000'000;
inline constexpr std::int64_t kStallWindowMS = 32;
inline constexpr std::int64_t kTapVerificationMS = 45;
inline constexpr std::uint32_t kTapVerificationFrames = 128;
inline constexpr std::int64_t kShortCapUs = 8'000;

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

inline std::string withStatus(const std::string& message, OSStatus status) { return message + std::to_string(status); }

// Runs a plain function as a coroutine body (the function object lives in the coroutine frame).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> valueBody(F f) {
    co_return f();
}
template <typename F>
asio::awaitable<void> voidBody(F f) {
    f();
    co_return;
}

} // namespace jorvale::speaker_capture
