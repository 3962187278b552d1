#pragma once
// User defaults: per-user settings by domain, kept as plain JSON files that shells and other processes
// may read and write.
//
// 1. Storage: one JSON object per domain in <directory>/<domain>.json; the default directory is
//    $XDG_CONFIG_HOME/jorvale (default ~/.config/jorvale), created 0700. Files are written 0600 to a
//    temporary name and renamed into place; writers of several processes take turns through an flock on
//    <domain>.json.lock and each write merges into the file's current contents, so one process's change
//    never drops another's.
// 2. Lookup: a value set in the file overrides the registration domain (registerDefaults), which lives
//    in memory only. Typed reads coerce like the platform: bool from a boolean, a number (non-zero) or
//    the texts "YES"/"true"/"1" (any case); integer and double from a number, a boolean or a numeric
//    text; anything else reads as false / 0 / 0.0 / std::nullopt.
// 3. A file that is not a JSON object (corrupt, hand-edited wrongly) reads as empty: lookups fall back to
//    the registered defaults, lastError() says what was wrong, and it is logged once. The next set() keeps
//    the bad file as <domain>.json.corrupt before writing a fresh one, so nothing is lost.
// 4. Change notification: observers see every key whose effective value changed, whether the change came
//    through this object or from another process or a shell (seen through inotify on the folder). Each
//    observer runs on the executor it registered with; the callback gets the key. A watcher thread runs
//    while at least one observer is registered.
// 5. Thread-safe: all members may be called from any thread. Reads are served from memory; the file is
//    read at construction, on synchronize(), on every set()/remove(), and when the watcher sees a change.
//
// Keys are any text; domains must be a single safe file-name component (std::invalid_argument otherwise).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace jorvale::platform {

class UserDefaultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UserDefaults {
public:
    using ObserverID = std::uint64_t;
    using Observer = std::function<void(const std::string& key)>;

    // The domain of the main bundle's identifier ("jorvale" when none is known), in the default directory.
    static UserDefaults& standard();

    explicit UserDefaults(std::string domain);
    UserDefaults(std::string domain, std::filesystem::path directory);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const noexcept;
    std::filesystem::path filePath() const;

    // Adds values to the registration domain (keys already registered are replaced). Not persisted.
    // `defaults` must be a JSON object (std::invalid_argument otherwise).
    void registerDefaults(const nlohmann::json& defaults);

    // The effective value (file, else registration), or std::nullopt.
    std::optional<nlohmann::json> object(std::string_view key) const;
    bool hasValue(std::string_view key) const { return object(key).has_value(); }
    bool boolForKey(std::string_view key) const;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    // A dictionary value (JSON object), or std::nullopt.
    std::optional<nlohmann::json> dictionaryForKey(std::string_view key) const;

    // Stores a value in the file. Setting null removes the key. Throws UserDefaultsError when the file
    // cannot be written (the in-memory view then stays as it was).
    void set(std::string_view key, const nlohmann::json& value);
    void setBool(std::string_view key, bool value) { set(key, nlohmann::json(value)); }
    void setInteger(std::string_view key, std::int64_t value) { set(key, nlohmann::json(value)); }
    void setDouble(std::string_view key, double value) { set(key, nlohmann::json(value)); }
    void setString(std::string_view key, std::string_view value) { set(key, nlohmann::json(std::string(value))); }
    void remove(std::string_view key);

    // Re-reads the file now (notifying observers of changes). Normally not needed.
    void synchronize();

    // Why the file could not be used at the last read; empty when it was fine or absent.
    std::string lastError() const;

    // The executor must outlive the registration (remove the observer before its context ends).
    ObserverID addObserver(asio::any_io_executor executor, Observer observer);
    // After this returns the observer is not called again (a call already running may finish).
    void removeObserver(ObserverID id);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace jorvale::platform
