// The service found the way a phone finds it: the runtime in this test program advertises through its real
// Avahi publisher to an avahi-daemon inside a network namespace the test makes (with a D-Bus bus of its own),
// the test peer browses and resolves the service over DNS-SD in that namespace, dials the resolved address and
// port, pairs with the code shown in a snapshot and streams a sine as ALAC; a second process records the
// virtual microphone. The test program itself moves into the namespace first, so every socket it opens (the
// listener, the peer, the relay) lives there. Needs root; skipped with a message otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <gtest/gtest.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Network/Support/PrivateDNSSD.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/MicSineStreamer.h"
#include "Tests/Support/MicrophoneServer.h"
#include "Tests/Support/RuntimeHarness.h"
#include "Tests/Support/RuntimeSetup.h"
#include "Tests/Support/VirtualMicrophoneRecording.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedMicPeer;
using K = ControlMessage::Kind;

constexpr std::uint32_t kRate = testing::MicSineStreamer::kRate;
constexpr const char* kServiceName = "测试 Mac";

// What the peer learns of one service instance over DNS-SD.
struct BrowsedService {
    std::string address;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// The peer's side of discovery: an Avahi service browser for "_jorvale._tcp" on the bus of the namespace,
// with a resolver per instance that stays to follow TXT changes. Thread-safe; callbacks run on Avahi's poll.
class ServiceBrowser {
public:
    ServiceBrowser() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) return;
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), &ServiceBrowser::clientChanged,
                                   this, &error);
        if (client_ == nullptr) return;
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_jorvale._tcp", nullptr,
                                             static_cast<AvahiLookupFlags>(0), &ServiceBrowser::browsed, this);
        if (browser_ != nullptr) avahi_threaded_poll_start(poll_);
    }
    ~ServiceBrowser() {
        if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
        for (auto& [name, resolver] : resolvers_) avahi_service_resolver_free(resolver);
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    bool browsing() const { return browser_ != nullptr; }

    std::optional<BrowsedService> resolved(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto found = services_.find(name);
        if (found == services_.end()) return std::nullopt;
        return found->second;
    }
    // The browser saw the instance go after having seen it.
    bool removed(const std::string& name) {
        std::lock_guard lock(mutex_);
        return seen_.contains(name) && !present_.contains(name);
    }

private:
    static void clientChanged(AvahiClient*, AvahiClientState, void*) {}

    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<ServiceBrowser*>(context);
        if (event == AVAHI_BROWSER_NEW) {
            {
                std::lock_guard lock(self->mutex_);
                self->seen_.insert(name);
                self->present_.insert(name);
            }
            if (!self->resolvers_.contains(name)) {
                AvahiServiceResolver* resolver = avahi_service_resolver_new(
                    self->client_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                    static_cast<AvahiLookupFlags>(0), &ServiceBrowser::resolvedOne, self);
                if (resolver != nullptr) self->resolvers_.insert({name, resolver});
            }
        } else if (event == AVAHI_BROWSER_REMOVE) {
            std::lock_guard lock(self->mutex_);
            self->present_.erase(name);
            self->services_.erase(name);
        }
    }

    static void resolvedOne(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                            uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr) return;
        auto* self = static_cast<ServiceBrowser*>(context);
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        BrowsedService service{text, port, {}};
        for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
            std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                              avahi_string_list_get_size(item));
            auto equals = entry.find('=');
            if (equals != std::string::npos) service.txt[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        std::lock_guard lock(self->mutex_);
        self->services_[name] = std::move(service);
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<std::string, AvahiServiceResolver*> resolvers_;  // on Avahi's poll thread only, until the destructor

    std::mutex mutex_;
    std::map<std::string, BrowsedService> services_;
    std::set<std::string> seen_;
    std::set<std::string> present_;
};

// The test peer's dialler: ScriptedMicPeer connects to a local port, so this relay takes that one connection
// and carries it byte for byte to the address and port the browser resolved.
class Dialler {
public:
    Dialler(const std::string& address, std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return;
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1) return;
        localPort_ = ntohs(local.sin_port);
        thread_ = std::thread([this, remote] { carry(remote); });
    }
    ~Dialler() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    Dialler(const Dialler&) = delete;
    Dialler& operator=(const Dialler&) = delete;

    std::uint16_t port() const { return localPort_; }
    bool dialled() const { return dialled_.load(); }

private:
    bool waitReadable(int fd) {
        pollfd one{fd, POLLIN, 0};
        while (!stopping_.load()) {
            if (::poll(&one, 1, 50) > 0) return true;
        }
        return false;
    }

    void carry(sockaddr_in remote) {
        if (!waitReadable(listener_)) return;
        int inner = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int outer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (inner < 0 || outer < 0 || ::connect(outer, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            if (inner >= 0) ::close(inner);
            if (outer >= 0) ::close(outer);
            return;
        }
        int one = 1;
        ::setsockopt(outer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(inner, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        dialled_.store(true);
        pollfd both[2] = {{inner, POLLIN, 0}, {outer, POLLIN, 0}};
        std::vector<char> buffer(64 * 1024);
        bool open = true;
        while (open && !stopping_.load()) {
            if (::poll(both, 2, 50) <= 0) continue;
            for (int side = 0; side < 2 && open; ++side) {
                if ((both[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                ssize_t count = ::read(both[side].fd, buffer.data(), buffer.size());
                if (count <= 0) {
                    open = false;
                    break;
                }
                for (ssize_t written = 0; written < count;) {
                    ssize_t step = ::write(both[1 - side].fd, buffer.data() + written, static_cast<std::size_t>(count - written));
                    if (step <= 0) {
                        open = false;
                        break;
                    }
                    written += step;
                }
            }
        }
        ::close(inner);
        ::close(outer);
    }

    int listener_ = -1;
    std::uint16_t localPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dialled_{false};
    std::thread thread_;
};

// The runtime with its real (Avahi) service publisher, against an audio server process of the test's own.
class RuntimeWorld {
public:
    RuntimeWorld() {
        testing::RuntimeSetup setup;
        setup.home = folder_.path();
        setup.plugIns = JORVALE_TEST_PLUGIN_DIR;
        setup.hardware = audio_.client.get();
        setup.serviceName = kServiceName;
        MacAudioRuntime::Dependencies d = testing::runtimeDependencies(setup);
        runtime_.start(std::move(d));
    }

    bool audioReady() const { return audio_.ready; }
    testing::RuntimeHarness& runtime() { return runtime_; }

    std::string execute(AudioCommand command) { return runtime_.execute(std::move(command)); }
    RuntimeSnapshot latest() { return runtime_.latest(); }
    bool waitFor(const std::function<bool(const RuntimeSnapshot&)>& condition, std::chrono::milliseconds limit = 20s) {
        return runtime_.waitFor(condition, limit);
    }
    VirtualMicOutput::Snapshot outputCounters() { return runtime_.outputCounters(); }
    // One second of the virtual microphone recorded in another process; the failure, or empty.
    std::string recordSine() const {
        return testing::recordSine(JORVALE_TEST_AUDIOCTL, audio_.server.socket(), folder_.path());
    }

private:
    testing::TemporaryFolder folder_;
    testing::MicrophoneServer audio_{folder_.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR};
    testing::RuntimeHarness runtime_;  // last: the runtime goes before what it uses
};

// Restores the bus address the Avahi clients of this process use.
struct BusAddress {
    explicit BusAddress(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    ~BusAddress() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST(RuntimeDiscoveryEndToEnd, APeerFindsTheServiceOverDNSSDPairsWithTheShownCodeAndItsSineIsRecorded) {
    testing::PrivateDNSSD dnssd;
    const std::string problem = dnssd.start();
    if (!problem.empty()) GTEST_SKIP() << "DNS-SD namespace test skipped: " << problem;
    // Before any thread: what this one starts from now on (the runtime's, the peer's, Avahi's) lives in the
    // namespace too.
    auto entered = dnssd.enter();
    ASSERT_TRUE(entered.entered()) << "cannot enter the network namespace " << dnssd.name();
    BusAddress bus(dnssd.busAddress());

    RuntimeWorld world;
    ASSERT_TRUE(world.audioReady());
    ASSERT_EQ(world.execute(AudioCommand::prepare()), "ok");
    ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return s.listening && s.detail == "正在等待附近设备"; }));

    ServiceBrowser browser;
    ASSERT_TRUE(browser.browsing());
    ASSERT_TRUE(testing::eventually([&] { return browser.resolved(kServiceName).has_value(); }, 30s))
        << "the service was not found over DNS-SD";
    const BrowsedService found = *browser.resolved(kServiceName);
    EXPECT_TRUE(found.address == testing::PrivateDNSSD::kAddressA || found.address == testing::PrivateDNSSD::kAddressB)
        << found.address;
    EXPECT_EQ(found.txt.at("availability"), "available");
    EXPECT_EQ(found.txt.count("instance"), 1u);

    Dialler dialler(found.address, found.port);
    ASSERT_NE(dialler.port(), 0);
    ScriptedMicPeer peer(dialler.port(), {});
    ASSERT_TRUE(testing::eventually([&] { return dialler.dialled() && peer.count(K::hello) == 1; }));
    ASSERT_TRUE(testing::pairPeer(world.runtime(), peer));
    EXPECT_EQ(world.latest().peerName, "测试手机");
    // Other phones browsing now learn that the service is taken.
    EXPECT_TRUE(testing::eventually(
        [&] {
            auto now = browser.resolved(kServiceName);
            return now && now->txt.at("availability") == "occupied";
        },
        20s));

    // A repeat of the last of several tries is allowed: a loaded machine can make the server miss a cycle.
    std::string failure = "not recorded";
    {
        testing::MicSineStreamer sine(peer, 5);
        ASSERT_TRUE(testing::eventually([&] { return peer.count(K::codecReady) == 1; }));
        sine.start();
        ASSERT_TRUE(world.waitFor([](const RuntimeSnapshot& s) {
            return s.audio == AudioPhase::running && s.detail == "正在接收 48000 Hz / ALAC S24 / 单声道";
        }));
        ASSERT_TRUE(testing::eventually([&] { return world.outputCounters().original >= kRate / 5; }));
        for (int attempt = 0; attempt < 3 && !failure.empty(); ++attempt) failure = world.recordSine();
    }
    EXPECT_EQ(failure, "");

    // Shutting down ends the session and the browser sees the service go.
    ASSERT_EQ(world.execute(AudioCommand::shutdown()), "ok");
    EXPECT_TRUE(world.waitFor([](const RuntimeSnapshot& s) { return !s.listening && s.audio == AudioPhase::idle; }));
    EXPECT_TRUE(testing::eventually([&] { return peer.ended(); }));
    EXPECT_TRUE(testing::eventually([&] { return browser.removed(kServiceName); }, 20s));
}

} // namespace
} // namespace jorvale
