/*
 * Carries stereo float audio through a slot ring and ties samples in a separate capture queue to
 * the device's sample timeline. On the ring path, jv_speaker_tap_io checks the callback's buffers,
 * jv_shared_pcm_write fills slots and publishes them by advancing writeIndex, and
 * jv_speaker_pcm_input_read copies them out and returns slots by advancing readIndex. Malformed
 * input or a full ring sets the failed state, after which writes and reads are refused. On the
 * queue path, jv_positioned_speaker_capture_io records the first sample time as the origin from
 * which queue indices and device frames are converted.
 */
#define _GNU_SOURCE
#include "Apps/macOS/Audio/JVSpeakerCapture.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A slot is 8 + 8 + 4 + 4096 + 4 = 4120 bytes, and 32 of them from 0x88 end at 0x20388. These
   checks stop the build if a field change moves anything the other process relies on. */
_Static_assert(sizeof(JVSharedPCMSlot) == 4120, "slot layout");
_Static_assert(offsetof(JVSharedPCMSlot, frames) == 0x10, "slot layout");
_Static_assert(offsetof(JVSharedPCMSlot, samples) == 0x14, "slot layout");
_Static_assert(offsetof(JVSharedPCMRing, readIndex) == 0x80, "ring layout");
_Static_assert(offsetof(JVSharedPCMRing, slots) == 0x88, "ring layout");
_Static_assert(offsetof(JVSharedPCMRing, reserved1) == 0x20388, "ring layout");
_Static_assert(sizeof(JVSharedPCMRing) == JV_SHARED_PCM_RING_BYTES, "ring layout");

#define JV_TWO_POW_53 9007199254740992.0

static uint64_t load_acquire(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void store_release(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

/* The result is in nanoseconds. The raw monotonic clock is shared by the whole system, so a stamp
   written by another process can be compared with a value taken here. */
uint64_t jv_speaker_host_ticks(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* ---- the input (reader side) ---- */

JVSpeakerPCMInput* jv_speaker_pcm_input_create_tap(void) {
  JVSpeakerPCMInput* input = (JVSpeakerPCMInput*)calloc(1, sizeof *input);
  if (input == NULL) {
    return NULL;
  }
  /* The alignment of 128 matches readIndex's offset of 0x80, so the reader's index sits in a
     different 128-byte block from the writer's fields. The ring size is 1032 times 128, as
     aligned_alloc expects a multiple. */
  JVSharedPCMRing* ring = (JVSharedPCMRing*)aligned_alloc(128, JV_SHARED_PCM_RING_BYTES);
  if (ring == NULL) {
    free(input);
    return NULL;
  }
  memset(ring, 0, JV_SHARED_PCM_RING_BYTES);
  /* The ring starts out running because the tap writer drops audio in any other state and nothing
     here would start it later. */
  store_release(&ring->state, JVSharedPCMStateRunning);
  input->ownsRing = 1;
  input->writer.ring = ring;
  input->ring = ring;
  /* Reads refuse generation 0, so a private ring needs some nonzero value. */
  input->generation = 1;
  input->readIndex = load_acquire(&ring->readIndex);
  return input;
}

JVSpeakerPCMInput* jv_speaker_pcm_input_open(int32_t fd, uint64_t generation) {
  if (generation == 0 || fd < 0) {
    return NULL;
  }
  struct stat st;
  /* The size must match exactly, since the mapping below covers the full ring and touching pages
     past the end of a file raises SIGBUS. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != JV_SHARED_PCM_RING_BYTES) {
    return NULL;
  }
  int flags = fcntl(fd, F_GETFL);
  /* The reader stores readIndex into the ring, so it needs a shared writable mapping, which a
     read-only descriptor cannot give. */
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
    return NULL;
  }
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
    return NULL;
  }
  JVSpeakerPCMInput* input = (JVSpeakerPCMInput*)calloc(1, sizeof *input);
  if (input == NULL) {
    return NULL;
  }
  void* map = mmap(NULL, JV_SHARED_PCM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    free(input);
    return NULL;
  }
  input->ring = (JVSharedPCMRing*)map;
  input->generation = generation;
  /* Reading resumes wherever the ring's index stands. From here on the private copy must equal the
     shared one, or reads fail. */
  input->readIndex = load_acquire(&input->ring->readIndex);
  input->slotOffset = 0;
  return input;
}

/* Frees or unmaps the ring according to who made it; a null input is accepted. Nothing here waits
   for a running callback, so the tap callback must have stopped using this input first. */
void jv_speaker_pcm_input_close(JVSpeakerPCMInput* input) {
  if (input == NULL) {
    return;
  }
  if (input->ownsRing) {
    free(input->writer.ring);
  } else if (input->ring != NULL) {
    munmap(input->ring, JV_SHARED_PCM_RING_BYTES);
  }
  free(input);
}

/* Drops everything queued so far by moving the reader up to the writer, including the rest of a
   partly read slot. If the indices are inconsistent it changes nothing and leaves the failure for
   the next read to report. */
void jv_speaker_pcm_input_discard_preparation(JVSpeakerPCMInput* input) {
  if (input == NULL || input->ring == NULL) {
    return;
  }
  JVSharedPCMRing* ring = input->ring;
  uint64_t write = load_acquire(&ring->writeIndex);
  uint64_t read = load_acquire(&ring->readIndex);
  if (read != input->readIndex || write < read || write - read > JV_SHARED_PCM_SLOTS) {
    return;
  }
  input->readIndex = write;
  input->slotOffset = 0;
  store_release(&ring->readIndex, write);
}

/* Counts the frames still to be read without consuming them. The total is at most 32 * 512 =
   16384, so it fits the return type. Zero can mean empty, not running or inconsistent; a read
   tells these apart. */
uint32_t jv_speaker_pcm_input_available(const JVSpeakerPCMInput* input) {
  if (input == NULL || input->ring == NULL) {
    return 0;
  }
  const JVSharedPCMRing* ring = input->ring;
  if (load_acquire(&ring->state) != JVSharedPCMStateRunning || load_acquire(&ring->overflowFrames) != 0) {
    return 0;
  }
  uint64_t write = load_acquire(&ring->writeIndex);
  uint64_t read = input->readIndex;
  if (write < read || write - read > JV_SHARED_PCM_SLOTS) {
    return 0;
  }
  uint64_t sum = 0;
  for (uint64_t k = read; k < write; ++k) {
    uint32_t frames = ring->slots[k % JV_SHARED_PCM_SLOTS].frames;
    if (frames < 1 || frames > JV_SHARED_PCM_SLOT_FRAMES) {
      return 0;
    }
    sum += frames;
  }
  /* The first slot may be partly consumed: slots of 512 and 100 frames with an offset of 200 leave
     412. */
  return sum < input->slotOffset ? 0 : (uint32_t)(sum - input->slotOffset);
}

/* Returns frames from at most one slot per call, so a caller that wants more must call again. With
   a 512-frame slot at source frame 1000 and a capacity of 200, successive calls give 200 frames
   from 1000, 200 from 1200 and 112 from 1400. A failed read moves no index and does not mark the
   ring as failed. */
JVSpeakerPCMRead jv_speaker_pcm_input_read(JVSpeakerPCMInput* input, bool requireContiguous, uint64_t expectedFrame,
                                           uint64_t minimumHostTime, float* destination, uint32_t capacity) {
  JVSpeakerPCMRead failed = {JVSpeakerPCMReadFailed, 0, 0, 0, 0};
  JVSpeakerPCMRead empty = {JVSpeakerPCMReadEmpty, 0, 0, 0, 0};
  if (input == NULL || input->ring == NULL || input->generation == 0 || destination == NULL || capacity == 0) {
    return failed;
  }
  JVSharedPCMRing* ring = input->ring;
  uint64_t state = load_acquire(&ring->state);
  if (state == JVSharedPCMStateFailed || load_acquire(&ring->overflowFrames) != 0) {
    return failed;
  }
  if (state == JVSharedPCMStateIdle) {
    return empty;
  }
  if (state != JVSharedPCMStateRunning) {
    return failed;
  }
  uint64_t read = load_acquire(&ring->readIndex);
  uint64_t write = load_acquire(&ring->writeIndex);
  /* Unsigned subtraction would wrap if write were behind read, so that case is tested before the
     distance. A readIndex that differs from the private copy means something else moved it. */
  if (read != input->readIndex || write < read || write - read > JV_SHARED_PCM_SLOTS) {
    return failed;
  }
  if (write == read) {
    return empty;
  }
  const JVSharedPCMSlot* slot = &ring->slots[read % JV_SHARED_PCM_SLOTS];
  int64_t sourceFrame = slot->sourceFrame;
  uint64_t hostTime = slot->hostTime;
  uint32_t frames = slot->frames;
  uint32_t offset = input->slotOffset;
  /* Slot contents come from the writer and are checked before they size the copy. The offset test
     also rejects a slot of zero frames. A slot older than minimumHostTime is a failure, not
     something to skip. */
  if (sourceFrame < 0 || frames > JV_SHARED_PCM_SLOT_FRAMES || offset >= frames || hostTime == 0 ||
      hostTime > jv_speaker_host_ticks() ||
      (requireContiguous && (uint64_t)sourceFrame + offset != expectedFrame) || hostTime < minimumHostTime) {
    return failed;
  }
  uint32_t left = frames - offset;
  uint32_t take = capacity < left ? capacity : left;
  memcpy(destination, slot->samples + 2 * (size_t)offset, (size_t)take * 2 * sizeof(float));
  if (load_acquire(&ring->state) != JVSharedPCMStateRunning || load_acquire(&ring->overflowFrames) != 0) {
    return failed;
  }
  /* A partly read slot stays owned by the reader and only the private offset moves. The index is
     released after the copy, because from then on the writer may overwrite the slot. */
  if (left > capacity) {
    input->slotOffset = offset + take;
  } else {
    input->slotOffset = 0;
    input->readIndex = read + 1;
    store_release(&ring->readIndex, read + 1);
  }
  /* hostTime belongs to the whole slot and is not moved forward by the offset, so partial reads of
     one slot report the same time. */
  JVSpeakerPCMRead r = {JVSpeakerPCMReadFrames, (uint64_t)sourceFrame + offset, hostTime, take, frames};
  return r;
}

/* ---- the writer ---- */

uint64_t jv_shared_pcm_write(JVSharedPCMWriter* writer, uint64_t sourceFrame, const float* left, const float* right,
                             uint32_t frames) {
  if (writer == NULL || writer->ring == NULL) {
    return 0;
  }
  JVSharedPCMRing* ring = writer->ring;
  if (load_acquire(&ring->state) != JVSharedPCMStateRunning) {
    return 0;
  }
  if (left == NULL || frames == 0 || frames > JV_SHARED_PCM_MAX_WRITE_FRAMES ||
      sourceFrame > (uint64_t)INT64_MAX - frames || (writer->hasNextFrame && sourceFrame != writer->nextFrame)) {
    store_release(&ring->state, JVSharedPCMStateFailed);
    return 0;
  }
  /* Rounds up to whole slots: 1000 frames need (1000 + 511) / 512 = 2, filled with 512 and 488. A
     short last slot is not topped up by the next write. */
  uint64_t needed = (frames + JV_SHARED_PCM_SLOT_FRAMES - 1) / JV_SHARED_PCM_SLOT_FRAMES;
  /* A relaxed load is enough here because this writer is the one that stores writeIndex. */
  uint64_t write = __atomic_load_n(&ring->writeIndex, __ATOMIC_RELAXED);
  uint64_t read = load_acquire(&ring->readIndex);
  /* With 2 slots needed, up to 30 may be in use. Unread audio is not overwritten to make room; the
     ring fails instead. */
  if (write < read || write + needed < write || write - read > JV_SHARED_PCM_SLOTS - needed) {
    __atomic_fetch_add(&ring->overflowFrames, frames, __ATOMIC_ACQ_REL);
    store_release(&ring->state, JVSharedPCMStateFailed);
    return 0;
  }
  uint32_t remaining = frames;
  for (uint64_t j = 0; j < needed; ++j) {
    JVSharedPCMSlot* slot = &ring->slots[(write + j) % JV_SHARED_PCM_SLOTS];
    uint32_t chunk = remaining < JV_SHARED_PCM_SLOT_FRAMES ? remaining : JV_SHARED_PCM_SLOT_FRAMES;
    size_t first = (size_t)j * JV_SHARED_PCM_SLOT_FRAMES;
    slot->sourceFrame = (int64_t)(sourceFrame + first);
    slot->frames = chunk;
    if (right != NULL) {
      for (uint32_t k = 0; k < chunk; ++k) {
        slot->samples[2 * k] = left[first + k];
        slot->samples[2 * k + 1] = right[first + k];
      }
    } else {
      memcpy(slot->samples, left + 2 * first, (size_t)chunk * 2 * sizeof(float));
    }
    remaining -= chunk;
  }
  /* The stamp is taken once, after all the samples are copied, so slots of one write share it and
     it cannot lie in the future when the reader checks it. */
  uint64_t t = jv_speaker_host_ticks();
  for (uint64_t j = 0; j < needed; ++j) {
    ring->slots[(write + j) % JV_SHARED_PCM_SLOTS].hostTime = t;
  }
  /* If the ring failed during the copy, the filled slots stay unpublished and the writer's
     expected frame does not move. */
  if (load_acquire(&ring->state) != JVSharedPCMStateRunning) {
    return 0;
  }
  writer->hasNextFrame = 1;
  writer->nextFrame = sourceFrame + frames;
  store_release(&ring->writeIndex, write + needed);
  return sourceFrame + frames;
}

/* Accepts a sample time only if it is a whole number from 0 up to 2^53, where doubles still hold
   integers exactly. The negated comparisons also reject NaN, and 2.5 fails because the cast gives
   2. */
static bool integral_sample_time(const AudioTimeStamp* t, double* out) {
  if (t == NULL || (t->mFlags & kAudioTimeStampSampleTimeValid) == 0) {
    return false;
  }
  double x = t->mSampleTime;
  if (!(x >= 0.0) || !(x < JV_TWO_POW_53) || x != (double)(uint64_t)x) {
    return false;
  }
  *out = x;
  return true;
}

OSStatus jv_speaker_tap_io(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                           const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                           const AudioTimeStamp* inOutputTime, void* inClientData) {
  (void)inDevice;
  (void)inNow;
  (void)outOutputData;
  (void)inOutputTime;
  JVSpeakerPCMInput* input = (JVSpeakerPCMInput*)inClientData;
  /* Having nothing to deliver is not an error, so an empty callback leaves the ring running. A
     mapped ring has ownsRing 0 and is not written from here. */
  if (input == NULL || inInputData == NULL || input->ownsRing == 0 || inInputData->mNumberBuffers == 0 ||
      inInputData->mBuffers[0].mDataByteSize == 0 || input->writer.ring == NULL ||
      load_acquire(&input->writer.ring->state) != JVSharedPCMStateRunning) {
    return 0;
  }
  const AudioBuffer* b = inInputData->mBuffers;
  const float* left = NULL;
  const float* right = NULL;
  uint32_t frames = 0;
  bool layout = false;
  /* Accepts two mono buffers or one interleaved stereo buffer of 4-byte samples. Two buffers of
     2048 bytes, or one of 4096, both make 512 frames. The buffer count is tested first so that
     b[1] is read only when it exists. */
  if (inInputData->mNumberBuffers == 2 && b[0].mNumberChannels == 1 && b[1].mNumberChannels == 1 &&
      b[0].mData != NULL && b[1].mData != NULL && b[0].mDataByteSize == b[1].mDataByteSize &&
      b[0].mDataByteSize % 4 == 0) {
    left = (const float*)b[0].mData;
    right = (const float*)b[1].mData;
    frames = b[0].mDataByteSize / 4;
    layout = true;
  } else if (inInputData->mNumberBuffers == 1 && b[0].mNumberChannels == 2 && b[0].mData != NULL &&
             b[0].mDataByteSize % 8 == 0) {
    left = (const float*)b[0].mData;
    frames = b[0].mDataByteSize / 8;
    layout = true;
  }
  double x = 0;
  /* An unusable layout or time stamp fails the ring, since skipping the block would leave a hole
     in the timeline. */
  if (layout && integral_sample_time(inInputTime, &x)) {
    jv_shared_pcm_write(&input->writer, (uint64_t)x, left, right, frames);
  } else {
    store_release(&input->writer.ring->state, JVSharedPCMStateFailed);
  }
  return 0;
}

/* ---- the capture clock and the device callbacks ---- */

JVSpeakerCaptureClock* jv_speaker_capture_clock_create(JVQueue* queue) {
  JVSpeakerCaptureClock* clock = (JVSpeakerCaptureClock*)calloc(1, sizeof *clock);
  if (clock != NULL) {
    clock->queue = queue;
  }
  return clock;
}

void jv_speaker_capture_clock_destroy(JVSpeakerCaptureClock* clock) { free(clock); }

/* Turns a queue index into a device frame. The queue counts single samples, two to a frame, so an
   odd index falls inside a frame and is refused. With origin 48001, index 960 gives 48000 + 480 =
   48480. */
bool jv_speaker_capture_input_frame(const JVSpeakerCaptureClock* clock, uint64_t captureIndex, uint64_t* outFrame) {
  if (clock == NULL) {
    return false;
  }
  uint64_t origin = __atomic_load_n(&clock->origin, __ATOMIC_ACQUIRE);
  if (origin == 0 || (captureIndex & 1) != 0 || __atomic_load_n(&clock->broken, __ATOMIC_ACQUIRE) != 0) {
    return false;
  }
  if (outFrame != NULL) {
    *outFrame = origin - 1 + captureIndex / 2;
  }
  return true;
}

/* The reverse mapping: with origin 48001, frame 48480 becomes queue index 960. It is pending until
   the first callback sets the origin, and a gap for frames before it. The 2^53 limit also keeps
   the doubling from overflowing. */
JVCaptureAlignment jv_speaker_capture_align_input_frame(JVSpeakerCaptureClock* clock, uint64_t inputFrame) {
  if (clock == NULL || inputFrame >= (1ull << 53) || __atomic_load_n(&clock->broken, __ATOMIC_ACQUIRE) != 0) {
    return JVCaptureAlignmentUnavailable;
  }
  uint64_t origin = __atomic_load_n(&clock->origin, __ATOMIC_ACQUIRE);
  if (origin == 0) {
    return JVCaptureAlignmentPending;
  }
  if (inputFrame < origin - 1) {
    return JVCaptureAlignmentGap;
  }
  JVCaptureAlignment a = jv_queue_align_capture(clock->queue, (inputFrame - (origin - 1)) * 2);
  /* The callback may have broken the clock while the queue was being asked, which would make the
     answer meaningless. */
  if (__atomic_load_n(&clock->broken, __ATOMIC_ACQUIRE) != 0) {
    return JVCaptureAlignmentUnavailable;
  }
  return a;
}

/* Both capture callbacks run this before any early return, so their output is silent even when the
   input is rejected. */
static void zero_outputs(AudioBufferList* out) {
  if (out == NULL) {
    return;
  }
  for (uint32_t i = 0; i < out->mNumberBuffers; ++i) {
    if (out->mBuffers[i].mData != NULL) {
      memset(out->mBuffers[i].mData, 0, out->mBuffers[i].mDataByteSize);
    }
  }
}

static bool stereo_input(const AudioBufferList* in) {
  return in != NULL && in->mNumberBuffers == 1 && in->mBuffers[0].mNumberChannels == 2 && in->mBuffers[0].mData != NULL;
}

static uint64_t input_stamp(const AudioTimeStamp* t, uint64_t now) {
  return t != NULL && (t->mFlags & kAudioTimeStampHostTimeValid) != 0 ? t->mHostTime : now;
}

/* The client data here is the queue itself, whereas the positioned callback expects a clock;
   registering one with the other's pointer would misread memory. A frame is 8 bytes, two 4-byte
   samples. */
OSStatus jv_speaker_capture_io(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                               const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                               const AudioTimeStamp* inOutputTime, void* inClientData) {
  (void)inDevice;
  (void)inNow;
  (void)inOutputTime;
  zero_outputs(outOutputData);
  if (inClientData == NULL || !stereo_input(inInputData)) {
    return 0;
  }
  uint64_t now = jv_speaker_host_ticks();
  jv_queue_write_capture((JVQueue*)inClientData, (const uint32_t*)inInputData->mBuffers[0].mData,
                         inInputData->mBuffers[0].mDataByteSize / 8, 2, input_stamp(inInputTime, now), now);
  return 0;
}

OSStatus jv_positioned_speaker_capture_io(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                          const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                          AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                          void* inClientData) {
  (void)inDevice;
  (void)inNow;
  (void)inOutputTime;
  zero_outputs(outOutputData);
  JVSpeakerCaptureClock* clock = (JVSpeakerCaptureClock*)inClientData;
  if (clock == NULL || clock->queue == NULL || !stereo_input(inInputData)) {
    return 0;
  }
  uint64_t now = jv_speaker_host_ticks();
  uint64_t stamp = input_stamp(inInputTime, now);
  uint32_t frames = inInputData->mBuffers[0].mDataByteSize / 8;
  /* Each block must start where the last one ended. After 512 frames at 48000 the next must be at
     48512; any other time, or an unusable one, breaks the clock, and nothing here repairs it. */
  if (frames >= 1 && clock->broken == 0) {
    double x = 0;
    if (!integral_sample_time(inInputTime, &x)) {
      __atomic_store_n(&clock->broken, 1, __ATOMIC_RELEASE);
    } else if (clock->origin == 0) {
      /* nextSampleTime is set before the origin is published. The origin is stored plus one so
         that a real sample time of 0 differs from not yet set. */
      clock->nextSampleTime = (uint64_t)x + frames;
      __atomic_store_n(&clock->origin, (uint64_t)x + 1, __ATOMIC_RELEASE);
    } else if ((uint64_t)x == clock->nextSampleTime) {
      clock->nextSampleTime = (uint64_t)x + frames;
    } else {
      __atomic_store_n(&clock->broken, 1, __ATOMIC_RELEASE);
    }
  }
  /* Audio is queued even when the clock is broken; what is lost is the position of its samples. */
  jv_queue_write_capture(clock->queue, (const uint32_t*)inInputData->mBuffers[0].mData, frames, 2, stamp, now);
  return 0;
}
