#pragma once
// Opt-in timing evidence for speaker packets of a duplex session: when a packet was submitted to the
// connection, when the connection reported it processed, and when one arrived in the read loop. Rows are
// written to the log in batches of 8 per buffer (and when the epoch changes or the owner publishes). A
// lighter switch logs single lines for dropped speaker blocks.
//
// The owner passes the switches; the standard ones come from the process arguments, read once:
// "--speaker-transport-evidence" turns on the row buffers and the loss lines; "--speaker-loss-evidence" only
// the loss lines. With both off nothing is measured, formatted or logged.
//
// A buffer belongs to its session and is used on the session's executor only. Batches are handed to the
// installed export (default: the speaker evidence export's ordered, bounded queue).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Networking/SessionTransport.h"
#include "Shared/Pipeline/SpeakerExpiry.h"
#include "Shared/Protocol/ALACAudioPacket.h"

namespace jorvale {

class SpeakerTransportEvidence {
public:
    enum class Direction { submit, processed, receive };
    static std::string_view rawValue(Direction direction);
    // Exact match of the text only.
    static std::optional<Direction> directionFromRawValue(std::string_view text);

    struct Switches {
        bool enabled = false;
        bool lossEnabled = false;
        static Switches fromArguments(const std::vector<std::string>& arguments);
        bool operator==(const Switches&) const = default;
    };

    struct ReadObservation {
        std::uint64_t callbackNS = 0;
        std::int64_t plaintextToCallbackNS = -1;
        std::uint64_t ciphertextBytes = 0;

        // The observation of a read whose completion runs now.
        static ReadObservation fromTransportRead(const std::optional<SessionTransportReadStamp>& stamp);
        bool operator==(const ReadObservation&) const = default;
    };

    // Where finished batches go: (epoch, row count, the work that writes the line).
    using Export = std::function<void(std::uint64_t epoch, std::size_t rows, std::function<void()> work)>;
    // Where lines are written (default: the log, subsystem "com.jorvale.audio", category
    // "SpeakerTransportEvidence").
    using LineWriter = std::function<void(const std::string& line)>;

    // The standard switches: those of the process arguments.
    static Switches switches();

    static void setExport(Export exporter);
    static void setLineWriter(LineWriter writer);

    explicit SpeakerTransportEvidence(Direction direction);

    Direction direction() const { return direction_; }
    std::optional<std::uint64_t> epoch() const { return epoch_; }
    std::size_t rowCount() const { return rows_.size(); }

    void record(const ALACAudioPacket& packet, std::uint64_t localNS, const std::optional<ReadObservation>& read);
    void publish();

    // The loss lines, written when `switches` has them on.
    static void speakerEncoderPrepared(const Switches& switches, std::uint64_t epoch, bool serial);
    // `cause` is evaluated only when the line is written.
    static void speakerCaptureDiscarded(const Switches& switches, std::uint64_t epoch, std::uint64_t frame,
                                        std::uint64_t frames, const std::function<std::string()>& cause);
    static void speakerExpired(const Switches& switches, const SpeakerExpiry& expiry);

private:
    struct Row {
        std::uint64_t frame = 0;
        std::uint16_t frames = 0;
        std::uint64_t localNS = 0;
        std::uint64_t callbackNS = 0;
        std::int64_t plaintextToCallbackNS = -1;
        std::uint64_t ciphertextBytes = 0;
    };
    static constexpr std::size_t kBatchRows = 8;

    Direction direction_;
    std::optional<std::uint64_t> epoch_;
    std::vector<Row> rows_;
};

} // namespace jorvale
