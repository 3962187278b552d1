/*
 * Turns commands, results, snapshots and paired Mac records into JSON text and back, and answers
 * for a command whether it needs the foreground and which peer it concerns. Decoding goes from
 * text through parse to a tree, then through an object check or caseMember to the payload, where
 * the typed readers throw SystemAudioDecodingError at the first mismatch. Encoding fills an
 * ordered object, so members appear in the order they are assigned. Both directions share the
 * case-name tables, which are indexed by enum value and must therefore stay in step with the Kind
 * enums.
 */
#include "Shared/AppCore/Sources/SystemControls/SystemAudioCommand.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Base64.h"

namespace jorvale {

namespace {

using Json = nlohmann::ordered_json;
using Error = SystemAudioDecodingError;

// Seconds from the 1970 epoch to the 2001 epoch: 11323 days of 86400 seconds. An in-memory date of
// 978307210 is stored as 10.
constexpr double k2001 = 978'307'200.0;

// Positions must match SystemAudioCommand::Kind: caseName indexes this table with the enum value,
// and decodeJSON casts a found index back to Kind. Reordering one without the other would encode
// and decode the wrong operation.
constexpr std::array<std::string_view, 8> kCommandCases{"connect", "switchPeer", "start", "stopAudio",
                                                        "stopPeerAudio", "disconnect", "showPeers", "activity"};
// Same order as SystemAudioResult::Kind; decodeJSON takes index 0 to mean success.
constexpr std::array<std::string_view, 2> kResultCases{"success", "failure"};

Json parse(std::string_view text) {
    // The final false makes the library return a discarded value instead of throwing its own
    // exception, so malformed text can be reported as SystemAudioDecodingError.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) throw Error(Error::Kind::dataCorrupted, "The given data was not valid JSON.");
    return json;
}

const Json& requireObject(const Json& json, std::string_view what) {
    if (!json.is_object()) {
        throw Error(Error::Kind::typeMismatch, "Expected to decode a dictionary for " + std::string(what) + ".");
    }
    return json;
}

// The one case member of a command or result object: its index in `cases` and its payload object.
template <std::size_t N>
std::pair<std::size_t, const Json*> caseMember(const Json& json, const std::array<std::string_view, N>& cases) {
    // The returned payload pointer refers into `json`, so the caller has to keep that tree alive
    // while using it.
    requireObject(json, "the value");
    std::optional<std::size_t> found;
    const Json* payload = nullptr;
    std::size_t count = 0;
    for (std::size_t index = 0; index < N; ++index) {
        auto member = json.find(std::string(cases[index]));
        if (member == json.end()) continue;
        ++count;
        found = index;
        payload = &*member;
    }
    // Unknown members are not counted: {"stopAudio":{},"x":1} passes with a count of 1, while {}
    // gives 0 and {"start":{},"disconnect":{}} gives 2, and both throw. Past this check `found`
    // and `payload` are set and can be dereferenced.
    if (count != 1) throw Error(Error::Kind::typeMismatch, kInvalidNumberOfKeys);
    // Applies to cases without values too: {"stopAudio":null} is a type mismatch, {"stopAudio":{}}
    // is accepted.
    requireObject(*payload, cases[*found]);
    return {*found, payload};
}

// Treats an absent member and an explicit null alike, which is what optional values need. The
// pointer refers into `object`.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// The order of the checks selects the error kind: absent is keyNotFound, null is valueNotFound,
// any other non-string is typeMismatch. An empty string is accepted.
std::string requiredText(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw Error(Error::Kind::keyNotFound, std::string("No value associated with key \"") + key + "\".");
    }
    if (found->is_null()) throw Error(Error::Kind::valueNotFound, std::string("Expected String value for \"") + key + "\" but found null.");
    if (!found->is_string()) throw Error(Error::Kind::typeMismatch, std::string("Expected to decode String for \"") + key + "\".");
    return found->get<std::string>();
}

// Absence is tolerated but a wrong type is not: {"_0":5} throws instead of being read as no peer.
std::optional<std::string> optionalText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Error(Error::Kind::typeMismatch, std::string("Expected to decode String for \"") + key + "\".");
    return value->get<std::string>();
}

// T must provide a static fromRawValue whose result tests false for unknown text. Absent, null and
// non-string members already fail in requiredText, so dataCorrupted here means a string outside
// the set; typeName serves the message alone.
template <typename T>
T requiredCase(const Json& object, const char* key, std::string_view typeName) {
    std::string text = requiredText(object, key);
    if (auto value = T::fromRawValue(text)) return *value;
    throw Error(Error::Kind::dataCorrupted,
                "Cannot initialize " + std::string(typeName) + " from invalid String value " + text);
}

// Takes the JSON literals true and false; the numbers 0 and 1 are type mismatches.
bool requiredBool(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) throw Error(Error::Kind::keyNotFound, std::string("No value associated with key \"") + key + "\".");
    if (found->is_null()) throw Error(Error::Kind::valueNotFound, std::string("Expected Bool value for \"") + key + "\" but found null.");
    if (!found->is_boolean()) throw Error(Error::Kind::typeMismatch, std::string("Expected to decode Bool for \"") + key + "\".");
    return found->get<bool>();
}

// Integers are accepted as well as fractions, and the result is shifted to the 1970 epoch: a
// stored 10 returns 978307210.
double requiredDate(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) throw Error(Error::Kind::keyNotFound, std::string("No value associated with key \"") + key + "\".");
    if (found->is_null()) throw Error(Error::Kind::valueNotFound, std::string("Expected Double value for \"") + key + "\" but found null.");
    if (!found->is_number()) throw Error(Error::Kind::typeMismatch, std::string("Expected to decode Double for \"") + key + "\".");
    return found->get<double>() + k2001;
}

} // namespace

std::string_view caseName(SystemAudioCommand::Kind kind) { return kCommandCases[static_cast<std::size_t>(kind)]; }

// A missing peer is kept as missing here; targetPeer substitutes the default when the command is
// resolved.
SystemAudioCommand SystemAudioCommand::connect(std::optional<std::string> peer) {
    SystemAudioCommand command(Kind::connect);
    command.peer_ = std::move(peer);
    return command;
}
SystemAudioCommand SystemAudioCommand::switchPeer(std::string peer) {
    SystemAudioCommand command(Kind::switchPeer);
    command.peer_ = std::move(peer);
    return command;
}
SystemAudioCommand SystemAudioCommand::start(std::optional<std::string> peerID, std::optional<AudioUseMode> mode) {
    SystemAudioCommand command(Kind::start);
    command.peer_ = std::move(peerID);
    command.mode_ = mode;
    return command;
}
SystemAudioCommand SystemAudioCommand::stopAudio() { return SystemAudioCommand(Kind::stopAudio); }
SystemAudioCommand SystemAudioCommand::stopPeerAudio(std::string peer) {
    SystemAudioCommand command(Kind::stopPeerAudio);
    command.peer_ = std::move(peer);
    return command;
}
SystemAudioCommand SystemAudioCommand::disconnect() { return SystemAudioCommand(Kind::disconnect); }
SystemAudioCommand SystemAudioCommand::showPeers() { return SystemAudioCommand(Kind::showPeers); }
// The other factories leave operation_ at its initial value, start, so kind_ has to be checked
// before operation_ means anything.
SystemAudioCommand SystemAudioCommand::activity(UUID sessionID, SessionActivityOperation operation) {
    SystemAudioCommand command(Kind::activity);
    command.sessionID_ = sessionID;
    command.operation_ = operation;
    return command;
}

bool SystemAudioCommand::requiresForeground() const {
    switch (kind_) {
    case Kind::connect:
    case Kind::switchPeer:
    case Kind::start:
    case Kind::showPeers: return true;
    case Kind::stopAudio:
    case Kind::stopPeerAudio:
    case Kind::disconnect: return false;
    // An activity command needs the foreground to start a session, but not to stop or disconnect
    // one.
    case Kind::activity: return operation_ == SessionActivityOperation::start;
    }
    // Each enumerator returns inside the switch, so this is reached just for a value outside Kind,
    // which is treated as needing the foreground.
    return true;
}

// With default "a" and connected "b", connect without a peer yields "a", switchPeer("c") yields
// "c" and stopAudio yields "b". A present but empty peer string still counts as a peer and
// suppresses the default. The result is empty when the chosen source is empty.
std::optional<std::string> SystemAudioCommand::targetPeer(const std::optional<std::string>& defaultPeer,
                                                          const std::optional<std::string>& connectedPeer) const {
    switch (kind_) {
    case Kind::connect:
    case Kind::start: return peer_ ? peer_ : defaultPeer;
    case Kind::switchPeer:
    case Kind::stopPeerAudio: return peer_;
    case Kind::stopAudio:
    case Kind::disconnect:
    case Kind::showPeers:
    case Kind::activity: return connectedPeer;
    }
    return std::nullopt;
}

std::string SystemAudioCommand::encodedJSON() const {
    // Starts as an empty object because a default Json value is null, which caseMember would
    // reject on decoding. stopAudio thus becomes {"stopAudio":{}}.
    Json payload = Json::object();
    switch (kind_) {
    case Kind::connect:
    case Kind::switchPeer:
    case Kind::stopPeerAudio:
        // Absent optionals are left out, not written as null, so connect without a peer becomes
        // {"connect":{}}.
        if (peer_) payload["_0"] = *peer_;
        break;
    case Kind::start:
        if (peer_) payload["peerID"] = *peer_;
        if (mode_) payload["mode"] = std::string(mode_->rawValue());
        break;
    case Kind::activity:
        payload["sessionID"] = sessionID_.uuidString();
        payload["operation"] = std::string(operation_.rawValue());
        break;
    case Kind::stopAudio:
    case Kind::disconnect:
    case Kind::showPeers: break;
    }
    Json object = Json::object();
    object[std::string(caseName(kind_))] = std::move(payload);
    // dump is strict about encoding: a string that is not valid UTF-8 makes it throw the JSON
    // library's own exception.
    return object.dump();
}

SystemAudioCommand SystemAudioCommand::decodeJSON(std::string_view text) {
    // This local must outlive `payload`, which is a reference into it.
    Json json = parse(text);
    auto [index, payloadPointer] = caseMember(json, kCommandCases);
    const Json& payload = *payloadPointer;
    switch (static_cast<Kind>(index)) {
    case Kind::connect: return connect(optionalText(payload, "_0"));
    case Kind::switchPeer: return switchPeer(requiredText(payload, "_0"));
    case Kind::start: {
        std::optional<std::string> peerID = optionalText(payload, "peerID");
        std::optional<AudioUseMode> mode;
        // A missing or null mode leaves the choice open, whereas an unknown text throws, so a bad
        // mode is not mistaken for no mode.
        if (auto modeText = optionalText(payload, "mode")) {
            mode = AudioUseMode::fromRawValue(*modeText);
            if (!mode) {
                throw Error(Error::Kind::dataCorrupted, "Cannot initialize AudioUseMode from invalid String value " + *modeText);
            }
        }
        return start(std::move(peerID), mode);
    }
    case Kind::stopAudio: return stopAudio();
    case Kind::stopPeerAudio: return stopPeerAudio(requiredText(payload, "_0"));
    case Kind::disconnect: return disconnect();
    case Kind::showPeers: return showPeers();
    case Kind::activity: {
        std::string sessionText = requiredText(payload, "sessionID");
        std::optional<UUID> sessionID = UUID::parse(sessionText);
        if (!sessionID) throw Error(Error::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
        return activity(*sessionID, requiredCase<SessionActivityOperation>(payload, "operation", "SessionActivityOperation"));
    }
    }
    // caseMember yields an index from 0 to 7 and each of those returns above; this ends the path
    // the switch leaves open.
    throw Error(Error::Kind::typeMismatch, kInvalidNumberOfKeys);
}

std::string SystemAudioResult::encodedJSON() const {
    Json payload = Json::object();
    // A message held by a success is not written, so it does not survive a round trip.
    if (kind == Kind::failure) payload["_0"] = message;
    Json object = Json::object();
    object[std::string(kResultCases[static_cast<std::size_t>(kind)])] = std::move(payload);
    return object.dump();
}

SystemAudioResult SystemAudioResult::decodeJSON(std::string_view text) {
    Json json = parse(text);
    auto [index, payload] = caseMember(json, kResultCases);
    // The contents of a success payload are ignored, though caseMember has required it to be an
    // object.
    if (index == 0) return success();
    return failure(requiredText(*payload, "_0"));
}

// Both ends are inclusive. With updatedAt 100, times 100 and 120 are fresh, 120.5 is too old, and
// 99 is rejected because the snapshot would lie in the future. A NaN on either side fails the
// comparisons and gives false.
bool SystemAudioSnapshot::isFresh(double at) const {
    double age = at - updatedAt;
    return age >= 0 && age <= freshSeconds;
}

std::string SystemAudioSnapshot::encodedJSON() const {
    // JSON has no NaN or infinity; the library would write null, which requiredDate refuses when
    // the snapshot is read back.
    if (!std::isfinite(updatedAt)) throw std::invalid_argument("SystemAudioSnapshot: updatedAt is not a finite date");
    Json object = Json::object();
    if (peerID) object["peerID"] = *peerID;
    object["mode"] = std::string(mode.rawValue());
    object["audioOn"] = audioOn;
    object["isConnected"] = isConnected;
    object["phase"] = std::string(phase.rawValue());
    object["updatedAt"] = updatedAt - k2001;
    return object.dump();
}

SystemAudioSnapshot SystemAudioSnapshot::decodeJSON(std::string_view text) {
    Json json = parse(text);
    requireObject(json, "SystemAudioSnapshot");
    // The member defaults do not stand in for missing input: everything except peerID is required
    // and overwritten below, or decoding throws.
    SystemAudioSnapshot snapshot;
    snapshot.peerID = optionalText(json, "peerID");
    snapshot.mode = requiredCase<AudioUseMode>(json, "mode", "AudioUseMode");
    snapshot.audioOn = requiredBool(json, "audioOn");
    snapshot.isConnected = requiredBool(json, "isConnected");
    snapshot.phase = requiredCase<SystemAudioPhase>(json, "phase", "SystemAudioPhase");
    snapshot.updatedAt = requiredDate(json, "updatedAt");
    return snapshot;
}

std::string PairedMacRecord::encodedJSON() const {
    Json object = Json::object();
    object["id"] = id;
    // JSON has no byte type, so the key travels as Base64 text and decodeJSON reverses it.
    object["publicKey"] = platform::Base64::encode(publicKey);
    if (name) object["name"] = *name;
    if (serviceName) object["serviceName"] = *serviceName;
    return object.dump();
}

PairedMacRecord PairedMacRecord::decodeJSON(std::string_view text) {
    Json json = parse(text);
    requireObject(json, "PairedMacRecord");
    PairedMacRecord record;
    record.id = requiredText(json, "id");
    // An absent or non-string key throws inside requiredText; text that is present but cannot be
    // decoded comes back empty and becomes dataCorrupted below.
    std::optional<std::vector<std::uint8_t>> key = platform::Base64::decode(requiredText(json, "publicKey"));
    if (!key) throw Error(Error::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    record.publicKey = std::move(*key);
    record.name = optionalText(json, "name");
    record.serviceName = optionalText(json, "serviceName");
    return record;
}

} // namespace jorvale
