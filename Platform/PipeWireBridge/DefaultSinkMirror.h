#pragma once
// Mirrors our audio server's default output into the desktop's default sink, as a machine of values: the
// bridge's owner feeds it what it observes (is our default output the virtual speaker, which sink the
// desktop has configured and which it uses, and every value the configured sink took since the last
// observation) and carries out the step it answers, in the order of the fields: write the journal, then
// change the desktop's sink, then delete the journal, then move our output.
//
// 1. When our default output becomes the virtual speaker, the sink the user had is written to the journal
//    before the desktop's configured sink becomes the bridge's sink: the configured one (so that a restore
//    gives back the user's own setting, also while the desktop has not yet moved to it or uses another
//    because it is not there), else the one the desktop uses. It is read from an observation made after a
//    round trip to the desktop that began once our output had changed: a choice the desktop made just
//    before our switch may still be on its way to the bridge.
// 2. While our output stays on the virtual speaker, the bridge's sink is asked for until the desktop shows
//    it configured (one request at a time, see 5.). A later change of the desktop's sink to another one is the user's choice: the journal
//    is dropped and our default output is moved off the virtual speaker, so the route helper sees a manual
//    change and ends its session.
// 3. When our output leaves the virtual speaker and a journal exists, the journal's sink is configured
//    again (none recorded: the configured sink is cleared, the desktop picks its own) and the journal is
//    deleted once the desktop no longer has the bridge's sink configured. A user who has already chosen
//    another sink keeps it.
// 4. A journal left by an earlier run (the bridge or PipeWire died) is handed to the constructor, so the
//    first step restores what that run displaced.
// 5. Our own requests: a change of the configured sink reaches the desktop some time after it is asked
//    for, and what the desktop shows until then predates it. So one request is in flight at a time: until
//    the desktop shows the value asked for (now or as any of the values it took since), the machine
//    judges nothing: neither a user's choice nor a finished restore. Then it goes on from what the
//    desktop shows last. The bound metadata can miss a change, ours too: once a bind made after the
//    request has answered, what it shows is the desktop's state after the request, and another sink there
//    was chosen after it (the request was taken and then overtaken, or refused). A quick stop and start
//    of our output (or start and stop) therefore ends with the desktop on the sink that the last state of
//    our output asks for. A new connection forgets the request: what the new one shows is the desktop's
//    state.
// The machine is pure: no clock, no threads, no I/O.

#include <optional>
#include <string>
#include <vector>

namespace jorvale::platform::pipewire {

// What the journal records: the desktop's sink before the bridge's sink took over (none: there was none).
struct SinkJournalRecord {
    std::optional<std::string> originalSink;
    bool operator==(const SinkJournalRecord&) const = default;
};

struct SinkMirrorObservation {
    bool ourOutputIsSpeaker = false;
    std::optional<std::string> configuredSink; // the desktop's "default.configured.audio.sink"
    std::optional<std::string> currentSink;    // the desktop's "default.audio.sink"
    // Every value the configured sink took since the previous observation, oldest first (empty: none
    // reported). A request of ours shows here even when another change followed it at once.
    std::vector<std::optional<std::string>> configuredChanges;
    // A round trip to the desktop that began after our output was read has ended since: everything the
    // desktop had changed before then is in this observation.
    bool settled = false;
    // A bind of the desktop's metadata that began after the last change asked of it has brought the
    // configured sink: the desktop has handled that request, and what it shows is from after it.
    bool requestAnswered = false;
};

struct SinkMirrorStep {
    std::optional<SinkJournalRecord> writeJournal;
    // Set the desktop's configured sink: a name, or nullopt inside to clear it.
    std::optional<std::optional<std::string>> configureSink;
    bool deleteJournal = false;
    bool moveOurOutputOffSpeaker = false;
    // Nothing is judged yet: the next observation must be settled (a round trip first).
    bool roundTripFirst = false;
    bool operator==(const SinkMirrorStep&) const = default;
};

class DefaultSinkMirror {
public:
    DefaultSinkMirror(std::string bridgeSink, std::optional<SinkJournalRecord> journal);

    SinkMirrorStep step(const SinkMirrorObservation& observed);
    // The bridge leaves: the journal's sink is configured again wherever the bridge's sink is or is about
    // to be the desktop's choice, and the journal is deleted.
    SinkMirrorStep leave(const SinkMirrorObservation& observed);

    // The journal write failed: the step's change of the desktop's sink must not be made.
    void journalWriteFailed();
    // A new connection to PipeWire: what the desktop showed before says nothing now.
    void reconnected();

    const std::optional<SinkJournalRecord>& journal() const noexcept { return journal_; }
    // Whether a change asked of the desktop has not shown yet.
    bool waitingForDesktop() const noexcept { return requested_.has_value(); }

private:
    void request(SinkMirrorStep& out, std::optional<std::string> sink);

    std::string bridgeSink_;
    std::optional<SinkJournalRecord> journal_;
    bool applied_ = false; // the desktop has shown the bridge's sink configured since the journal was written
    std::optional<std::optional<std::string>> requested_; // the configured sink asked for, not yet shown
};

} // namespace jorvale::platform::pipewire
