/* A host as hosts use lowvox: loads the host module by file name, finds the ten entry points by
 * name, and codes and decodes one block at each flavor through them.
 *   host_module [PATH_OF_THE_HOST_MODULE]   (default: the path it was built with)
 * Exit 0 when all holds. */
#include <dlfcn.h>
#include <lowvox/codec.h>
#include <stdio.h>
#include <string.h>

/* A dlsym address carries no type, so the compiler cannot compare these signatures with the
   module's; a mismatch would be undefined behaviour at the call. */
typedef int32_t (*InitEncoderFn)(uint32_t, uint32_t, uint32_t*, uint32_t*);
typedef int32_t (*EncodeFn)(const int16_t*, uint8_t*);
typedef int32_t (*InitDecoderFn)(const PcmFormat*);
typedef int32_t (*DecodeFn)(const uint8_t*, uint16_t, int16_t*, uint16_t*, uint32_t);
typedef uint32_t (*SetFlavorFn)(uint16_t);
typedef uint16_t (*CountFn)(void);
typedef const uint8_t* (*GetFlavorPropertyFn)(uint16_t, uint16_t, uint16_t*);

/* The order matters: main stores the address of name i in entry[i] and then picks functions by
   fixed index, such as 4 for Decode. FreeEncoder, FreeDecoder and GetNumberOfFlavors are looked up
   but not called. */
static const char* const kEntryPoints[] = {
    "InitEncoder", "Encode",    "FreeEncoder",        "InitDecoder",          "Decode",
    "FreeDecoder", "SetFlavor", "GetNumberOfFlavors", "GetNumberOfKTFlavors", "GetFlavorProperty"};

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : NULL;
#ifdef LOWVOX_HOST_MODULE
  if (path == NULL) path = LOWVOX_HOST_MODULE;
#endif
  if (path == NULL) {
    fprintf(stderr, "usage: host_module PATH\n");
    return 2;
  }
  /* RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
     the module's symbols from resolving references in libraries loaded later. */
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  void* entry[10];
  for (int i = 0; i < 10; ++i) {
    entry[i] = dlsym(module, kEntryPoints[i]);
    if (entry[i] == NULL) {
      fprintf(stderr, "the host module has no %s\n", kEntryPoints[i]);
      return 1;
    }
  }
  /* POSIX guarantees that dlsym's object pointers convert to function pointers; ISO C does not
   * allow the cast, so the bytes are copied. */
  InitEncoderFn initEncoder;
  EncodeFn encode;
  InitDecoderFn initDecoder;
  DecodeFn decode;
  SetFlavorFn setFlavor;
  CountFn numberOfKTFlavors;
  GetFlavorPropertyFn getFlavorProperty;
  memcpy(&initEncoder, &entry[0], sizeof initEncoder);
  memcpy(&encode, &entry[1], sizeof encode);
  memcpy(&initDecoder, &entry[3], sizeof initDecoder);
  memcpy(&decode, &entry[4], sizeof decode);
  memcpy(&setFlavor, &entry[6], sizeof setFlavor);
  memcpy(&numberOfKTFlavors, &entry[8], sizeof numberOfKTFlavors);
  memcpy(&getFlavorProperty, &entry[9], sizeof getFlavorProperty);

  if (numberOfKTFlavors() != 2) return fprintf(stderr, "GetNumberOfKTFlavors != 2\n"), 1;
  /* Indexed by flavor. The buffers in the loop are sized for flavor 0, the larger in both samples
     and bytes. */
  static const uint32_t kSamples[2] = {288, 144};
  static const uint32_t kBytes[2] = {29, 19};
  for (uint16_t flavor = 0; flavor < 2; ++flavor) {
    uint32_t samples = 0, bytes = 0;
    /* The || chain runs SetFlavor before InitEncoder, whose arguments are the same for both
       flavors though the expected sizes differ. If SetFlavor fails, the message shows 0 samples
       and 0 bytes. */
    if (setFlavor(flavor) != 0 || initEncoder(0, 0, &samples, &bytes) != 0 ||
        samples != kSamples[flavor] || bytes != kBytes[flavor]) {
      fprintf(stderr, "flavor %u: InitEncoder reports %u samples, %u bytes\n", flavor, samples,
              bytes);
      return 1;
    }
    int16_t pcm[288];
    /* Values stay within -6000..5940, so the cast loses nothing: i = 5 gives (185 - 100) * 60 =
       5100, and i = 6 wraps to (22 - 100) * 60 = -4680. */
    for (int i = 0; i < 288; ++i) pcm[i] = (int16_t)(((i * 37) % 200 - 100) * 60);
    uint8_t block[29];
    /* No lengths are passed, so both buffers must already hold a full block of the current flavor. */
    encode(pcm, block);
    const PcmFormat format = {8000, 16, 1};
    int16_t decoded[288];
    uint16_t outBytes = 0;
    /* outBytes counts bytes, not samples: 576 for flavor 0 and 288 for flavor 1. */
    if (initDecoder(&format) != 0 || decode(block, (uint16_t)bytes, decoded, &outBytes, 3u) != 0 ||
        outBytes != 2 * samples) {
      fprintf(stderr, "flavor %u: Decode wrote %u bytes\n", flavor, outBytes);
      return 1;
    }
    uint16_t size = 0;
    /* The name is printed with %s, which relies on a terminating zero; size is only checked to be
       nonzero. */
    const uint8_t* name = getFlavorProperty(flavor, 8, &size);
    if (name == NULL || size == 0) return fprintf(stderr, "no display name\n"), 1;
    printf("host module, flavor %u (%s): %u samples -> %u bytes -> %u samples\n", flavor,
           (const char*)name, samples, bytes, outBytes / 2u);
  }
  /* The function pointers and the name point into the module, so it is closed after their last
     use. */
  dlclose(module);
  return 0;
}
