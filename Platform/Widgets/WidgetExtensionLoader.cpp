/*
 * Opens a widget extension with dlopen, checks its function table and turns the table's C
 * functions into C++ calls whose JSON answers are parsed into entries, timelines and a
 * configuration. The constructor stores the table that the other methods then call through. An
 * asynchronous answer travels through a heap-allocated Reply passed as the context, which
 * complete() unpacks on whatever thread the extension answers from. The await methods put a
 * blocking wait with a time limit around that same path. Content stays JSON in the host and is
 * dumped to text on its way into the extension.
 */
#include "Platform/Widgets/WidgetExtensionLoader.h"

#include <dlfcn.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace jorvale::platform {

namespace {

using Json = nlohmann::json;

// The C++ callback behind the void* context of an asynchronous call. snapshot() and timeline()
// allocate one per call and give up ownership; complete() takes it back.
struct Reply {
    std::function<void(std::string)> deliver;
};

// Frees the Reply after delivery, which is why the extension must call the completion exactly once
// per context. The text is copied because it is valid only during this call. A null text becomes
// an empty string, which later fails as unreadable JSON.
void complete(void* context, const char* json) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(context));
    reply->deliver(json != nullptr ? std::string(json) : std::string());
}

// Blocks until `start` delivers, or `limit` passes (the answer is then dropped when it comes).
std::optional<std::string> blockingAnswer(const std::function<void(std::function<void(std::string)>)>& start,
                                          std::chrono::milliseconds limit) {
    // Owned jointly by the waiting caller and the callback, so an answer that comes after the
    // limit still finds a live mutex and string to write to.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::string> text;
    };
    auto shared = std::make_shared<Shared>();
    start([shared](std::string text) {
        std::lock_guard lock(shared->mutex);
        shared->text = std::move(text);
        shared->changed.notify_all();
    });
    // Locked only after start() has returned: a preview snapshot answers inside start() on this
    // same thread, and its callback needs the mutex.
    std::unique_lock lock(shared->mutex);
    // The predicate ends the wait at once when the answer is already there, and keeps a spurious
    // wake-up from ending it early. After a timeout the text is still empty, which the caller sees
    // as nothing.
    shared->changed.wait_for(lock, limit, [&] { return shared->text.has_value(); });
    return shared->text;
}

// Reads an optional list leniently: a missing key or a value that is no array gives an empty list,
// and items that are not strings are skipped, so ["a", 3, "b"] yields "a" and "b".
std::vector<std::string> texts(const Json& json, const char* key) {
    std::vector<std::string> result;
    auto found = json.find(key);
    if (found == json.end() || !found->is_array()) return result;
    for (const Json& item : *found) {
        if (item.is_string()) result.push_back(item.get<std::string>());
    }
    return result;
}

} // namespace

WidgetTimeline WidgetTimeline::parse(const std::string& text) {
    // The false argument turns parse exceptions off; bad text gives a discarded value, which the
    // next test rejects.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("entries") || !json["entries"].is_array()) {
        throw std::runtime_error("the extension's timeline is not readable");
    }
    WidgetTimeline timeline;
    // One entry without a numeric date rejects the whole timeline. Entries keep the order the
    // extension gave them, and missing content becomes an empty object.
    for (const Json& entry : json["entries"]) {
        if (!entry.is_object() || !entry.contains("date") || !entry["date"].is_number()) {
            throw std::runtime_error("a timeline entry has no date");
        }
        timeline.entries.push_back(WidgetEntry{entry["date"].get<double>(), entry.value("content", Json::object())});
    }
    // The host relies on this: it falls back to entry 0 without checking for an empty list.
    if (timeline.entries.empty()) throw std::runtime_error("the extension's timeline has no entry");
    // A missing policy, another reload word or an "after" without a numeric date leaves
    // reloadAfter empty, which means never. {"reload": "after", "date": 1000} sets it to 1000.
    const Json policy = json.value("policy", Json::object());
    if (policy.is_object() && policy.value("reload", std::string()) == "after" && policy.contains("date") &&
        policy["date"].is_number()) {
        timeline.reloadAfter = policy["date"].get<double>();
    }
    return timeline;
}

WidgetExtensionLoader::WidgetExtensionLoader(const std::filesystem::path& library) {
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a later call,
    // and RTLD_LOCAL keeps the extension's symbols out of the lookup of libraries loaded
    // afterwards.
    handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the widget extension: ") + ::dlerror());
    // The failure paths from here on close the handle themselves, because the destructor does not
    // run for an object whose constructor throws.
    auto entry = reinterpret_cast<jv_widget_extension_entry_function>(::dlsym(handle_, "jv_widget_extension_entry"));
    if (entry == nullptr) {
        ::dlclose(handle_);
        throw std::runtime_error("not a widget extension (no jv_widget_extension_entry): " + library.string());
    }
    table_ = entry();
    // The version must match exactly, while the size may be larger than this build's table: fields
    // beyond the known ones are simply not read.
    if (table_ == nullptr || table_->version != JV_WIDGET_EXTENSION_VERSION || table_->size < sizeof(jv_widget_extension)) {
        ::dlclose(handle_);
        throw std::runtime_error("the widget extension speaks another interface version: " + library.string());
    }
    configurationJSON_ = table_->configuration();
    Json json = Json::parse(configurationJSON_, nullptr, false);
    // The kind is the one required field, since reload requests are matched against it. The others
    // fall back to empty when missing.
    if (json.is_discarded() || !json.is_object() || !json.contains("kind") || !json["kind"].is_string()) {
        ::dlclose(handle_);
        throw std::runtime_error("the widget extension's configuration is not readable");
    }
    configuration_.kind = json["kind"].get<std::string>();
    configuration_.displayName = json.value("displayName", std::string());
    configuration_.description = json.value("description", std::string());
    configuration_.families = texts(json, "families");
    configuration_.url = json.value("url", std::string());
    configuration_.groups = texts(json, "groups");
}

WidgetExtensionLoader::~WidgetExtensionLoader() {
    // The library stays mapped: an extension thread that is still answering must not lose its code.
}

// A discarded value from a failed parse is not an object, so callers can pass the parse result
// straight in and get the exception from here.
WidgetEntry WidgetExtensionLoader::parseEntry(const Json& json) {
    if (!json.is_object() || !json.contains("date") || !json["date"].is_number()) {
        throw std::runtime_error("the extension's entry is not readable");
    }
    return WidgetEntry{json["date"].get<double>(), json.value("content", Json::object())};
}

WidgetEntry WidgetExtensionLoader::placeholder(double now) const {
    char* text = table_->placeholder(now);
    if (text == nullptr) throw std::runtime_error("the extension gave no placeholder");
    // Copied and given back before parsing, because parseEntry() may throw and the extension's
    // text would then never be freed.
    std::string json(text);
    table_->free_text(text);
    return parseEntry(Json::parse(json, nullptr, false));
}

void WidgetExtensionLoader::snapshot(bool preview, std::function<void(std::string)> reply) const {
    table_->snapshot(preview ? 1 : 0, new Reply{std::move(reply)}, complete);
}

void WidgetExtensionLoader::timeline(std::function<void(std::string)> reply) const {
    table_->timeline(new Reply{std::move(reply)}, complete);
}

// Returns nothing only when the limit passed; an answer that came but cannot be read throws
// instead.
std::optional<WidgetEntry> WidgetExtensionLoader::awaitSnapshot(bool preview, std::chrono::milliseconds limit) const {
    auto text = blockingAnswer([&](auto reply) { snapshot(preview, std::move(reply)); }, limit);
    if (!text) return std::nullopt;
    return parseEntry(Json::parse(*text, nullptr, false));
}

std::optional<WidgetTimeline> WidgetExtensionLoader::awaitTimeline(std::chrono::milliseconds limit) const {
    auto text = blockingAnswer([&](auto reply) { timeline(std::move(reply)); }, limit);
    if (!text) return std::nullopt;
    return WidgetTimeline::parse(*text);
}

std::optional<Json> WidgetExtensionLoader::accessibility(const Json& content) const {
    std::string text = content.dump();
    char* answer = table_->accessibility(text.c_str());
    if (answer == nullptr) return std::nullopt;
    Json json = Json::parse(answer, nullptr, false);
    // Freed before the result is examined, so an unreadable answer is released as well. Both a
    // null and an unreadable answer come out as nothing.
    table_->free_text(answer);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

bool WidgetExtensionLoader::draw(const Json& content, const Json* previous, double progress, void* painter, double width,
                                 double height, bool dark, bool reduceMotion) const {
    std::string text = content.dump();
    // Kept in a local so the pointer stays valid for the whole call. Without previous content the
    // extension gets null and not an empty text, since null is what tells it that no change is
    // animating.
    std::string before = previous ? previous->dump() : std::string();
    return table_->draw(text.c_str(), previous ? before.c_str() : nullptr, progress, painter, width, height, dark ? 1 : 0,
                        reduceMotion ? 1 : 0) == 0;
}

} // namespace jorvale::platform
