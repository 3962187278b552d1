#pragma once
// The strand check behind Actor::assertOnStrand and SerialQueue::assertCurrent: in debug builds (NDEBUG
// undefined) a call off the strand prints "<where> called off its strand" to standard error and aborts;
// release builds skip the check.

namespace jorvale::platform::detail {

[[noreturn]] void calledOffStrand(const char* where) noexcept;

template <typename Strand>
void checkStrand(const Strand& strand, const char* where) noexcept {
#ifndef NDEBUG
    if (!strand.running_in_this_thread()) calledOffStrand(where);
#else
    (void)strand;
    (void)where;
#endif
}

} // namespace jorvale::platform::detail
