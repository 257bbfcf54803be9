/* encode_file: codes raw PCM (signed 16-bit little-endian, 8000 samples per second, mono) into an
 * Ogg lowvox file with the file API of <lowvox/file.h>.
 *
 *   encode_file input.raw output.ogg [6.5|8.5] [TITLE=...]...
 *
 * Any input length works: the encoder pads the last block and trims it away again through the
 * stream's final granule position, so decode_file gives back exactly as many samples. Convert
 * other rates and channel counts to 8 kHz mono first (sox in.wav -r 8000 -c 1 -t s16 in.raw). */
#include <lowvox/file.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s input.raw output.ogg [6.5|8.5] [KEY=value]...\n", argv[0]);
    return 2;
  }
  int flavor = LOWVOX_FLAVOR_6500;
  int first_comment = 3;
  if (argc > 3 && strchr(argv[3], '=') == NULL) {
    flavor = strcmp(argv[3], "8.5") == 0 ? LOWVOX_FLAVOR_8500 : LOWVOX_FLAVOR_6500;
    first_comment = 4;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 2;
  }
  int error = 0;
  LowvoxOggEncoder* encoder = lowvox_ogg_encoder_create_file(argv[2], flavor, NULL, &error);
  if (encoder == NULL) {
    fprintf(stderr, "%s: %s\n", argv[2], lowvox_strerror(error));
    fclose(in);
    return 2;
  }
  for (int i = first_comment; i < argc && error == 0; ++i) {
    error = lowvox_ogg_encoder_add_comment(encoder, argv[i]);
    if (error != 0) fprintf(stderr, "comment '%s': %s\n", argv[i], lowvox_strerror(error));
  }
  int16_t pcm[4096];
  unsigned char bytes[sizeof pcm];
  size_t n;
  long long total = 0;
  while (error == 0 && (n = fread(bytes, 2, 4096, in)) > 0) {
    for (size_t i = 0; i < n; ++i) pcm[i] = (int16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
    error = lowvox_ogg_encoder_write(encoder, pcm, n);
    total += (long long)n;
  }
  if (error == 0 && ferror(in)) {
    perror(argv[1]);
    error = LOWVOX_ERR_IO;
  }
  fclose(in);
  /* Without a successful drain nothing appears at the output path. */
  if (error == 0) error = lowvox_ogg_encoder_drain(encoder);
  lowvox_ogg_encoder_destroy(encoder);
  if (error != 0) {
    fprintf(stderr, "%s: %s\n", argv[2], lowvox_strerror(error));
    return 2;
  }
  printf("%lld samples coded into %s\n", total, argv[2]);
  return 0;
}
