/*
 * The real-time side of the speaker capture: the device IO callbacks that put the virtual speaker's
 * input into a timestamped sample queue, the capture clock that places each queued sample on the
 * device's input timeline, and the shared PCM ring, a fixed single-producer single-consumer ring of
 * stereo slots that carries audio from a writer (the process tap's callback here, or a broker in
 * another process that hands the ring out as a file) to the capture.
 *
 * 1. The ring's byte layout is an interface between processes: JVSharedPCMRing below, 132,096 bytes,
 *    little-endian, naturally aligned. writeIndex is stored after the slot contents with release order
 *    and read with acquire order; readIndex the same the other way; overflowFrames only grows, by an
 *    atomic add. State 0 not started, 1 running, 2 failed (final).
 * 2. One writer and one reader per ring. The IO callbacks and jv_shared_pcm_write never allocate, lock
 *    or block; reads re-check the state after copying, so a torn slot is never returned as good.
 * 3. A mapped ring is accepted only from a sealed memfd of exactly the ring's size (shrinking and
 *    growing sealed), so the writer cannot truncate it under the reader.
 * 4. The capture clock's fields are written only by the IO callback; the reader reads them between
 *    callbacks (a stale read only delays an alignment).
 */
#ifndef JORVALE_APPS_MACOS_AUDIO_JVSPEAKERCAPTURE_H
#define JORVALE_APPS_MACOS_AUDIO_JVSPEAKERCAPTURE_H

#include <stdbool.h>
#include <stdint.h>

#include "AudioCore/JVQueue.h"
#include "Platform/AudioHardware/AudioHardwareTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  JV_SHARED_PCM_RING_BYTES = 132096,
  JV_SHARED_PCM_SLOTS = 32,
  JV_SHARED_PCM_SLOT_FRAMES = 512,
  JV_SHARED_PCM_MAX_WRITE_FRAMES = 4096
};

enum { JVSharedPCMStateIdle = 0, JVSharedPCMStateRunning = 1, JVSharedPCMStateFailed = 2 };

typedef struct JVSharedPCMSlot {
  int64_t sourceFrame;
  uint64_t hostTime;
  uint32_t frames;
  float samples[2 * JV_SHARED_PCM_SLOT_FRAMES];
  uint32_t reserved;
} JVSharedPCMSlot;

typedef struct JVSharedPCMRing {
  uint64_t writeIndex;
  uint64_t overflowFrames;
  uint64_t state;
  uint8_t reserved0[104];
  uint64_t readIndex;
  JVSharedPCMSlot slots[JV_SHARED_PCM_SLOTS];
  uint8_t reserved1[120];
} JVSharedPCMRing;

typedef struct JVSharedPCMWriter {
  JVSharedPCMRing* ring;
  uint64_t nextFrame;
  uint8_t hasNextFrame;
} JVSharedPCMWriter;

typedef struct JVSpeakerPCMInput {
  JVSharedPCMRing* ring;
  uint64_t generation;
  uint64_t readIndex;
  uint32_t slotOffset;
  JVSharedPCMWriter writer;
  uint8_t ownsRing;
} JVSpeakerPCMInput;

enum { JVSpeakerPCMReadEmpty = 0, JVSpeakerPCMReadFrames = 1, JVSpeakerPCMReadFailed = 2 };

typedef struct JVSpeakerPCMRead {
  uint32_t status;
  uint64_t sourceFrame;
  uint64_t hostTime;
  uint32_t frames;
  uint32_t slotFrames;
} JVSpeakerPCMRead;

typedef struct JVSpeakerCaptureClock {
  JVQueue* queue;
  uint64_t nextSampleTime;
  uint64_t origin;
  uint8_t broken;
} JVSpeakerCaptureClock;

/* Host ticks now (the clock of audio time stamps). */
uint64_t jv_speaker_host_ticks(void);

JVSpeakerPCMInput* jv_speaker_pcm_input_create_tap(void);
/* Maps the ring of a sealed memfd; none for generation 0, a file of another size or one that may still
 * shrink or grow. The caller keeps (and may close) the descriptor. */
JVSpeakerPCMInput* jv_speaker_pcm_input_open(int32_t fd, uint64_t generation);
void jv_speaker_pcm_input_close(JVSpeakerPCMInput* input);
void jv_speaker_pcm_input_discard_preparation(JVSpeakerPCMInput* input);
uint32_t jv_speaker_pcm_input_available(const JVSpeakerPCMInput* input);
JVSpeakerPCMRead jv_speaker_pcm_input_read(JVSpeakerPCMInput* input, bool requireContiguous, uint64_t expectedFrame,
                                           uint64_t minimumHostTime, float* destination, uint32_t capacity);

/* left: left samples (with right) or interleaved stereo (right null). Returns the end frame when the
 * frames were published, else 0. */
uint64_t jv_shared_pcm_write(JVSharedPCMWriter* writer, uint64_t sourceFrame, const float* left, const float* right,
                             uint32_t frames);

OSStatus jv_speaker_tap_io(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                           const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                           const AudioTimeStamp* inOutputTime, void* inClientData);

JVSpeakerCaptureClock* jv_speaker_capture_clock_create(JVQueue* queue);
void jv_speaker_capture_clock_destroy(JVSpeakerCaptureClock* clock);
bool jv_speaker_capture_input_frame(const JVSpeakerCaptureClock* clock, uint64_t captureIndex, uint64_t* outFrame);
JVCaptureAlignment jv_speaker_capture_align_input_frame(JVSpeakerCaptureClock* clock, uint64_t inputFrame);

OSStatus jv_speaker_capture_io(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                               const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                               const AudioTimeStamp* inOutputTime, void* inClientData);
OSStatus jv_positioned_speaker_capture_io(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                          const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                          AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                          void* inClientData);

#ifdef __cplusplus
}
#endif

#endif
