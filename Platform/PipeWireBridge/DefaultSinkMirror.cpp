/*
 * Turns each observation into the next step from three pieces of state: the journal, the request
 * in flight and whether the bridge's sink has been seen configured. A pending request is judged
 * first, and until it is resolved nothing else is decided. The state moves on before the caller
 * has acted, so the returned step must be carried out or, if the journal write fails, taken back.
 */
#include "Platform/PipeWireBridge/DefaultSinkMirror.h"

#include <algorithm>
#include <utility>

namespace jorvale::platform::pipewire {

DefaultSinkMirror::DefaultSinkMirror(std::string bridgeSink, std::optional<SinkJournalRecord> journal)
    : bridgeSink_(std::move(bridgeSink)), journal_(std::move(journal)) {}

void DefaultSinkMirror::request(SinkMirrorStep& out, std::optional<std::string> sink) {
    requested_ = sink;
    out.configureSink = std::move(sink);
}

SinkMirrorStep DefaultSinkMirror::step(const SinkMirrorObservation& observed) {
    SinkMirrorStep out;
    if (requested_) {
        const auto& changes = observed.configuredChanges;
        // The history catches a value already overtaken: after asking for A, changes of A then B
        // leave B configured, yet A counts as shown.
        const bool shown = observed.configuredSink == *requested_ ||
                           std::find(changes.begin(), changes.end(), *requested_) != changes.end();
        if (!shown && !observed.requestAnswered) {
            return out; // what the desktop shows predates our request
        }
        if (*requested_ == bridgeSink_) {
            applied_ = true; // shown, whatever came after it; or overtaken by a later choice
        }
        requested_.reset();
    }
    const bool bridgeConfigured = observed.configuredSink == bridgeSink_;
    if (observed.ourOutputIsSpeaker) {
        if (!journal_) {
            if (!observed.settled) {
                out.roundTripFirst = true;
                return out;
            }
            SinkJournalRecord record;
            // The bridge's own sink is never recorded, or a restore would select it again; if
            // nothing else is known, the record stays empty.
            if (observed.configuredSink && !bridgeConfigured) {
                record.originalSink = observed.configuredSink;
            } else if (observed.currentSink && *observed.currentSink != bridgeSink_) {
                record.originalSink = observed.currentSink;
            }
            journal_ = record;
            applied_ = false;
            out.writeJournal = record;
            request(out, bridgeSink_);
            return out;
        }
        if (bridgeConfigured) {
            applied_ = true;
            return out;
        }
        // Without applied_, as after a reconnection, another sink only means ours has not taken
        // hold, so it is asked for again.
        if (applied_) {
            journal_.reset();
            applied_ = false;
            out.deleteJournal = true;
            out.moveOurOutputOffSpeaker = true;
            return out;
        }
        request(out, bridgeSink_);
        return out;
    }
    applied_ = false;
    if (!journal_) {
        return out;
    }
    if (bridgeConfigured) {
        request(out, journal_->originalSink);
        return out;
    }
    journal_.reset();
    out.deleteJournal = true;
    return out;
}

SinkMirrorStep DefaultSinkMirror::leave(const SinkMirrorObservation& observed) {
    SinkMirrorStep out;
    if (!journal_) {
        return out;
    }
    // A pending request counts too, as the desktop may still show the older sink.
    if (observed.configuredSink == bridgeSink_ || (requested_ && *requested_ == bridgeSink_)) {
        out.configureSink = journal_->originalSink;
    }
    out.deleteJournal = true;
    journal_.reset();
    requested_.reset();
    applied_ = false;
    return out;
}

// Also forgets the request that step noted, which would otherwise block later steps waiting for a
// change nobody made.
void DefaultSinkMirror::journalWriteFailed() {
    journal_.reset();
    applied_ = false;
    requested_.reset();
}

void DefaultSinkMirror::reconnected() {
    applied_ = false;
    requested_.reset();
}

} // namespace jorvale::platform::pipewire
