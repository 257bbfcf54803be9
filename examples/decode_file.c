/* decode_file: decodes an Ogg lowvox file (every link of a chained one) to raw PCM (signed
 * 16-bit little-endian, 8000 samples per second, mono) with the file API of <lowvox/file.h>,
 * and tells its length, tags and damage.
 *
 *   decode_file input.ogg output.raw [--postfilter] [--from SECONDS]
 *
 * The pre-skip and the end trim are applied by the reader; the length is known before reading
 * because the input is a seekable file; --from seeks to a sample position first. */
#include <lowvox/file.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s input.ogg output.raw [--postfilter] [--from SECONDS]\n", argv[0]);
    return 2;
  }
  LowvoxDecoderOptions options;
  lowvox_decoder_options_init(&options);
  double from = 0.0;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--postfilter") == 0) {
      options.postfilter = 1;
    } else if (strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
      from = atof(argv[++i]);
    }
  }
  int error = 0;
  LowvoxOggFile* file = lowvox_ogg_file_open_path(argv[1], &options, &error);
  if (file == NULL) {
    fprintf(stderr, "%s: %s\n", argv[1], lowvox_strerror(error));
    return 2;
  }
  const int links = lowvox_ogg_file_link_count(file);
  const long long total = (long long)lowvox_ogg_file_pcm_total(file, -1);
  printf("%s: %d link(s), %lld samples (%.3f s)\n", argv[1], links, total, total / 8000.0);
  for (int link = 0; link < links; ++link) {
    LowvoxStreamInfo info;
    lowvox_ogg_file_info(file, link, &info);
    const char* title = lowvox_ogg_file_tag(file, link, "TITLE");
    printf("  link %d: %s kbit/s, %lld samples, title: %s\n", link,
           info.flavor == LOWVOX_FLAVOR_6500 ? "6.5" : "8.5",
           (long long)lowvox_ogg_file_pcm_total(file, link), title != NULL ? title : "(none)");
  }
  LowvoxStreamDamage damage;
  lowvox_ogg_file_damage(file, -1, &damage);
  if (damage.lostBlocks || damage.damagedPages || damage.truncated || damage.droppedBlocks) {
    printf(
        "  damage: %lld lost block(s) concealed, %lld damaged page(s), %lld dropped block(s)%s\n",
        (long long)damage.lostBlocks, (long long)damage.damagedPages,
        (long long)damage.droppedBlocks, damage.truncated ? ", cut short" : "");
  }
  if (from > 0.0) {
    long long target = (long long)(from * 8000.0);
    if (target > total) target = total;
    error = lowvox_ogg_file_seek(file, target);
    if (error != 0) {
      fprintf(stderr, "%s: %s\n", argv[1], lowvox_strerror(error));
      lowvox_ogg_file_destroy(file);
      return 2;
    }
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    lowvox_ogg_file_destroy(file);
    return 2;
  }
  int16_t pcm[4096];
  unsigned char bytes[sizeof pcm];
  int n;
  long long written = 0;
  while ((n = lowvox_ogg_file_read(file, pcm, 4096, NULL)) > 0) {
    for (int i = 0; i < n; ++i) {
      bytes[2 * i] = (unsigned char)(pcm[i] & 0xff);
      bytes[2 * i + 1] = (unsigned char)((pcm[i] >> 8) & 0xff);
    }
    if (fwrite(bytes, 2, (size_t)n, out) != (size_t)n) {
      perror(argv[2]);
      n = LOWVOX_ERR_IO;
      break;
    }
    written += n;
  }
  lowvox_ogg_file_destroy(file);
  if (fclose(out) != 0 || n < 0) {
    if (n < 0) fprintf(stderr, "%s: %s\n", argv[1], lowvox_strerror(n));
    return 2;
  }
  printf("%lld samples written to %s\n", written, argv[2]);
  return 0;
}
