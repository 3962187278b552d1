/*
 * Converts one record to and from a JSON object by walking a single table of keys and fields with
 * two different visitors. The writer copies fields out and skips absent optionals; the reader
 * looks up each key and lets readValue check type and range before it assigns. Reading throws at
 * the first field that fails, so a caller gets a complete record or none. A new field must be
 * added to the table as well as to the struct, or it is lost in both directions.
 */
#include "Shared/Protocol/SpeakerMetrics.h"

#include <limits>
#include <type_traits>

namespace jorvale {

namespace {

// The 33 fields in order, each once: one table serves writing and reading.
template <typename Visitor, typename Record>
void visitFields(Record& r, Visitor&& v) {
    // Record is deduced as const when writing and non-const when reading. The order here decides
    // which key is reported when several are bad.
    v("epoch", r.epoch);
    v("packets", r.packets);
    v("frames", r.frames);
    v("playedFrames", r.playedFrames);
    v("receivedFrames", r.receivedFrames);
    v("outstandingFrames", r.outstandingFrames);
    v("missing", r.missing);
    v("waiting", r.waiting);
    v("rebuffers", r.rebuffers);
    v("late", r.late);
    v("rendered", r.rendered);
    v("correction", r.correction);
    v("maximumReceiveGapMS", r.maximumReceiveGapMS);
    v("readyToFirstPacketMS", r.readyToFirstPacketMS);
    v("initialTargetFrames", r.initialTargetFrames);
    v("playoutTargetFrames", r.playoutTargetFrames);
    v("maximumReadyGapMS", r.maximumReadyGapMS);
    v("maximumProgressIntervalMS", r.maximumProgressIntervalMS);
    v("maximumProgressAgeMS", r.maximumProgressAgeMS);
    v("captureQueuedFrames", r.captureQueuedFrames);
    v("captureEmptyReads", r.captureEmptyReads);
    v("captureWaitCapMicroseconds", r.captureWaitCapMicroseconds);
    v("captureDiscardedFrames", r.captureDiscardedFrames);
    v("captureExpiredFrames", r.captureExpiredFrames);
    v("captureOverflowFrames", r.captureOverflowFrames);
    v("playoutCursor", r.playoutCursor);
    v("concealedFrames", r.concealedFrames);
    v("skippedTimelineFrames", r.skippedTimelineFrames);
    v("bufferedFrames", r.bufferedFrames);
    v("longestGapFrames", r.longestGapFrames);
    v("appState", r.appState);
    v("timestamp", r.timestamp);
    v("status", r.status);
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Value = T;
};

// Checks before each get, because the library converts between number types without a range check
// and throws its own exception for a wrong type.
template <typename T>
bool readValue(const nlohmann::json& j, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return false;
        out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, double>) {
        // A whole number such as 3 is accepted for a double, while the integer branches below
        // refuse 3.0.
        if (!j.is_number()) return false;
        out = j.get<double>();
    } else if constexpr (std::is_unsigned_v<T>) {
        if (!j.is_number_integer()) return false;
        // The library stores signed and unsigned integers as separate kinds, so both are checked.
        // For a 32-bit T, 4294967295 passes and 4294967296 is refused; -1 is refused before the
        // cast could make it a huge value.
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(v);
        } else {
            auto v = j.get<std::int64_t>();
            if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(v);
        }
    } else {
        static_assert(std::is_same_v<T, std::int64_t>);
        if (!j.is_number_integer()) return false;
        // An unsigned value above 9223372036854775807 would turn negative in the conversion below.
        if (j.is_number_unsigned() &&
            j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = j.get<std::int64_t>();
    }
    return true;
}

} // namespace

nlohmann::json SpeakerMetrics::toJSON() const {
    nlohmann::json out = nlohmann::json::object();
    visitFields(*this, [&](const char* key, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (IsOptional<T>::value) {
            if (value) out[key] = *value;
        } else {
            out[key] = value;
        }
    });
    return out;
}

SpeakerMetrics SpeakerMetrics::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw SpeakerMetricsCodingError("");
    SpeakerMetrics record;
    visitFields(record, [&](const char* key, auto& value) {
        using T = std::decay_t<decltype(value)>;
        auto it = json.find(key);
        if constexpr (IsOptional<T>::value) {
            if (it == json.end() || it->is_null()) {
                value.reset();
                // Leaves the visitor for this field only; the walk goes on with the next key.
                return;
            }
            typename IsOptional<T>::Value inner{};
            if (!readValue(*it, inner)) throw SpeakerMetricsCodingError(key);
            value = inner;
        } else {
            if (it == json.end() || !readValue(*it, value)) throw SpeakerMetricsCodingError(key);
        }
    });
    return record;
}

} // namespace jorvale
