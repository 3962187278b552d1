/*
 * Keeps a domain's settings in memory in step with a JSON file and tells observers which keys
 * changed. Lookups are answered from memory, file values before registered ones. File contents
 * enter memory through applyFile(), called by reload() and update(), which compares the merged
 * view before and after and posts the differences. While observers exist, a thread watches the
 * folder and calls reload(). A thread that needs two of the State mutexes takes writeMutex or
 * watcherMutex first and mutex last; keep that order to avoid deadlock.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/Log.h"

namespace jorvale::platform {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const Log& defaultsLog() {
    static const Log log("com.jorvale.foundation", "defaults");
    return log;
}

// The domain becomes part of a file name, so a slash could lead out of the folder and a NUL would
// cut the path short in system calls. Refusing a leading dot also rules out "..". The 200-byte
// limit leaves room for suffixes: with ".json.corrupt" the name reaches 213 bytes, under the usual
// Linux limit of 255.
bool isSafeDomain(std::string_view domain) {
    return !domain.empty() && domain.size() <= 200 && domain.front() != '.' &&
           domain.find('/') == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

constexpr int kMaximumDepth = 512;
// A defaults file holds settings, never this much; anything longer is not ours.
constexpr std::size_t kFileLimit = 4 * 1024 * 1024;

// The file's values, or why it cannot be used.
struct FileContents {
    json values = json::object();
    std::string error;
    // Set when the text was read but is unusable, which lets update() move the file aside and
    // start afresh. An error without this flag means the read itself failed, and update() then
    // refuses to write.
    bool corrupt = false;
};

FileContents readValues(const fs::path& path) {
    FileContents contents;
    std::optional<std::string> text;
    try {
        text = FileIO::readIfExists(path, kFileLimit);
    } catch (const std::exception& e) {
        contents.error = e.what();
        return contents;
    }
    // An absent file is a normal state: no values and no error.
    if (!text) return contents;
    // Another process may have written anything; values nest no deeper than kMaximumDepth, since
    // copying and comparing them recurse.
    bool tooDeep = false;
    json parsed = json::parse(
        *text,
        [&tooDeep](int depth, json::parse_event_t event, json&) {
            if (depth > kMaximumDepth &&
                (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
                // Returning false only drops the nested value, and the rest could still parse as a
                // valid object, so the flag records that something was cut.
                tooDeep = true;
                return false;
            }
            return true;
        },
        false);
    if (tooDeep) {
        contents.error = path.string() + " is nested too deeply; its values are ignored.";
        contents.corrupt = true;
        return contents;
    }
    if (parsed.is_discarded() || !parsed.is_object()) {
        contents.error = path.string() + " is not a JSON object; its values are ignored.";
        contents.corrupt = true;
        return contents;
    }
    contents.values = std::move(parsed);
    return contents;
}

// Merges top-level keys only: a dictionary in the file replaces the registered dictionary of the
// same key as a whole.
json mergedValues(const json& registered, const json& file) {
    json merged = registered;
    for (const auto& [key, value] : file.items()) merged[key] = value;
    return merged;
}

// Finds keys that were added, removed or given another value, sorted and without duplicates. From
// {a:1, b:2} to {b:3, c:4} it returns a, b and c. JSON numbers compare by value, so a change from
// 1 to 1.0 is not reported.
std::vector<std::string> changedKeys(const json& before, const json& after) {
    std::set<std::string> keys;
    for (const auto& [key, value] : before.items()) {
        auto it = after.find(key);
        if (it == after.end() || *it != value) keys.insert(key);
    }
    for (const auto& [key, value] : after.items()) {
        if (!before.contains(key)) keys.insert(key);
    }
    return {keys.begin(), keys.end()};
}

std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    // The whole text must be one finite number: "12px" stops before the end, "1e999" is out of
    // range, and "inf" and "nan" parse but are not finite.
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::int64_t clampToInt64(double value) {
    if (std::isnan(value)) return 0;
    // The bound is 2^63, since the largest int64 has no exact double. Casting a double outside the
    // int64 range is undefined behaviour, so both ends are handled before the cast, which then
    // drops the fraction.
    if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Holds an exclusive flock for its own lifetime; closing the descriptor releases it. The
// constructor blocks until the current holder lets go.
class FileLock {
public:
    explicit FileLock(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw UserDefaultsError("Cannot open " + path.string() + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // close() may overwrite errno, so it is saved first. The destructor does not run
                // when the constructor throws, hence the explicit close.
                int error = errno;
                ::close(fd_);
                throw UserDefaultsError("Cannot lock " + path.string() + ": " + std::strerror(error));
            }
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

struct UserDefaults::State {
    std::string domain;
    fs::path directory;
    fs::path file;

    // Serialises writes and reloads of this object; other processes are kept out by the flock.
    std::mutex writeMutex;

    // Guards the values, the error state and the observer list below. It is not recursive, and the
    // methods ending in Locked expect the caller to hold it.
    mutable std::mutex mutex;
    json registered = json::object();
    json fileValues = json::object();
    std::string lastError;
    // Limits logging to the first of a run of failed reads; a good read resets it.
    bool errorLogged = false;

    struct ObserverEntry {
        asio::any_io_executor executor;
        std::shared_ptr<Observer> observer;
        // Shared with handlers already queued on the executor, so that clearing it in
        // removeObserver() also silences those.
        std::shared_ptr<std::atomic<bool>> active;
    };
    std::map<ObserverID, ObserverEntry> observers;
    ObserverID nextObserverID = 1;

    // Guards watcher and wakeFD. The watcher thread reads wakeFD without it, which works because
    // the value is set before the thread starts and changed only after it is joined.
    std::mutex watcherMutex;
    std::thread watcher;
    int wakeFD = -1;

    json effectiveLocked() const { return mergedValues(registered, fileValues); }

    // Posts one handler per key and observer. asio::post never runs the handler inside the call,
    // so an observer may call set() without deadlocking on a writeMutex held here. Each handler
    // owns copies of what it needs, so it does not rely on the observer list.
    void notify(const std::vector<std::string>& keys, const std::vector<ObserverEntry>& targets) {
        for (const auto& key : keys) {
            for (const auto& target : targets) {
                asio::post(target.executor, [observer = target.observer, active = target.active, key] {
                    if (active->load()) (*observer)(key);
                });
            }
        }
    }

    std::vector<ObserverEntry> observersLocked() const {
        std::vector<ObserverEntry> list;
        for (const auto& [id, entry] : observers) list.push_back(entry);
        return list;
    }

    // Installs new file values and tells observers what changed.
    void applyFile(FileContents contents) {
        std::vector<std::string> keys;
        std::vector<ObserverEntry> targets;
        bool logError = false;
        {
            std::lock_guard lock(mutex);
            // The comparison uses effective values: if the file drops a key whose registered value
            // is equal, no observer is told.
            json before = effectiveLocked();
            fileValues = std::move(contents.values);
            if (contents.error.empty()) {
                lastError.clear();
                errorLogged = false;
            } else {
                lastError = contents.error;
                logError = !errorLogged;
                errorLogged = true;
            }
            keys = changedKeys(before, effectiveLocked());
            targets = observersLocked();
        }
        // Logging and posting work on local copies after mutex is released, so readers are not
        // held up.
        if (logError) defaultsLog().error(contents.error);
        notify(keys, targets);
    }

    // Under writeMutex, so a read that overlaps one of our own writes can never install the older
    // contents after the newer ones.
    void reload() {
        std::lock_guard writeLock(writeMutex);
        applyFile(readValues(file));
    }

    // Read, modify and write form one step under both locks, so changes made by other processes
    // since the last read are kept. A null pointer or a JSON null removes the key, after which
    // lookups see its registered value again.
    void update(const std::string& key, const json* value) {
        std::lock_guard writeLock(writeMutex);
        try {
            FileIO::createPrivateDirectory(directory);
        } catch (const std::exception& e) {
            throw UserDefaultsError(e.what());
        }
        // The lock sits on a separate file because each write replaces the data file by rename; a
        // lock on the old file would not exclude a process that opens the new one.
        FileLock lock(fs::path(file.string() + ".lock"));
        FileContents current = readValues(file);
        if (current.corrupt) {
            // Keep what the user had before starting afresh.
            fs::path kept(file.string() + ".corrupt");
            if (::rename(file.c_str(), kept.c_str()) == 0) {
                defaultsLog().error("Kept the unreadable " + file.string() + " as " + kept.string());
            }
        } else if (!current.error.empty()) {
            // The existing contents are unknown here, and writing would replace them with this one
            // key.
            throw UserDefaultsError(current.error);
        }
        json values = std::move(current.values);
        if (value && !value->is_null()) {
            values[key] = *value;
        } else {
            values.erase(key);
        }
        // dump() throws on strings that are not valid UTF-8, so it is inside the try along with
        // the write.
        try {
            FileIO::writeAtomically(file, values.dump(2) + "\n", 0600);
        } catch (const std::exception& e) {
            throw UserDefaultsError(e.what());
        }
        // Memory changes only after the write succeeded. When the watcher later sees this same
        // write, it finds no difference and observers are not told twice.
        applyFile(FileContents{std::move(values), {}, false});
    }

    // Runs the watcher exactly while observers are registered. The watcher thread takes `mutex` in
    // reload(), so `mutex` is never held while joining it.
    void syncWatcher() {
        // The wish is read again under watcherMutex, so when additions and removals race, the last
        // call through here acts on the current observer list.
        std::lock_guard lock(watcherMutex);
        bool wanted;
        {
            std::lock_guard stateLock(mutex);
            wanted = !observers.empty();
        }
        if (wanted) {
            startWatcher();
        } else {
            stopWatcher();
        }
    }

    void startWatcher() {
        // A joinable thread counts as started. Assigning over one would terminate the program.
        if (watcher.joinable()) return;
        try {
            FileIO::createPrivateDirectory(directory);
        } catch (const std::exception& e) {
            // Not final: the thread still starts and keeps trying to watch the folder.
            defaultsLog().error(std::string("Cannot watch user defaults: ") + e.what());
        }
        wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFD < 0) {
            defaultsLog().error("Cannot watch user defaults: no eventfd");
            return;
        }
        watcher = std::thread([this] { watch(); });
    }

    // The caller must hold watcherMutex. The event counter is never read back, so the wake-up
    // stays pending even if the thread has not reached poll() yet.
    void stopWatcher() {
        if (!watcher.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFD, &one, sizeof one);
        // Join before closing, as the thread may still be polling wakeFD.
        watcher.join();
        ::close(wakeFD);
        wakeFD = -1;
    }

    void watch() {
        int inotifyFD = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotifyFD < 0) {
            defaultsLog().error("Cannot watch user defaults: inotify unavailable");
            return;
        }
        // The folder is watched, not the file, because a rename puts a new file under the name and
        // a watch on the old one would miss later changes. IN_MOVED_TO reports such renames.
        constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        int watchID = ::inotify_add_watch(inotifyFD, directory.c_str(), mask);
        // What changed between the caller's last read and the watch taking hold.
        reload();
        // Events for other names in the folder, such as the lock file, are ignored.
        const std::string name = file.filename().string();
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{wakeFD, POLLIN, 0}, {inotifyFD, POLLIN, 0}};
            // Without a watch no event can arrive, so the wait ends after 500 ms for another
            // attempt.
            int ready = ::poll(fds, 2, watchID < 0 ? 500 : -1);
            if (ready < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) break;
            if (watchID < 0) {
                // The folder was missing or replaced: watch it again once it is back.
                watchID = ::inotify_add_watch(inotifyFD, directory.c_str(), mask);
                if (watchID >= 0) reload();
                continue;
            }
            if (!(fds[1].revents & POLLIN)) continue;
            bool relevant = false;
            // Reads until the non-blocking descriptor is empty, so a burst of events leads to a
            // single reload.
            for (;;) {
                ssize_t n = ::read(inotifyFD, buffer, sizeof buffer);
                if (n <= 0) break;
                for (char* p = buffer; p < buffer + n;) {
                    auto* event = reinterpret_cast<inotify_event*>(p);
                    // The watch no longer follows the expected path. Clearing watchID makes the
                    // next rounds add it again.
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        relevant = true;
                        watchID = -1;
                    } else if (event->len > 0 && name == event->name) {
                        relevant = true;
                    }
                    // Records vary in size: len counts the name with its padding and is zero for
                    // events on the folder itself.
                    p += sizeof(inotify_event) + event->len;
                }
            }
            if (relevant) reload();
        }
        ::close(inotifyFD);
    }
};

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(Bundle::main().bundleIdentifier().value_or("jorvale"));
    return defaults;
}

UserDefaults::UserDefaults(std::string domain) : UserDefaults(std::move(domain), Locations::configDirectory() / "jorvale") {}

UserDefaults::UserDefaults(std::string domain, fs::path directory) : state_(std::make_shared<State>()) {
    if (!isSafeDomain(domain)) throw std::invalid_argument("UserDefaults: unusable domain name \"" + domain + "\"");
    state_->domain = std::move(domain);
    state_->directory = std::move(directory);
    state_->file = state_->directory / (state_->domain + ".json");
    // A bad file does not make construction fail; the reason goes to lastError() and lookups start
    // from no file values.
    state_->reload();
}

// The thread uses a plain pointer to State, so it must be joined before the state is released.
UserDefaults::~UserDefaults() {
    std::lock_guard lock(state_->watcherMutex);
    state_->stopWatcher();
}

const std::string& UserDefaults::domain() const noexcept { return state_->domain; }

fs::path UserDefaults::filePath() const { return state_->file; }

void UserDefaults::registerDefaults(const json& defaults) {
    if (!defaults.is_object()) throw std::invalid_argument("UserDefaults: registered defaults must be an object");
    std::vector<std::string> keys;
    std::vector<State::ObserverEntry> targets;
    {
        std::lock_guard lock(state_->mutex);
        // Registering a key that the file already sets changes no effective value and so notifies
        // nobody. A null in the argument withdraws an earlier registration.
        json before = state_->effectiveLocked();
        for (const auto& [key, value] : defaults.items()) {
            if (value.is_null()) {
                state_->registered.erase(key);
            } else {
                state_->registered[key] = value;
            }
        }
        keys = changedKeys(before, state_->effectiveLocked());
        targets = state_->observersLocked();
    }
    state_->notify(keys, targets);
}

std::optional<json> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    std::string k(key);
    if (auto it = state_->fileValues.find(k); it != state_->fileValues.end()) return *it;
    if (auto it = state_->registered.find(k); it != state_->registered.end()) return *it;
    return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    auto value = object(key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    // Also covers unsigned values above the int64 range: they wrap to a negative number, which is
    // still non-zero.
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number()) return value->get<double>() != 0.0;
    if (value->is_string()) {
        std::string text = value->get<std::string>();
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text == "yes" || text == "true" || text == "1";
    }
    return false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    auto value = object(key);
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Must come before the is_number_integer() test, which is true for unsigned values too; large
    // ones would then wrap negative instead of being capped.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) return clampToInt64(value->get<double>());
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        char* end = nullptr;
        errno = 0;
        // Whole numbers are tried first because a double cannot hold every int64 exactly. "12.7"
        // stops at the dot and falls through to parseNumber(), giving 12; a text beyond the range
        // ends up clamped.
        long long whole = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && *end == '\0' && errno != ERANGE) return whole;
        if (auto number = parseNumber(text)) return clampToInt64(*number);
    }
    return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    auto value = object(key);
    if (!value) return 0.0;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return parseNumber(value->get<std::string>()).value_or(0.0);
    return 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return std::string(value->get<bool>() ? "1" : "0");
    // Gives the JSON spelling of the number, so 2.5 reads as "2.5".
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

std::optional<json> UserDefaults::dictionaryForKey(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void UserDefaults::set(std::string_view key, const json& value) { state_->update(std::string(key), &value); }

void UserDefaults::remove(std::string_view key) { state_->update(std::string(key), nullptr); }

void UserDefaults::synchronize() { state_->reload(); }

std::string UserDefaults::lastError() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastError;
}

UserDefaults::ObserverID UserDefaults::addObserver(asio::any_io_executor executor, Observer observer) {
    ObserverID id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextObserverID++;
        state_->observers.emplace(id, State::ObserverEntry{std::move(executor),
                                                           std::make_shared<Observer>(std::move(observer)),
                                                           std::make_shared<std::atomic<bool>>(true)});
    }
    // Called after mutex is released, since syncWatcher() locks it itself.
    state_->syncWatcher();
    return id;
}

void UserDefaults::removeObserver(ObserverID id) {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->observers.find(id);
        if (it == state_->observers.end()) return;
        // Erasing the entry alone would not stop handlers already queued, as they hold their own
        // reference to the observer; they check this flag just before calling it.
        it->second.active->store(false);
        state_->observers.erase(it);
    }
    state_->syncWatcher();
}

} // namespace jorvale::platform
