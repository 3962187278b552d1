// What a client does when the server misbehaves or is pushed to its limits: replies of the wrong kind,
// shared memory of the wrong size, a server that never answers, a listener that does not read, and
// the per-client limits; and the awaitable form for callers on an executor that must not block.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioHardwareQueue.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Tests/AudioHardware/AudioHardwareTestSupport.h"

namespace jorvale::platform {
namespace {

using namespace std::chrono_literals;
using namespace audioserver;
using testing::globalAddress;
using testing::InProcessServer;
using testing::eventually;
using testing::TempFolder;


// A stand-in for the server on its own socket: answers each request with what `answer` returns (no
// answer when it returns nullopt) and remembers the requests. An answer may hang up after it, as a
// server that goes away would: then nothing listens on the socket for a moment (until the next round
// of its loop), as between a server and the next.
class StandIn {
public:
    // One scripted reply. serve() writes the header and `status`, then appends `fields` as they
    // are, so a default Answer is a plain success with nothing after it. `passFD` travels with the
    // packet when it is not -1 and stays the property of whoever wrote the script.
    struct Answer {
        std::string fields; // after the status
        OSStatus status = 0;
        int passFD = -1;
        bool hangUp = false; // close the connection once it is sent
    };
    using Script = std::function<std::optional<Answer>(MessageReader&)>;

    // `hangUpAtHello(n)`: whether the n-th connection (from 0) is closed as soon as its hello came.
    explicit StandIn(Script script, std::function<bool(int)> hangUpAtHello = {})
        : script_(std::move(script)), hangUpAtHello_(std::move(hangUpAtHello)) {
        // The socket listens before the thread starts, so a client made right after this
        // constructor finds something to connect to.
        path_ = (folder_.path() / "stand-in.sock").string();
        listen();
        thread_ = std::thread([this] { serve(); });
    }
    // The serving thread sees `stop_` at its next round, about 20 ms later at most. It has to be
    // joined before the listener is closed, because serve() polls that descriptor and replaces it
    // after a hang-up.
    ~StandIn() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    AudioHardwareClient::Options options(std::chrono::milliseconds timeout = 2000ms) const {
        AudioHardwareClient::Options o;
        o.socketPath = path_;
        o.startServer = false;
        o.callTimeout = timeout;
        o.recoverAutomatically = false;
        return o;
    }
    // Returns a copy, since the serving thread may append while the test looks. Hellos are in the
    // list as well.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Called once by the constructor and again by serve() after a hang-up. bind() refuses a path
    // that exists, so hangUp() has to unlink it first. SOCK_SEQPACKET keeps message boundaries:
    // one recv() in serve() is one whole message.
    void listen() {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // `addr` starts out zeroed, so the copied path is followed by its terminator; it has to be
        // shorter than sun_path.
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
    }

    // Drops one connection and takes the listener away with it, so that a reconnect finds no
    // socket at the path until serve() calls listen() again. Other open connections stay as they
    // are.
    void hangUp(std::vector<int>& fds, int fd) {
        ::close(fd);
        // `fd` must be in `fds`: erasing the end iterator is undefined.
        fds.erase(std::find(fds.begin(), fds.end(), fd));
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
            ::unlink(path_.c_str());
        }
    }

    // One thread accepts, reads and answers. The poll list is rebuilt each round with the listener
    // at index 0 and the connections after it. Where a connection is removed the round ends early;
    // poll() reports whatever was still readable on the others again in the next round.
    void serve() {
        std::vector<int> fds;
        // As large as the largest message, so that recv() does not cut one short.
        std::string buffer(kMaxMessageBytes, '\0');
        while (!stop_) {
            const bool listening = listener_ >= 0;
            std::vector<pollfd> polls{{listener_, POLLIN, 0}}; // ignored by poll while it is -1
            for (int fd : fds) {
                polls.push_back({fd, POLLIN, 0});
            }
            // 20 ms bounds how long a stop goes unnoticed. Without a listener the wait is 1 ms,
            // which keeps the gap between two "servers" short but real.
            const int ready = ::poll(polls.data(), polls.size(), listening ? 20 : 1);
            // `listening` was taken before the poll, so the new listener appears only after the
            // gap has lasted for that poll. It is not in `polls` yet; its first connection is
            // accepted a round later.
            if (!listening) {
                listen();
            }
            if (ready <= 0) {
                continue;
            }
            if (polls[0].revents & POLLIN) {
                // The new connection joins the poll list in the next round.
                fds.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            }
            for (std::size_t i = 1; i < polls.size(); ++i) {
                // POLLHUP counts too: a peer that has gone is then found by recv() returning 0,
                // and its descriptor is dropped below.
                if (!(polls[i].revents & (POLLIN | POLLHUP))) {
                    continue;
                }
                ssize_t n = ::recv(polls[i].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    ::close(polls[i].fd);
                    fds.erase(std::find(fds.begin(), fds.end(), polls[i].fd));
                    break;
                }
                MessageReader r(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                {
                    // Recorded before any answer goes out, so once a client's call has returned
                    // with a reply, its request is in the list.
                    std::lock_guard lock(mutex_);
                    requests_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
                }
                // A hello gets no reply here. `hellos_` advances only when a hang-up rule was
                // given, and the rule sees 0 for the first connection.
                if (r.type() == MessageType::hello) {
                    if (hangUpAtHello_ && hangUpAtHello_(hellos_++)) {
                        hangUp(fds, polls[i].fd);
                        break;
                    }
                    continue;
                }
                // No answer leaves the connection open and the caller waiting, which is how a
                // silent server is played.
                if (auto a = script_(r)) {
                    // The reply carries the ID of the request it answers, then the status, then
                    // the script's bytes unchanged.
                    MessageWriter w(MessageType::reply, r.requestID());
                    w.i32(a->status);
                    sendPacket(polls[i].fd, w.data() + a->fields, a->passFD);
                    if (a->hangUp) {
                        hangUp(fds, polls[i].fd);
                        break;
                    }
                }
            }
        }
        for (int fd : fds) {
            ::close(fd);
        }
    }

    TempFolder folder_;
    std::string path_;
    // -1 also tells serve() that nothing listens at the moment.
    int listener_ = -1;
    Script script_;
    std::function<bool(int)> hangUpAtHello_;
    // Touched only by the serving thread, hence no lock.
    int hellos_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards `requests_`, the one container both the test and the serving thread use.
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Encodes reply fields with the real writer and cuts off its 8-byte header, because serve() puts
// its own header and the status in front. What remains is exactly the part that follows the
// status.
std::string fields(const std::function<void(MessageWriter&)>& write) {
    MessageWriter w(MessageType::reply, 0);
    write(w);
    return w.data().substr(8);
}

TEST(AudioHardwareClientTrust, ReadsAndWritesTheCallersBufferOnlyByItsOwnTypeTable) {
    // A server that calls every value text: a numeric property must not come back as a string, nor a
    // caller's double go out as a string pointer.
    StandIn standIn([](MessageReader& r) -> std::optional<StandIn::Answer> {
        // Both the data and the property's description claim text, so a client that believed
        // either one would treat the number as a string.
        if (r.type() == MessageType::getData || r.type() == MessageType::propertyInfo) {
            return StandIn::Answer{fields([](MessageWriter& w) {
                w.value(WireValue::ofText("forty-eight thousand")).u8(2).u8(2);
            })};
        }
        return StandIn::Answer{};
    });
    AudioHardwareClient client(standIn.options());
    auto rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
    // Starts at zero so that any write by the refused reply shows.
    double value = 0;
    std::uint32_t size = sizeof value;
    EXPECT_EQ(client.getPropertyData(2, &rate, 0, nullptr, &size, &value), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(value, 0.0) << "the caller's double was written";
    const double wanted = 44100.0;
    EXPECT_EQ(client.setPropertyData(2, &rate, 0, nullptr, sizeof wanted, &wanted), 0);
    EXPECT_FALSE(client.isTextProperty(2, &rate));
    // The last request must be the set. This also shows that isTextProperty() answered without
    // sending a later request of its own.
    const auto requests = standIn.requests();
    ASSERT_FALSE(requests.empty());
    MessageReader set(requests.back());
    ASSERT_EQ(set.type(), MessageType::setData);
    // Fields come off in wire order: the object, the address and a first value have to be read
    // past before the data is reached.
    set.u32();
    set.address();
    set.value();
    EXPECT_EQ(set.value(), WireValue::of(wanted)) << "the double went out as its bytes";
}

TEST(AudioHardwareClientTrust, RefusesSharedMemoryThatIsNotExactlyTheLayout) {
    // With these seals the memory can neither grow nor shrink, and no further seal can be added. A
    // mapping of the checked size then stays backed for as long as it is used.
    const int all = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    struct Case {
        const char* name;
        std::size_t size;
        int seals;
    };
    // Each case breaks one condition: the first and last are sealed but have the wrong size, the
    // middle one has the right size but could still be resized.
    for (const Case c : {Case{"smaller than the layout", 4096, all}, Case{"unsealed", kSharedIOBytes, 0},
                         Case{"larger than the layout", kSharedIOBytes * 2, all}}) {
        int memory = ::memfd_create("short", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        // The size is set before the seals, since a sealed file refuses to be resized.
        ASSERT_EQ(::ftruncate(memory, static_cast<off_t>(c.size)), 0);
        if (c.seals != 0) {
            ASSERT_EQ(::fcntl(memory, F_ADD_SEALS, c.seals), 0);
        }
        std::atomic<bool> destroyed{false};
        StandIn standIn([&](MessageReader& r) -> std::optional<StandIn::Answer> {
            switch (r.type()) {
            case MessageType::getData:
                return StandIn::Answer{fields([](MessageWriter& w) { w.value(WireValue::ofText("uid")); })};
            case MessageType::createIOProc:
                // The server's side succeeds: it hands out proc 7 along with the unfit memory, so
                // the refusal has to come from the client.
                return StandIn::Answer{fields([](MessageWriter& w) { w.u32(7); }), 0, memory};
            case MessageType::destroyIOProc:
                destroyed = true;
                return StandIn::Answer{};
            default:
                return StandIn::Answer{};
            }
        });
        AudioHardwareClient client(standIn.options());
        AudioDeviceIOProcID proc = nullptr;
        auto noop = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
        // The client must have told the server to destroy the proc by the time this returns,
        // because the flag is read right afterwards without waiting.
        EXPECT_EQ(client.createIOProcID(2, noop, nullptr, &proc), kAudioHardwareUnspecifiedError) << c.name;
        EXPECT_TRUE(destroyed.load()) << c.name << ": the server's proc was not given back";
        ::close(memory);
    }
}

TEST(AudioHardwareClientTrust, ACallToAServerThatNeverAnswersEndsAfterTheTimeout) {
    // Every request is read and recorded but none is answered, so only the client's own 150 ms
    // limit can end the call.
    StandIn silent([](MessageReader&) -> std::optional<StandIn::Answer> { return std::nullopt; });
    AudioHardwareClient client(silent.options(150ms));
    std::atomic<bool> returned{false};
    OSStatus status = 0;
    std::thread caller([&] {
        auto a = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
        std::uint32_t v = 0;
        std::uint32_t size = sizeof v;
        status = client.getPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &v);
        returned = true;
    });
    // Three seconds against a limit of 150 ms leaves room for a busy machine. `status` is a plain
    // variable and is read only after the join.
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 3000ms));
    caller.join();
    EXPECT_EQ(status, kAudioHardwareServerUnavailableError);
}

// Callers on several threads and the supervisor's recovery all reconnect to a server that hangs up
// after every answer and is briefly not there: callers that find nothing listening start the server
// program (a stand-in that does nothing) and wait for the socket while others connect, use and lose
// connections. Every call returns (answered or unavailable) and the process lives on; a fixed number
// of calls, no clock.
TEST(AudioHardwareClientTrust, SeveralCallersThroughAServerThatKeepsHangingUpAllReturnAndNothingAborts) {
    // Listener registrations (made again on every connection) are answered; every other request is
    // answered and then the connection is closed, and every other connection is closed at its hello.
    // Once `calm` is set the stand-in answers like a server that stays.
    std::atomic<bool> calm{false};
    // Counting from 0, connections 1, 3, 5 and so on fall at their hello, while 0, 2 and 4 last
    // until their first answered request that is not about listeners. Connection 0 therefore
    // survives the listener registration below.
    StandIn dropping(
        [&](MessageReader& r) -> std::optional<StandIn::Answer> {
            if (r.type() == MessageType::addListener || r.type() == MessageType::removeListener) {
                return StandIn::Answer{};
            }
            return StandIn::Answer{fields([](MessageWriter& w) { w.u8(1); }), 0, -1, !calm.load()};
        },
        [&](int connection) { return !calm.load() && connection % 2 == 1; });
    AudioHardwareClient::Options options = dropping.options(2000ms);
    options.recoverAutomatically = true; // the supervisor reconnects beside the callers
    options.startServer = true;
    options.serverExecutable = "/bin/true";
    AudioHardwareClient client(options);
    auto a = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) {});
    // Registered before the callers start, so that each reconnection has a listener to register
    // again.
    ASSERT_EQ(client.addPropertyListener(kAudioObjectSystemObject, &a, std::nullopt, listener), 0);

    constexpr int kCallers = 8;
    constexpr int kCallsEach = 1000;
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                (void)client.hasProperty(kAudioObjectSystemObject, &a);
                returned.fetch_add(1);
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    // 8 callers with 1000 calls each make 8000 returns. What each call answered is ignored, as
    // both outcomes are allowed.
    EXPECT_EQ(returned.load(), kCallers * kCallsEach);
    // And the client still works once the server stays.
    calm = true;
    // Asked repeatedly, since the first tries may still meet a connection that was closed or the
    // moment without a listener.
    EXPECT_TRUE(eventually([&] { return client.hasProperty(kAudioObjectSystemObject, &a); }));
    // Succeeds only if the client still knows the registration made before all the reconnections.
    EXPECT_EQ(client.removePropertyListener(kAudioObjectSystemObject, &a, listener), 0);
}

// Starts a new server for each test. The members depend on their order: the client needs the
// running server, and the speaker's ID is asked through that client. They are destroyed the other
// way round, so the client leaves first.
class AudioServerLimitsTest : public ::testing::Test {
protected:
    InProcessServer server;
    std::unique_ptr<AudioHardwareClient> a = server.client();
    AudioObjectID speaker = a->deviceForUID("BuiltInSpeakerDevice");
};

TEST_F(AudioServerLimitsTest, AClientPastItsLimitsGetsAnErrorAndOthersAreNotHeldBack) {
    auto noop = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
    std::vector<AudioDeviceIOProcID> procs;
    for (std::size_t i = 0; i < kMaxIOProcsPerClient; ++i) {
        AudioDeviceIOProcID p = nullptr;
        ASSERT_EQ(a->createIOProcID(speaker, noop, nullptr, &p), 0) << i;
        procs.push_back(p);
    }
    AudioDeviceIOProcID over = nullptr;
    // One past the limit is refused with a status, and the connection stays usable, as the calls
    // after it show.
    EXPECT_EQ(a->createIOProcID(speaker, noop, nullptr, &over), kAudioHardwareIllegalOperationError);
    auto b = server.client();
    AudioDeviceIOProcID other = nullptr;
    EXPECT_EQ(b->createIOProcID(speaker, noop, nullptr, &other), 0) << "the limit is per client";
    EXPECT_EQ(b->destroyIOProcID(speaker, other), 0);
    // Giving back one proc must free exactly the room that the next create takes. `over` then
    // joins the list so that the loop below destroys it too.
    ASSERT_EQ(a->destroyIOProcID(speaker, procs.back()), 0);
    procs.pop_back();
    EXPECT_EQ(a->createIOProcID(speaker, noop, nullptr, &over), 0) << "room again after a destroy";
    procs.push_back(over);
    for (auto p : procs) {
        EXPECT_EQ(a->destroyIOProcID(speaker, p), 0);
    }

    auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) {});
    // The same listener object is used throughout; the element number makes each registration a
    // different address. Elements 0 to the limit minus 1 fill the allowance, and the next element
    // is the one refused.
    for (std::uint32_t element = 0; element < kMaxListenersPerClient; ++element) {
        AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, element};
        ASSERT_EQ(a->addPropertyListener(kAudioObjectSystemObject, &address, std::nullopt, listener), 0) << element;
    }
    AudioObjectPropertyAddress oneMore{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       static_cast<std::uint32_t>(kMaxListenersPerClient)};
    EXPECT_EQ(a->addPropertyListener(kAudioObjectSystemObject, &oneMore, std::nullopt, listener),
              kAudioHardwareIllegalOperationError);
}

TEST_F(AudioServerLimitsTest, AListenerThatDoesNotReadLosesNoPropertyItsChangesAreCoalesced) {
    // A connection that registers for two properties and then stops reading.
    const int fd = testing::connectRaw(server.socketPath());
    ASSERT_GE(fd, 0);
    // A small receive buffer fills after few packets, so the server soon has changes it cannot
    // deliver.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    MessageWriter hello(MessageType::hello, 1);
    hello.u32(kProtocolVersion).i32(::getpid());
    ASSERT_TRUE(sendPacket(fd, hello.data()));
    for (AudioObjectPropertySelector s : {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultSystemOutputDevice}) {
        MessageWriter listen(MessageType::addListener, 2);
        listen.u32(kAudioObjectSystemObject).address(globalAddress(s));
        ASSERT_TRUE(sendPacket(fd, listen.data()));
    }
    std::string buffer(kMaxMessageBytes, '\0');
    int passed = -1;
    // Three replies are due: one for the hello and one for each registration. Other packets are
    // read but not counted. From here on nothing is read until all the changes have been made.
    for (int replies = 0; replies < 3;) {
        ASSERT_GT(receivePacket(fd, buffer.data(), buffer.size(), &passed), 0);
        replies += MessageReader(buffer).type() == MessageType::reply ? 1 : 0;
    }
    const AudioObjectID mic = a->deviceForUID("com.jorvale.device");
    auto out = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    for (int i = 0; i < 3000; ++i) {
        // Alternates between two devices because choosing the device already chosen announces
        // nothing. This way each of the 3000 sets is a real change.
        const AudioObjectID device = i % 2 == 0 ? mic : speaker;
        ASSERT_EQ(a->setPropertyData(kAudioObjectSystemObject, &out, 0, nullptr, sizeof device, &device), 0);
    }
    // Long after its socket filled up, the other property changes once.
    auto system = globalAddress(kAudioHardwarePropertyDefaultSystemOutputDevice);
    ASSERT_EQ(a->setPropertyData(kAudioObjectSystemObject, &system, 0, nullptr, sizeof mic, &mic), 0);
    std::size_t outputs = 0;
    bool heardSystem = false;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!heardSystem && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or a failed read only goes round again; the deadline ends the loop.
        if (::poll(&p, 1, 50) != 1 || receivePacket(fd, buffer.data(), buffer.size(), &passed) <= 0) {
            continue;
        }
        MessageReader r(buffer);
        if (r.type() != MessageType::propertiesChanged) {
            continue;
        }
        // The first number is read past and the second says how many addresses follow. The reader
        // spans the whole buffer, which may hold bytes of earlier packets, so this count decides
        // where to stop.
        r.u32();
        const std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto changed = r.address().mSelector;
            heardSystem = heardSystem || changed == kAudioHardwarePropertyDefaultSystemOutputDevice;
            outputs += changed == kAudioHardwarePropertyDefaultOutputDevice ? 1 : 0;
        }
    }
    EXPECT_TRUE(heardSystem) << "a change after the socket filled up was lost";
    EXPECT_GT(outputs, 0u);
    // One delivery per change would give 3000. Coalescing merges changes that were still waiting
    // for room in the socket.
    EXPECT_LT(outputs, 3000u) << "changes were held back one by one instead of coalesced";
    ::close(fd);
    auto b = server.client();
    EXPECT_NE(b->deviceForUID("BuiltInSpeakerDevice"), 0u) << "the server serves on";
}

TEST_F(AudioServerLimitsTest, RepliesAClientDoesNotReadYetWaitInOrderAndNoneIsLost) {
    const int fd = testing::connectRaw(server.socketPath());
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Far more requests than the socket holds replies, sent before reading any (without blocking on a
    // full send buffer: the server stops reading while too many replies wait).
    constexpr std::uint32_t kRequests = 600;
    std::uint32_t sent = 0;
    std::string buffer(kMaxMessageBytes, '\0');
    std::vector<std::uint32_t> ids;
    int passed = -1;
    // Waits up to `timeoutMS` for the first packet, then takes whatever else is there without
    // waiting. It returns on a failed read, as a closed socket would stay readable and keep the
    // loop spinning.
    auto readSome = [&](int timeoutMS) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, timeoutMS) == 1) {
            if (receivePacket(fd, buffer.data(), buffer.size(), &passed) <= 0) {
                return;
            }
            MessageReader r(buffer);
            if (r.type() == MessageType::reply) {
                ids.push_back(r.requestID());
            }
            timeoutMS = 0;
        }
    };
    while (sent < kRequests) {
        // IDs run from 1 to 600 in the order of sending, which is what the order check at the end
        // relies on. `sent` grows only after a successful send, so a refused request is built
        // again with the same ID.
        MessageWriter m(MessageType::hasProperty, sent + 1);
        m.u32(kAudioObjectSystemObject).address(globalAddress(kAudioHardwarePropertyDevices));
        // A blocking send could wait for ever here: the server would be waiting for this side to
        // read its replies while this side waited for room to send.
        if (!sendPacket(fd, m.data(), -1, MSG_DONTWAIT)) {
            readSome(50); // the client reads only when it cannot send more
            continue;
        }
        ++sent;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ids.size() < kRequests && std::chrono::steady_clock::now() < deadline) {
        readSome(50);
    }
    // Fatal, because the loop below indexes `ids` up to the full count.
    ASSERT_EQ(ids.size(), kRequests) << "replies were lost";
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(ids[i], i + 1) << "replies out of order";
    }
    ::close(fd);
}

TEST_F(AudioServerLimitsTest, TheQueueRunsBlockingCallsOffTheCallersExecutor) {
    // A client whose first call has to wait (nothing listens yet, the server comes later) must not
    // stall an executor that keeps ticking meanwhile.
    TempFolder folder;
    AudioHardwareClient::Options options;
    options.socketPath = (folder.path() / "late.sock").string();
    options.startServer = false;
    options.recoverAutomatically = false;
    AudioHardwareClient late(options);
    AudioHardwareQueue queue(*a);
    AudioHardwareQueue lateQueue(late);
    asio::io_context main;
    int ticks = 0;
    OSStatus unreachable = 0;
    AudioObjectID found = 0;
    std::thread::id ranOn;
    // This only queues the coroutine; it begins inside run_for(). The two calls run one after the
    // other, so `found` is set last and marks the end of both.
    asio::co_spawn(
        main,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(main);
            // deviceForUID() reports failure as 0, so the lambda turns that into a status which
            // can be told from the initial 0.
            unreachable = co_await lateQueue.call([](AudioHardwareClient& c) { return c.deviceForUID("x") == 0
                                                                                            ? kAudioHardwareServerUnavailableError
                                                                                            : 0; });
            found = co_await queue.call([&](AudioHardwareClient& c) {
                ranOn = std::this_thread::get_id();
                std::this_thread::sleep_for(200ms); // a slow call, as a first connection can be
                return c.deviceForUID("BuiltInSpeakerDevice");
            });
            (void)timer;
        },
        asio::detached);
    asio::steady_timer ticker(main);
    // Each tick arms the next until `found` is set. Both are touched only on the thread that runs
    // `main`, so no lock is needed. When the chain ends the context runs out of work and run_for()
    // can return before its five seconds.
    std::function<void()> tick = [&] {
        ticker.expires_after(5ms);
        ticker.async_wait([&](std::error_code) {
            ++ticks;
            if (found == 0) {
                tick();
            }
        });
    };
    tick();
    const auto mainThread = std::this_thread::get_id();
    main.run_for(5s);
    EXPECT_EQ(unreachable, kAudioHardwareServerUnavailableError);
    EXPECT_EQ(found, speaker);
    EXPECT_NE(ranOn, mainThread);
    // The 200 ms sleep alone leaves room for about 40 ticks of 5 ms; 10 allows for a slow machine
    // but not for a blocked executor.
    EXPECT_GT(ticks, 10) << "the executor stalled while the call ran";

    std::atomic<bool> completed{false};
    std::thread::id completedOn;
    queue.post([](AudioHardwareClient& c) { return c.deviceForUID("com.jorvale.device"); }, main.get_executor(),
               [&](std::exception_ptr error, AudioObjectID device) {
                   EXPECT_FALSE(error);
                   EXPECT_NE(device, 0u);
                   completedOn = std::this_thread::get_id();
                   completed = true;
               });
    // A context that ran out of work is stopped and would return at once without this. A
    // completion posted before the restart stays queued and runs afterwards.
    main.restart();
    main.run_for(2s);
    EXPECT_TRUE(completed.load());
    EXPECT_EQ(completedOn, mainThread) << "the completion runs on the caller's executor";
}

} // namespace
} // namespace jorvale::platform
