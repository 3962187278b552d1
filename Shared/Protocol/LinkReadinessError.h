/*
 * A throwable value with one fixed user-facing text, whose equality and std::hash both rest on the
 * case alone.
 */
#pragma once
// The two-way link failed its probes or heartbeats and is not usable.

#include <exception>
#include <functional>

namespace jorvale {

class LinkReadinessError : public std::exception {
public:
    enum class Case { unavailable };
    explicit LinkReadinessError(Case value = Case::unavailable) : case_(value) {}
    Case value() const { return case_; }
    const char* what() const noexcept override { return "双向连接未就绪，请保持两端 App 打开后重试。"; }
    bool operator==(const LinkReadinessError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace jorvale

template <>
struct std::hash<jorvale::LinkReadinessError> {
    // Hashes exactly what operator== compares, so equal errors hash alike; the two must change
    // together.
    std::size_t operator()(const jorvale::LinkReadinessError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.value()));
    }
};
