// The speaker sender's capture-to-send pump: the pump's settings, the read loop that paces captured blocks by
// the send machine's credit, gathers partial reads into whole blocks, books every discarded frame and hands
// packets to the session, and the capture evidence of the sent blocks. On the sender's strand.
#include "Apps/macOS/Audio/MacSpeakerSender.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Apps/macOS/Audio/MacSpeakerSenderTrace.h"
#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/HostTime.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::CancellationError;
using Kind = SpeakerSendMachine::Phase::Kind;
using Step = SpeakerSendMachine::Preparation;

// Fixes one epoch's pump settings, then spawns the pump, the optional route watch and the
// watchdog, and records their handles. The user defaults are read here and kept in the settings,
// so a changed switch takes effect only at the next call. Pump and watchdog get their own copies
// of the settings but share the session, the capture and the wake timer behind the pointers.
void MacSpeakerSender::startPumps(std::uint64_t epoch, SessionRef session,
                                  std::shared_ptr<SpeakerCaptureSource> capture, std::uint32_t blockFrames,
                                  bool usesLongTCPBlocks, bool discardExpiredBeforeRead, bool batchesCreditWait) {
    assertOnStrand("MacSpeakerSender::startPumps");
    PumpSettings settings;
    settings.epoch = epoch;
    settings.session = std::move(session);
    settings.capture = std::move(capture);
    settings.blockFrames = blockFrames;
    settings.usesLongTCPBlocks = usesLongTCPBlocks;
    settings.discardExpiredBeforeRead = discardExpiredBeforeRead;
    settings.batchesCreditWait = batchesCreditWait;
    settings.startedAt = now();
    settings.waitPrediction = !defaults_.boolForKey("disableCaptureWaitPrediction");
    // When this is false, pumpLoop skips the queue query and its suspension and hands
    // captureAction a queued count of 0. Without receipt flow control the real count is needed for
    // the decision; with it, the count is fetched only for verbose runs.
    settings.queuedTracing = !flow_.receiptFlowControl || verbose();
    if (usesLongTCPBlocks) {
        settings.thirtyMillisecondWindow = defaults_.boolForKey("enableThirtyMillisecondCaptureWait");
        // The precise timer needs long TCP blocks, the thirty millisecond window, wait prediction,
        // blocks of exactly 1280 frames and its own switch. If one is missing, wakeTimer stays
        // null and the pump sleeps on the injected clock.
        if (settings.thirtyMillisecondWindow && settings.waitPrediction && blockFrames == 1'280 &&
            defaults_.boolForKey("enablePreciseSpeakerCaptureWake")) {
            settings.wakeTimer = std::make_shared<SpeakerCaptureWakeTimer>(dependencies_.executor);
        }
    }
    captureEmptyReads_ = 0;
    bool routeWatch = false;
    // The route watch task and deadlineMode are switched on together, so the watchdog learns
    // through its settings whether a separate route watch is running.
    if (usesLongTCPBlocks && flow_.deadlineRecovery && !defaults_.boolForKey("disableDeadlineSpeakerWatchdog")) {
        routeWatch = true;
        settings.deadlineMode = true;
    }
    // The tasks hold the sender weakly until they start: if it is gone by then, they end without
    // doing anything. Once locked, the strong reference lives in the coroutine and keeps the
    // sender alive until that task ends.
    std::weak_ptr<MacSpeakerSender> weak = weak_from_this();
    auto pumpTask = [weak, settings]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->runPump(settings);
    };
    pump_ = spawn(std::move(pumpTask));
    if (routeWatch) {
        auto watchTask = [weak, epoch]() -> asio::awaitable<void> {
            if (auto s = weak.lock()) co_await s->runRouteWatch(epoch);
        };
        routeWatch_ = spawn(std::move(watchTask));
    }
    auto watchdogTask = [weak, settings]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->runWatchdog(settings);
    };
    watchdog_ = spawn(std::move(watchdogTask));
}

// Tells two endings apart after a suspension. A stale epoch clears `active` and the caller must
// return quietly; a cancelled task in a current epoch throws CancellationError. The epoch is
// tested first, so a task that is both stale and cancelled takes the quiet way out.
asio::awaitable<void> MacSpeakerSender::pumpCheck(std::uint64_t epoch, bool& active) {
    if (!isCurrent(epoch)) {
        active = false;
        co_return;
    }
    const bool awaited4 = co_await platform::isCancelled();
    if (awaited4) throw CancellationError();
    co_return;
}

// Books frames that will not be sent by moving nextFrameIndex_ past them, so the loss stays
// visible as a gap in the timeline. With nextFrameIndex_ at 960, a discard of 480 is reported as
// starting at 960 and the next packet starts at 1440. Callers must book discards in capture order.
// Zero frames change nothing, so counts can be passed in unchecked.
void MacSpeakerSender::recordCaptureDiscard(std::uint64_t frames, std::uint64_t epoch, SpeakerCaptureDiscard cause) {
    if (frames == 0) return;
    // Compares by subtraction so that the sum cannot overflow; the first test keeps the
    // subtraction from wrapping below zero. With 100 frames left before the limit, 100 are
    // accepted and 101 throw.
    if (nextFrameIndex_ > kTimelineLimit || frames > kTimelineLimit - nextFrameIndex_) {
        throw MicError("扬声器播放时间线已结束");
    }
    if (dependencies_.captureDiscarded) {
        // Reported before the index advances, because the line carries the first discarded frame.
        dependencies_.captureDiscarded(epoch, nextFrameIndex_, frames, speakerCaptureDiscardName(cause));
    }
    nextFrameIndex_ += frames;
    captureDiscardedFrames_ += frames;
    // Overflow and age have counters of their own on top of the total; the other causes show up
    // only in captureDiscardedFrames_.
    if (cause == SpeakerCaptureDiscard::overflow) captureOverflowFrames_ += frames;
    if (cause == SpeakerCaptureDiscard::age) sendExpiry_.captureQueue += frames;
}

asio::awaitable<void> MacSpeakerSender::runPump(PumpSettings settings) {
    assertOnStrand("MacSpeakerSender::runPump");
    // The pending block, the evidence and the batch number live outside pumpLoop so that rows
    // gathered before an exception can still be published below.
    std::optional<PendingSpeakerBlock> pending;
    std::optional<SpeakerCaptureEvidence> evidence;
    if (SpeakerCaptureEvidence::enabled()) {
        evidence.emplace();
        evidence->rows.reserve(8);
    }
    std::uint64_t batch = 0;
    std::exception_ptr error;
    try {
        co_await pumpLoop(settings, pending, evidence ? &evidence->rows : nullptr, batch);
    } catch (...) {
        // Kept for later because a co_await is not allowed inside a catch handler, and fail() has
        // to be awaited.
        error = std::current_exception();
    }
    if (evidence && !evidence->rows.empty()) {
        // The unfinished batch goes out under the number after the last one published.
        evidence->batch = batch;
        evidence->publish(settings.epoch);
    }
    // An error from an epoch that has since been replaced is dropped, so it cannot fail the stream
    // that followed.
    if (error && isCurrent(settings.epoch)) co_await fail(error, settings.epoch);
    co_return;
}

// Each pass checks the epoch, drops an expired pending block, asks the send machine what to do
// and, if allowed, reads. Only a complete block reaches the send at the bottom; the other outcomes
// go round again and ask for credit anew. A stale epoch returns normally, other endings are
// exceptions for runPump. `pending` carries fragments from one pass to the next.
asio::awaitable<void> MacSpeakerSender::pumpLoop(const PumpSettings& settings,
                                                 std::optional<PendingSpeakerBlock>& pending,
                                                 std::vector<SpeakerCaptureEvidence::Row>* evidence,
                                                 std::uint64_t& batch) {
    const std::uint64_t epoch = settings.epoch;
    const auto& capture = settings.capture;
    bool active = true;
    auto running = [this] { return flow_.phase.kind == Kind::running; };
    for (;;) {
        co_await pumpCheck(epoch, active);
        if (!active) co_return;
        // Expiry of the pending block.
        if (pending && pending->expiresAt <= now()) {
            // These frames have left the capture but are not yet in nextFrameIndex_, so they must
            // be counted before the reset and booked after it.
            const std::uint64_t frames = pending->frames();
            pending.reset();
            recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::age);
        }
        std::uint64_t queued = 0;
        StateTraceFields fields;
        if (settings.queuedTracing) {
            const std::uint64_t available = co_await capture->queuedFrames();
            co_await pumpCheck(epoch, active);
            if (!active) co_return;
            // Pending frames are no longer in the capture's queue but are still unsent, so both
            // parts count: 320 pending and 960 available give 1280.
            queued = (pending ? pending->frames() : 0) + available;
            fields["queued"] = std::to_string(queued);
        }
        const Duration elapsed = now() - settings.startedAt;
        auto outcome = [](const SpeakerSendMachine::CaptureAction& a) {
            using A = SpeakerSendMachine::CaptureAction::Kind;
            switch (a.kind) {
            case A::read:
            case A::readAtMost:
                return StateTraceOutcome::accepted;
            case A::wait:
                return StateTraceOutcome::ignored;
            case A::overrun:
                return StateTraceOutcome::rejected;
            }
            return StateTraceOutcome::accepted;
        };
        const SpeakerSendMachine::CaptureAction action =
            traceFlow("credit", epoch, StateTraceFrequency::frequent, fields, outcome,
                      [queued, elapsed](SpeakerSendMachine& f) { return f.captureAction(queued, elapsed); });
        using A = SpeakerSendMachine::CaptureAction::Kind;
        if (action.kind == A::overrun) throw MicError("未播放音频积压超过 80 ms，已停止");
        if (action.kind == A::readAtMost) {
            // No audio is read in this case. The queue is trimmed, the number actually removed is
            // booked, and the next pass decides again on the shortened queue.
            const std::uint64_t removed = co_await capture->trim(action.frames);
            co_await pumpCheck(epoch, active);
            if (!active) co_return;
            recordCaptureDiscard(removed, epoch, SpeakerCaptureDiscard::legacyCredit);
            continue;
        }
        if (action.kind == A::wait) {
            if (flow_.receiptFlowControl) {
                // Captured audio goes on ageing while credit is missing, so expired frames are
                // cleared out before the wait.
                const std::uint64_t expired = co_await capture->discardExpired();
                co_await pumpCheck(epoch, active);
                if (!active) co_return;
                if (expired > 0) {
                    // The pending fragment was captured before the queued frames, so it goes too
                    // and is booked first. With nextFrameIndex_ at 4800, 320 pending and 640
                    // expired frames, the gaps start at 4800 and 5120 and the next index is 5760.
                    if (pending) {
                        const std::uint64_t frames = pending->frames();
                        pending.reset();
                        recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::age);
                    }
                    recordCaptureDiscard(expired, epoch, SpeakerCaptureDiscard::age);
                }
            }
            // Parking for a whole block's credit is used only in the running phase; otherwise the
            // loop polls every millisecond.
            if (settings.batchesCreditWait && running()) {
                co_await waitForCredit(epoch, settings.blockFrames);
            } else {
                co_await clock_->sleepFor(Duration::milliseconds(1));
            }
            continue;
        }
        // Read.
        if (flow_.observingSince && settings.usesLongTCPBlocks) {
            const SpeakerCaptureSource::CreditRecoveryDrops drops = co_await capture->discardOnCreditRecovery();
            co_await pumpCheck(epoch, active);
            if (!active) co_return;
            // If the recovery dropped anything from the queue, the older pending fragment cannot
            // be joined to what remains without a hole inside the block, so it is dropped and
            // booked ahead of both counts.
            if ((drops.expired != 0 || drops.reserve != 0) && pending) {
                const std::uint64_t frames = pending->frames();
                pending.reset();
                recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::recoveryReserve);
            }
            recordCaptureDiscard(drops.expired, epoch, SpeakerCaptureDiscard::age);
            recordCaptureDiscard(drops.reserve, epoch, SpeakerCaptureDiscard::recoveryReserve);
        }
        // With blocks of 1280 frames and 480 pending, 800 are still needed. The subtraction stays
        // above zero because a partial read that would fill the block is rejected below.
        const std::uint32_t need = settings.blockFrames - static_cast<std::uint32_t>(pending ? pending->frames() : 0);
        AudioCaptureRetry::Window window = AudioCaptureRetry::Window::short_;
        if (settings.thirtyMillisecondWindow) window = AudioCaptureRetry::Window::thirtyMillisecondBlock;
        auto reading = capture->readForSend(need, flow_.receiptFlowControl, settings.waitPrediction, window,
                                            settings.discardExpiredBeforeRead && running());
        SpeakerCaptureRead read = co_await std::move(reading);
        co_await pumpCheck(epoch, active);
        if (!active) co_return;
        switch (read.kind) {
        case SpeakerCaptureRead::Kind::partial: {
            const std::size_t count = read.captured.samples.size();
            // Samples come two per frame. With 800 frames needed, 960 samples are a valid fragment
            // of 480 frames, while 1600 samples would complete the block and must arrive as kind
            // `block` instead.
            if (!settings.usesLongTCPBlocks || count == 0 || count % 2 != 0 || count / 2 >= need) {
                throw MicError("扬声器采集片段大小不合法");
            }
            if (pending) {
                pending->append(read.captured);
            } else {
                pending.emplace(read.captured, settings.blockFrames);
            }
            continue;
        }
        case SpeakerCaptureRead::Kind::wait: {
            captureEmptyReads_ += 1;
            Duration wait = read.waitFor;
            // The sleep never outlasts the pending block. With a wait of 8 ms and 3 ms left to
            // live, the pump wakes after 3 ms and the next pass discards the fragment; a deadline
            // already past gives a zero wait.
            if (pending) wait = std::min(wait, std::max(Duration::zero(), pending->expiresAt - now()));
            if (settings.wakeTimer) {
                co_await settings.wakeTimer->sleep(wait);
            } else {
                co_await clock_->sleepUntil(now() + wait);
            }
            continue;
        }
        case SpeakerCaptureRead::Kind::expired: {
            if (pending) {
                const std::uint64_t frames = pending->frames();
                pending.reset();
                recordCaptureDiscard(frames, epoch, SpeakerCaptureDiscard::age);
            }
            recordCaptureDiscard(read.expiredFrames, epoch, SpeakerCaptureDiscard::age);
            continue;
        }
        case SpeakerCaptureRead::Kind::block:
            break;
        }
        SpeakerCaptureBlock block = std::move(read.captured);
        if (pending) {
            // The closing fragment must fill the block exactly: 800 missing frames means 1600
            // samples.
            if (block.samples.size() != static_cast<std::size_t>(need) * 2) {
                throw MicError("扬声器采集结束片段大小不合法");
            }
            pending->append(block);
            SpeakerCaptureBlock whole;
            // The joined block keeps the pending block's deadline and device frame, so gathering
            // fragments does not extend their life. Everything is taken out before pending is
            // reset.
            whole.samples = std::move(pending->samples);
            whole.expiresAt = pending->expiresAt;
            whole.droppedBefore = 0;
            whole.deviceInputFrame = pending->frame;
            pending.reset();
            block = std::move(whole);
        }
        // Must come before frameIndex is read, so that the packet starts after the gap: with
        // nextFrameIndex_ at 9600 and 320 frames dropped, it carries 9920.
        recordCaptureDiscard(block.droppedBefore, epoch, SpeakerCaptureDiscard::overflow);
        const std::uint64_t frameIndex = nextFrameIndex_;
        const std::uint64_t frames = block.frames();
        auto sentOutcome = [](bool accepted) { return accepted ? StateTraceOutcome::accepted : StateTraceOutcome::ignored; };
        // Credit is spent before the packet is handed over. There is no suspension between the
        // last pumpCheck and this call, so the epoch and the index are still the ones just
        // checked.
        const bool accepted =
            traceFlow("sent", epoch, StateTraceFrequency::frequent, StateTraceFields{}, sentOutcome,
                      [frames, epoch, frameIndex](SpeakerSendMachine& f) { return f.sent(frames, epoch, frameIndex); });
        if (!accepted) throw MicError("扬声器发送信用或状态不合法");
        const std::uint64_t sequence = packets_;
        // The next index is taken from the machine, which keeps both on one timeline.
        nextFrameIndex_ = flow_.timelineEnd;
        packets_ += 1;
        if (evidence && block.deviceInputFrame) {
            evidence->push_back({frameIndex, *block.deviceInputFrame, frames, platform::hostTicksNow()});
            if (evidence->size() == 8) {
                SpeakerCaptureEvidence published;
                published.batch = batch;
                published.rows = std::move(*evidence);
                published.publish(epoch);
                // publish() may change the batch number, so it is read back for the next batch and
                // for runPump's unfinished one.
                batch = published.batch;
                // A moved-from vector has no specified content, so it is cleared and given its
                // capacity again.
                evidence->clear();
                evidence->reserve(8);
            }
        }
        SpeakerPacket packet;
        packet.epoch = epoch;
        // Only the low 32 bits travel: after 4294967295 the sequence returns to 0, while packets_
        // keeps counting.
        packet.sequence = static_cast<std::uint32_t>(sequence & 0xFFFF'FFFFu);
        packet.frameIndex = frameIndex;
        packet.samples = std::move(block.samples);
        auto sending = settings.session->sendSpeakerAudio(std::move(packet), block.expiresAt);
        // The next block is not read until the session has finished this call. The epoch is
        // checked again at the top of the loop.
        co_await std::move(sending);
    }
    co_return;
}

} // namespace jorvale
