#pragma once
// The user's audio server: device table, properties, the system default devices, change notifications
// to every listening client, IO procs with their real-time device threads, the plug-in host and the
// faults that tests inject. The program "jorvale-audio-server" runs one; unit tests may run one in
// their own process (clients still reach it through its socket).
//
// 1. Threads: one control thread serves every client request, host callback and timed configuration
//    change in order; one real-time thread per running device (DeviceIOThread). Public members are
//    called from the owning thread only.
// 2. Socket: a SOCK_SEQPACKET Unix socket at Config::socketPath in a 0700 folder; only peers of our
//    own user are served. A lock file beside it ("<socket>.lock") makes the server the only one on
//    that path: start() fails with AudioServerError when another server holds it and serves the
//    socket; a holder that no longer accepts is leaving, and start() waits for its lock (up to 5 s).
// 3. Objects: the system object (1), then every plug-in's objects under ids the server hands out in
//    load order: first the built-in output's plug-in, then the bundles of the plug-in folder sorted by
//    name. The default output starts as the built-in output, the default input as the first device
//    with an input.
// 4. Lifetime: stop() (or the destructor) first stops accepting (the socket is removed), then stops
//    answering and shuts every client's connection at once, so that no client waits out a call
//    timeout on it; then it stops every device and removes its lock file last.
// 5. Restarts: the defaults as the user chose them (by device UID) and the id ranges used are kept in
//    the storage folder at every change, so they survive a stop and a kill alike; a new lifetime hands
//    out IO proc, tap and aggregate ids past every range an earlier one used. Plug-ins keep their own
//    state through the host storage (PlugInHost.h).
// 6. Clients: each may hold at most the limits of AudioServerProtocol.h (past them a request answers
//    kAudioHardwareIllegalOperationError). Replies a full socket cannot take wait in order, and while
//    too many wait the client's requests are not read; notifications it cannot take are coalesced per
//    object and property and sent once it reads again, so none is lost. When descriptors run out the
//    server stops accepting for 100 ms instead of spinning.
// 7. IO and latency: the device timeline is the plug-in's zero time stamps (DeviceIOThread.h); a
//    client's output for cycle n reaches the plug-in at cycle n + 2 (kClientSlackCycles) with the
//    output time stamp the client was given (one buffer after its cycle), so it reaches the device at
//    most one buffer after that time; a recording client gets it two buffers after the player's cycle
//    through a loopback, in the same cycle the mix wrote it. The server adds nothing on top of that, so the latency and
//    safety-offset properties are the plug-in's own. Rate and buffer changes stop the device's IO in
//    the server and in the plug-in (StopIO) and start it again afterwards (StartIO). Non-finite samples
//    of clients become silence, counted in the device's kJVDevicePropertySanitisedSamples.
// 8. Process taps and private aggregate devices (AudioServerTaps.cpp): see AudioHardwareClient.h, 7.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace jorvale::platform {

class AudioServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioServer {
public:
    struct Config {
        std::filesystem::path socketPath;       // required
        std::filesystem::path plugInDirectory;  // empty: no bundles
        std::filesystem::path storageDirectory; // empty: plug-in storage is not persisted
        bool builtInOutput = true;              // the hardware-like "BuiltInSpeakerDevice"
        // Called by stop() on the control thread once the socket is closed and removed, before any
        // client is shut (see 4.); the server answers nothing while it runs. Empty: nothing is called.
        std::function<void()> leaving;
    };

    // JORVALE_HAL_PLUGIN_DIR, else the plug-ins built beside the server program.
    static std::filesystem::path defaultPlugInDirectory();
    // "<Application Support>/jorvale/AudioServer/PlugInStorage".
    static std::filesystem::path defaultStorageDirectory();

    explicit AudioServer(Config config);
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Binds the socket, loads the plug-ins and starts the control thread. A bundle that cannot be
    // loaded is logged and skipped. Throws AudioServerError when the socket cannot be served.
    void start();
    void stop();

    const Config& config() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace jorvale::platform
