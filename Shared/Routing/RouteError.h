#pragma once
// Failures of the output route lease, in the domain "TevraSpeaker.Route". The description is the text the
// route helper writes on its "error" line.

#include <stdexcept>
#include <string>
#include <string_view>

namespace jorvale {

class RouteError : public std::runtime_error {
public:
    static constexpr std::string_view kDomain = "TevraSpeaker.Route";

    // Code 1: restoration and confirmation failures.
    static constexpr std::string_view kNoRestorableOutput = "没有可恢复的硬件输出设备";
    static constexpr std::string_view kRestoreTimedOut = "等待 Mac 恢复实际输出超时";
    static constexpr std::string_view kOutputChangedByUser = "Mac 输出已被手动切换";
    static constexpr std::string_view kNotConfirmed = "未确认虚拟扬声器成为默认输出";
    // Code 2 and 3.
    static constexpr std::string_view kDriverMissing = "未找到 TevraSpeaker.driver";
    static constexpr std::string_view kNoOriginalOutput = "没有可恢复的原输出";

    RouteError(int code, std::string_view text) : std::runtime_error(std::string(text)), code_(code) {}

    // The code-1 errors, from their text.
    static RouteError routeError(std::string_view text) { return RouteError(1, text); }
    static RouteError driverMissing() { return RouteError(2, kDriverMissing); }
    static RouteError noOriginalOutput() { return RouteError(3, kNoOriginalOutput); }

    std::string_view domain() const noexcept { return kDomain; }
    int code() const noexcept { return code_; }
    std::string localizedDescription() const { return what(); }

private:
    int code_;
};

} // namespace jorvale
