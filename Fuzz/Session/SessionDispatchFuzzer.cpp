// A paired session (hello, admission and both approvals scripted over a transport in memory) then reads the
// input as the rest of its byte stream: frames in any order and state, cut and malformed at will, followed by the
// end of the stream. The run must end, by an error or the end, with its teardown complete and nothing left behind.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <asio/io_context.hpp>

#include "Platform/Foundation/ManualClock.h"
#include "Platform/Foundation/Task.h"
#include "Shared/Networking/MicSession.h"
#include "Tests/Security/FakeKeychain.h"
#include "Tests/Session/Support/MemorySessionTransport.h"

using namespace jorvale;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// One instance serves every input, so the io_context and the clock's time carry over from one
// input to the next; only the keychain items are cleared.
struct Fixture {
    asio::io_context io;
    platform::ManualClock clock;
    std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
    PairingIdentity identity{platform::P256SigningKey::generate()};
    platform::P256SigningKey peerKey = platform::P256SigningKey::generate();
};

// Never deleted, so the two key pairs are generated once per process and no destructor runs at
// exit.
Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

// Alternates real work and manual time until `done` holds: each round runs handlers for at most
// 100 microseconds, tests `done`, then moves the clock 5 ms. 400 rounds thus offer up to 2 seconds
// of session time.
template <typename Predicate>
bool drive(Fixture& f, Predicate done, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        // An io_context that ran out of work stays stopped, and run_for would return at once
        // without this restart.
        f.io.restart();
        f.io.run_for(std::chrono::microseconds(100));
        if (done()) return true;
        f.clock.advance(Duration::milliseconds(5));
    }
    return done();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    f.keychain->items.clear();
    auto transport = std::make_shared<testing::MemorySessionTransport>();

    MicSession::Dependencies d;
    // All three roles share the io_context that `drive` runs, so their handlers run only inside
    // those calls, on the calling thread.
    d.executor = f.io.get_executor();
    d.mainExecutor = f.io.get_executor();
    d.transportQueue = f.io.get_executor();
    d.continuousClock = &f.clock;
    d.store = SecureStore(f.keychain);
    d.pipelines = SessionAudioPipelines::Dependencies::live(f.io.get_executor());
    // These assignments must follow `live`, whose result would otherwise overwrite them.
    d.pipelines.codec.continuousClock = &f.clock;
    d.pipelines.sendJob.continuousClock = &f.clock;
    d.pipelines.receiveJob.continuousClock = &f.clock;
    d.pipelines.trace = [](const StateTraceRecord&) {};
    d.pipelines.verbose = [] { return false; };
    MicSession::Configuration configuration;
    configuration.identity = f.identity;
    configuration.localName = "fuzz";
    configuration.switches = SessionSwitches{};
    std::shared_ptr<MicSession> session = MicSession::create(configuration, d);

    auto finished = std::make_shared<bool>(false);
    auto body = [session, transport, finished]() -> asio::awaitable<void> {
        try {
            co_await session->run(transport, false, std::nullopt);
        } catch (...) {
        }
        *finished = true;
    };
    platform::Task<void> run = platform::Task<void>::start(f.io.get_executor(), std::move(body));
    check(drive(f, [&] { return !transport->writtenFrames().empty(); }, 400));

    // Every capability but link probes, so pairing completes on the two approvals.
    std::vector<std::string> capabilities = SessionCapabilities::offer(SessionSwitches{});
    // Erases by position: the offer needs at least two entries with link probes second, or a
    // different capability is dropped.
    capabilities.erase(capabilities.begin() + 1);
    ControlMessage hello;
    hello.kind = ControlMessage::Kind::hello;
    hello.publicKey = f.peerKey.publicKey().x963Representation();
    hello.signature = f.peerKey.signature(transport->pairingExporter());
    hello.capabilities = capabilities;
    ControlMessage approve;
    approve.kind = ControlMessage::Kind::approve;
    transport->push(testing::frameBytes(1, hello.encodedBytes()));
    transport->push(testing::frameBytes(1, approve.encodedBytes()));
    check(drive(f, [&] { return session->pairing().phase.confirmation().has_value(); }, 400));
    platform::Task<void> confirming = platform::Task<void>::start(f.io.get_executor(), session->confirm());
    check(drive(f, [&] { return session->pairing().isIdentityConfirmed() || *finished; }, 400));

    // An empty chunk marks the end of the stream, so an empty input is not pushed: it would end
    // the stream twice.
    if (size > 0) transport->push(std::vector<std::uint8_t>(data, data + size));
    transport->push({});
    // The run gets 20 seconds of manual time to end by itself (4,000 rounds of 5 ms), then as much
    // again after a cancel.
    if (!drive(f, [&] { return *finished; }, 4'000)) {
        run.cancel();
        check(drive(f, [&] { return *finished; }, 4'000));
    }
    check(session->lifecycle().phase == ConnectionRunMachine::Phase::idle());
    check(!session->connection());
    check(session->pendingWriteCount() == 0);
    // The result is ignored: this only gives the confirmation task time to finish before the next
    // input.
    drive(f, [&] { return confirming.isFinished(); }, 100);
    return 0;
}
