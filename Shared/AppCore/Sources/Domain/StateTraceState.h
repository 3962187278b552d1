#pragma once
// The capability of a state value (a machine, a gate, a session) to describe itself for traces.
//
// A conformer has `std::string traceState() const`. It may add `traceSnapshot() const`, an equality-
// comparable value convertible to text (a std::string, or a type with `description()`), which is what
// traces compare and write as from and to; without it the snapshot is traceState(). It may add
// `StateTraceFields traceFields() const`; without it the fields are empty.

#include <concepts>
#include <string>
#include <type_traits>

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

template <typename T>
concept StateTraceState = requires(const T& value) {
    { value.traceState() } -> std::convertible_to<std::string>;
};

// The snapshot value of a conformer: its own traceSnapshot(), else its traceState().
template <StateTraceState T>
auto traceSnapshotOf(const T& value) {
    if constexpr (requires { value.traceSnapshot(); }) {
        return value.traceSnapshot();
    } else {
        return std::string(value.traceState());
    }
}

// The text written as from and to for a conformer.
template <StateTraceState T>
std::string traceSnapshotText(const T& value) {
    auto snapshot = traceSnapshotOf(value);
    if constexpr (std::is_convertible_v<decltype(snapshot), std::string>) {
        return std::string(snapshot);
    } else {
        return snapshot.description();
    }
}

// The trace fields of a conformer: its own traceFields(), else none.
template <StateTraceState T>
StateTraceFields traceFieldsOf(const T& value) {
    if constexpr (requires { value.traceFields(); }) {
        return value.traceFields();
    } else {
        return {};
    }
}

} // namespace jorvale
