/*
 * The stereo playout: a jitter buffer for a received stereo stream of 32-bit float frames, pushed at
 * absolute frame indices and rendered as interleaved stereo. Basic mode is strict: any underrun,
 * overflow or missing frame fails the buffer for good. Deadline-recovery mode conceals short holes
 * with a fade, fades in after a hole, can skip known gaps and re-anchor after an outage.
 *
 * Threading: one pusher thread, one renderer thread, no locks; configure (enable_*, set_*) before the
 * first push and render; the counters may be read from any thread. Nothing allocates after creation.
 */
#ifndef JORVALE_AUDIOCORE_JVSTEREOPLAYOUT_H
#define JORVALE_AUDIOCORE_JVSTEREOPLAYOUT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JVStereoPlayout JVStereoPlayout;

enum { JV_STEREO_SLOTS = 16384 };

/* rateHz: > 0; targetFrames: frames buffered before playing, ≥ 2; capacityFrames: most frames buffered
 * ahead, targetFrames < capacityFrames < 16,384. Null otherwise or when the allocation fails. */
JVStereoPlayout* jv_stereo_create(uint32_t rateHz, uint32_t targetFrames, uint32_t capacityFrames);
void jv_stereo_destroy(JVStereoPlayout* playout);

void jv_stereo_enable_deadline_recovery(JVStereoPlayout* playout);
void jv_stereo_enable_reanchoring(JVStereoPlayout* playout);
/* Also turns reanchoring on. */
void jv_stereo_enable_ordered_reanchoring(JVStereoPlayout* playout);
/* maxGapFrames: longest hole that may be concealed or skipped; minLeadFrames: frames that must lie beyond
 * the hole. Taken (true) only with ordered reanchoring on, 1 ≤ minLeadFrames ≤ maxGapFrames,
 * maxGapFrames ≤ 4,095, maxGapFrames < capacityFrames and maxGapFrames ≤ rateHz × 3 / 100; otherwise
 * ignored (false). */
bool jv_stereo_enable_ordered_gap_concealment(JVStereoPlayout* playout, uint32_t maxGapFrames, uint32_t minLeadFrames);
void jv_stereo_enable_render_cushion(JVStereoPlayout* playout);
/* Accepted when 2 ≤ targetFrames < capacityFrames. */
bool jv_stereo_set_target(JVStereoPlayout* playout, uint32_t targetFrames);
/* The same, and only before the first push. */
bool jv_stereo_set_initial_target(JVStereoPlayout* playout, uint32_t targetFrames);

/* Pusher side. first: frame index of samples' first frame; samples: 2 × frames interleaved floats;
 * frames: 1 … capacityFrames. False when refused or when the buffer has failed. */
bool jv_stereo_push(JVStereoPlayout* playout, uint64_t first, const float* samples, uint32_t frames);
/* Renderer side. output: 2 × frames floats. */
void jv_stereo_render(JVStereoPlayout* playout, float* output, uint32_t frames);

uint64_t jv_stereo_buffered(const JVStereoPlayout* playout);
bool jv_stereo_has_render_cushion(const JVStereoPlayout* playout);
uint64_t jv_stereo_consumed(const JVStereoPlayout* playout);
uint64_t jv_stereo_missing(const JVStereoPlayout* playout);
uint64_t jv_stereo_waiting(const JVStereoPlayout* playout);
uint64_t jv_stereo_late(const JVStereoPlayout* playout);
uint64_t jv_stereo_rebuffers(const JVStereoPlayout* playout);
uint64_t jv_stereo_rendered(const JVStereoPlayout* playout);
uint64_t jv_stereo_audio_frames(const JVStereoPlayout* playout);
uint64_t jv_stereo_concealed(const JVStereoPlayout* playout);
uint64_t jv_stereo_skipped(const JVStereoPlayout* playout);
uint64_t jv_stereo_longest_gap(const JVStereoPlayout* playout);
uint32_t jv_stereo_maximum_render_frames(const JVStereoPlayout* playout);
bool jv_stereo_rebuffering(const JVStereoPlayout* playout);
bool jv_stereo_failed(const JVStereoPlayout* playout);
double jv_stereo_correction(const JVStereoPlayout* playout);

#ifdef __cplusplus
}
#endif

#endif
