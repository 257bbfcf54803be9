/* A C program outside lowvox, built against an installed lowvox: codes a tone through the
 * reentrant C API at 6.5 kbit/s and back, and checks the sizes, the version and that sound comes
 * out. Exit 0 when all holds. */
#include <lowvox/lowvox.h>
#include <stdio.h>
#include <string.h>

#ifdef LOWVOX_CONSUMER_OWN_M
int consumer_own_m_answer(void); /* from the project's own library named m */
#endif

int main(void) {
#ifdef LOWVOX_CONSUMER_OWN_M
  if (consumer_own_m_answer() != 42) return 1;
#endif
  const char* version = lowvox_version_string();
  if (strcmp(version, "lowvox " LOWVOX_VERSION) != 0) {
    fprintf(stderr, "library reports '%s', headers are %s\n", version, LOWVOX_VERSION);
    return 1;
  }
  int error = LOWVOX_OK;
  LowvoxEncoder* encoder = lowvox_encoder_create(LOWVOX_FLAVOR_6500, &error);
  /* Options records filled by the header's init, which passes this program's record size. */
  LowvoxDecoderOptions options;
  lowvox_decoder_options_init(&options);
  if (options.size != sizeof options || options.postfilter != 0) {
    fprintf(stderr, "options record: size %u, postfilter %d\n", (unsigned)options.size,
            options.postfilter);
    return 1;
  }
  options.postfilter = 1;
  LowvoxDecoder* decoder = lowvox_decoder_create_with_options(LOWVOX_FLAVOR_6500, &options, &error);
  if (encoder == NULL || decoder == NULL) {
    fprintf(stderr, "create: %s\n", lowvox_strerror(error));
    return 1;
  }
  int16_t pcm[288];
  uint8_t block[29];
  int16_t decoded[288];
  double energy = 0.0;
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < 288; ++i) {
      const int t = b * 288 + i;
      pcm[i] = (int16_t)(((t * 37) % 200 - 100) * 60); /* a 160 Hz sawtooth */
    }
    const int bytes = lowvox_encode(encoder, pcm, 288, block, (int)sizeof block);
    const int samples = lowvox_decode(decoder, block, bytes, 3u, decoded, 288);
    if (bytes != 29 || samples != 288) {
      fprintf(stderr, "block %d: %d bytes, %d samples\n", b, bytes, samples);
      return 1;
    }
    for (int i = 0; i < samples; ++i) energy += (double)decoded[i] * decoded[i];
  }
  lowvox_encoder_destroy(encoder);
  lowvox_decoder_destroy(decoder);
  if (energy == 0.0) {
    fprintf(stderr, "the decoder produced silence\n");
    return 1;
  }
  printf("C consumer: %s, 20 blocks of 29 bytes coded and decoded\n", version);
  return 0;
}
