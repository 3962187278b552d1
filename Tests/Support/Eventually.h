#pragma once
// Waits of the tests that need another thread or process to act, bounded by a deadline instead of a fixed
// sleep.
//
// 1. eventually(condition, limit): true as soon as `condition` holds, false when it still does not at the
//    deadline. A test waits for what must happen; on a fast machine it does not wait longer than needed,
//    on a loaded one it waits up to the limit.
// 2. staysFalse(condition, window): false as soon as `condition` holds within the window, true when it never
//    did. For what must not happen: it fails at the first sign instead of sleeping and looking once. Pair it
//    with something that must happen first where one exists (the window then only covers stragglers).
// 3. Both poll every `poll` (default 2 ms) on the calling thread; the condition is called from that thread
//    only.

#include <chrono>
#include <thread>

namespace jorvale::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{10'000};

template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

template <typename Condition>
bool staysFalse(Condition&& condition, std::chrono::milliseconds window,
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return false;
        std::this_thread::sleep_for(poll);
    }
    return !condition();
}

} // namespace jorvale::testing
