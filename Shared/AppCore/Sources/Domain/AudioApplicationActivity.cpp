/*
 * Converts an activity to its text and back; parsing compares against rawValue() for every case,
 * so both directions share one spelling, and unknown or differently cased text gives nullopt.
 */
#include "Shared/AppCore/Sources/Domain/AudioApplicationActivity.h"

namespace jorvale {

std::optional<AudioApplicationActivity> AudioApplicationActivity::fromRawValue(std::string_view text) {
    for (AudioApplicationActivity activity : allCases()) {
        if (activity.rawValue() == text) return activity;
    }
    return std::nullopt;
}

std::string_view AudioApplicationActivity::rawValue() const {
    switch (value_) {
    case active: return "active";
    case inactive: return "inactive";
    case background: return "background";
    }
    return "active";
}

} // namespace jorvale
