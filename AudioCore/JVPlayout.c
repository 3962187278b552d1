/*
 * Turns mono samples that arrive at absolute positions, possibly late or out of order, into a
 * steady stereo output. jv_playout_push stamps each sample into the slot of its position and
 * advances the head; jv_playout_render stays silent until the head is far enough along, then steps
 * a fractional position through the slots and interpolates. The two threads meet in the atomic
 * head, the slot stamps and renderPosition, which tells the pusher what is too late to store.
 * Running short of data ends playing and starts a new wait.
 */
#include "AudioCore/JVPlayout.h"
#include "AudioCore/JVRateCorrection.h"

#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

/* Must be a power of two, as must its halves in slot_count, because positions are mapped to slots
   with a bit mask. */
#define JV_PLAYOUT_MAX_SLOTS 131072u
/* More than this many seconds beyond the target in the buffer is a backlog: the renderer jumps back to the
 * target instead of working it off through the rate correction. */
#define JV_PLAYOUT_BACKLOG_SECONDS 0.25
/* The slots hold at least this many seconds of audio beyond the target. */
#define JV_PLAYOUT_SLOT_SECONDS 0.5

/* Holds position p when stamp = p + 1; 0 is empty or being written. */
typedef struct JVPlayoutSlot {
  _Atomic uint64_t value; /* the sample's bits in the low half */
  _Atomic uint64_t stamp;
} JVPlayoutSlot;

struct JVPlayout {
  /* One past the highest position pushed so far; it only grows, even when pushes arrive out of
     order. */
  _Atomic uint64_t head; /* pusher */
  _Atomic uint64_t missing;
  _Atomic uint64_t late;
  /* Whole part of position at the end of the last playing render; silent renders leave it as it
     was. */
  _Atomic uint64_t renderPosition; /* renderer */
  _Atomic uint64_t rendered;
  _Atomic uint64_t waiting;
  _Atomic uint64_t rebuffers;
  _Atomic uint64_t original;
  _Atomic uint64_t longestGap;
  _Atomic uint64_t correction; /* bits of a double, so a reader never sees a torn value */
  uint32_t rateHz;
  uint32_t targetFrames;
  uint32_t mask;
  /* Renderer only from here. */
  double position;
  bool playing;
  /* Head value that must be reached before playing resumes after an underrun. */
  uint64_t resumeAt;
  /* Length of the current run of output frames without a real sample, carried over from one render
     call to the next. */
  uint64_t gap;
  bool hasAudio;
  JVPlayoutSlot slots[];
};

/* Halves the maximum while the half still exceeds the need. At 48,000 Hz with a target of 960 the
   need is 24,960: 65,536 and 32,768 pass, 16,384 does not, so 32,768 is returned. */
static uint32_t slot_count(uint32_t rateHz, uint32_t targetFrames) {
  uint64_t needed = (uint64_t)(JV_PLAYOUT_SLOT_SECONDS * (double)rateHz) + targetFrames;
  uint32_t count = JV_PLAYOUT_MAX_SLOTS;
  while (count > 1 && (uint64_t)(count / 2) > needed) {
    count /= 2;
  }
  return count;
}

JVPlayout* jv_playout_create(uint32_t rateHz, uint32_t targetFrames) {
  if (rateHz == 0) {
    return NULL;
  }
  uint32_t count = slot_count(rateHz, targetFrames);
  /* Zeroed memory is the start state: stamp 0 marks each slot empty, and playing and hasAudio are
     false. */
  JVPlayout* playout = (JVPlayout*)calloc(1, sizeof(JVPlayout) + (size_t)count * sizeof(JVPlayoutSlot));
  if (playout == NULL) {
    return NULL;
  }
  playout->rateHz = rateHz;
  playout->targetFrames = targetFrames;
  playout->mask = count - 1;
  return playout;
}

void jv_playout_destroy(JVPlayout* playout) { free(playout); }

uint32_t jv_playout_slot_count(const JVPlayout* playout) { return playout == NULL ? 0 : playout->mask + 1; }

void jv_playout_push(JVPlayout* playout, uint64_t position, const float* samples, uint32_t count) {
  if (playout == NULL || (samples == NULL && count > 0)) {
    return;
  }
  uint64_t renderPosition = atomic_load_explicit(&playout->renderPosition, memory_order_acquire);
  uint64_t late = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t p = position + i;
    if (p < renderPosition) {
      ++late;
      continue;
    }
    uint32_t bits;
    memcpy(&bits, &samples[i], sizeof bits);
    JVPlayoutSlot* slot = &playout->slots[p & playout->mask];
    /* The stamp is cleared before the value changes and set after it, so a slot caught midway
       fails the reader's check. The release on the value matters too: a reader that picks up the
       new bits also sees the cleared stamp on its second look. */
    atomic_store_explicit(&slot->stamp, 0, memory_order_release);
    atomic_store_explicit(&slot->value, bits, memory_order_release);
    atomic_store_explicit(&slot->stamp, p + 1, memory_order_release);
  }
  if (late > 0) {
    atomic_fetch_add_explicit(&playout->late, late, memory_order_relaxed);
  }
  uint64_t end = position + count;
  if (end < position) {
    end = UINT64_MAX; /* a push past the end of the timeline keeps the head at its end */
  }
  /* Only the pusher stores the head, so a relaxed load is enough here. A block that fills an older
     hole leaves the head alone. */
  uint64_t head = atomic_load_explicit(&playout->head, memory_order_relaxed);
  if (end > head) {
    atomic_store_explicit(&playout->head, end, memory_order_release);
  }
}

/* The sample of position p when its slot holds it before and after the read. */
static bool read_sample(JVPlayout* playout, uint64_t p, float* out) {
  JVPlayoutSlot* slot = &playout->slots[p & playout->mask];
  uint64_t stamp = atomic_load_explicit(&slot->stamp, memory_order_acquire);
  /* Positions one ring length apart share a slot, so a different stamp means that p was not
     stored, was replaced or is being written. On failure *out is left untouched. */
  if (stamp != p + 1) {
    return false;
  }
  uint64_t value = atomic_load_explicit(&slot->value, memory_order_acquire);
  if (atomic_load_explicit(&slot->stamp, memory_order_acquire) != stamp) {
    return false;
  }
  uint32_t bits = (uint32_t)value;
  memcpy(out, &bits, sizeof bits);
  return true;
}

static void note_gap(JVPlayout* playout, uint64_t frames) {
  /* Silence before the first real sample does not count as a gap. */
  if (!playout->hasAudio) {
    return;
  }
  playout->gap += frames;
  if (playout->gap > atomic_load_explicit(&playout->longestGap, memory_order_relaxed)) {
    atomic_store_explicit(&playout->longestGap, playout->gap, memory_order_relaxed);
  }
}

static void render_silence(JVPlayout* playout, float* output, uint32_t frames) {
  note_gap(playout, frames);
  atomic_fetch_add_explicit(&playout->waiting, frames, memory_order_relaxed);
  memset(output, 0, (size_t)frames * 2u * sizeof(float));
}

void jv_playout_render(JVPlayout* playout, float* output, uint32_t frames) {
  if (playout == NULL || (output == NULL && frames > 0)) {
    return;
  }
  atomic_fetch_add_explicit(&playout->rendered, frames, memory_order_relaxed);
  uint64_t h = atomic_load_explicit(&playout->head, memory_order_acquire);
  if (!playout->playing) {
    /* The first test also keeps the subtraction below from wrapping under zero. */
    if (h < playout->targetFrames || h < playout->resumeAt) {
      render_silence(playout, output, frames);
      return;
    }
    playout->position = (double)(h - playout->targetFrames);
    playout->playing = true;
  }
  double buffered = (double)h - playout->position;
  /* A block is rendered whole or not at all. With the head at 10,000 and a target of 960, playing
     resumes once the head reaches 10,960, at position 10,000 or later, so frames still buffered
     now are skipped. */
  if ((double)frames > buffered) {
    playout->playing = false;
    playout->resumeAt = h + playout->targetFrames;
    atomic_fetch_add_explicit(&playout->rebuffers, 1, memory_order_relaxed);
    render_silence(playout, output, frames);
    return;
  }
  if (buffered > JV_PLAYOUT_BACKLOG_SECONDS * (double)playout->rateHz + (double)playout->targetFrames) {
    playout->position = (double)(h - playout->targetFrames);
  }
  /* After a backlog jump the correction still reflects the backlog: it sits at its limit this once. */
  double correction = jv_rate_correction(buffered, playout->targetFrames, playout->rateHz);
  jv_rate_correction_publish(&playout->correction, correction);
  /* With 1,200 frames buffered against a target of 960 at 48,000 Hz the correction is 240 /
     480,000 = 0.0005, so 1,000 output frames consume 1,000.5 input frames. */
  double step = 1.0 + correction;
  uint64_t present = 0;
  uint64_t absent = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    uint64_t p = (uint64_t)playout->position;
    float current = 0.0f;
    float next = 0.0f;
    bool hasCurrent = read_sample(playout, p, &current);
    bool hasNext = read_sample(playout, p + 1, &next);
    if (hasCurrent) {
      ++present;
      playout->hasAudio = true;
      playout->gap = 0;
    } else {
      current = 0.0f;
      note_gap(playout, 1);
      ++absent;
    }
    /* Without a right neighbour the current value is held instead of blending toward zero. If only
       the current sample is absent, the blend starts from zero. */
    if (!hasNext) {
      next = current;
    }
    float sample = jv_interpolate(current, next, (float)(playout->position - (double)p));
    output[2u * i] = sample;
    output[2u * i + 1u] = sample;
    playout->position += step;
  }
  if (absent > 0) {
    atomic_fetch_add_explicit(&playout->missing, absent, memory_order_relaxed);
  }
  /* Each pass of the loop counted its frame once, as present or absent, which keeps rendered equal
     to waiting + original + missing after the call. */
  atomic_fetch_add_explicit(&playout->original, present, memory_order_relaxed);
  atomic_store_explicit(&playout->renderPosition, (uint64_t)playout->position, memory_order_release);
}

/* The cast drops const because older C standards declare the atomic load with a non-const
   argument. Counters are loaded independently, so values read during a render need not add up. */
#define JV_PLAYOUT_COUNTER(name)                                                         \
  uint64_t jv_playout_##name(const JVPlayout* playout) {                                 \
    if (playout == NULL) {                                                               \
      return 0;                                                                          \
    }                                                                                    \
    return atomic_load_explicit(&((JVPlayout*)playout)->name, memory_order_relaxed);     \
  }

JV_PLAYOUT_COUNTER(missing)
JV_PLAYOUT_COUNTER(late)
JV_PLAYOUT_COUNTER(rendered)
JV_PLAYOUT_COUNTER(waiting)
JV_PLAYOUT_COUNTER(rebuffers)
JV_PLAYOUT_COUNTER(original)

uint64_t jv_playout_longest_gap(const JVPlayout* playout) {
  if (playout == NULL) {
    return 0;
  }
  return atomic_load_explicit(&((JVPlayout*)playout)->longestGap, memory_order_relaxed);
}

double jv_playout_correction(const JVPlayout* playout) {
  if (playout == NULL) {
    return 0.0;
  }
  return jv_rate_correction_read(&playout->correction);
}
