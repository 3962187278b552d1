// The widget extension: the bundle of one widget, the connection widget, behind the widget host's
// extension table.

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <QPainter>

#include "Extensions/KelvaneMacWidgets/SessionWidgetProvider.h"
#include "Extensions/KelvaneMacWidgets/SessionWidgetView.h"
#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/Foundation/WallClock.h"
#include "Platform/Widgets/WidgetExtension.h"

namespace {

using namespace jorvale;
using Json = nlohmann::ordered_json;

double now() { return platform::WallClock::system().secondsSince1970(); }

// Hands text out as malloc'd memory, so freeText must release it and delete must not. The extra
// byte carries the terminating null; a failed allocation gives a null pointer.
char* copy(const std::string& text) {
    char* result = static_cast<char*>(std::malloc(text.size() + 1));
    if (result != nullptr) std::memcpy(result, text.c_str(), text.size() + 1);
    return result;
}

// The snapshot arrives already encoded, so its text is parsed again to nest under "content" as an
// object. Inserting the text directly would produce a quoted string.
Json entryJSON(const SessionWidgetEntry& entry) {
    Json object = Json::object();
    object["date"] = entry.date;
    object["content"] = Json::parse(entry.snapshot.encodedJSON());
    return object;
}

// The policy's "date" key exists only when reloadAfter holds a value; a reader must check "reload"
// first.
std::string timelineJSON(const SessionWidgetTimeline& timeline) {
    Json entries = Json::array();
    for (const SessionWidgetEntry& entry : timeline.entries) entries.push_back(entryJSON(entry));
    Json policy = Json::object();
    if (timeline.reloadAfter) {
        policy["reload"] = "after";
        policy["date"] = *timeline.reloadAfter;
    } else {
        policy["reload"] = "never";
    }
    Json object = Json::object();
    object["entries"] = std::move(entries);
    object["policy"] = std::move(policy);
    return object.dump();
}

// Runs the asynchronous read to its end on the calling thread. io.run() returns once the coroutine
// has finished, so the future is ready by then and get() doesn't wait. An exception thrown inside
// the coroutine surfaces at get(), where the std::exception handler builds a timeline without an
// executor instead, at a freshly read time.
SessionWidgetTimeline readTimeline() {
    asio::io_context io;
    auto future = asio::co_spawn(io, SessionWidgetProvider::timeline(io.get_executor(), now()), asio::use_future);
    io.run();
    try {
        return future.get();
    } catch (const std::exception&) {
        return SessionWidgetProvider::timeline(std::nullopt, now()); // a timeline always comes back
    }
}

// The rest of a request runs on a thread of its own, as an unstructured task would.
template <typename F>
void answerLater(void* context, jv_widget_completion completion, F make) {
    // Everything is captured by value because the caller may return before the thread starts. The
    // text passed to completion belongs to this thread and dies after the call, so a receiver must
    // copy what it keeps. The context must outlive the detached thread.
    std::thread([context, completion, make]() {
        std::string json = make();
        completion(context, json.c_str());
    }).detach();
}

// The text is built once, on the first call, and lives in a static, so the returned pointer stays
// valid and must not go to freeText.
const char* configuration() {
    static const std::string text = [] {
        Json object = Json::object();
        object["kind"] = std::string(SessionSurfaceRoute::kind);
        object["displayName"] = std::string(SessionWidgetConfiguration::displayName);
        object["description"] = std::string(SessionWidgetConfiguration::description);
        object["families"] = Json::array({std::string(SessionWidgetConfiguration::family)});
        object["url"] = std::string(SessionSurfaceRoute::home);
        object["groups"] = Json::array({std::string(SessionWidgetStore::groupIdentifier)});
        return object.dump();
    }();
    return text.c_str();
}

char* placeholder(double at) { return copy(entryJSON(SessionWidgetProvider::placeholder(at)).dump()); }

// A preview calls completion before returning, on the caller's thread; any other request calls it
// later from another thread. Completion must cope with both.
void snapshot(int preview, void* context, jv_widget_completion completion) {
    if (preview != 0) {
        double at = now();
        std::string json = entryJSON(SessionWidgetEntry{at, SessionWidgetProvider::gallery(at)}).dump();
        completion(context, json.c_str());
        return;
    }
    // front() requires the timeline to hold at least one entry.
    answerLater(context, completion, [] { return entryJSON(readTimeline().entries.front()).dump(); });
}

void timeline(void* context, jv_widget_completion completion) {
    answerLater(context, completion, [] { return timelineJSON(readTimeline()); });
}

std::optional<SessionWidgetSnapshot> content(const char* json) {
    if (json == nullptr) return std::nullopt;
    return SessionWidgetSnapshot::decodeJSON(json);
}

// Null or undecodable input gives null; otherwise the caller owns the returned text.
char* accessibility(const char* json) {
    std::optional<SessionWidgetSnapshot> snapshot = content(json);
    if (!snapshot) return nullptr;
    SessionWidgetView view(WidgetScheme::light, *snapshot);
    Json object = Json::object();
    object["label"] = view.accessibilityLabel();
    object["value"] = view.accessibilityValue();
    return copy(object.dump());
}

int draw(const char* json, const char* previous, double progress, void* painter, double width, double height, int dark,
         int reduceMotion) {
    // Only the current snapshot is required. A null or undecodable previous one leaves the earlier
    // state empty and drawing goes on.
    std::optional<SessionWidgetSnapshot> snapshot = content(json);
    if (!snapshot || painter == nullptr) return -1;
    std::optional<SessionWidgetSnapshot::State> before;
    if (auto earlier = content(previous)) before = earlier->state;
    SessionWidgetView view(dark != 0 ? WidgetScheme::dark : WidgetScheme::light, *snapshot);
    view.paint(*static_cast<QPainter*>(painter), QSizeF(width, height), reduceMotion != 0, before, progress);
    return 0;
}

void freeText(char* text) { std::free(text); }

// The initialisers are positional, so their order must follow the fields of jv_widget_extension.
const jv_widget_extension kExtension{
    JV_WIDGET_EXTENSION_VERSION, sizeof(jv_widget_extension), configuration, placeholder, snapshot, timeline,
    accessibility, draw, freeText,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const jv_widget_extension* jv_widget_extension_entry(void) {
    return &kExtension;
}
