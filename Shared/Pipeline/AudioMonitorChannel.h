#pragma once
// The two streams the monitors follow: audio received from the peer's microphone, and the Mac's
// output sent to the peer as speaker audio.

namespace jorvale {

enum class AudioMonitorChannel { microphone, speaker };

} // namespace jorvale
