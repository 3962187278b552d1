/*
 * Carries words from one writer to one reader through a ring, using two positions that only grow;
 * a position modulo capacity gives the slot, and their difference is the fill level. The writer
 * fills slots and then publishes writePosition, while the reader copies slots out and then
 * publishes readPosition, which hands the space back. In a timestamped queue a word's capture
 * index equals its position until a full queue drops something; from the next stored word on,
 * indices are kept explicitly. The reading, aligning and discarding functions all work by moving
 * readPosition forward.
 */
#include "AudioCore/JVQueue.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#define JV_QUEUE_NO_INDEX UINT64_MAX

struct JVQueue {
  uint32_t* samples;
  uint64_t* timestamps;     /* null in a plain queue */
  /* Filled only for positions from firstIndexedPosition on; below that the entries are not written
     and must not be read. */
  uint64_t* captureIndices; /* directly after timestamps, in the same allocation */
  /* The writer sets it once, before publishing the write that needs it; a reader that sees a stale
   * "none" only looks at positions below it, where the position is the index anyway. */
  _Atomic uint64_t firstIndexedPosition;
  /* Words offered so far in a timestamped queue, dropped ones included. It equals writePosition
     until the first drop and stays ahead of it afterwards. */
  uint64_t captureCount; /* writer only */
  uint32_t capacity;
  /* Published with release after the slots it covers; the reader's readPosition likewise back. */
  _Atomic uint64_t writePosition;
  _Atomic uint64_t readPosition;
  _Atomic uint64_t dropped;
  _Atomic uint64_t lastCallbackTicks;
  _Atomic uint32_t lastCallbackFrames;
};

/* Each failure frees what was allocated before it, so the caller gets either a complete queue or
   null. */
static JVQueue* queue_create(uint32_t capacity, bool timestamped) {
  if (capacity == 0) {
    return NULL;
  }
  JVQueue* queue = (JVQueue*)calloc(1, sizeof(JVQueue));
  if (queue == NULL) {
    return NULL;
  }
  queue->samples = (uint32_t*)calloc(capacity, sizeof(uint32_t));
  if (queue->samples == NULL) {
    free(queue);
    return NULL;
  }
  if (timestamped) {
    queue->timestamps = (uint64_t*)calloc((size_t)capacity * 2u, sizeof(uint64_t));
    if (queue->timestamps == NULL) {
      free(queue->samples);
      free(queue);
      return NULL;
    }
    queue->captureIndices = queue->timestamps + capacity;
  }
  queue->capacity = capacity;
  atomic_init(&queue->firstIndexedPosition, JV_QUEUE_NO_INDEX);
  atomic_init(&queue->writePosition, 0);
  atomic_init(&queue->readPosition, 0);
  atomic_init(&queue->dropped, 0);
  atomic_init(&queue->lastCallbackTicks, 0);
  atomic_init(&queue->lastCallbackFrames, 0);
  return queue;
}

JVQueue* jv_queue_create(uint32_t capacity) { return queue_create(capacity, false); }

JVQueue* jv_queue_create_timestamped(uint32_t capacity) { return queue_create(capacity, true); }

void jv_queue_destroy(JVQueue* queue) {
  if (queue == NULL) {
    return;
  }
  /* This also releases captureIndices, which points into the same block and must not be freed by
     itself. In a plain queue the pointer is null, which free accepts. */
  free(queue->timestamps);
  free(queue->samples);
  free(queue);
}

static uint64_t load_write(const JVQueue* queue) {
  return atomic_load_explicit(&((JVQueue*)queue)->writePosition, memory_order_acquire);
}

/* Relaxed is enough because the reader itself is the one that stores this position; the writer
   loads it with acquire instead. */
static uint64_t load_read(const JVQueue* queue) {
  return atomic_load_explicit(&((JVQueue*)queue)->readPosition, memory_order_relaxed);
}

/* The release makes sure that the reader's copies out of the slots are finished before the writer
   can see them as free. */
static void store_read(JVQueue* queue, uint64_t position) {
  atomic_store_explicit(&queue->readPosition, position, memory_order_release);
}

static uint64_t first_indexed(const JVQueue* queue) {
  return atomic_load_explicit(&((JVQueue*)queue)->firstIndexedPosition, memory_order_relaxed);
}

/* The capture index of a queued position. */
static uint64_t index_at(const JVQueue* queue, uint64_t position) {
  /* Call this only after load_write: its acquire makes the firstIndexedPosition stored before that
     write visible, so a stale value cannot misjudge a queued position. */
  if (position < first_indexed(queue)) {
    return position;
  }
  return queue->captureIndices[position % queue->capacity];
}

uint32_t jv_queue_count(const JVQueue* queue) {
  if (queue == NULL) {
    return 0;
  }
  return (uint32_t)(load_write(queue) - load_read(queue));
}

/* Copies one contiguous stretch of slots in. */
static void queue_write_span(JVQueue* queue, uint32_t slot, const uint32_t* source, uint32_t count, uint64_t timestamp,
                             bool indexed, uint64_t firstIndex) {
  memcpy(queue->samples + slot, source, (size_t)count * sizeof(uint32_t));
  if (queue->timestamps != NULL) {
    for (uint32_t i = 0; i < count; ++i) {
      queue->timestamps[slot + i] = timestamp;
    }
    if (indexed) {
      for (uint32_t i = 0; i < count; ++i) {
        queue->captureIndices[slot + i] = firstIndex + i;
      }
    }
  }
}

/* Example with capacity 8: after 6 words, a write of 5 stores 2 and drops 3, leaving writePosition
   at 8 and captureCount at 11. Once there is room, the next word goes to position 8 with capture
   index 11, and firstIndexedPosition becomes 8. */
uint32_t jv_queue_write_at(JVQueue* queue, const uint32_t* source, uint32_t count, uint64_t timestamp) {
  if (queue == NULL || (source == NULL && count > 0)) {
    return 0;
  }
  uint64_t write = atomic_load_explicit(&queue->writePosition, memory_order_relaxed);
  uint64_t read = atomic_load_explicit(&queue->readPosition, memory_order_acquire);
  /* The difference never exceeds capacity, so it fits 32 bits, and a full ring is distinct from an
     empty one without a spare slot. */
  uint32_t space = queue->capacity - (uint32_t)(write - read);
  uint32_t accepted = count < space ? count : space;
  if (accepted > 0) {
    bool indexed = false;
    /* The counts differ only after a drop. Since captureCount then stays ahead, each later stored
       write is indexed too, and firstIndexedPosition is set just once. */
    if (queue->timestamps != NULL && queue->captureCount != write) {
      indexed = true;
      if (atomic_load_explicit(&queue->firstIndexedPosition, memory_order_relaxed) == JV_QUEUE_NO_INDEX) {
        atomic_store_explicit(&queue->firstIndexedPosition, write, memory_order_relaxed);
      }
    }
    /* A write that reaches the end of the ring is split: at slot 6 of 8, 5 words become 2 at slot
       6 and 3 at slot 0, whose indices continue from the first part. */
    uint32_t slot = (uint32_t)(write % queue->capacity);
    uint32_t first = queue->capacity - slot;
    if (first > accepted) {
      first = accepted;
    }
    queue_write_span(queue, slot, source, first, timestamp, indexed, queue->captureCount);
    if (accepted > first) {
      queue_write_span(queue, 0, source + first, accepted - first, timestamp, indexed, queue->captureCount + first);
    }
  }
  if (queue->timestamps != NULL) {
    /* Advances by the full count, not by what was accepted; this is what makes a drop show up as a
       jump in the capture indices. */
    queue->captureCount += count;
  }
  atomic_store_explicit(&queue->writePosition, write + accepted, memory_order_release);
  if (count > space) {
    atomic_fetch_add_explicit(&queue->dropped, (uint64_t)(count - accepted), memory_order_relaxed);
  }
  return accepted;
}

/* The timestamp 0 is at or before any bound, so in a timestamped queue jv_queue_discard_before
   drops these words when it reaches them. */
uint32_t jv_queue_write(JVQueue* queue, const uint32_t* source, uint32_t count) {
  return jv_queue_write_at(queue, source, count, 0);
}

void jv_queue_write_capture(JVQueue* queue, const uint32_t* source, uint32_t frames, uint32_t channels,
                            uint64_t timestamp, uint64_t callbackTicks) {
  if (queue == NULL) {
    return;
  }
  /* Multiplying in 64 bits keeps a large product from wrapping to a small count; it is then capped
     at what the write can take. */
  uint64_t words = (uint64_t)frames * channels;
  jv_queue_write_at(queue, source, words > UINT32_MAX ? UINT32_MAX : (uint32_t)words, timestamp);
  /* The words are published before the ticks, so a reader that sees these ticks also sees the
     words and the frame count of this callback. */
  atomic_store_explicit(&queue->lastCallbackFrames, frames, memory_order_release);
  atomic_store_explicit(&queue->lastCallbackTicks, callbackTicks, memory_order_release);
}

uint32_t jv_queue_capture_callback_frames(const JVQueue* queue) {
  if (queue == NULL) {
    return 0;
  }
  return atomic_load_explicit(&((JVQueue*)queue)->lastCallbackFrames, memory_order_acquire);
}

/* The last callback's ticks when they did not change while the other fields were read, else 0. */
static JVQueueWait wait_for(const JVQueue* queue, uint64_t ticks, uint32_t missing) {
  JVQueue* q = (JVQueue*)queue;
  uint32_t frames = atomic_load_explicit(&q->lastCallbackFrames, memory_order_acquire);
  uint64_t again = atomic_load_explicit(&q->lastCallbackTicks, memory_order_acquire);
  JVQueueWait wait;
  wait.ticks = again == ticks ? ticks : 0;
  /* Example: 12 missing and a last callback of 512 frames give (12 << 32) | 512. */
  wait.packed = ((uint64_t)missing << 32) | frames;
  return wait;
}

JVQueueWait jv_queue_capture_wait(const JVQueue* queue, uint32_t wantedFrames, uint32_t channels) {
  JVQueueWait none = {0, 0};
  if (queue == NULL) {
    return none;
  }
  if (channels == 0) {
    channels = 1;
  }
  /* Loaded before the count, so that the count includes at least the words of the callback these
     ticks belong to. The other way round, new ticks could be paired with an old count and
     overstate what is missing. */
  uint64_t ticks = atomic_load_explicit(&((JVQueue*)queue)->lastCallbackTicks, memory_order_acquire);
  /* An incomplete frame does not count: 1,001 words in 2 channels are 500 frames, so a wish for
     512 reports 12 missing. */
  uint32_t available = jv_queue_count(queue) / channels;
  if (available >= wantedFrames) {
    return none;
  }
  return wait_for(queue, ticks, wantedFrames - available);
}

/* Copies up to `count` words from one contiguous stretch of slots out; with checking, stops before the
 * first word whose capture index is not expected + offset. */
static uint32_t queue_read_span(const JVQueue* queue, uint32_t slot, uint32_t* destination, uint32_t count,
                                bool checking, uint64_t expected) {
  uint32_t n = count;
  if (checking) {
    n = 0;
    while (n < count && queue->captureIndices[slot + n] == expected + n) {
      ++n;
    }
  }
  /* With a null destination nothing is copied, but the words still count as read and the caller
     consumes them. */
  if (destination != NULL && n > 0) {
    memcpy(destination, queue->samples + slot, (size_t)n * sizeof(uint32_t));
  }
  return n;
}

uint32_t jv_queue_read_capture(JVQueue* queue, uint32_t* destination, uint32_t count, uint64_t* outTimestamp,
                               uint64_t* outCaptureIndex) {
  if (queue == NULL) {
    return 0;
  }
  uint64_t read = load_read(queue);
  uint32_t queued = (uint32_t)(load_write(queue) - read);
  uint32_t n = count < queued ? count : queued;
  /* An empty read sets the outputs to 0, whereas a null queue leaves them untouched. */
  if (n == 0) {
    if (outTimestamp != NULL) {
      *outTimestamp = 0;
    }
    if (outCaptureIndex != NULL) {
      *outCaptureIndex = 0;
    }
    return 0;
  }
  uint32_t slot = (uint32_t)(read % queue->capacity);
  bool timestamped = queue->timestamps != NULL;
  if (outTimestamp != NULL) {
    *outTimestamp = timestamped ? queue->timestamps[slot] : 0;
  }
  bool checking = false;
  uint64_t index = 0;
  if (timestamped && outCaptureIndex != NULL) {
    uint64_t firstIndexed = first_indexed(queue);
    /* Below firstIndexedPosition the index is the position and no comparison is needed. The run
       must end at that boundary because the index jumps there: with position 8 holding index 11, a
       read of 12 words from position 4 returns 4, and the next read starts at index 11. */
    if (read < firstIndexed) {
      index = read;
      if (firstIndexed - read < n) {
        n = (uint32_t)(firstIndexed - read);
      }
    } else {
      /* The first word is compared with its own index, so a checked read returns at least one
         word. */
      index = queue->captureIndices[slot];
      checking = true;
    }
  }
  if (outCaptureIndex != NULL) {
    *outCaptureIndex = index;
  }
  uint32_t firstLength = queue->capacity - slot;
  if (firstLength > n) {
    firstLength = n;
  }
  uint32_t copied = queue_read_span(queue, slot, destination, firstLength, checking, index);
  /* The part at the start of the ring is read only when the first stretch had no gap; otherwise
     the run would continue across it. */
  if (copied == firstLength && n > firstLength) {
    copied += queue_read_span(queue, 0, destination == NULL ? NULL : destination + copied, n - firstLength, checking,
                              index + copied);
  }
  /* Advances by the words copied, not by those requested, so the words after a gap stay queued for
     the next read. */
  store_read(queue, read + copied);
  return copied;
}

uint32_t jv_queue_read(JVQueue* queue, uint32_t* destination, uint32_t count) {
  return jv_queue_read_capture(queue, destination, count, NULL, NULL);
}

uint32_t jv_queue_read_at(JVQueue* queue, uint32_t* destination, uint32_t count, uint64_t* outTimestamp) {
  return jv_queue_read_capture(queue, destination, count, outTimestamp, NULL);
}

/* Moves forward only: if the target lies before the oldest queued word, the read position stays
   and the result is a gap. */
JVCaptureAlignment jv_queue_align_capture(JVQueue* queue, uint64_t target) {
  if (queue == NULL || queue->timestamps == NULL) {
    return JVCaptureAlignmentUnavailable;
  }
  uint64_t write = load_write(queue);
  uint64_t firstIndexed = first_indexed(queue);
  uint64_t lo = load_read(queue);
  /* Jumps straight to the smallest of target, firstIndexedPosition and write, without a search. */
  if (lo < firstIndexed && lo < target) {
    /* In the implicit part a position is its own index. */
    lo = target;
    if (firstIndexed < lo) {
      lo = firstIndexed;
    }
    if (write < lo) {
      lo = write;
    }
  }
  /* Explicit indices rise strictly with position, which allows a binary search for the first one
     at or after the target. With indices 11 and 12 at positions 8 and 9, target 9 ends at position
     8 and is reported as a gap, target 12 ends at position 9 as exact. */
  if (firstIndexed <= lo && lo < write) {
    uint64_t hi = write;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (queue->captureIndices[mid % queue->capacity] < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  JVCaptureAlignment result;
  if (lo == write) {
    result = JVCaptureAlignmentPending;
  } else {
    result = index_at(queue, lo) == target ? JVCaptureAlignmentExact : JVCaptureAlignmentGap;
  }
  store_read(queue, lo);
  return result;
}

/* Consumes nothing. Only the oldest word's timestamp is compared with the bound; the later ones
   are not looked at. */
bool jv_queue_has_fresh_capture_span(const JVQueue* queue, uint32_t count, uint64_t bound) {
  if (queue == NULL || count == 0 || queue->timestamps == NULL) {
    return false;
  }
  uint64_t read = load_read(queue);
  uint64_t write = load_write(queue);
  if (write - read < (uint64_t)count) {
    return false;
  }
  if (queue->timestamps[read % queue->capacity] <= bound) {
    return false;
  }
  uint64_t last = read + count - 1;
  if (last < first_indexed(queue)) {
    return true;
  }
  /* Since indices rise strictly, comparing the two ends is enough. Three words with indices 6, 7
     and 11 differ by 5 instead of 2, which reveals the gap. */
  return queue->captureIndices[last % queue->capacity] - index_at(queue, read) == (uint64_t)count - 1;
}

uint64_t jv_queue_dropped(const JVQueue* queue) {
  if (queue == NULL) {
    return 0;
  }
  return atomic_load_explicit(&((JVQueue*)queue)->dropped, memory_order_relaxed);
}

void jv_queue_discard(JVQueue* queue) {
  if (queue == NULL) {
    return;
  }
  /* Works on one snapshot of the write position, so words published after it remain queued. */
  store_read(queue, load_write(queue));
}

uint32_t jv_queue_trim(JVQueue* queue, uint32_t keep) {
  if (queue == NULL) {
    return 0;
  }
  uint64_t read = load_read(queue);
  uint32_t queued = (uint32_t)(load_write(queue) - read);
  if (queued <= keep) {
    return 0;
  }
  /* With 100 words queued and keep = 30, the read position moves forward by 70. */
  store_read(queue, read + (queued - keep));
  return queued - keep;
}

uint32_t jv_queue_discard_before(JVQueue* queue, uint64_t bound) {
  if (queue == NULL || queue->timestamps == NULL) {
    return 0;
  }
  uint64_t read = load_read(queue);
  uint64_t write = load_write(queue);
  uint64_t position = read;
  /* Stops at the first newer word and does not look behind it. Words of one write share a
     timestamp, so what is left of a write goes or stays as a whole. */
  while (position < write && queue->timestamps[position % queue->capacity] <= bound) {
    ++position;
  }
  store_read(queue, position);
  return (uint32_t)(position - read);
}

uint32_t jv_queue_read_fresh_capture(JVQueue* queue, uint32_t* destination, uint32_t count, uint64_t bound,
                                     uint64_t* outTimestamp, uint64_t* outCaptureIndex, uint32_t* outDropped) {
  /* A bound of 0 means no discarding at all, so words with timestamp 0 survive it. */
  uint32_t dropped = bound != 0 ? jv_queue_discard_before(queue, bound) : 0;
  if (outDropped != NULL) {
    *outDropped = dropped;
  }
  return jv_queue_read_capture(queue, destination, count, outTimestamp, outCaptureIndex);
}

/* Discarding happens even when too few words are left to read. The minimum applies to queued
   words, not to the result: a gap in the capture indices can still make the read shorter. */
uint32_t jv_queue_read_fresh_capture_minimum(JVQueue* queue, uint32_t* destination, uint32_t count, uint32_t minimum,
                                             uint64_t bound, uint64_t* outTimestamp, uint64_t* outCaptureIndex,
                                             uint32_t* outDropped, JVQueueWait* outWait) {
  uint32_t dropped = bound != 0 ? jv_queue_discard_before(queue, bound) : 0;
  if (outDropped != NULL) {
    *outDropped = dropped;
  }
  if (queue == NULL) {
    return 0;
  }
  if (outWait != NULL) {
    outWait->ticks = 0;
    outWait->packed = 0;
  }
  if (minimum > 1) {
    /* Ticks come before the count for the same reason as in jv_queue_capture_wait, but here the
       missing amount is in words. On this early return outTimestamp and outCaptureIndex are not
       written. */
    uint64_t ticks = atomic_load_explicit(&queue->lastCallbackTicks, memory_order_acquire);
    uint32_t queued = jv_queue_count(queue);
    if (queued < minimum) {
      if (outWait != NULL) {
        *outWait = wait_for(queue, ticks, minimum - queued);
      }
      return 0;
    }
  }
  return jv_queue_read_capture(queue, destination, count, outTimestamp, outCaptureIndex);
}
