/*
 * Starts an audio server for each test and gives the tests ways to change and observe its default
 * output. One environment list, built in the world's constructor, is handed to the server, the
 * control tool and each helper, so they all meet on the same socket and folders. Tests change the
 * output through the tool's process and read it back through an in-process client, polling where a
 * change takes time. Helper processes are driven by lines written to their input and JSON lines
 * read from their output. Anything that starts a helper needs a constructed world first, because
 * the server must already be answering.
 */
#pragma once
// A private world for route tests: a temporary home with its own XDG folders, a real audio server process
// on a socket of its own with the route test devices loaded, the control tool, a client of our own for
// reading the default output, and the Quennet helper as a child process with pipes.

#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/Process.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing {

using namespace std::chrono_literals;

// These are the strings defaultOutputUID returns and the control tool accepts, so tests can
// compare and pass them directly.
inline constexpr const char* kBuiltInUID = "BuiltInSpeakerDevice";
inline constexpr const char* kSpeakerUID = "com.jorvale.speaker.device";
inline constexpr const char* kProbeUID = "com.jorvale.speaker.write-mix-probe.device";
inline constexpr const char* kHeadsetUID = "com.jorvale.test.usb-headset";
inline constexpr const char* kMicrophoneUID = "com.jorvale.device";

// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    // The condition is checked before the deadline, so it runs at least once even with a limit of
    // zero, and a slow check that ends up true still counts as success.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Reads lines from a descriptor with a deadline.
class LineReader {
public:
    // The descriptor is only borrowed: the reader never closes it. With -1 the reader has no input
    // and next returns nothing at once.
    explicit LineReader(int fd = -1) : fd_(fd) {}
    void reset(int fd) {
        fd_ = fd;
        // Bytes and the end mark belong to the previous descriptor and must not leak into the new
        // one.
        buffered_.clear();
        ended_ = false;
    }
    // The next line (without its line feed), or nothing at the end of the output or the deadline.
    std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Buffered text is served before the descriptor is touched. If one read brings
            // "a\nb\nc", this call returns "a", the next returns "b" without polling, and "c"
            // stays until its line feed arrives. Complete lines are therefore still delivered
            // after the end was seen.
            if (auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            if (ended_ || fd_ < 0) return std::nullopt;
            // The time left is worked out anew on each pass, so partial lines and interrupted
            // polls use up one shared limit instead of restarting it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            // Zero means the deadline passed and a negative value is a real poll error; both read
            // as "no line". The buffer is kept, so a later call can complete a partial line.
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // An end of file and a read error are treated alike. An unfinished last line is not
            // returned by next; it stays in the buffer, where rest picks it up.
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything until the end of the output (bounded by the deadline).
    std::string rest(std::chrono::milliseconds limit = 10000ms) {
        // The limit is passed to next for each line, so it starts again whenever a line arrives.
        // Complete lines get their line feed back, and a last line without one is appended as it
        // is.
        std::string all;
        while (auto line = next(limit)) all += *line + "\n";
        all += buffered_;
        buffered_.clear();
        return all;
    }

private:
    int fd_;
    std::string buffered_;
    bool ended_ = false;
};

// Owns the server process and the client connected to it. The constructor returns once the server
// accepts connections or its start limit has passed, and the destructor stops the server and waits
// for it.
class RouteTestWorld {
public:
    // The order matters: the socket path goes into the environment, the server is started with
    // both, and the client is made last, when there is something to connect to.
    RouteTestWorld() {
        socket_ = (folder_.path() / "run" / "audio.sock").string();
        std::filesystem::create_directories(folder_.path() / "run");
        // The runtime folder holds the server's socket, and the XDG convention wants it accessible
        // to its owner alone.
        std::filesystem::permissions(folder_.path() / "run", std::filesystem::perms::owner_all);
        // The list is written from scratch instead of copied from the test process, so the user's
        // own home and audio settings don't enter it.
        environment_ = {"HOME=" + folder_.path().string(),
                        "XDG_DATA_HOME=" + dataHome().string(),
                        "XDG_CONFIG_HOME=" + (folder_.path() / "config").string(),
                        "XDG_CACHE_HOME=" + (folder_.path() / "cache").string(),
                        "XDG_RUNTIME_DIR=" + (folder_.path() / "run").string(),
                        "JORVALE_AUDIO_SERVER_SOCKET=" + socket_,
                        "JORVALE_AUDIO_SERVER_PATH=" JORVALE_TEST_AUDIO_SERVER,
                        "JORVALE_HAL_PLUGIN_DIR=" JORVALE_TEST_ROUTE_PLUGIN_DIR,
                        "PATH=/usr/bin:/bin"};
        // Sanitizer options are the exception to the fresh list: child programs built with a
        // sanitizer need the same settings as the test run. Unset ones are left out rather than
        // passed as empty.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) environment_.push_back(std::string(keep) + "=" + value);
        }
        startServer();
        makeClient();
    }

    ~RouteTestWorld() {
        // The client goes first, while its server is still running. Waiting after the signal reaps
        // the server, so none outlives its test.
        client_.reset();
        if (server_) {
            server_->sendSignal(SIGTERM);
            server_->wait();
        }
    }

    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path dataHome() const { return folder_.path() / "data"; }
    std::filesystem::path leaseFolder() const { return dataHome() / "Jorvale" / "OutputRoute"; }
    std::filesystem::path journal() const { return leaseFolder() / "lease.json"; }
    const std::vector<std::string>& environment() const { return environment_; }
    const std::string& socket() const { return socket_; }
    // The audio server's plug-in folder and the route helper program.
    static std::filesystem::path plugInDirectory() { return JORVALE_TEST_ROUTE_PLUGIN_DIR; }
    static std::filesystem::path helperProgram() { return JORVALE_TEST_QUENNET; }

    // Sets the variables of this world in the test process too, so that in-process code (the route
    // client, Locations) sees the same folders and server.
    void adoptEnvironment() const {
        // Splits at the first equals sign only, so a value may contain more of them:
        // "ASAN_OPTIONS=a=1" sets ASAN_OPTIONS to "a=1". Existing values are overwritten.
        for (const auto& entry : environment_) {
            auto eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }

    platform::AudioHardwareClient& client() { return *client_; }

    // Takes two queries, first the default device's object ID and then that device's UID. A
    // failure of either gives an empty string, which matches no expected UID, so outputBecomes
    // simply keeps polling.
    std::string defaultOutputUID() {
        AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
        AudioObjectID device = 0;
        std::uint32_t size = sizeof device;
        if (client_->getPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != 0) return {};
        AudioObjectPropertyAddress uidAddress{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
        JVStringRef text = nullptr;
        size = sizeof text;
        if (client_->getPropertyData(device, &uidAddress, 0, nullptr, &size, &text) != 0 || text == nullptr) return {};
        // The text is copied by its byte count before the reference obtained from the query is
        // released; the string's memory must not be used after that.
        std::string uid(text->utf8, text->byteCount);
        jv_string_release(text);
        return uid;
    }

    // Runs the control tool to completion; its exit status, its output in `output`.
    int tool(std::vector<std::string> arguments, std::string* output = nullptr) {
        // The connection options go in front of the caller's words, so {"default-output", uid}
        // runs as "--socket <path> --no-start default-output <uid>".
        arguments.insert(arguments.begin(), {"--socket", socket_, "--no-start"});
        platform::ProcessOptions options;
        options.executable = JORVALE_TEST_AUDIOCTL;
        options.arguments = std::move(arguments);
        options.environment = environment_;
        options.standardOutput = platform::ProcessStream::pipe;
        options.standardError = platform::ProcessStream::null;
        auto process = platform::Process::spawn(options);
        LineReader reader(process.standardOutput());
        // The output is read to its end before waiting. The other way round, a tool that filled
        // the pipe would block on writing while this process waited for it to exit.
        std::string text = reader.rest();
        if (output) *output = text;
        auto exit = process.wait();
        // Follows the shell convention, so a tool ended by SIGKILL (9) gives 137 and can't be
        // mistaken for success.
        return exit.exited ? exit.code : 128 + exit.signal;
    }

    // Chooses the default output as the user would, from another process.
    void chooseOutputAsUser(const std::string& uid) { ASSERT_EQ(tool({"default-output", uid}), 0) << uid; }

    bool outputBecomes(const std::string& uid, std::chrono::milliseconds limit = 5000ms) {
        return eventually([&] { return defaultOutputUID() == uid; }, limit);
    }

private:
    void makeClient() {
        platform::AudioHardwareClient::Options options;
        options.socketPath = socket_;
        // The world starts the server itself, with its own plug-in and storage folders, so the
        // client is told not to start one.
        options.startServer = false;
        client_ = std::make_unique<platform::AudioHardwareClient>(options);
    }

    // Tries a throwaway connection and closes it at once. It uses a plain socket because client_
    // is made only after the server answers.
    bool serverAnswers() const {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_.data(), socket_.size());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    void startServer() {
        platform::ProcessOptions options;
        options.executable = JORVALE_TEST_AUDIO_SERVER;
        options.arguments = {"--socket", socket_, "--storage-dir", (folder_.path() / "storage").string(),
                             "--plugin-dir", JORVALE_TEST_ROUTE_PLUGIN_DIR};
        options.environment = environment_;
        options.standardError = platform::ProcessStream::null;
        server_ = std::make_unique<platform::Process>(platform::Process::spawn(options));
        // A spawned process isn't listening yet, so the socket is polled until a connection
        // succeeds. The failure is recorded without stopping, since GoogleTest's fatal assertions
        // can't be used in a constructor.
        if (!eventually([&] { return serverAnswers(); }, 10000ms)) {
            ADD_FAILURE() << "the audio server did not come up";
        }
    }

    // Declared first and so destroyed last, after the client and the server that use paths inside
    // it.
    TemporaryFolder folder_;
    std::string socket_;
    std::vector<std::string> environment_;
    std::unique_ptr<platform::Process> server_;
    std::unique_ptr<platform::AudioHardwareClient> client_;
};

// The Quennet helper as a child process with its standard streams piped.
class HelperProcess {
public:
    // The extra variables are appended after the world's own list. Standard error is discarded
    // unless asked for, so a test that ignores it can't leave the helper blocked on a full pipe.
    struct Options {
        std::vector<std::string> arguments;
        std::vector<std::string> extraEnvironment;
        bool captureStandardError = false;
    };

    HelperProcess(const RouteTestWorld& world, Options options) {
        std::vector<std::string> environment = world.environment();
        environment.insert(environment.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());
        platform::ProcessOptions spawn;
        spawn.executable = JORVALE_TEST_QUENNET;
        spawn.arguments = options.arguments;
        spawn.environment = std::move(environment);
        spawn.standardInput = platform::ProcessStream::pipe;
        spawn.standardOutput = platform::ProcessStream::pipe;
        spawn.standardError = options.captureStandardError ? platform::ProcessStream::pipe : platform::ProcessStream::null;
        process_ = std::make_unique<platform::Process>(platform::Process::spawn(spawn));
        pid_ = process_->pid();
        // The descriptors are taken over from the process object, which lets a test close the
        // input alone while it goes on reading. From here this class has to close them.
        input_ = process_->releaseStandardInput();
        output_ = process_->releaseStandardOutput();
        if (options.captureStandardError) error_ = process_->releaseStandardError();
        events_.reset(output_);
        errors_.reset(error_);
    }

    // Ends the helper by force if it is still running, so a failed test leaves no process behind.
    // A recorded exit means it was already reaped, and it is then neither signalled nor waited for
    // again.
    ~HelperProcess() {
        closeInput();
        if (process_ && !exit_) {
            process_->sendSignal(SIGKILL);
            waitExit();
        }
        for (int fd : {output_, error_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    pid_t pid() const { return pid_; }

    // A pipe may accept only part of the bytes, so the loop continues with the remainder. The
    // bytes go out unchanged, which lets a test send a partial line; line adds the line feed.
    void send(const std::string& bytes) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            ssize_t n = ::write(input_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "writing to the helper failed";
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void line(const std::string& text) { send(text + "\n"); }
    // The helper sees the end of its input. The descriptor is set to -1 so that a second call,
    // such as the destructor's, does nothing.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The next event line as JSON (a discarded value at the end or the deadline).
    nlohmann::json nextEvent(std::chrono::milliseconds limit = 5000ms) {
        auto text = events_.next(limit);
        if (!text) return nlohmann::json(nlohmann::json::value_t::discarded);
        // The raw text is kept before parsing, so lines that aren't JSON are recorded too. Output
        // taken through restOfOutput is not.
        lines_.push_back(*text);
        // Parsing without exceptions turns malformed text into a discarded value, the same result
        // as no line at all.
        return nlohmann::json::parse(*text, nullptr, false);
    }
    std::string nextKind(std::chrono::milliseconds limit = 5000ms) {
        auto event = nextEvent(limit);
        if (!event.is_object() || !event.contains("kind")) return "<none>";
        return event["kind"].get<std::string>();
    }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string restOfOutput() { return events_.rest(); }
    std::string standardError() { return errors_.rest(); }
    LineReader& errorLines() { return errors_; }

    // Exit status, or 128 + signal.
    int waitExit() {
        // A process can be reaped only once, so the status is stored and later calls return it
        // without waiting.
        if (!exit_) exit_ = statusOf(process_->wait());
        return *exit_;
    }
    // Polls without blocking and stores the status when the helper ends, so waitExit afterwards
    // returns at once. On a timeout the helper is left running.
    bool exitsWithin(std::chrono::milliseconds limit) {
        return eventually([&] {
            if (!exit_) {
                if (auto done = process_->tryWait()) exit_ = statusOf(*done);
            }
            return exit_.has_value();
        }, limit);
    }
    void kill(int signal) { process_->sendSignal(signal); }

    // Our end of the standard-error pipe (-1 unless captured).
    int standardErrorDescriptor() const { return error_; }

private:
    static int statusOf(const platform::ProcessExit& exit) { return exit.exited ? exit.code : 128 + exit.signal; }

    std::unique_ptr<platform::Process> process_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    LineReader events_;
    LineReader errors_;
    std::vector<std::string> lines_;
    // Empty until the helper has been reaped; waitExit, exitsWithin and the destructor all rely on
    // this.
    std::optional<int> exit_;
};

} // namespace jorvale::testing
