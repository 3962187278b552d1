#pragma once
// Correlation identifiers of a trace record. Each field is text and absent unless given.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/UUID.h"

namespace jorvale {

struct StateTraceContext {
    // Canonical upper-case UUID text of the command or operation.
    std::optional<std::string> operationID;
    // The connection, transport or route-helper run, as the caller names it.
    std::optional<std::string> connectionID;
    // Decimal digits of the audio stream epoch.
    std::optional<std::string> epoch;

    StateTraceContext() = default;
    StateTraceContext(std::optional<UUID> operationID, std::optional<std::string> connectionID,
                      std::optional<std::uint64_t> epoch);

    bool operator==(const StateTraceContext&) const = default;

    // Present members only, never null.
    nlohmann::json toJSON() const;
    // Missing or null members decode as absent; present ones must be strings. Throws StateTraceCodingError.
    static StateTraceContext fromJSON(const nlohmann::json& json);
    // Appends the canonical (sorted, compact) JSON object of the context.
    void writeCanonicalJSON(std::string& out) const;
};

} // namespace jorvale
