/*
 * Registers the launch values of the audio switches, answers whether the process was started with
 * a given argument, and turns batches of capture timing rows into log lines. The argument list is
 * read once and shared by later checks, so the evidence switch cannot change during a run. A batch
 * moves out of rows into a step that owns it, and that step runs either on the caller or through
 * the exporter.
 */
#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace jorvale {

void DuplexReleaseDefaults::registerIn(platform::UserDefaults& defaults) {
    defaults.registerDefaults(nlohmann::json{
        {"enableTwentyMillisecondALACBlocks", true},
        {"enableThirtyMillisecondALACBlocks", true},
        {"enableAlignedSpeakerALACBlocks", true},
        {"enableTwentyMillisecondDuplexSpeaker", true},
        {"enableTenMillisecondDuplexSpeaker", true},
        {"enableUncompressedDuplexALAC", true},
        {"enableThirtyMillisecondCaptureWait", true},
        {"speakerHALBufferFrames", 256},
        {"enableMacCompositorSpectrum", true},
    });
}

bool processHasArgument(const std::string& argument) {
    static const std::vector<std::string> arguments = [] {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            // A last argument without its closing NUL runs to the end of the text.
            if (end == std::string::npos) {
                end = all.size();
            }
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    // Index 0 is the program's own name and is skipped. An unreadable command line leaves the list
    // empty, so the answer is false.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == argument) {
            return true;
        }
    }
    return false;
}

bool SpeakerCaptureEvidence::enabled() {
    static const bool value = processHasArgument("--speaker-capture-evidence");
    return value;
}

const platform::Log& SpeakerCaptureEvidence::log() {
    static const platform::Log log("com.jorvale.audio", "SpeakerCaptureEvidence");
    return log;
}

std::string SpeakerCaptureEvidence::formatRows(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) {
        if (!out.empty()) {
            out += ';';
        }
        out += std::to_string(r.mediaFrame) + ',' + std::to_string(r.deviceFrame) + ',' + std::to_string(r.frames) +
               ',' + std::to_string(r.readyTicks);
    }
    return out;
}

void SpeakerCaptureEvidence::publish(std::uint64_t epoch, bool synchronous, SpeakerEvidenceExport& exporter,
                                     const platform::Log& log) {
    batch += 1;
    std::vector<Row> taken = std::move(rows);
    // A moved-from vector has no specified content, so rows is replaced by an empty one before it
    // collects the next batch.
    rows = {};
    rows.reserve(8);
    const std::uint64_t number = batch;
    // Counted before the lambda's capture moves the rows out of taken.
    const std::size_t count = taken.size();
    // log is held by reference and must outlive a queued step, as the static one from log() does.
    // Formatting happens when the step runs, not when it is queued.
    auto step = [&log, epoch, number, taken = std::move(taken)] {
        log.notice("speakerCapturePoints epoch=" + std::to_string(epoch) + " batch=" + std::to_string(number) +
                   " rows=" + formatRows(taken));
    };
    if (synchronous) {
        step();
    } else {
        exporter.enqueue(epoch, static_cast<long>(count), std::move(step));
    }
}

} // namespace jorvale
