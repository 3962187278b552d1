#pragma once
// The runtime's dependencies in end-to-end tests and benchmarks, against an audio server of their own.
//
// 1. runtimeDependencies(setup): the microphone service. The driver inspector looks at an application bundle
//    in the setup's home, the keychain lies there too; without a publisher the runtime advertises with its
//    own. duplexRuntimeDependencies(setup): the same with the real route helper and speaker sender against an
//    audio server with both virtual devices, the sessions offering speaker audio as datagrams; the sender's
//    settings start with the capture's own buffer size (speakerHALBufferFrames 0). The output and the sender
//    are silent (no tracing, nothing on the console) unless the setup asks for the application's tracing.
//    Both fill in all but the main executor and the runtime's trace sink, which stay with whoever runs it.
// 2. Where worlds differ, the setup says: the runtime's continuous clock (a test's can skip time; a
//    benchmark's is the system's) and where the played streams' continuity evidence goes.
// 3. inRouteWorld(setup, route) takes the audio server, plug-ins, route helper and lease of a route test world
//    (Tests/Routing/RouteTestWorld.h) and sets its environment in this process, so that the route client and
//    Locations see the same folders and server.
// 4. What the setup points at (client, defaults, clock) must outlive the runtime.

#include <filesystem>
#include <memory>
#include <string>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Network/ServicePublisher.h"
#include "Platform/Security/FileKeychain.h"
#include "Shared/Diagnostics/ContinuityEvidence.h"
#include "Shared/Networking/SessionCapabilities.h"

namespace jorvale::testing {

// The switches both ends offer in duplex: speaker audio as fragmented datagrams over the media channel.
inline SessionSwitches duplexSwitches() {
    SessionSwitches switches;
    switches.speakerFragmentedMediaEnabled = true;
    return switches;
}

struct RuntimeSetup {
    // The folder of the application bundle the driver inspector looks at and of the keychain.
    std::filesystem::path home;
    // The audio server's plug-in folder and its client.
    std::filesystem::path plugIns;
    platform::AudioHardwareClient* hardware = nullptr;
    std::shared_ptr<platform::ServicePublisher> publisher;
    std::string serviceName;
    // Whether the output and the sender trace and write to the console as in the application; off: silent.
    bool applicationTracing = false;
};

struct DuplexRuntimeSetup : RuntimeSetup {
    // The route helper program and the helper's lease.
    std::filesystem::path routeHelper;
    std::filesystem::path leaseJournal;
    // What the sender and its capture read at each start.
    platform::UserDefaults* defaults = nullptr;
    platform::Clock* continuousClock = &platform::SystemContinuousClock::shared();
    ContinuityEvidence::Source continuityEvidence = ContinuityEvidence::Source::standard();
};

template <typename RouteWorld>
void inRouteWorld(DuplexRuntimeSetup& setup, RouteWorld& route) {
    route.adoptEnvironment();
    setup.home = route.folder();
    setup.plugIns = route.plugInDirectory();
    setup.hardware = &route.client();
    setup.routeHelper = route.helperProgram();
    setup.leaseJournal = route.journal();
}

inline MacAudioRuntime::Dependencies runtimeDependencies(const RuntimeSetup& setup) {
    MacAudioRuntime::Dependencies d;
    DriverInspector::Options inspector;
    inspector.applicationBundle = setup.home / "App.app";
    inspector.plugInDirectory = setup.plugIns;
    inspector.client = setup.hardware;
    d.driverInspector = std::make_shared<DriverInspector>(inspector);
    d.store = SecureStore(std::make_shared<platform::FileKeychain>(setup.home / "keychain"));
    d.listener.publisher = setup.publisher;  // null: the runtime advertises with its own
    d.serviceName = setup.serviceName;
    d.output.hardware = setup.hardware;
    if (!setup.applicationTracing) {
        d.output.tracingActive = TraceGate::fixed(false);
        d.output.trace = [](const StateTraceRecord&) {};
    }
    return d;
}

inline MacAudioRuntime::Dependencies duplexRuntimeDependencies(const DuplexRuntimeSetup& setup) {
    setup.defaults->setInteger("speakerHALBufferFrames", 0);
    MacAudioRuntime::Dependencies d = runtimeDependencies(setup);
    d.sessionSwitches = duplexSwitches();
    d.continuousClock = setup.continuousClock;
    d.continuityEvidence = setup.continuityEvidence;
    d.speaker = [setup](const asio::any_io_executor& speaker, const asio::any_io_executor& main) {
        MacAudioRuntime::Dependencies::Speaker parts;
        parts.route = SpeakerRouteClient::make(speaker, setup.routeHelper, SpeakerRouteTarget::standard);
        MacSpeakerSender::Dependencies s = MacSpeakerSender::Dependencies::live(speaker, main);
        s.defaults = setup.defaults;
        if (!setup.applicationTracing) {
            s.trace = [](const StateTraceRecord&) {};
            s.tracingActive = TraceGate::fixed(false);
            s.verbose = [] { return false; };
            s.console = [](const std::string&) {};
        }
        s.leaseJournal = [journal = setup.leaseJournal] { return journal; };
        s.continuityEvidence = setup.continuityEvidence;
        VirtualSpeakerCapture::Dependencies capture;
        capture.hardware = setup.hardware;
        parts.sender = MacSpeakerSender::make(makeSpeakerSenderRoute(parts.route),
                                              MacSpeakerSender::defaultCaptureFactory(speaker, *setup.defaults, capture), s);
        return parts;
    };
    return d;
}

} // namespace jorvale::testing
