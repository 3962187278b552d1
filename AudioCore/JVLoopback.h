/*
 * The loopback ring: one process-wide ring of the latest 131,072 stereo frames, addressed by absolute
 * frame index (the device's sample time), through which a virtual device hands what is played into
 * its output back on its input. A read returns exactly the frames of the asked indices, or silence
 * where a frame is not held (never written, overwritten, negative index, or being written).
 *
 * Threading: writers and readers on any real-time threads, no locks; two writers must not write the
 * same index at once. Storage is static: nothing allocates.
 */
#ifndef JORVALE_AUDIOCORE_JVLOOPBACK_H
#define JORVALE_AUDIOCORE_JVLOOPBACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One stereo frame, left then right (the layout of interleaved stereo 32-bit float). */
typedef struct JVStereoFrame {
  float left;
  float right;
} JVStereoFrame;

enum { JV_LOOPBACK_FRAMES = 131072 };

/* first: frame index of frames[0]; a negative index stores nothing at all. count: frames. */
void jv_loopback_write(int64_t first, const JVStereoFrame* frames, uint32_t count);
/* Fills output[0 … count − 1] with the frames of indices first … first + count − 1. */
void jv_loopback_read(int64_t first, JVStereoFrame* output, uint32_t count);
/* Empties every slot. */
void jv_loopback_reset(void);

#ifdef __cplusplus
}
#endif

#endif
