/*
 * Internal to the audio core (not part of its interface): the rate-correction rule that the mono and
 * the stereo playout share, and the interpolation both use between neighbouring samples.
 *
 * The renderer steps through the buffer by 1 + correction input frames per output frame. The
 * correction works the distance between what is buffered and the target off over
 * JV_RATE_CORRECTION_HORIZON_SECONDS, and never exceeds JV_RATE_CORRECTION_LIMIT (0.1 %) either way,
 * so that the pitch change stays inaudible. Pure functions: real-time safe.
 */
#ifndef JORVALE_AUDIOCORE_JVRATECORRECTION_H
#define JORVALE_AUDIOCORE_JVRATECORRECTION_H

#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

/* Largest correction either way, as a fraction of the nominal rate. */
#define JV_RATE_CORRECTION_LIMIT 0.001
/* Seconds over which a distance from the target is worked off. */
#define JV_RATE_CORRECTION_HORIZON_SECONDS 10.0

/* bufferedFrames: frames between the render position and the newest frame; targetFrames: the latency
 * kept; rateHz: at least 1. Positive when more than the target is buffered (play faster). */
static inline double jv_rate_correction(double bufferedFrames, uint32_t targetFrames, uint32_t rateHz) {
  double correction =
      (bufferedFrames - (double)targetFrames) / ((double)rateHz * JV_RATE_CORRECTION_HORIZON_SECONDS);
  if (correction > JV_RATE_CORRECTION_LIMIT) {
    return JV_RATE_CORRECTION_LIMIT;
  }
  if (correction < -JV_RATE_CORRECTION_LIMIT) {
    return -JV_RATE_CORRECTION_LIMIT;
  }
  return correction;
}

/* The renderer publishes its last correction for readers on other threads as the bits of a double, so
 * that a reader never sees a torn value. */
static inline void jv_rate_correction_publish(_Atomic uint64_t* slot, double correction) {
  uint64_t bits;
  memcpy(&bits, &correction, sizeof bits);
  atomic_exchange_explicit(slot, bits, memory_order_relaxed);
}

static inline double jv_rate_correction_read(const _Atomic uint64_t* slot) {
  uint64_t bits = atomic_load_explicit((_Atomic uint64_t*)slot, memory_order_relaxed);
  double correction;
  memcpy(&correction, &bits, sizeof correction);
  return correction;
}

/* The value at fraction (0 ... 1) of the way from current toward next. */
static inline float jv_interpolate(float current, float next, float fraction) {
  return fraction * (next - current) + current;
}

#endif
