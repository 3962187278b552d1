#pragma once
// A DNS-SD world of a test's own: a network namespace with a veth pair that exists only there, a D-Bus system
// bus on a socket in a private folder, and an avahi-daemon inside the namespace (with a private /run) that
// serves only that veth pair. Nothing touches the machine's real interfaces or its own daemons. Needs root.
//
// 1. start() makes everything and returns why it could not, or empty; the destructor stops the daemons and
//    deletes the namespace, in reverse order, even when an assertion left the test early.
// 2. enter() moves the calling thread into the namespace, and every thread it starts afterwards; call it
//    before the test starts any thread that opens sockets. The guard it returns moves the thread back.
// 3. busAddress() is the bus to put in DBUS_SYSTEM_BUS_ADDRESS for Avahi clients of the test process.
// 4. browse()/browseUntil() run avahi-browse inside the namespace (check avahiBrowseInstalled() first).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing {

class PrivateDNSSD {
public:
    // Moves the thread back into the network namespace it came from.
    class Entered {
    public:
        explicit Entered(int original) : original_(original) {}
        ~Entered() {
            if (original_ < 0) return;
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        bool entered() const { return original_ >= 0; }

    private:
        int original_;
    };

    PrivateDNSSD() {
        std::random_device random;
        name_ = "jvdnssd" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
        folder_ = temporary_.path().string();
        busAddress_ = "unix:path=" + folder_ + "/system_bus_socket";
    }

    ~PrivateDNSSD() {
        stop(avahiPID_);
        if (dbusPID_ > 0) {
            ::kill(dbusPID_, SIGTERM);  // forked by dbus-daemon itself: not our child, nothing to reap
            dbusPID_ = -1;
        }
        if (namespaceMade_) run("ip netns del " + name_);
    }

    PrivateDNSSD(const PrivateDNSSD&) = delete;
    PrivateDNSSD& operator=(const PrivateDNSSD&) = delete;

    std::string start() {
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",
                                 "/usr/bin/unshare", "/usr/sbin/ip"}) {
            if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
        }
        if (::geteuid() != 0) return "network namespaces need root";
        if (run("ip netns add " + name_) != 0) return "ip netns add was refused";
        namespaceMade_ = true;
        const std::string in = "ip netns exec " + name_ + " ";
        if (run(in + "ip link add jva type veth peer name jvb") != 0 || run(in + "ip addr add " + kAddressA + "/24 dev jva") != 0 ||
            run(in + "ip addr add " + kAddressB + "/24 dev jvb") != 0 || run(in + "ip link set lo up") != 0 ||
            run(in + "ip link set jva up") != 0 || run(in + "ip link set jvb up") != 0) {
            return "cannot make the veth pair inside the namespace";
        }

        std::ofstream(folder_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << busAddress_
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        std::string pid = runCommand("dbus-daemon --config-file=" + folder_ + "/bus.conf --fork --print-pid");
        dbusPID_ = std::atoi(pid.c_str());
        if (dbusPID_ <= 0) return "dbus-daemon did not start";

        std::ofstream(folder_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=jva,jvb\n"
                                                  "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                                  "[publish]\npublish-workstation=no\npublish-hinfo=no\n"
                                                  "publish-addresses=yes\n";
        // A private mount namespace with its own /run keeps the daemon's pid file and socket away from the
        // machine's.
        const std::string daemon = "mount -t tmpfs tmpfs /run && exec avahi-daemon -f " + folder_ +
                                   "/avahi.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title";
        const std::string environment = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_;
        avahiPID_ = ::fork();
        if (avahiPID_ == 0) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execl("/usr/sbin/ip", "ip", "netns", "exec", name_.c_str(), "/usr/bin/unshare", "-m",
                    "--propagation", "private", "/bin/sh", "-c", daemon.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (avahiPID_ < 0) return "fork failed";
        // Ready once the daemon owns its bus name.
        for (int i = 0; i < 200; ++i) {
            std::string names = runCommand(
                environment + " dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.ListNames 2>/dev/null");
            if (names.find("org.freedesktop.Avahi") != std::string::npos) return "";
            int status = 0;
            if (::waitpid(avahiPID_, &status, WNOHANG) == avahiPID_) {
                avahiPID_ = -1;
                return "avahi-daemon exited";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "avahi-daemon did not come up";
    }

    // The calling thread (and the threads it starts from now on) in the namespace; check entered().
    Entered enter() const {
        int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool moved = original >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        if (!moved && original >= 0) {
            ::close(original);
            original = -1;
        }
        return Entered(original);
    }

    const std::string& name() const { return name_; }
    const std::string& busAddress() const { return busAddress_; }

    static bool avahiBrowseInstalled() { return ::access("/usr/bin/avahi-browse", X_OK) == 0; }

    // One resolving pass of avahi-browse for the service type, in parsable form.
    std::string browse() const {
        return runCommand("ip netns exec " + name_ + " env DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_ +
                          " avahi-browse -rpt _jorvale._tcp 2>/dev/null");
    }

    // Browses until a resolved line holds every piece of `expected`; returns that line, else the last output.
    std::string browseUntil(const std::vector<std::string>& expected,
                            std::chrono::seconds limit = std::chrono::seconds(20)) const {
        std::string output;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            output = browse();
            std::size_t start = 0;
            while (start < output.size()) {
                std::size_t end = output.find('\n', start);
                if (end == std::string::npos) end = output.size();
                std::string line = output.substr(start, end - start);
                bool all = line.rfind("=;", 0) == 0;
                for (const std::string& piece : expected) all = all && line.find(piece) != std::string::npos;
                if (all) return line;
                start = end + 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "not found in: " + output;
    }

    // The two ends of the veth pair.
    static constexpr const char* kAddressA = "10.213.7.1";
    static constexpr const char* kAddressB = "10.213.7.2";

private:
    static int run(const std::string& commandLine) { return std::system((commandLine + " >/dev/null 2>&1").c_str()); }

    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    TemporaryFolder temporary_;  // first: the folder outlives what runs in it
    std::string name_;
    std::string folder_;
    std::string busAddress_;
    bool namespaceMade_ = false;
    pid_t dbusPID_ = -1;
    pid_t avahiPID_ = -1;
};

} // namespace jorvale::testing
