#pragma once
// The audio hardware client's decisions that need no connection, thread or clock: which listener
// registrations match a change, what one registration per property the server is told about, how a
// caller's qualifier crosses the socket, how a reply's body is read, the kind of a custom property's
// value, and which cycles an IO proc thread still runs when it falls behind. Pure functions of their
// arguments, callable from any thread; cyclesToRun is also called on IO proc threads (no locks, no
// allocation).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AudioHardware/AudioHardwareTypes.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"

namespace jorvale::platform::audioclient {

// Whether a change of `changed` reaches a registration for `registered` (each part equal, or a
// wildcard on either side).
bool addressMatches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& changed);
bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b);

// One (object, address) per property the server has to be told about, in first-registration order:
// the server keeps one listener per property and connection, however many the client holds.
using ListenedProperty = std::pair<AudioObjectID, AudioObjectPropertyAddress>;
std::vector<ListenedProperty> distinctProperties(const std::vector<ListenedProperty>& registrations);

// A qualifier as it crosses the socket: a text qualifier is a JVStringRef in the caller's memory.
// Empty when the caller's size or reference is wrong for the kind.
std::optional<audioserver::WireValue> marshalQualifier(audioserver::WireValue::Kind kind, std::uint32_t size,
                                                       const void* data);

// Everything after the status in a reply, framed (into `framed`) so that a MessageReader can read it.
audioserver::MessageReader bodyReader(std::string& framed, const std::string& body);

// The id of the object a create call made; a reply without one is the server's fault.
OSStatus createdObject(OSStatus status, const std::string& body, AudioObjectID* outID);

// The kind of a custom property's value (or qualifier) by the object's custom property descriptions:
// text for the string and property-list types, bytes otherwise and for a selector not described.
audioserver::WireValue::Kind customPropertyKind(const std::vector<AudioServerPlugInCustomPropertyInfo>& infos,
                                                AudioObjectPropertySelector selector, bool qualifier);

// A request's bytes with its request id replaced.
void stampRequestID(std::string& request, std::uint32_t id);

// The first cycle an IO proc thread runs when the server has posted up to `posted` and the thread last
// ran `last`: the next one in order while its output can still reach the mix (kClientSlackCycles),
// otherwise the oldest that still can; older cycles are gone.
std::uint32_t firstCycleToRun(std::uint32_t last, std::uint32_t posted) noexcept;

} // namespace jorvale::platform::audioclient
