/*
 * Gathers timing rows for speaker packets and turns each batch into one text line, and also writes
 * single lines for lost audio. record() fills a row buffer and publish() empties it into a
 * closure, which goes to the installed export or the default queue; the text is built only when
 * that closure runs. The loss functions skip the export and call writeLine() directly. The export
 * and line writer are process-wide and share one mutex, while the row buffers have no lock of
 * their own.
 */
#include "Shared/Networking/SpeakerTransportEvidence.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Log.h"
#include "Shared/Diagnostics/SpeakerEvidenceExport.h"

namespace jorvale {

namespace {

// Splits the kernel's NUL-terminated argument list, so "a\0b\0" gives {"a", "b"}; the program name
// comes first and empty arguments are kept. If the file cannot be opened the result is empty,
// which leaves both switches off.
std::vector<std::string> processArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Reached with text only when the last argument has no closing NUL.
    if (!current.empty()) arguments.push_back(current);
    return arguments;
}

// An empty function in either field means that the default destination is used.
struct Settings {
    std::mutex mutex;
    SpeakerTransportEvidence::Export exporter;
    SpeakerTransportEvidence::LineWriter writer;
};

Settings& settings() {
    static Settings instance;
    return instance;
}

// The static is initialised once, on first use, so every later caller sees the same switches
// without reading the file again.
const SpeakerTransportEvidence::Switches& argumentSwitches() {
    static const SpeakerTransportEvidence::Switches value = SpeakerTransportEvidence::Switches::fromArguments(processArguments());
    return value;
}

void writeLine(const std::string& line) {
    SpeakerTransportEvidence::LineWriter writer;
    {
        // The writer is copied under the lock and called after it is released. The mutex is not
        // recursive, so a writer that itself called setLineWriter() would otherwise deadlock, and
        // a slow one would hold up other threads.
        std::lock_guard lock(settings().mutex);
        writer = settings().writer;
    }
    if (writer) {
        writer(line);
        return;
    }
    static const platform::Log log("com.jorvale.audio", "SpeakerTransportEvidence");
    log.log(line);
}

std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(platform::SystemUptimeClock::shared().now().sinceOrigin().toNanoseconds());
}

} // namespace

std::string_view SpeakerTransportEvidence::rawValue(Direction direction) {
    switch (direction) {
    case Direction::submit: return "submit";
    case Direction::processed: return "processed";
    case Direction::receive: return "receive";
    }
    // Reached only by a value outside the three enumerators.
    return "submit";
}

// Searches through rawValue(), so the spellings exist in one place; "Submit" or an empty text
// gives nullopt.
std::optional<SpeakerTransportEvidence::Direction> SpeakerTransportEvidence::directionFromRawValue(std::string_view text) {
    for (Direction d : {Direction::submit, Direction::processed, Direction::receive}) {
        if (rawValue(d) == text) return d;
    }
    return std::nullopt;
}

SpeakerTransportEvidence::Switches SpeakerTransportEvidence::Switches::fromArguments(const std::vector<std::string>& arguments) {
    Switches result;
    for (const std::string& argument : arguments) {
        if (argument == "--speaker-transport-evidence") result.enabled = true;
        if (argument == "--speaker-loss-evidence") result.lossEnabled = true;
    }
    // Row evidence implies the loss lines but not the reverse: the loss switch alone leaves
    // `enabled` false.
    result.lossEnabled = result.lossEnabled || result.enabled;
    return result;
}

SpeakerTransportEvidence::Switches SpeakerTransportEvidence::switches() { return argumentSwitches(); }

// Affects batches published from now on; passing an empty function brings back the default queue.
void SpeakerTransportEvidence::setExport(Export exporter) {
    std::lock_guard lock(settings().mutex);
    settings().exporter = std::move(exporter);
}

void SpeakerTransportEvidence::setLineWriter(LineWriter writer) {
    std::lock_guard lock(settings().mutex);
    settings().writer = std::move(writer);
}

SpeakerTransportEvidence::ReadObservation SpeakerTransportEvidence::ReadObservation::fromTransportRead(
    const std::optional<SessionTransportReadStamp>& stamp) {
    ReadObservation observation;
    observation.callbackNS = uptimeNanoseconds();
    // Without a stamp the delay stays at -1, which tells "not measured" apart from a real delay of
    // 0.
    if (stamp) {
        // `plaintextAt` is an instant of the continuous clock, so the delay must be taken on that
        // clock, although callbackNS above is uptime.
        Duration elapsed = platform::SystemContinuousClock::shared().now() - stamp->plaintextAt;
        observation.plaintextToCallbackNS = elapsed.toNanoseconds();
        observation.ciphertextBytes = stamp->ciphertextBytes.value_or(0);
    }
    return observation;
}

SpeakerTransportEvidence::SpeakerTransportEvidence(Direction direction) : direction_(direction) {
    rows_.reserve(kBatchRows);
}

void SpeakerTransportEvidence::record(const ALACAudioPacket& packet, std::uint64_t localNS,
                                      const std::optional<ReadObservation>& read) {
    // Rows do not carry their epoch, so those of the old epoch must leave before the new one is
    // stored. With 3 rows held for epoch 5, a packet of epoch 6 first publishes those 3 under
    // epoch 5 and then starts a new batch.
    if (!epoch_ || *epoch_ != packet.epoch) {
        publish();
        epoch_ = packet.epoch;
    }
    Row row;
    row.frame = packet.frameIndex;
    row.frames = packet.frameCount;
    row.localNS = localNS;
    if (read) {
        row.callbackNS = read->callbackNS;
        row.plaintextToCallbackNS = read->plaintextToCallbackNS;
        row.ciphertextBytes = read->ciphertextBytes;
    }
    rows_.push_back(row);
    // The eighth row publishes at once, so between calls the buffer holds at most 7.
    if (rows_.size() >= kBatchRows) publish();
}

void SpeakerTransportEvidence::publish() {
    // Makes a repeated publish harmless. The epoch is kept after a publish, so further packets of
    // it simply start the next batch.
    if (!epoch_ || rows_.empty()) return;
    std::vector<Row> rows;
    rows.swap(rows_);
    rows_.reserve(kBatchRows);
    const std::uint64_t epoch = *epoch_;
    const std::size_t count = rows.size();
    // The closure owns its rows and a copy of the epoch, so it may run after this object is gone;
    // `side` views a string literal, which lives as long as the process.
    auto work = [epoch, side = rawValue(direction_), rows = std::move(rows)] {
        std::string joined;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            if (i > 0) joined += ';';
            // A row with frame 2560, 1280 frames, local time 50 and no read observation becomes
            // "2560,1280,50,0,-1,0".
            joined += std::to_string(r.frame) + ',' + std::to_string(r.frames) + ',' + std::to_string(r.localNS) + ',' +
                      std::to_string(r.callbackNS) + ',' + std::to_string(r.plaintextToCallbackNS) + ',' +
                      std::to_string(r.ciphertextBytes);
        }
        writeLine("speakerTransportPoints epoch=" + std::to_string(epoch) + " side=" + std::string(side) +
                  " rows=" + joined);
    };
    Export exporter;
    {
        // The lock must be released before the export is called: an export that runs the work
        // immediately reaches writeLine(), which takes the same mutex.
        std::lock_guard lock(settings().mutex);
        exporter = settings().exporter;
    }
    if (exporter) {
        exporter(epoch, count, std::move(work));
    } else {
        SpeakerEvidenceExport::exportBatch(epoch, static_cast<long>(count), std::move(work));
    }
}

void SpeakerTransportEvidence::speakerEncoderPrepared(const Switches& switches, std::uint64_t epoch, bool serial) {
    if (!switches.lossEnabled) return;
    writeLine("speakerEncoderReady epoch=" + std::to_string(epoch) + " serial=" + (serial ? "true" : "false"));
}

void SpeakerTransportEvidence::speakerCaptureDiscarded(const Switches& switches, std::uint64_t epoch,
                                                       std::uint64_t frame, std::uint64_t frames,
                                                       const std::function<std::string()>& cause) {
    if (!switches.lossEnabled) return;
    // A null `cause` leaves the text after "cause=" empty; the line is still written.
    std::string text = cause ? cause() : std::string();
    std::uint64_t now = uptimeNanoseconds();
    writeLine("speakerCaptureDiscarded epoch=" + std::to_string(epoch) + " frame=" + std::to_string(frame) +
              " frames=" + std::to_string(frames) + " cause=" + text + " uptimeNS=" + std::to_string(now));
}

void SpeakerTransportEvidence::speakerExpired(const Switches& switches, const SpeakerExpiry& expiry) {
    if (!switches.lossEnabled) return;
    // This is the time at which the line is written, not the deadline that was missed.
    std::uint64_t now = uptimeNanoseconds();
    writeLine("speakerWriteExpired epoch=" + std::to_string(expiry.epoch) + " frame=" + std::to_string(expiry.frameIndex) +
              " frames=" + std::to_string(expiry.frames) + " stage=" + std::string(jorvale::rawValue(expiry.stage)) +
              " uptimeNS=" + std::to_string(now));
}

} // namespace jorvale
