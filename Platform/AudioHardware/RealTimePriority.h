#pragma once
// Real-time scheduling for the IO threads of the audio server and of its clients.
//
// A thread asks for SCHED_FIFO at `wanted` (clamped to the policy's range). A user without the
// privilege to ignore limits may still have real-time rights through RLIMIT_RTPRIO: the soft limit is
// raised to the hard one where it is lower, and the thread takes the highest priority the limit allows
// when that is below `wanted`. Returns 0 when the thread runs real-time, else the error of the last
// attempt (the thread keeps its normal priority). Call from the thread itself, before its real-time
// work; it neither locks nor allocates afterwards.

namespace jorvale::platform::audioserver {

int requestRealTimePriority(int wanted) noexcept;

} // namespace jorvale::platform::audioserver
