#pragma once
// Metadata of one recorded audio part, as kept in its sidecar and in the diagnostic database.
//
// The JSON form finds keys by name: dates are seconds since 2001-01-01 00:00:00 UTC, the recording id is
// upper-case UUID text, the stream is an object and "writeBatches" is left out when it has no value.

#include "Platform/Foundation/UUID.h"
#include "Shared/Diagnostics/DiagnosticAudioStream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jorvale {

struct DiagnosticAudioFile {
    std::string name;
    DiagnosticAudioStream stream;
    UUID recordingID;
    double createdAt = 0;  // seconds since 1970
    double finishedAt = 0; // seconds since 1970; equals createdAt until the part is sealed
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::uint64_t firstFrame = 0;
    std::uint64_t frames = 0;
    std::uint64_t missingFrames = 0;
    bool truncated = false;
    std::int64_t bytes = 0;
    std::optional<std::uint64_t> writeBatches;

    bool operator==(const DiagnosticAudioFile&) const = default;

    std::string encodedJSON() const;
    // Nothing when a required key is missing, a value has the wrong type or lies outside its range.
    static std::optional<DiagnosticAudioFile> decodeJSON(std::string_view json);
};

} // namespace jorvale
