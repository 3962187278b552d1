/*
 * Builds widget snapshots and converts them to and from their JSON text. The encoder and decoder
 * mirror each other: both use the raw text of the enumerations and shift the date between the 1970
 * and 2001 origins. Decoding is all or nothing, so a caller gets a complete snapshot or none.
 */
#include "Extensions/Shared/SessionWidgetSnapshot.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Shared/Protocol/DisplayText.h"

namespace jorvale {

std::optional<SessionWidgetPeer> SessionWidgetPeer::make(std::string_view name, SessionPeerKind kind) {
    std::string cleaned = DisplayText::cleanedName(name);
    if (cleaned.empty()) return std::nullopt;
    return SessionWidgetPeer{std::move(cleaned), kind};
}

SessionWidgetSnapshot SessionWidgetSnapshot::disconnected(double at) const {
    // The mode goes back to duplex so that disconnected snapshots of the same peer and date
    // compare equal whatever mode came before.
    return SessionWidgetSnapshot{peer, State::disconnected, AudioUseMode::duplex, at};
}

SessionWidgetSnapshot::State SessionWidgetSnapshot::stateFor(const RuntimeSnapshot& snapshot) {
    if (snapshot.connection == ConnectionPhase::reconnecting) return State::reconnecting;
    if (snapshot.connection == ConnectionPhase::ready) {
        return snapshot.audio == AudioPhase::running ? State::active : State::ready;
    }
    return State::disconnected;
}

std::string SessionWidgetSnapshot::encodedJSON() const {
    // JSON has no form for NaN or infinity; the library would write null, which decodeJSON refuses
    // as not a number.
    if (!std::isfinite(updatedAt)) throw std::invalid_argument("SessionWidgetSnapshot: updatedAt is not a finite date");
    // The ordered variant keeps members in the order they are inserted, where the plain one would
    // sort the keys.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (peer) {
        nlohmann::ordered_json member = nlohmann::ordered_json::object();
        member["name"] = peer->name;
        member["kind"] = std::string(peer->kind.rawValue());
        object["peer"] = std::move(member);
    }
    object["state"] = std::string(state.rawValue());
    object["mode"] = std::string(mode.rawValue());
    // For example, 978307260 in memory is stored as 60, and decodeJSON adds the same constant
    // back.
    object["updatedAt"] = updatedAt - kSecondsFrom1970To2001;
    return object.dump();
}

std::optional<SessionWidgetSnapshot> SessionWidgetSnapshot::decodeJSON(std::string_view json) {
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into nothing.
    nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    // Checks the type before converting, so a missing member or one that isn't a string gives
    // nothing instead of throwing.
    auto text = [](const nlohmann::json& parent, const char* key) -> std::optional<std::string> {
        auto found = parent.find(key);
        if (found == parent.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    SessionWidgetSnapshot snapshot;
    // An explicit null counts as no peer, but a peer of another type or with a bad member rejects
    // the whole snapshot.
    if (auto peer = object.find("peer"); peer != object.end() && !peer->is_null()) {
        if (!peer->is_object()) return std::nullopt;
        auto name = text(*peer, "name");
        auto kindText = text(*peer, "kind");
        if (!name || !kindText) return std::nullopt;
        auto kind = SessionPeerKind::fromRawValue(*kindText);
        if (!kind) return std::nullopt;
        // A decoded peer keeps its name as stored.
        snapshot.peer = SessionWidgetPeer{std::move(*name), *kind};
    }
    auto stateText = text(object, "state");
    auto modeText = text(object, "mode");
    if (!stateText || !modeText) return std::nullopt;
    auto state = State::fromRawValue(*stateText);
    auto mode = AudioUseMode::fromRawValue(*modeText);
    if (!state || !mode) return std::nullopt;
    auto updatedAt = object.find("updatedAt");
    // Whole numbers are accepted as well as fractions; the conversion to double below handles
    // both.
    if (updatedAt == object.end() || !updatedAt->is_number()) return std::nullopt;
    snapshot.state = *state;
    snapshot.mode = *mode;
    snapshot.updatedAt = updatedAt->get<double>() + kSecondsFrom1970To2001;
    return snapshot;
}

} // namespace jorvale
