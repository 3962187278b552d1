/*
 * Moves stereo frames from a pushing thread to a rendering thread through a ring of stamped slots.
 * A push writes the slots first and then publishes head, so a renderer that sees the new head also
 * sees the frames below it. Each render reads from a fractional position, interpolates between
 * neighbouring frames at a step nudged by the rate correction, and publishes the whole part of the
 * position as consumed, which the pusher uses to judge late frames and overflow. With deadline
 * recovery on, the pusher also publishes where the run after the latest hole begins, and the
 * renderer conceals, skips or waits accordingly.
 */
#include "AudioCore/JVStereoPlayout.h"
#include "AudioCore/JVRateCorrection.h"

#include <math.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* A gap length takes the low 12 bits, so at most 4,095 frames, and the gap's start takes the bits
   above. */
#define JV_STEREO_GAP_BITS 12u
#define JV_STEREO_GAP_MASK ((1u << JV_STEREO_GAP_BITS) - 1u)
/* 2^52 is the limit because a gap start below it still fits in 64 bits after the 12-bit shift, and
   a double still holds every frame index exactly. */
#define JV_STEREO_MAX_END (1ull << 52)
/* Deadline recovery, as fractions of a second of the stream's rate (each at least one frame): the fade-in
 * after a hole (2 ms), the longest hole concealed by fading the last frame out (10 ms), and the longest
 * hole the ordered gap concealment may be configured for (30 ms). */
#define JV_STEREO_FADE_DIVISOR 500u
/* At 48,000 Hz this gives 480 frames, and the fade divisor gives 96. */
#define JV_STEREO_CONCEAL_DIVISOR 100u
#define JV_STEREO_MAX_GAP_PER_100_SECONDS 3u

/* Holds frame t when stamp = t + 1; 0 is empty or being written. */
typedef struct JVStereoSlot {
  /* Both channels share one atomic word, so a reader can't get the left of one frame with the
     right of another. */
  _Atomic uint64_t frame; /* left in the low half, right in the high half */
  _Atomic uint64_t stamp;
} JVStereoSlot;

struct JVStereoPlayout {
  JVStereoSlot slots[JV_STEREO_SLOTS];
  /* One past the highest frame index pushed; it never moves back. */
  _Atomic uint64_t head;     /* pusher */
  _Atomic uint64_t consumed; /* renderer */
  _Atomic uint64_t missing, waiting, late, rebuffers, rendered;
  /* Start of the unbroken run that ends at head, raised where needed so that the run is no longer
     than capacityFrames. */
  _Atomic uint64_t anchor;     /* pusher */
  _Atomic uint64_t pendingGap; /* pusher: gap start << 12 | gap length */
  _Atomic uint64_t audioFrames, concealed, skipped;
  _Atomic uint64_t longestGap;
  /* Nothing clears this: once it is set, every later render is silent. */
  _Atomic bool failed;
  _Atomic bool rebuffering;
  _Atomic uint64_t correction; /* bits of a double */
  uint32_t rateHz, capacityFrames;
  _Atomic uint32_t targetFrames;
  _Atomic uint32_t maximumRenderFrames;
  /* Renderer only from here, options excepted (set before use). */
  double position;
  bool playing, started, deadlineRecovery, reanchoring, orderedReanchoring, renderCushion;
  /* Frames concealed since the last received one, fade-in frames still to play, and frames already
     held back in this outage. */
  uint32_t concealRun, fadeIn, reanchorUsed;
  uint32_t maxGapFrames, minLeadFrames;
  /* Frames without received audio since the last received one, both concealed and silent; it runs
     on across render calls. */
  uint64_t currentGap;
  float lastLeft, lastRight;
};

static uint64_t load64(const _Atomic uint64_t* value) {
  /* The cast only drops const for the atomic load. Acquire pairs with the release stores, so
     whatever was written before the value was published is visible too. */
  return atomic_load_explicit((_Atomic uint64_t*)value, memory_order_acquire);
}

static void add64(_Atomic uint64_t* value, uint64_t amount) {
  if (amount > 0) {
    atomic_fetch_add_explicit(value, amount, memory_order_relaxed);
  }
}

static uint64_t pack(float left, float right) {
  uint32_t l, r;
  memcpy(&l, &left, sizeof l);
  memcpy(&r, &right, sizeof r);
  return (uint64_t)l | ((uint64_t)r << 32);
}

static void unpack(uint64_t bits, float* left, float* right) {
  uint32_t l = (uint32_t)bits;
  uint32_t r = (uint32_t)(bits >> 32);
  memcpy(left, &l, sizeof l);
  memcpy(right, &r, sizeof r);
}

/* The frame of index t when its slot holds it before and after the read. */
static bool read_frame(JVStereoPlayout* s, uint64_t t, float* left, float* right) {
  /* Frames 16,384 apart share a slot; the stamp tells which of them it holds. */
  JVStereoSlot* slot = &s->slots[t % JV_STEREO_SLOTS];
  uint64_t stamp = atomic_load_explicit(&slot->stamp, memory_order_acquire);
  if (stamp != t + 1) {
    return false;
  }
  uint64_t bits = atomic_load_explicit(&slot->frame, memory_order_acquire);
  /* A changed stamp means the pusher reused the slot during the read, so bits may belong to
     another frame. */
  if (atomic_load_explicit(&slot->stamp, memory_order_acquire) != stamp) {
    return false;
  }
  unpack(bits, left, right);
  return true;
}

static void publish_consumed(JVStereoPlayout* s) {
  /* Truncating keeps the frame under a fractional position unconsumed: at 480.5, frame 480 is
     still needed for interpolation. Called after a render's reads, so the pusher doesn't count
     slots as passed while they are being read. */
  atomic_store_explicit(&s->consumed, (uint64_t)s->position, memory_order_release);
}

JVStereoPlayout* jv_stereo_create(uint32_t rateHz, uint32_t targetFrames, uint32_t capacityFrames) {
  if (rateHz == 0 || targetFrames < 2 || targetFrames >= capacityFrames || capacityFrames >= JV_STEREO_SLOTS) {
    return NULL;
  }
  /* Zeroed memory is the starting state: every stamp is 0, meaning empty, and all modes are off. */
  JVStereoPlayout* s = (JVStereoPlayout*)calloc(1, sizeof(JVStereoPlayout));
  if (s == NULL) {
    return NULL;
  }
  s->rateHz = rateHz;
  s->capacityFrames = capacityFrames;
  atomic_store_explicit(&s->targetFrames, targetFrames, memory_order_relaxed);
  return s;
}

void jv_stereo_destroy(JVStereoPlayout* playout) { free(playout); }

void jv_stereo_enable_deadline_recovery(JVStereoPlayout* playout) {
  if (playout != NULL) {
    playout->deadlineRecovery = true;
  }
}

void jv_stereo_enable_reanchoring(JVStereoPlayout* playout) {
  if (playout != NULL) {
    playout->reanchoring = true;
  }
}

void jv_stereo_enable_ordered_reanchoring(JVStereoPlayout* playout) {
  if (playout != NULL) {
    playout->reanchoring = true;
    playout->orderedReanchoring = true;
  }
}

bool jv_stereo_enable_ordered_gap_concealment(JVStereoPlayout* playout, uint32_t maxGapFrames, uint32_t minLeadFrames) {
  /* Ordered reanchoring must be enabled before this call. The product is taken in 64 bits so that
     a high rate can't overflow it; 48,000 Hz allows 1,440 frames. */
  if (playout == NULL || !playout->orderedReanchoring || minLeadFrames < 1 || minLeadFrames > maxGapFrames ||
      maxGapFrames > JV_STEREO_GAP_MASK || maxGapFrames >= playout->capacityFrames ||
      (uint64_t)maxGapFrames > (uint64_t)playout->rateHz * JV_STEREO_MAX_GAP_PER_100_SECONDS / 100u) {
    return false;
  }
  playout->maxGapFrames = maxGapFrames;
  playout->minLeadFrames = minLeadFrames;
  return true;
}

void jv_stereo_enable_render_cushion(JVStereoPlayout* playout) {
  if (playout != NULL) {
    playout->renderCushion = true;
  }
}

bool jv_stereo_set_target(JVStereoPlayout* playout, uint32_t targetFrames) {
  if (playout == NULL || targetFrames < 2 || targetFrames >= playout->capacityFrames) {
    return false;
  }
  /* The renderer loads the target once per call, so a change applies from the next render. */
  atomic_store_explicit(&playout->targetFrames, targetFrames, memory_order_relaxed);
  return true;
}

bool jv_stereo_set_initial_target(JVStereoPlayout* playout, uint32_t targetFrames) {
  if (playout == NULL || load64(&playout->head) != 0) {
    return false;
  }
  return jv_stereo_set_target(playout, targetFrames);
}

static void fail(JVStereoPlayout* s) { atomic_exchange_explicit(&s->failed, true, memory_order_acq_rel); }

bool jv_stereo_push(JVStereoPlayout* s, uint64_t first, const float* samples, uint32_t frames) {
  /* The last test keeps first + frames from wrapping past 64 bits. */
  if (s == NULL || samples == NULL || frames == 0 || frames > s->capacityFrames || first > UINT64_MAX - frames) {
    return false;
  }
  uint64_t end = first + frames;
  uint64_t head = atomic_load_explicit(&s->head, memory_order_relaxed);
  /* One snapshot serves the whole push, even if the renderer moves on meanwhile. */
  uint64_t consumed = load64(&s->consumed);
  if (s->deadlineRecovery) {
    /* Frames must arrive in order here, so a repeat or overlap fails the buffer: with head at 960,
       a push at 480 is refused. Running too far ahead is no failure; the anchor is raised instead. */
    if (first < head || end > JV_STEREO_MAX_END) {
      fail(s);
      return false;
    }
  } else if (end > consumed && end - consumed > s->capacityFrames) {
    /* A push that lies wholly behind the render position is late, not an overflow. */
    fail(s);
    return false;
  }
  /* Clearing the stamp can be left out where no reader can be looking at the slot's older frame. */
  bool clearStamp = !(s->deadlineRecovery && (end <= JV_STEREO_SLOTS || end - JV_STEREO_SLOTS <= consumed));
  uint64_t late = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    uint64_t t = first + i;
    /* A late frame must not be stored, since its slot may already hold an unread frame 16,384
       higher. */
    if (t < consumed) {
      ++late;
      continue;
    }
    float left = samples[2u * i];
    float right = samples[2u * i + 1u];
    /* One NaN or infinity fails the whole buffer. Head is not advanced, so the frames stored
       before it stay unpublished. */
    if (!isfinite(left) || !isfinite(right)) {
      add64(&s->late, late);
      fail(s);
      return false;
    }
    JVStereoSlot* slot = &s->slots[t % JV_STEREO_SLOTS];
    /* With the stamp cleared first, a reader can't accept the new frame under the old stamp. It is
       skipped only when the slots are unused so far or their older frames lie behind consumed. */
    if (clearStamp) {
      atomic_store_explicit(&slot->stamp, 0, memory_order_release);
    }
    /* The frame goes in before its stamp, so a reader that sees t + 1 also sees the samples. */
    atomic_store_explicit(&slot->frame, pack(left, right), memory_order_release);
    atomic_store_explicit(&slot->stamp, t + 1, memory_order_release);
  }
  add64(&s->late, late);
  if (s->deadlineRecovery) {
    uint64_t base;
    if (first > head) {
      /* With head at 960, a push of 240 frames at 1,200 leaves a gap of 240, sets the anchor to
         1,200 and moves head to 1,440. */
      uint64_t gap = first - head;
      if (s->maxGapFrames != 0) {
        /* A gap too long to conceal stores 0, so that an older gap can't be taken for this one. */
        uint64_t pending = gap <= s->maxGapFrames ? (head << JV_STEREO_GAP_BITS) | gap : 0;
        atomic_store_explicit(&s->pendingGap, pending, memory_order_release);
      }
      base = first;
    } else {
      base = atomic_load_explicit(&s->anchor, memory_order_relaxed);
    }
    uint64_t anchor = base;
    /* With a capacity of 4,800, an end of 10,000 raises the anchor to at least 5,200. The first
       test keeps the subtraction from wrapping below zero. */
    if (end > s->capacityFrames && end - s->capacityFrames > anchor) {
      anchor = end - s->capacityFrames;
    }
    atomic_store_explicit(&s->anchor, anchor, memory_order_release);
  }
  /* Stored last, so a renderer that sees this head finds the slots, gap and anchor at least as
     new. Basic mode accepts pushes out of order, hence the test. */
  if (end > head) {
    atomic_store_explicit(&s->head, end, memory_order_release);
  }
  return !atomic_load_explicit(&s->failed, memory_order_acquire);
}

static void silence(float* output, uint32_t frames) { memset(output, 0, (size_t)frames * 2u * sizeof(float)); }

static void render_basic(JVStereoPlayout* s, float* output, uint32_t frames) {
  uint64_t head = load64(&s->head);
  uint32_t target = atomic_load_explicit(&s->targetFrames, memory_order_relaxed);
  if (!s->playing) {
    /* Playing begins at frame 0 in this mode, so the stream has to begin there: a missing frame 0
       fails the buffer on the first playing render. */
    if (head < target) {
      add64(&s->waiting, frames);
      silence(output, frames);
      return;
    }
    s->position = 0.0;
    s->playing = true;
  }
  double buffered = (double)head - s->position;
  /* The whole request must be buffered beforehand. At position 480.5 with head at 960 only 479.5
     frames remain, so a request for 480 fails. */
  if ((double)frames > buffered || buffered > (double)s->capacityFrames) {
    add64(&s->rebuffers, 1);
    add64(&s->waiting, frames);
    fail(s);
    silence(output, frames);
    return;
  }
  double correction = jv_rate_correction(buffered, target, s->rateHz);
  jv_rate_correction_publish(&s->correction, correction);
  double step = 1.0 + correction;
  for (uint32_t i = 0; i < frames; ++i) {
    uint64_t p = (uint64_t)s->position;
    float left, right;
    if (!read_frame(s, p, &left, &right)) {
      add64(&s->missing, 1);
      fail(s);
      silence(output + 2u * i, frames - i);
      break;
    }
    float nextLeft, nextRight;
    /* At the newest frame there may be no successor yet, so the current frame stands in for it. */
    if (!read_frame(s, p + 1, &nextLeft, &nextRight)) {
      nextLeft = left;
      nextRight = right;
    }
    /* Subtracting in double before narrowing keeps the fraction precise at large positions. */
    float frac = (float)(s->position - (double)p);
    output[2u * i] = jv_interpolate(left, nextLeft, frac);
    output[2u * i + 1u] = jv_interpolate(right, nextRight, frac);
    s->position += step;
  }
  publish_consumed(s);
}

/* During an outage the position follows real time, except that with reanchoring up to `capacityFrames`
 * frames per start are held back to re-anchor on. */
static void silence_during_recovery(JVStereoPlayout* s, uint32_t frames) {
  s->currentGap += frames;
  /* Ordered reanchoring holds the position still, so an outage by itself skips no frames. */
  if (s->orderedReanchoring) {
    return;
  }
  uint32_t allowance = 0;
  if (s->reanchoring) {
    /* With a capacity of 4,800 and 4,700 already used, a silent call of 480 holds back 100 frames
       and advances the position by 380. */
    uint32_t left = s->capacityFrames - s->reanchorUsed;
    allowance = frames < left ? frames : left;
    s->reanchorUsed += allowance;
  }
  s->position += (double)(frames - allowance);
}

static void note_longest_gap(JVStereoPlayout* s, uint64_t candidate) {
  /* Only the renderer writes this value, so a separate load and store are enough. */
  if (candidate > atomic_load_explicit(&s->longestGap, memory_order_relaxed)) {
    atomic_store_explicit(&s->longestGap, candidate, memory_order_relaxed);
  }
}

static void render_deadline(JVStereoPlayout* s, float* output, uint32_t frames) {
  if (s->renderCushion && frames > atomic_load_explicit(&s->maximumRenderFrames, memory_order_relaxed)) {
    atomic_store_explicit(&s->maximumRenderFrames, frames, memory_order_relaxed);
  }
  /* Head is loaded first because the pusher stores it last; the anchor and gap read next are then
     never older than this head, though they may be newer. */
  uint64_t head = load64(&s->head);
  uint64_t anchor = load64(&s->anchor);
  uint64_t pendingGap = load64(&s->pendingGap);
  uint32_t target = atomic_load_explicit(&s->targetFrames, memory_order_relaxed);
  uint32_t fadeLength = s->rateHz / JV_STEREO_FADE_DIVISOR > 0 ? s->rateHz / JV_STEREO_FADE_DIVISOR : 1u;
  uint32_t concealLimit = s->rateHz / JV_STEREO_CONCEAL_DIVISOR > 0 ? s->rateHz / JV_STEREO_CONCEAL_DIVISOR : 1u;
  uint64_t p = (uint64_t)s->position;
  /* Too far behind, playing stops, but the block below can restart it in the same call. With
     position 1,000, head 6,000, capacity 4,800, target 960 and no hole, it resumes at 5,040 and
     counts 4,040 skipped. */
  if (s->playing && head > p && head - p > s->capacityFrames) {
    add64(&s->rebuffers, 1);
    s->playing = false;
  }
  if (!s->playing) {
    uint32_t threshold = target;
    /* After an outage without reanchoring, a smaller fill is enough to resume: 480 frames instead
       of a target of 960 at 48,000 Hz. */
    if (s->started && !s->reanchoring && concealLimit < target) {
      threshold = concealLimit;
    }
    /* Only frames past both the anchor and the position count towards the threshold, as there may
       be a hole before the anchor. */
    uint64_t base = anchor > p ? anchor : p;
    if (head < base || head - base < threshold) {
      if (s->started) {
        silence_during_recovery(s, frames);
        note_longest_gap(s, s->currentGap);
      }
      add64(&s->waiting, frames);
      silence(output, frames);
      /* The initial fill is waiting but not rebuffering, hence started rather than true. */
      atomic_store_explicit(&s->rebuffering, s->started, memory_order_relaxed);
      publish_consumed(s);
      return;
    }
    uint64_t start = base;
    /* A restart drops the excess over the target so that an outage adds no lasting delay; the
       first start keeps everything from base. */
    if (s->started && head - base > target) {
      start = head - target;
    }
    if (s->started && start > p) {
      add64(&s->skipped, start - p);
    }
    if (start > p) {
      s->position = (double)start;
    }
    if (s->started) {
      s->fadeIn = fadeLength;
    }
    s->playing = true;
    s->started = true;
    s->concealRun = 0;
    s->reanchorUsed = 0;
  }
  double correction = jv_rate_correction((double)head - s->position, target, s->rateHz);
  jv_rate_correction_publish(&s->correction, correction);
  double step = 1.0 + correction;
  uint64_t audio = 0, concealed = 0, skipped = 0;
  uint64_t longest = atomic_load_explicit(&s->longestGap, memory_order_relaxed);
  uint64_t gapStart = pendingGap >> JV_STEREO_GAP_BITS;
  uint64_t gapLength = pendingGap & JV_STEREO_GAP_MASK;
  for (uint32_t i = 0; i < frames; ++i) {
    p = (uint64_t)s->position;
    float left = 0.0f, right = 0.0f;
    bool received = p < head && read_frame(s, p, &left, &right);
    /* Fades the last output to zero: with a limit of 480, the gain runs from 479/480 down to 0.
       The position advances by exactly one per frame, so the hole keeps its own length. */
    if (!received && s->concealRun < concealLimit) {
      s->concealRun += 1;
      float gain = 1.0f - (float)s->concealRun / (float)concealLimit;
      output[2u * i] = s->lastLeft * gain;
      output[2u * i + 1u] = s->lastRight * gain;
      s->currentGap += 1;
      ++concealed;
      s->position += 1.0;
      continue;
    }
    if (!received) {
      /* The first test also keeps maxGapFrames - concealRun from wrapping, and makes every such
         hole an underrun when gap concealment is off. With a maximum of 1,440, 480 concealed,
         position 5,480 and anchor 5,900, the remaining 420 fit in the 960 left. */
      bool underrun = s->concealRun >= s->maxGapFrames || anchor >= head || p >= anchor ||
                      anchor - p > (uint64_t)(s->maxGapFrames - s->concealRun) || head - anchor < s->minLeadFrames;
      if (!underrun) {
        /* Jumping over the rest of the hole needs a full request and the target beyond it, and the
           recorded gap must end exactly at the anchor, which the capacity limit may have raised. */
        if (head - anchor >= frames && head - anchor >= target && gapStart <= p && gapStart + gapLength == anchor &&
            read_frame(s, anchor, &left, &right)) {
          skipped += anchor - p;
          s->position = (double)anchor;
          p = anchor;
          received = true;
        } else if (head - anchor >= frames) {
          output[2u * i] = 0.0f;
          output[2u * i + 1u] = 0.0f;
          s->concealRun += 1;
          s->currentGap += 1;
          ++concealed;
          s->position += 1.0;
          continue;
        } else {
          underrun = true;
        }
      }
      if (underrun) {
        /* Frames already written in this call stay; the rest is silence, and the next render has
           to pass the start threshold again. */
        s->playing = false;
        add64(&s->rebuffers, 1);
        add64(&s->waiting, frames - i);
        silence(output + 2u * i, frames - i);
        silence_during_recovery(s, frames - i);
        break;
      }
    }
    /* A received frame. */
    if (s->currentGap > longest) {
      longest = s->currentGap;
    }
    s->currentGap = 0;
    float nextLeft, nextRight;
    if (!read_frame(s, p + 1, &nextLeft, &nextRight)) {
      nextLeft = left;
      nextRight = right;
    }
    if (s->concealRun > 0) {
      s->fadeIn = fadeLength;
    }
    float gain = 1.0f;
    if (s->fadeIn > 0) {
      /* With a fade of 96 frames, the gain climbs from 1/96 to 96/96. */
      gain = (float)(fadeLength + 1u - s->fadeIn) / (float)fadeLength;
      s->fadeIn -= 1;
    }
    float frac = (float)(s->position - (double)p);
    float outLeft = jv_interpolate(left, nextLeft, frac);
    float outRight = jv_interpolate(right, nextRight, frac);
    /* Kept before the fade-in gain is applied. */
    s->lastLeft = outLeft;
    s->lastRight = outRight;
    output[2u * i] = outLeft * gain;
    output[2u * i + 1u] = outRight * gain;
    s->concealRun = 0;
    ++audio;
    s->position += step;
  }
  add64(&s->audioFrames, audio);
  add64(&s->missing, concealed);
  add64(&s->concealed, concealed);
  add64(&s->skipped, skipped);
  /* Includes a hole still open when the call ends. */
  note_longest_gap(s, longest > s->currentGap ? longest : s->currentGap);
  atomic_store_explicit(&s->rebuffering, !s->playing, memory_order_relaxed);
  publish_consumed(s);
}

void jv_stereo_render(JVStereoPlayout* s, float* output, uint32_t frames) {
  if (s == NULL || (output == NULL && frames > 0)) {
    return;
  }
  add64(&s->rendered, frames);
  if (atomic_load_explicit(&s->failed, memory_order_acquire)) {
    silence(output, frames);
    return;
  }
  if (s->deadlineRecovery) {
    render_deadline(s, output, frames);
  } else {
    render_basic(s, output, frames);
  }
}

uint64_t jv_stereo_buffered(const JVStereoPlayout* s) {
  if (s == NULL) {
    return 0;
  }
  uint64_t head = load64(&s->head);
  uint64_t consumed = load64(&s->consumed);
  uint64_t anchor = load64(&s->anchor);
  /* Frames before the anchor are left out, as a hole may precede it: consumed 5,000, anchor 5,900
     and head 6,860 give 960. The loads are separate, so the comparison below also guards against
     wrapping. */
  uint64_t from = consumed > anchor ? consumed : anchor;
  return head > from ? head - from : 0;
}

bool jv_stereo_has_render_cushion(const JVStereoPlayout* s) {
  if (s == NULL) {
    return false;
  }
  uint32_t maximum = atomic_load_explicit((_Atomic uint32_t*)&s->maximumRenderFrames, memory_order_relaxed);
  /* The maximum and audioFrames are recorded only in deadline recovery, so basic mode never
     reports a cushion. */
  if (maximum == 0 || load64(&s->audioFrames) == 0 || jv_stereo_rebuffering(s) || jv_stereo_failed(s)) {
    return false;
  }
  return jv_stereo_buffered(s) >= maximum;
}

/* Each getter takes its own snapshot, so values read one after another may come from different
   renders. */
#define JV_STEREO_COUNTER(function, field)                        \
  uint64_t function(const JVStereoPlayout* s) {                   \
    return s == NULL ? 0 : load64(&s->field);                     \
  }

JV_STEREO_COUNTER(jv_stereo_consumed, consumed)
JV_STEREO_COUNTER(jv_stereo_missing, missing)
JV_STEREO_COUNTER(jv_stereo_waiting, waiting)
JV_STEREO_COUNTER(jv_stereo_late, late)
JV_STEREO_COUNTER(jv_stereo_rebuffers, rebuffers)
JV_STEREO_COUNTER(jv_stereo_rendered, rendered)
JV_STEREO_COUNTER(jv_stereo_audio_frames, audioFrames)
JV_STEREO_COUNTER(jv_stereo_concealed, concealed)
JV_STEREO_COUNTER(jv_stereo_skipped, skipped)
JV_STEREO_COUNTER(jv_stereo_longest_gap, longestGap)

uint32_t jv_stereo_maximum_render_frames(const JVStereoPlayout* s) {
  return s == NULL ? 0 : atomic_load_explicit((_Atomic uint32_t*)&s->maximumRenderFrames, memory_order_relaxed);
}

bool jv_stereo_rebuffering(const JVStereoPlayout* s) {
  return s != NULL && atomic_load_explicit((_Atomic bool*)&s->rebuffering, memory_order_relaxed);
}

bool jv_stereo_failed(const JVStereoPlayout* s) {
  return s != NULL && atomic_load_explicit((_Atomic bool*)&s->failed, memory_order_acquire);
}

/* Renders that wait or follow a failure publish no correction, so the last value stays readable. */
double jv_stereo_correction(const JVStereoPlayout* s) {
  if (s == NULL) {
    return 0.0;
  }
  return jv_rate_correction_read(&s->correction);
}
