#pragma once
// The failure of a strand check (Actor::assertOnStrand, SerialQueue::assertCurrent): prints
// "<where> called off its strand" to standard error and aborts.

namespace jorvale::platform::detail {

[[noreturn]] void calledOffStrand(const char* where) noexcept;

} // namespace jorvale::platform::detail
