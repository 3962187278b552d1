/*
 * The sample queue: a lock-free ring of 32-bit words through which audio captured on a real-time
 * device thread reaches the code that sends it. A timestamped queue also keeps, per stored word, the
 * timestamp of the write that brought it and its capture index (its position in the uninterrupted
 * capture stream, counting words dropped because the queue was full).
 *
 * Threading: one writer thread (the write functions), one reader at a time (everything else), no locks.
 * Counts and positions are in words, not frames, unless a parameter says frames. Nothing allocates,
 * locks or calls the system after creation.
 */
#ifndef JORVALE_AUDIOCORE_JVQUEUE_H
#define JORVALE_AUDIOCORE_JVQUEUE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JVQueue JVQueue;

/* Result of jv_queue_align_capture (stored as a 32-bit integer). */
typedef int32_t JVCaptureAlignment;
enum {
  JVCaptureAlignmentPending = 0,    /* nothing queued at or after the target; everything older consumed */
  JVCaptureAlignmentExact = 1,      /* the read position is at the word whose capture index is the target */
  JVCaptureAlignmentGap = 2,        /* the target is not queued; the read position is at the first later word */
  JVCaptureAlignmentUnavailable = 3 /* plain queue: no capture indices */
};

/* A wait estimate: host ticks of the last capture callback (0: none recorded, or one was recorded while
 * the queue looked) and the words or frames still missing in the upper 32 bits of `packed`, the frames
 * of the last callback in its lower 32 bits. (0, 0) means nothing is missing. */
typedef struct JVQueueWait {
  uint64_t ticks;
  uint64_t packed;
} JVQueueWait;

/* capacity: number of word slots, at least 1. Null when capacity is 0 or an allocation fails. */
JVQueue* jv_queue_create(uint32_t capacity);
JVQueue* jv_queue_create_timestamped(uint32_t capacity);
/* Null is ignored. */
void jv_queue_destroy(JVQueue* queue);

/* Words queued. */
uint32_t jv_queue_count(const JVQueue* queue);

/* Writer side. Stores at most the free space, drops the tail of the write and counts it in dropped.
 * Returns the words stored. */
uint32_t jv_queue_write(JVQueue* queue, const uint32_t* source, uint32_t count);
uint32_t jv_queue_write_at(JVQueue* queue, const uint32_t* source, uint32_t count, uint64_t timestamp);
/* Writes frames × channels words with the timestamp, then records the callback's frames and host ticks. */
void jv_queue_write_capture(JVQueue* queue, const uint32_t* source, uint32_t frames, uint32_t channels,
                            uint64_t timestamp, uint64_t callbackTicks);

/* Reader side. */
uint32_t jv_queue_capture_callback_frames(const JVQueue* queue);
/* wantedFrames: frames the reader wants; channels: words per frame (0 is taken as 1). */
JVQueueWait jv_queue_capture_wait(const JVQueue* queue, uint32_t wantedFrames, uint32_t channels);

/* Return the words read. outTimestamp and outCaptureIndex may be null; they describe the first word
 * returned. A read that asks for the capture index returns a run without gaps in the capture stream. */
uint32_t jv_queue_read(JVQueue* queue, uint32_t* destination, uint32_t count);
uint32_t jv_queue_read_at(JVQueue* queue, uint32_t* destination, uint32_t count, uint64_t* outTimestamp);
uint32_t jv_queue_read_capture(JVQueue* queue, uint32_t* destination, uint32_t count, uint64_t* outTimestamp,
                               uint64_t* outCaptureIndex);

/* Consumes everything before the word of capture index `target`. */
JVCaptureAlignment jv_queue_align_capture(JVQueue* queue, uint64_t target);
/* True when `count` words are queued, the oldest is strictly newer than `bound` and they are gapless. */
bool jv_queue_has_fresh_capture_span(const JVQueue* queue, uint32_t count, uint64_t bound);

uint64_t jv_queue_dropped(const JVQueue* queue);
/* Empties the queue (read position = write position). */
void jv_queue_discard(JVQueue* queue);
/* Keeps the newest `keep` words; returns the number dropped. */
uint32_t jv_queue_trim(JVQueue* queue, uint32_t keep);
/* Drops the oldest words whose timestamp is at or before `bound`; returns the number dropped. */
uint32_t jv_queue_discard_before(JVQueue* queue, uint64_t bound);

/* Discards before `bound` (when non-zero) into *outDropped, then reads as jv_queue_read_capture. */
uint32_t jv_queue_read_fresh_capture(JVQueue* queue, uint32_t* destination, uint32_t count, uint64_t bound,
                                     uint64_t* outTimestamp, uint64_t* outCaptureIndex, uint32_t* outDropped);
/* As jv_queue_read_fresh_capture, but reads nothing while fewer than `minimum` words (when > 1) are
 * queued; then *outWait (optional) receives the words missing and the last callback's ticks and frames. */
uint32_t jv_queue_read_fresh_capture_minimum(JVQueue* queue, uint32_t* destination, uint32_t count, uint32_t minimum,
                                             uint64_t bound, uint64_t* outTimestamp, uint64_t* outCaptureIndex,
                                             uint32_t* outDropped, JVQueueWait* outWait);

#ifdef __cplusplus
}
#endif

#endif
