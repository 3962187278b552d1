// Publishes the service through a real avahi-daemon that runs inside a network namespace made by the test,
// on a veth pair that exists only there, with a D-Bus system bus of its own; avahi-browse in the same namespace
// must find it and see its TXT record change. Nothing touches the machine's real interfaces or its own
// daemons. Needs root (ip netns); skipped with a message otherwise.
#include "Shared/Networking/MicListener.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "Platform/Foundation/Task.h"
#include "Platform/Network/AvahiServicePublisher.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;

int run(const std::string& commandLine) { return std::system((commandLine + " >/dev/null 2>&1").c_str()); }

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Everything the test starts, stopped and removed in reverse order even when an assertion fails.
class PrivateDNSSD {
public:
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

    // Empty on success, else why the environment cannot be made.
    std::string start() {
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse", "/usr/bin/dbus-daemon",
                                 "/usr/bin/dbus-send", "/usr/bin/unshare", "/usr/sbin/ip"}) {
            if (!executable(tool)) return std::string(tool) + " is not installed";
        }
        if (::geteuid() != 0) return "network namespaces need root";
        if (run("ip netns add " + name_) != 0) return "ip netns add was refused";
        namespaceMade_ = true;
        const std::string in = "ip netns exec " + name_ + " ";
        if (run(in + "ip link add jva type veth peer name jvb") != 0 || run(in + "ip addr add 10.213.7.1/24 dev jva") != 0 ||
            run(in + "ip addr add 10.213.7.2/24 dev jvb") != 0 || run(in + "ip link set lo up") != 0 ||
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
        std::string pid = testing::runCommand("dbus-daemon --config-file=" + folder_ + "/bus.conf --fork --print-pid");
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
            std::string names = testing::runCommand(
                environment + " dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.ListNames 2>/dev/null");
            if (names.find("org.freedesktop.Avahi") != std::string::npos) return "";
            int status = 0;
            if (::waitpid(avahiPID_, &status, WNOHANG) == avahiPID_) {
                avahiPID_ = -1;
                return "avahi-daemon exited";
            }
            std::this_thread::sleep_for(50ms);
        }
        return "avahi-daemon did not come up";
    }

    const std::string& busAddress() const { return busAddress_; }

    std::string browse() const {
        return testing::runCommand("ip netns exec " + name_ + " env DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_ +
                                   " avahi-browse -rpt _jorvale._tcp 2>/dev/null");
    }

    // Browses until a resolved line holds every piece of `expected`; returns the last output.
    std::string browseUntil(const std::vector<std::string>& expected, std::chrono::seconds limit = 20s) const {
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
            std::this_thread::sleep_for(200ms);
        }
        return "not found in: " + output;
    }

private:
    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string name_;
    testing::TemporaryFolder temporary_;  // first: the folder outlives what runs in it
    std::string folder_;
    std::string busAddress_;
    bool namespaceMade_ = false;
    pid_t dbusPID_ = -1;
    pid_t avahiPID_ = -1;
};

// The main executor of the test; stopped (after the listener run is cancelled) before the daemons go, even
// when an assertion leaves the test early.
struct MainLoop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    platform::Task<void> task;
    ~MainLoop() {
        if (task.isValid()) {
            task.cancel();
            for (int i = 0; i < 1000 && !task.isFinished(); ++i) std::this_thread::sleep_for(10ms);
        }
        // Let the network thread return from any handler that posted here before `io` goes away.
        for (int i = 0; i < 2; ++i) {
            std::promise<void> drained;
            asio::post(platform::NetworkRuntime::executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        work.reset();
        io.stop();
        thread.join();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
};

TEST(DNSSDNamespaceTest, TheServiceIsFoundWithItsTXTRecordAndTheRecordFollowsAdmission) {
    PrivateDNSSD dnssd;
    std::string problem = dnssd.start();
    if (!problem.empty()) GTEST_SKIP() << "DNS-SD namespace test skipped: " << problem;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", dnssd.busAddress().c_str(), 1);

    auto identity = platform::TLSIdentity::fromPKCS12(testing::makePKCS12("pw"), "pw");
    ConnectionAdmission admission(true);
    std::promise<std::uint16_t> ready;
    std::once_flag once;
    MainLoop loop;
    asio::io_context& main = loop.io;
    const std::string instance = admission.status().instance.uuidString();
    loop.task = platform::Task<void>::start(main.get_executor(), [&]() -> asio::awaitable<void> {
        // Named locals: GCC 12 destroys lambda and aggregate temporaries of a co_await expression twice.
        std::function<void(std::uint16_t)> onReady = [&](std::uint16_t port) {
            std::call_once(once, [&] { ready.set_value(port); });
        };
        MicListener::Handler handler = [](std::shared_ptr<SessionTransport> connection) -> asio::awaitable<void> {
            connection->cancel();
            co_return;
        };
        MicListener::Environment environment{std::make_shared<platform::AvahiServicePublisher>(), 0, nullptr};
        co_await MicListener::run("Jorvale Test Desk", identity, admission, onReady, handler, environment);
    });
    auto portFuture = ready.get_future();
    ASSERT_EQ(portFuture.wait_for(10s), std::future_status::ready);
    const std::string port = std::to_string(portFuture.get());

    // avahi-browse -p escapes spaces in instance names as \032.
    const std::string browsedName = "Jorvale\\032Test\\032Desk";
    std::string first = dnssd.browseUntil({";" + browsedName + ";", "_jorvale._tcp", ";" + port + ";",
                                           "\"instance=" + instance + "\"", "\"revision=0\"",
                                           "\"availability=available\""});
    EXPECT_EQ(first.rfind("=;", 0), 0u) << first;

    std::promise<void> changed;
    asio::post(main, [&] {
        admission.setIdle(false);
        changed.set_value();
    });
    changed.get_future().wait();
    std::string second = dnssd.browseUntil({";" + browsedName + ";", "\"revision=1\"", "\"availability=unavailable\""});
    EXPECT_EQ(second.rfind("=;", 0), 0u) << second;

    loop.task.cancel();
    for (int i = 0; i < 1000 && !loop.task.isFinished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(loop.task.isFinished());
}

} // namespace
} // namespace jorvale
