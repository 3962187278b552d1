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
            if (end == std::string::npos) {
                end = all.size();
            }
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == argument) {
            return true;
        }
    }
    return false;
}

bool SpeakerEvidenceExport::synchronous() {
    static const bool value = processHasArgument("--speaker-synchronous-evidence");
    return value;
}

SpeakerEvidenceExport& SpeakerEvidenceExport::shared() {
    static auto* exporter = new SpeakerEvidenceExport(SpeakerCaptureEvidence::log());
    return *exporter;
}

SpeakerEvidenceExport::SpeakerEvidenceExport(const platform::Log& log) : log_(log) {
    thread_ = std::thread([this] { run(); });
}

SpeakerEvidenceExport::~SpeakerEvidenceExport() {
    flush();
    {
        std::lock_guard lock(mutex_);
        exit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool SpeakerEvidenceExport::enqueue(std::uint64_t epoch, std::size_t rows, std::function<void()> step) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (steps_.size() < kCapacity) {
            steps_.push_back(std::move(step));
            wake_.notify_one();
            return true;
        }
        dropped = ++dropped_;
    }
    log_.notice("speakerEvidenceDropped epoch=" + std::to_string(epoch) + " rows=" + std::to_string(rows) +
                " dropped=" + std::to_string(dropped));
    return false;
}

void SpeakerEvidenceExport::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return steps_.empty() && !running_; });
}

std::uint64_t SpeakerEvidenceExport::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void SpeakerEvidenceExport::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return exit_ || !steps_.empty(); });
        if (steps_.empty()) {
            return;
        }
        auto step = std::move(steps_.front());
        steps_.pop_front();
        running_ = true;
        lock.unlock();
        step();
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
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
    rows = {};
    rows.reserve(8);
    const std::uint64_t number = batch;
    const std::size_t count = taken.size();
    auto step = [&log, epoch, number, taken = std::move(taken)] {
        log.notice("speakerCapturePoints epoch=" + std::to_string(epoch) + " batch=" + std::to_string(number) +
                   " rows=" + formatRows(taken));
    };
    if (synchronous) {
        step();
    } else {
        exporter.enqueue(epoch, count, std::move(step));
    }
}

} // namespace jorvale
