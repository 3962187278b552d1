#pragma once
// A read that completed with neither bytes nor a transport error: the peer closed the stream.

#include <exception>

namespace jorvale {

class SessionTransportEnded : public std::exception {
public:
    enum class Case { eof };
    explicit SessionTransportEnded(Case value = Case::eof) : case_(value) {}
    Case value() const { return case_; }
    const char* what() const noexcept override { return "连接已结束"; }

private:
    Case case_;
};

} // namespace jorvale
