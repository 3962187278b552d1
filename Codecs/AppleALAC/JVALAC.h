#ifndef JORVALE_CODECS_APPLEALAC_JVALAC_H
#define JORVALE_CODECS_APPLEALAC_JVALAC_H
/*
 * Plain functions around the ALAC codec for 24-bit integer audio, mono or stereo, in frames of one
 * fixed block length per handle.
 *
 * Threading: a handle is not safe for concurrent use; its owner serialises every call on one handle.
 * Different handles are independent.
 *
 * Memory: only the create functions and jv_alac_enable_stereo_residual allocate; encoding and
 * decoding allocate nothing. No function aborts: every refusal is a result value (null from the
 * create functions, JV_ALAC_ERROR_REFUSED from the others, JV_ALAC_ERROR_NOT_FINITE from the float
 * escape encoder for a non-finite sample). Every result must be looked at (JV_ALAC_MUST_CHECK).
 *
 * Supported configurations (both create functions):
 *   - block length 448, 512 or 1280: only 48000 Hz with 2 channels;
 *   - any other block length: 48000 or 44100 Hz, 1 or 2 channels, and a block length of rate / 50,
 *     120, rate / 100 or rate * 3 / 100.
 *
 * Packed PCM is little-endian signed 24-bit, 3 bytes per sample, interleaved left then right.
 * Float samples are interleaved left then right, full scale [-1, 1).
 *
 * A packet and a cookie handed to a decoder are outside input: they are checked against their stated
 * lengths and never read or written out of bounds.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JVALACEncoder JVALACEncoder;
typedef struct JVALACDecoder JVALACDecoder;

/* Length of the magic cookie for 1 or 2 channels. */
#define JV_ALAC_COOKIE_SIZE 24

/* Results. Non-negative results are lengths or frame counts; 0 from jv_alac_enable_stereo_residual is
 * success. */
#define JV_ALAC_OK 0
/* Bad arguments, an unsupported configuration, a damaged packet or cookie, or no memory. */
#define JV_ALAC_ERROR_REFUSED (-1)
/* jv_alac_encode_uncompressed_float only: a sample was not finite. */
#define JV_ALAC_ERROR_NOT_FINITE (-2)

#if defined(__GNUC__) || defined(__clang__)
#define JV_ALAC_MUST_CHECK __attribute__((warn_unused_result))
#else
#define JV_ALAC_MUST_CHECK
#endif

/*
 * rate: Hz; channels: 1 or 2; block_frames: frames per ALAC frame.
 * Returns null when the configuration is not supported or memory runs out.
 */
JV_ALAC_MUST_CHECK JVALACEncoder *jv_alac_encoder_create_for_block(uint32_t rate, uint32_t channels, uint32_t block_frames);

/* jv_alac_encoder_create_for_block with a block length of 120 frames. */
JV_ALAC_MUST_CHECK JVALACEncoder *jv_alac_encoder_create(uint32_t rate, uint32_t channels);

/* Frees the encoder and its stereo residual state; null is ignored. */
void jv_alac_encoder_destroy(JVALACEncoder *encoder);

/*
 * Lets jv_alac_encode_uncompressed_float replace a 1280-frame stereo escape frame by a shorter
 * mid/side residual frame when that is cheaper.
 * Returns JV_ALAC_OK on success or when already enabled; JV_ALAC_ERROR_REFUSED when encoder is null,
 * its block length is not 1280, or the state cannot be allocated.
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_enable_stereo_residual(JVALACEncoder *encoder);

/*
 * Writes the magic cookie (the ALAC specific configuration, big-endian) into output.
 * capacity: bytes available at output, at least JV_ALAC_COOKIE_SIZE.
 * Returns the cookie length written (24), or JV_ALAC_ERROR_REFUSED when a pointer is null or capacity
 * is too small.
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_cookie(const JVALACEncoder *encoder, uint8_t *output, uint32_t capacity);

/*
 * Encodes one compressed ALAC frame; a short block is padded with silence to the block length.
 * pcm: in, frames * channels packed 24-bit samples; frames: 1 ... block length;
 * output: out, capacity bytes, capacity above block * 10.
 * Returns the frame's length in bytes, or JV_ALAC_ERROR_REFUSED.
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_encode(JVALACEncoder *encoder, const uint8_t *pcm, uint32_t frames, uint8_t *output,
                       uint32_t capacity);

/*
 * Builds one escape (uncompressed) frame that always carries a whole block, silence after frames.
 * pcm: in, frames * channels packed 24-bit samples; frames: 1 ... block length;
 * output: out, capacity bytes, at least block * channels * 3 + 4.
 * Returns block * channels * 3 + 4, or JV_ALAC_ERROR_REFUSED. Never applies stereo residual.
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_encode_uncompressed(JVALACEncoder *encoder, const uint8_t *pcm, uint32_t frames,
                                    uint8_t *output, uint32_t capacity);

/*
 * Like jv_alac_encode_uncompressed, from float samples, which are clamped to the 24-bit range.
 * samples: in, frames * channels floats; clipped: out, the number of samples that were clamped.
 * With stereo residual enabled the escape frame may be replaced by a shorter residual frame.
 * Returns the bytes written, JV_ALAC_ERROR_REFUSED on bad arguments, JV_ALAC_ERROR_NOT_FINITE when a
 * sample is not finite (the output then holds a partial frame and must be discarded).
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_encode_uncompressed_float(JVALACEncoder *encoder, const float *samples, uint32_t frames,
                                          uint8_t *output, uint32_t capacity, uint32_t *clipped);

/*
 * cookie: in, cookie_size bytes, which must be 24 and match rate, channels and block_frames
 * (version 0, 24 bits, Rice parameters 40/10/14, maximum frame bytes at most block * 10 + 1).
 * Returns null when the cookie or the configuration is refused or memory runs out.
 */
JV_ALAC_MUST_CHECK JVALACDecoder *jv_alac_decoder_create_for_block(const uint8_t *cookie, uint32_t cookie_size, uint32_t rate,
                                                uint32_t channels, uint32_t block_frames);

/* jv_alac_decoder_create_for_block with a block length of 120 frames. */
JV_ALAC_MUST_CHECK JVALACDecoder *jv_alac_decoder_create(const uint8_t *cookie, uint32_t cookie_size, uint32_t rate,
                                      uint32_t channels);

/* Frees the decoder; null is ignored. */
void jv_alac_decoder_destroy(JVALACDecoder *decoder);

/*
 * Decodes one ALAC frame of length bytes (1 ... block * 10 + 1) into packed 24-bit PCM.
 * output: out, capacity bytes, at least block * channels * 3.
 * Returns the block length with block * channels * 3 bytes written, or JV_ALAC_ERROR_REFUSED.
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_decode(JVALACDecoder *decoder, const uint8_t *packet, uint32_t length, uint8_t *output,
                       uint32_t capacity);

/*
 * Decodes one ALAC frame of length bytes (4 ... block * 10 + 1) and writes its first frames * channels
 * samples as floats (multiples of 2^-23). frames: 1 ... block length; capacity: floats available at
 * output, at least frames * channels.
 * Returns the block length on success, JV_ALAC_ERROR_REFUSED otherwise.
 */
JV_ALAC_MUST_CHECK int32_t jv_alac_decode_float(JVALACDecoder *decoder, const uint8_t *packet, uint32_t length, uint32_t frames,
                             float *output, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
