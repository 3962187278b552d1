/*
 * Converts the metadata of a recorded part to JSON text and back. Encoding writes the fields as
 * they are, apart from the dates, which move to the 2001 origin. Decoding reads each member
 * through a typed helper that yields nothing on a wrong type or range, and builds the result only
 * once all required members have passed, so a caller gets a complete value or none.
 */
#include "Shared/Diagnostics/DiagnosticAudioFile.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace jorvale {
namespace {

using nlohmann::json;

// Seconds between 1970-01-01 and 2001-01-01, the origin of dates in this JSON form.
constexpr double kReferenceDateOffset = 978'307'200.0;

// Accepts integers only, so 2.0 is refused, and checks the range before narrowing: 256 for an
// 8-bit channel count gives nothing instead of wrapping to 0.
template <typename T>
std::optional<T> unsignedMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The library stores signed and unsigned integers separately and reports both as integers. Its
    // parser keeps non-negative numbers as unsigned, so parsed text reaches the signed branch
    // below only with negative values.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(value);
    }
    auto value = it->get<std::int64_t>();
    // The sign test has to come first, as a negative value cast to unsigned would look like a huge
    // number.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

// Mirror case of unsignedMember: an unsigned value above 9223372036854775807 would turn negative
// in the cast and is refused.
std::optional<std::int64_t> signedMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

// Integers count as dates too: 0 in the JSON becomes 978307200, the start of 2001 in seconds since
// 1970.
std::optional<double> dateMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    // A number beyond the range of a double reads as infinity: no date, and it would not encode back.
    const double date = it->get<double>() + kReferenceDateOffset;
    if (!std::isfinite(date)) return std::nullopt;
    return date;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::string DiagnosticAudioFile::encodedJSON() const {
    json streamObject = json::object();
    streamObject["connectionID"] = stream.connectionID;
    streamObject["epoch"] = stream.epoch;
    streamObject["direction"] = std::string(rawValue(stream.direction));

    json object = json::object();
    object["name"] = name;
    object["stream"] = std::move(streamObject);
    object["recordingID"] = recordingID.uuidString();
    object["createdAt"] = createdAt - kReferenceDateOffset;
    object["finishedAt"] = finishedAt - kReferenceDateOffset;
    object["rate"] = rate;
    object["channels"] = channels;
    object["firstFrame"] = firstFrame;
    object["frames"] = frames;
    object["missingFrames"] = missingFrames;
    object["truncated"] = truncated;
    object["bytes"] = bytes;
    if (writeBatches) object["writeBatches"] = *writeBatches;
    // Compact text on one line. With the replace handler, bytes that are not valid UTF-8 become
    // the replacement character; the default handler would throw. Such a string therefore does not
    // read back unchanged.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<DiagnosticAudioFile> DiagnosticAudioFile::decodeJSON(std::string_view text) {
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value that the next line tests.
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;

    auto streamIt = object.find("stream");
    if (streamIt == object.end() || !streamIt->is_object()) return std::nullopt;
    auto connectionID = stringMember(*streamIt, "connectionID");
    auto epoch = unsignedMember<std::uint64_t>(*streamIt, "epoch");
    auto directionText = stringMember(*streamIt, "direction");
    if (!connectionID || !epoch || !directionText) return std::nullopt;
    auto direction = diagnosticDirectionFromRaw(*directionText);
    if (!direction) return std::nullopt;

    auto name = stringMember(object, "name");
    auto recordingText = stringMember(object, "recordingID");
    auto createdAt = dateMember(object, "createdAt");
    auto finishedAt = dateMember(object, "finishedAt");
    auto rate = unsignedMember<std::uint32_t>(object, "rate");
    auto channels = unsignedMember<std::uint8_t>(object, "channels");
    auto firstFrame = unsignedMember<std::uint64_t>(object, "firstFrame");
    auto frames = unsignedMember<std::uint64_t>(object, "frames");
    auto missingFrames = unsignedMember<std::uint64_t>(object, "missingFrames");
    auto bytes = signedMember(object, "bytes");
    auto truncatedIt = object.find("truncated");
    // Each optional is tested here before it is dereferenced below. Only type and range count, so
    // a rate or channel count of 0 passes, and unknown keys are ignored.
    if (!name || !recordingText || !createdAt || !finishedAt || !rate || !channels || !firstFrame || !frames ||
        !missingFrames || !bytes || truncatedIt == object.end() || !truncatedIt->is_boolean()) {
        return std::nullopt;
    }
    auto recordingID = UUID::parse(*recordingText);
    if (!recordingID) return std::nullopt;

    DiagnosticAudioFile file;
    file.name = std::move(*name);
    file.stream = DiagnosticAudioStream{std::move(*connectionID), *epoch, *direction};
    file.recordingID = *recordingID;
    file.createdAt = *createdAt;
    file.finishedAt = *finishedAt;
    file.rate = *rate;
    file.channels = *channels;
    file.firstFrame = *firstFrame;
    file.frames = *frames;
    file.missingFrames = *missingFrames;
    file.truncated = truncatedIt->get<bool>();
    file.bytes = *bytes;
    auto batchesIt = object.find("writeBatches");
    // A missing key and an explicit null both mean no value, but a present value of the wrong
    // kind, such as -1 or a string, rejects the whole record.
    if (batchesIt != object.end() && !batchesIt->is_null()) {
        auto batches = unsignedMember<std::uint64_t>(object, "writeBatches");
        if (!batches) return std::nullopt;
        file.writeBatches = *batches;
    }
    return file;
}

} // namespace jorvale
