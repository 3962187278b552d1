/*
 * Passes stereo frames from a writer to a reader through a fixed ring, without locks. Each slot's
 * stamp names the frame it holds, so a reader detects missing, overwritten or half-written frames
 * and outputs silence for them.
 */
#include "AudioCore/JVLoopback.h"

#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

/* Holds frame index t when stamp = t + 1; 0 is empty or being written. */
typedef struct JVLoopbackSlot {
  _Atomic uint64_t frame; /* the two floats' bits, left in the low half */
  _Atomic uint64_t stamp;
} JVLoopbackSlot;

static JVLoopbackSlot loopback[JV_LOOPBACK_FRAMES];

void jv_loopback_write(int64_t first, const JVStereoFrame* frames, uint32_t count) {
  if (first < 0 || frames == NULL) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t t = (uint64_t)first + i;
    JVLoopbackSlot* slot = &loopback[t % JV_LOOPBACK_FRAMES];
    uint64_t bits;
    memcpy(&bits, &frames[i], sizeof bits);
    /* Clearing the stamp first means a reader that picks up the new bits also sees the stamp
       changed and drops the frame. */
    atomic_store_explicit(&slot->stamp, 0, memory_order_release);
    atomic_store_explicit(&slot->frame, bits, memory_order_release);
    atomic_store_explicit(&slot->stamp, t + 1, memory_order_release);
  }
}

void jv_loopback_read(int64_t first, JVStereoFrame* output, uint32_t count) {
  if (output == NULL) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    /* Unsigned, so that no index near either end of the range overflows. */
    uint64_t t = (uint64_t)first + i;
    JVStereoFrame frame = {0.0f, 0.0f};
    /* A negative start wraps to a huge index and is silent until it reaches 0: from -2, the third
       frame is index 0. Without this test, index -1 would expect stamp 0 and match an empty slot. */
    if (first >= 0 || t < (uint64_t)INT64_MAX + 1u) {
      JVLoopbackSlot* slot = &loopback[t % JV_LOOPBACK_FRAMES];
      uint64_t stamp = atomic_load_explicit(&slot->stamp, memory_order_acquire);
      if (stamp == t + 1) {
        uint64_t bits = atomic_load_explicit(&slot->frame, memory_order_acquire);
        /* The second look at the stamp rejects bits replaced in between. */
        if (atomic_load_explicit(&slot->stamp, memory_order_acquire) == stamp) {
          memcpy(&frame, &bits, sizeof frame);
        }
      }
    }
    output[i] = frame;
  }
}

void jv_loopback_reset(void) {
  for (size_t i = 0; i < JV_LOOPBACK_FRAMES; ++i) {
    /* Clearing stamps is enough, as the old bits can no longer match an index. */
    atomic_exchange_explicit(&loopback[i].stamp, 0, memory_order_acq_rel);
  }
}
