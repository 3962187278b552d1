#include "Platform/PipeWireBridge/DefaultSinkMirror.h"

#include <utility>

namespace jorvale::platform::pipewire {

DefaultSinkMirror::DefaultSinkMirror(std::string bridgeSink, std::optional<SinkJournalRecord> journal)
    : bridgeSink_(std::move(bridgeSink)), journal_(std::move(journal)) {}

SinkMirrorStep DefaultSinkMirror::step(const SinkMirrorObservation& observed) {
    SinkMirrorStep out;
    const bool bridgeConfigured = observed.configuredSink == bridgeSink_;
    if (observed.ourOutputIsSpeaker) {
        if (!journal_) {
            SinkJournalRecord record;
            if (observed.currentSink && *observed.currentSink != bridgeSink_) {
                record.originalSink = observed.currentSink;
            } else if (observed.configuredSink && !bridgeConfigured) {
                record.originalSink = observed.configuredSink;
            }
            journal_ = record;
            applied_ = false;
            out.writeJournal = record;
            out.configureSink = std::optional<std::string>(bridgeSink_);
            return out;
        }
        if (bridgeConfigured) {
            applied_ = true;
            return out;
        }
        if (applied_) {
            journal_.reset();
            applied_ = false;
            out.deleteJournal = true;
            out.moveOurOutputOffSpeaker = true;
            return out;
        }
        out.configureSink = std::optional<std::string>(bridgeSink_);
        return out;
    }
    applied_ = false;
    if (!journal_) {
        return out;
    }
    if (bridgeConfigured) {
        out.configureSink = journal_->originalSink;
        return out;
    }
    journal_.reset();
    out.deleteJournal = true;
    return out;
}

void DefaultSinkMirror::journalWriteFailed() {
    journal_.reset();
    applied_ = false;
}

void DefaultSinkMirror::reconnected() { applied_ = false; }

} // namespace jorvale::platform::pipewire
