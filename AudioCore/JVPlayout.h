/*
 * The mono playout jitter buffer: received mono samples are pushed at their absolute sample positions,
 * the device's output callback renders interleaved stereo frames (the sample in both channels) after a
 * fixed target latency, with a small continuous rate correction toward the sender's clock, a jump back
 * to the target when too much has piled up, prebuffering after an underrun and interpolation over
 * single missing samples.
 *
 * Threading: one pusher thread, one renderer thread (the device's real-time thread), no locks; the
 * counters may be read from any thread. Nothing allocates, locks or calls the system after creation.
 * Counter identity: rendered = waiting + original + missing.
 */
#ifndef JORVALE_AUDIOCORE_JVPLAYOUT_H
#define JORVALE_AUDIOCORE_JVPLAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JVPlayout JVPlayout;

/* rateHz: sample rate, at least 1; targetFrames: latency kept before playing, in frames.
 * The slot count is the smallest power of two above rateHz / 2 + targetFrames, at most 131,072.
 * Null when the allocation fails or rateHz is 0. */
JVPlayout* jv_playout_create(uint32_t rateHz, uint32_t targetFrames);
/* Null is ignored. Only once neither side can call the buffer any more. */
void jv_playout_destroy(JVPlayout* playout);

/* Pusher side. position: absolute sample position of samples[0]; count: samples (0 only moves the
 * head). Samples behind the render position are dropped and counted as late. */
void jv_playout_push(JVPlayout* playout, uint64_t position, const float* samples, uint32_t count);

/* Renderer side. output: 2 × frames floats, interleaved stereo. */
void jv_playout_render(JVPlayout* playout, float* output, uint32_t frames);

/* Counters, in frames. */
uint64_t jv_playout_missing(const JVPlayout* playout);
uint64_t jv_playout_late(const JVPlayout* playout);
uint64_t jv_playout_rendered(const JVPlayout* playout);
uint64_t jv_playout_waiting(const JVPlayout* playout);
uint64_t jv_playout_rebuffers(const JVPlayout* playout);
uint64_t jv_playout_original(const JVPlayout* playout);
uint64_t jv_playout_longest_gap(const JVPlayout* playout);
/* Last rate correction, within ±0.001. */
double jv_playout_correction(const JVPlayout* playout);
/* Slot count chosen at creation. */
uint32_t jv_playout_slot_count(const JVPlayout* playout);

#ifdef __cplusplus
}
#endif

#endif
