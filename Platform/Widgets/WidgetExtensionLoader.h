#pragma once
// The widget host's handle on one widget extension (a shared library with the table of
// WidgetExtension.h).
//
// 1. Loading checks the table's version and size and reads the configuration; failures throw
//    std::runtime_error with the reason. The library stays loaded while the loader lives.
// 2. timeline() and snapshot() hand the answer to `reply` on the thread the extension answers from;
//    awaitTimeline() and awaitSnapshot() block the caller until it comes (or the limit passes).
// 3. Everything else runs synchronously on the calling (main) thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Widgets/WidgetExtension.h"

namespace jorvale::platform {

struct WidgetEntry {
    double date = 0; // seconds since 1970
    nlohmann::json content;
};

struct WidgetTimeline {
    std::vector<WidgetEntry> entries;
    std::optional<double> reloadAfter; // nothing: never reload on its own

    // Throws std::runtime_error for text that is not a timeline.
    static WidgetTimeline parse(const std::string& json);
};

struct WidgetConfiguration {
    std::string kind;
    std::string displayName;
    std::string description;
    std::vector<std::string> families;
    std::string url;
    std::vector<std::string> groups;
};

class WidgetExtensionLoader {
public:
    explicit WidgetExtensionLoader(const std::filesystem::path& library);
    ~WidgetExtensionLoader();
    WidgetExtensionLoader(const WidgetExtensionLoader&) = delete;
    WidgetExtensionLoader& operator=(const WidgetExtensionLoader&) = delete;

    const WidgetConfiguration& configuration() const { return configuration_; }
    const std::string& configurationJSON() const { return configurationJSON_; }

    WidgetEntry placeholder(double now) const;
    void snapshot(bool preview, std::function<void(std::string)> reply) const;
    void timeline(std::function<void(std::string)> reply) const;
    std::optional<WidgetEntry> awaitSnapshot(bool preview, std::chrono::milliseconds limit) const;
    std::optional<WidgetTimeline> awaitTimeline(std::chrono::milliseconds limit) const;

    // {"label", "value"} of an entry's content; nothing when the extension cannot read it.
    std::optional<nlohmann::json> accessibility(const nlohmann::json& content) const;
    // Draws with a QPainter*; false when the extension cannot read the content.
    bool draw(const nlohmann::json& content, const nlohmann::json* previous, double progress, void* painter, double width,
              double height, bool dark, bool reduceMotion) const;

private:
    static WidgetEntry parseEntry(const nlohmann::json& json);

    void* handle_ = nullptr;
    const jv_widget_extension* table_ = nullptr;
    std::string configurationJSON_;
    WidgetConfiguration configuration_;
};

} // namespace jorvale::platform
