#pragma once
// The mobile device's current audio output route, as the device reports it.

#include <ostream>
#include <string>

namespace jorvale {

class TevraAudioRoute {
public:
    TevraAudioRoute(std::string name, bool usesHeadphones) : name_(std::move(name)), usesHeadphones_(usesHeadphones) {}

    const std::string& name() const { return name_; }
    bool usesHeadphones() const { return usesHeadphones_; }

    bool operator==(const TevraAudioRoute&) const = default;

private:
    std::string name_;
    bool usesHeadphones_;
};

inline std::ostream& operator<<(std::ostream& out, const TevraAudioRoute& route) {
    return out << "TevraAudioRoute(" << route.name() << ", " << (route.usesHeadphones() ? "headphones" : "speaker")
               << ")";
}

} // namespace jorvale
