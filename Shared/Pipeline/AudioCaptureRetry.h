#pragma once
// The speaker capture's wait estimate constants: the cap window and the host clock tick length.

namespace jorvale::AudioCaptureRetry {

// `shortWindow` caps an estimated wait at 8 ms; `thirtyMillisecondBlock` at 32 ms.
enum class Window { shortWindow, thirtyMillisecondBlock };

// Length of one host clock tick in microseconds (timebase numerator ÷ denominator ÷ 1,000),
// computed once, in double precision, on first use.
double microsecondsPerTick();

} // namespace jorvale::AudioCaptureRetry
