// A Windows host for lowvox.dll: loads the library the way a player does (LoadLibraryA, every entry
// point found by its plain name with GetProcAddress) and checks its boundary: the calling
// convention, flavor selection and sizes, the PCM format check, encoding and decoding of real
// speech against the native build's output, the flavor properties, and the language switching
// through the registry with language resource libraries.
//
// Usage: lowvox_windows_host REFERENCE_DIR WAV...
//   REFERENCE_DIR holds the native build's outputs of the same session for each WAV (see
//   codec_session.h and reference_run.cpp); the DLL's outputs must equal them bit for bit.
// Exit code 0 when every check passed, 1 otherwise.
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec_session.h"
#include "host_support.h"
#include "lang/language_texts.h"

namespace {

using lowvox::hosttest::CodecEntryPoints;
using lowvox::hosttest::XorShift;

int g_passed = 0;
int g_failed = 0;

bool Check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAIL: %s\n", what.c_str());
  }
  return ok;
}

std::string Str(long long v) {
  return std::to_string(v);
}

// --- Loading the library ----------------------------------------------------------------------

constexpr const char* kLibraryName = "lowvox.dll";

template <typename F>
bool Resolve(HMODULE module, const char* name, F& fn) {
  // GetProcAddress returns a generic function pointer; going through void (*)() is the
  // conversion the language allows between function pointer types.
  fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return Check(fn != nullptr, std::string("GetProcAddress finds ") + name);
}

struct Library {
  HMODULE module = nullptr;
  CodecEntryPoints api;
};

bool LoadCodec(Library& lib) {
  lib.module = LoadLibraryA(kLibraryName);
  if (!Check(lib.module != nullptr, "LoadLibraryA(lowvox.dll), error " + Str(GetLastError()))) {
    return false;
  }
  CodecEntryPoints& a = lib.api;
  bool ok = Resolve(lib.module, "InitEncoder", a.initEncoder);
  ok &= Resolve(lib.module, "Encode", a.encode);
  ok &= Resolve(lib.module, "FreeEncoder", a.freeEncoder);
  ok &= Resolve(lib.module, "InitDecoder", a.initDecoder);
  ok &= Resolve(lib.module, "Decode", a.decode);
  ok &= Resolve(lib.module, "FreeDecoder", a.freeDecoder);
  ok &= Resolve(lib.module, "SetFlavor", a.setFlavor);
  ok &= Resolve(lib.module, "GetNumberOfFlavors", a.getNumberOfFlavors);
  ok &= Resolve(lib.module, "GetNumberOfKTFlavors", a.getNumberOfKTFlavors);
  ok &= Resolve(lib.module, "GetFlavorProperty", a.getFlavorProperty);
  return ok;
}

void UnloadCodec(Library& lib) {
  if (lib.module != nullptr) Check(FreeLibrary(lib.module) != 0, "FreeLibrary(lowvox.dll)");
  lib.module = nullptr;
  lib.api = {};
}

// --- Export table and calling convention --------------------------------------------------------

// Calls fn with count 32-bit arguments pushed by hand (args[0] pushed last, as C does) and
// returns how many argument bytes are still on the stack afterwards: 0 when the callee removed
// them (stdcall), 4 * count when it left them for the caller (cdecl).
uint32_t ArgumentBytesLeftByCallee(void (*fn)(), const uint32_t* args, uint32_t count,
                                   uint32_t* result) {
  uint32_t left = 0;
  uint32_t value = 0;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl -4(%%edi,%%ecx,4)\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%%ebx\n\t"
      "movl %%esi, %%edx\n\t"
      "subl %%esp, %%edx\n\t"
      "movl %%esi, %%esp\n\t"
      : "=d"(left), "=a"(value), "+c"(count)
      : "b"(fn), "D"(args)
      : "esi", "memory", "cc");
  *result = value;
  return left;
}

template <typename F>
void (*Generic(F fn))() {
  return reinterpret_cast<void (*)()>(fn);
}

uint32_t Arg(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void CheckExportTable(const Library& lib) {
  // Only the plain names are exported; the compiler's decorated stdcall names are not.
  for (const char* decorated : {"InitEncoder@16", "_InitEncoder@16", "Decode@20", "_Decode@20",
                                "GetFlavorProperty@12", "_SetFlavor@4", "DllMain", "DllMain@12"}) {
    Check(GetProcAddress(lib.module, decorated) == nullptr,
          std::string("no export named ") + decorated);
  }
  // Every entry point with arguments removes them itself. The calls change nothing that the
  // checks after this one rely on: a refused flavor, a refused format, no flavor for the rest.
  const CodecEntryPoints& api = lib.api;
  uint32_t sizes[2] = {};
  uint16_t size16 = 0;
  const PcmFormat stereo{8000, 16, 2};
  uint8_t packet[4] = {}, out[64] = {};
  int16_t pcm[288] = {};
  struct Case {
    const char* name;
    void (*fn)();
    std::vector<uint32_t> args;
    uint32_t result;
  };
  const Case cases[] = {
      {"SetFlavor", Generic(api.setFlavor), {5}, 8},
      {"InitDecoder", Generic(api.initDecoder), {Arg(&stereo)}, 0xFFFFFFFFu},
      {"GetFlavorProperty", Generic(api.getFlavorProperty), {2, 1, Arg(&size16)}, 0},
      {"InitEncoder", Generic(api.initEncoder), {0, 0, Arg(&sizes[0]), Arg(&sizes[1])}, 0},
      {"Encode", Generic(api.encode), {Arg(pcm), Arg(out)}, 0},
      {"Decode", Generic(api.decode), {Arg(packet), 0, Arg(pcm), Arg(&size16), 0}, 0},
  };
  for (const Case& c : cases) {
    uint32_t result = 0;
    const uint32_t left = ArgumentBytesLeftByCallee(c.fn, c.args.data(),
                                                    static_cast<uint32_t>(c.args.size()), &result);
    Check(left == 0, std::string(c.name) + " removes its arguments from the stack (stdcall); " +
                         Str(left) + " bytes left");
    Check(result == c.result,
          std::string(c.name) + " through the hand-made call returns " + Str(result));
  }
}

// --- Entry points -----------------------------------------------------------------------------

constexpr uint32_t kUntouched = 0xDEADBEEFu;

// Runs on a freshly loaded library: no flavor has been selected yet.
void CheckBeforeAnyFlavor(const CodecEntryPoints& api) {
  Check(api.getNumberOfFlavors() == 0, "GetNumberOfFlavors is 0 before SetFlavor");
  Check(api.getNumberOfKTFlavors() == 2, "GetNumberOfKTFlavors is 2 before SetFlavor");
  uint32_t samples = kUntouched, bytes = kUntouched;
  Check(api.initEncoder(1, 2, &samples, &bytes) == 0, "InitEncoder returns 0 without a flavor");
  Check(samples == kUntouched && bytes == kUntouched,
        "InitEncoder without a flavor leaves both sizes untouched");
  std::vector<int16_t> pcm(288, 1000);
  std::vector<uint8_t> out(64, 0xA5);
  Check(api.encode(pcm.data(), out.data()) == 0, "Encode returns 0 without a flavor");
  Check(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }),
        "Encode without a flavor writes nothing");
  const PcmFormat format{8000, 16, 1};
  Check(api.initDecoder(&format) == 0, "InitDecoder accepts 8000/16/1 without a flavor");
  std::vector<uint8_t> packet(38, 0x3C);
  std::vector<int16_t> pcmOut(1024, 77);
  uint16_t outBytes = 0xBEEF;
  Check(api.decode(packet.data(), 38, pcmOut.data(), &outBytes, ~0u) == 0,
        "Decode returns 0 without a flavor");
  Check(outBytes == 0, "Decode without a flavor produces nothing, got " + Str(outBytes));
}

void CheckFlavorSelection(const CodecEntryPoints& api) {
  struct Case {
    uint16_t flavor;
    uint32_t result;
    uint32_t samples, bytes;  // what InitEncoder reports afterwards
  };
  // A refused flavor keeps the one selected before it.
  const Case cases[] = {{1, 0, 144, 19}, {2, 8, 144, 19},      {0, 0, 288, 29},
                        {3, 8, 288, 29}, {0x8000, 8, 288, 29}, {65535, 8, 288, 29},
                        {1, 0, 144, 19}, {0, 0, 288, 29}};
  for (const Case& c : cases) {
    Check(api.setFlavor(c.flavor) == c.result, "SetFlavor(" + Str(c.flavor) + ") result");
    uint32_t samples = kUntouched, bytes = kUntouched;
    Check(api.initEncoder(0, 0, &samples, &bytes) == 0, "InitEncoder returns 0");
    Check(samples == c.samples && bytes == c.bytes, "after SetFlavor(" + Str(c.flavor) +
                                                        ") InitEncoder reports " + Str(samples) +
                                                        "/" + Str(bytes));
    Check(api.getNumberOfFlavors() == 0 && api.getNumberOfKTFlavors() == 2,
          "flavor counts do not change with the flavor");
  }
  api.freeEncoder();
}

void CheckDecoderFormat(const CodecEntryPoints& api) {
  struct Case {
    uint32_t rate;
    uint16_t bits, channels;
    int32_t result;
  };
  const Case cases[] = {{8000, 16, 1, 0},     {8000, 16, 2, -1}, {16000, 16, 1, -1},
                        {8000, 8, 1, -1},     {0, 0, 0, -1},     {8000, 16, 0, -1},
                        {7999, 16, 1, -1},    {8000, 17, 1, -1}, {0x00011F40u, 16, 1, -1},
                        {8000, 0x0110, 1, -1}};
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    api.setFlavor(flavor);
    for (const Case& c : cases) {
      const PcmFormat format{c.rate, c.bits, c.channels};
      Check(api.initDecoder(&format) == c.result, "InitDecoder(" + Str(c.rate) + ", " +
                                                      Str(c.bits) + ", " + Str(c.channels) +
                                                      ") with flavor " + Str(flavor));
    }
  }
}

// Every byte of an Encode block is written: the same input into a buffer of ones and a buffer of
// zeros gives the same block, and the bytes after the block stay as they were.
void CheckEncodeWritesWholeBlocks(const CodecEntryPoints& api, const std::vector<int16_t>& speech) {
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    const size_t blockBytes = static_cast<size_t>(lowvox::hosttest::BytesPerBlock(flavor));
    const size_t blockSamples = static_cast<size_t>(lowvox::hosttest::SamplesPerBlock(flavor));
    std::vector<std::vector<uint8_t>> outputs;
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}}) {
      api.setFlavor(flavor);
      uint32_t samples = 0, bytes = 0;
      api.initEncoder(0, 0, &samples, &bytes);
      std::vector<uint8_t> all;
      for (size_t start = 0; start + blockSamples <= std::min<size_t>(speech.size(), 2880);
           start += blockSamples) {
        std::vector<uint8_t> out(blockBytes + 8, fill);
        api.encode(&speech[start], out.data());
        Check(std::all_of(out.begin() + static_cast<ptrdiff_t>(blockBytes), out.end(),
                          [fill](uint8_t b) { return b == fill; }),
              "Encode writes no byte past the block, flavor " + Str(flavor));
        all.insert(all.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(blockBytes));
      }
      outputs.push_back(all);
    }
    Check(!outputs[0].empty() && outputs[0] == outputs[1],
          "Encode writes every byte of the block, flavor " + Str(flavor));
  }
}

// Output sizes of Decode: 288 bytes per produced frame, lost frames released by the next good one.
void CheckDecodeSizes(const CodecEntryPoints& api) {
  struct Step {
    uint16_t flavor;
    uint16_t packetBytes;
    uint32_t mask;
    uint16_t outBytes;
  };
  // One decoder run per row group; the rows of a group run in order on the same decoder.
  const std::vector<std::vector<Step>> groups = {
      {{0, 29, 3, 576}, {0, 30, 3, 576}, {0, 14, 3, 0}, {0, 15, 1, 288}},
      {{0, 29, 2, 576}},
      {{0, 29, 1, 288}, {0, 29, 3, 864}},
      {{0, 29, 0, 0}, {0, 58, 0, 0}, {0, 29, 2, 8 * 288}},
      {{1, 18, 1, 0}, {1, 19, 1, 288}, {1, 38, 3, 576}, {1, 38, 0, 0}, {1, 19, 1, 3 * 288}},
      {{1, 19, 0, 0}, {0, 29, 3, 3 * 288}},  // a flavor switch keeps the pending lost frame
  };
  std::vector<uint8_t> packet(64);
  XorShift rng(17);
  for (uint8_t& b : packet) b = static_cast<uint8_t>(rng.Next());
  std::vector<int16_t> pcm(16 * 144);
  for (size_t g = 0; g < groups.size(); ++g) {
    api.setFlavor(groups[g][0].flavor);
    const PcmFormat format{8000, 16, 1};
    api.initDecoder(&format);
    for (const Step& s : groups[g]) {
      api.setFlavor(s.flavor);
      uint16_t outBytes = 0xBEEF;
      const uint32_t mask = s.mask;
      Check(api.decode(packet.data(), s.packetBytes, pcm.data(), &outBytes, mask) == 0,
            "Decode returns 0");
      Check(outBytes == s.outBytes, "Decode group " + Str(static_cast<long long>(g)) + ": " +
                                        Str(s.packetBytes) + " bytes, mask " + Str(s.mask) +
                                        " gives " + Str(outBytes) + " bytes, expected " +
                                        Str(s.outBytes));
    }
  }
}

// Whatever arrives, Decode returns 0 and reports whole frames within the documented bound.
void CheckRandomPacketsAreSafe(const CodecEntryPoints& api) {
  XorShift rng(0xBADC0DEu);
  std::vector<uint8_t> packet(1200);
  std::vector<int16_t> pcm(static_cast<size_t>(LOWVOX_MAX_FRAMES_PER_DECODE) * 144);
  bool ok = true;
  for (int round = 0; round < 400; ++round) {
    const uint16_t flavor = static_cast<uint16_t>(rng.Range(0, 1));
    api.setFlavor(flavor);
    if (round % 50 == 0) {
      const PcmFormat format{8000, 16, 1};
      api.initDecoder(&format);
    }
    const uint16_t bytes = static_cast<uint16_t>(rng.Range(0, 1200));
    for (uint16_t i = 0; i < bytes; ++i) packet[i] = static_cast<uint8_t>(rng.Next());
    const uint32_t mask = rng.Range(0, 3) == 0 ? 0u : rng.Next();
    uint16_t outBytes = 0;
    ok &= api.decode(packet.data(), bytes, pcm.data(), &outBytes, mask) == 0;
    ok &= outBytes % 288 == 0 && outBytes <= LOWVOX_MAX_FRAMES_PER_DECODE * 288;
  }
  Check(ok, "random packets decode safely with whole-frame output sizes");
}

// --- Codec output against the native build -----------------------------------------------------

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  const std::vector<uint8_t> bytes = lowvox::hosttest::ReadFile(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Counts differing elements and the largest difference and prints a line of the comparison.
// Returns whether both streams are the same.
template <typename T>
bool CompareStreams(const std::string& what, const std::vector<T>& dll,
                    const std::vector<T>& native, int32_t unit, bool quietWhenSame) {
  size_t differing = 0, first = 0;
  long long largest = 0;
  const size_t n = std::min(dll.size(), native.size());
  for (size_t i = 0; i < n; ++i) {
    if (dll[i] != native[i]) {
      if (differing++ == 0) first = i;
      largest = std::max(largest, std::llabs(static_cast<long long>(dll[i]) - native[i]));
    }
  }
  const bool same = dll.size() == native.size() && differing == 0;
  if (same && quietWhenSame) return true;
  std::printf("  %-34s %7zu of %7zu differ", what.c_str(), differing, native.size());
  if (differing > 0) {
    std::printf(" (first in block %zu, largest difference %lld)", first / unit, largest);
  }
  if (dll.size() != native.size()) std::printf(" (the DLL gave %zu)", dll.size());
  std::printf("\n");
  return same;
}

// The floating-point environment a host runs the library in: the x87 control word (precision and
// rounding of the x87 unit, which the mathematics library uses) and the SSE control register.
struct FloatEnvironment {
  const char* name;
  uint16_t x87;          // 0: leave as it is
  uint32_t mxcsr;        // 0: leave as it is
  bool onlyDifferences;  // print only the comparisons that differ
};

uint16_t GetX87ControlWord() {
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
void SetX87ControlWord(uint16_t cw) {
  __asm__ volatile("fldcw %0" : : "m"(cw));
}
uint32_t GetMxcsr() {
  uint32_t value = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(value));
  return value;
}
void SetMxcsr(uint32_t value) {
  __asm__ volatile("ldmxcsr %0" : : "m"(value));
}

// Runs the native reference program's session in an environment and compares the outputs with
// the native build's; returns whether everything matched. The decoder's random state (it draws
// the pulses of lost frames) runs on from library load, so the DLL is loaded afresh here and gets
// exactly the calls the reference program made, in the same order.
bool CompareWithNativeBuild(const std::string& referenceDir, const std::vector<std::string>& wavs,
                            const FloatEnvironment& env) {
  struct Run {
    std::string name;
    uint16_t flavor;
    std::vector<uint8_t> nativeCoded;
    lowvox::hosttest::SessionOutput dll;
    std::vector<int16_t> dllOnNativeStream;
  };
  std::vector<Run> runs;
  std::vector<std::vector<int16_t>> signals;
  for (const std::string& wav : wavs) {
    signals.push_back(lowvox::hosttest::ReadWavSamples(wav));
    if (!Check(signals.back().size() >= 2880, "speech samples in " + wav)) return false;
    for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
      const std::string base = referenceDir + "/" + Stem(wav) + ".f" + Str(flavor);
      runs.push_back({Stem(wav), flavor, ReadRaw<uint8_t>(base + ".coded"), {}, {}});
      if (!Check(!runs.back().nativeCoded.empty(), "native reference " + base + ".coded")) {
        return false;
      }
    }
  }
  Library lib;
  if (!LoadCodec(lib)) return false;
  const uint16_t savedX87 = GetX87ControlWord();
  const uint32_t savedMxcsr = GetMxcsr();
  if (env.x87 != 0) SetX87ControlWord(env.x87);
  if (env.mxcsr != 0) SetMxcsr(env.mxcsr);
  for (size_t r = 0; r < runs.size(); ++r) {
    runs[r].dll = lowvox::hosttest::RunSession(lib.api, runs[r].flavor, signals[r / 2]);
  }
  // The DLL's decoder on the native encoder's stream separates decoder from encoder effects.
  for (Run& run : runs) {
    run.dllOnNativeStream =
        lowvox::hosttest::DecodeStream(lib.api, run.flavor, run.nativeCoded, false);
  }
  if (env.x87 != 0) Check(GetX87ControlWord() == env.x87, "the host's x87 control word is kept");
  if (env.mxcsr != 0) Check(GetMxcsr() == env.mxcsr, "the host's SSE control register is kept");
  SetX87ControlWord(savedX87);
  SetMxcsr(savedMxcsr);
  UnloadCodec(lib);

  bool same = true;
  for (const Run& run : runs) {
    const std::string base = referenceDir + "/" + run.name + ".f" + Str(run.flavor);
    const std::vector<int16_t> nativeDecoded = ReadRaw<int16_t>(base + ".decoded");
    const int32_t blockBytes = lowvox::hosttest::BytesPerBlock(run.flavor);
    const int32_t blockSamples = lowvox::hosttest::SamplesPerBlock(run.flavor);
    const bool quiet = env.onlyDifferences;
    const std::string prefix = quiet ? run.name + " f" + Str(run.flavor) + " " : "";
    if (!quiet) {
      std::printf("%s flavor %d, DLL against the native build:\n", run.name.c_str(), run.flavor);
    }
    same &=
        CompareStreams(prefix + "coded bytes", run.dll.coded, run.nativeCoded, blockBytes, quiet);
    same &= CompareStreams(prefix + "decoded samples", run.dll.decoded, nativeDecoded, blockSamples,
                           quiet);
    same &= CompareStreams(prefix + "decoded samples, frames lost", run.dll.decodedLossy,
                           ReadRaw<int16_t>(base + ".lossy"), blockSamples, quiet);
    same &= CompareStreams(prefix + "decoded samples, random bits", run.dll.decodedRandom,
                           ReadRaw<int16_t>(base + ".random"), blockSamples, quiet);
    same &= CompareStreams(prefix + "DLL decoder on the native stream", run.dllOnNativeStream,
                           nativeDecoded, blockSamples, quiet);
  }
  return same;
}

// The codec's golden vectors (tests/data/<name>.flavor<f>.coded and .decoded.pcm, made by the
// native build): each speech fixture, padded with zeros to whole 288-sample blocks and one block
// more, encoded block by block, and those blocks decoded one per call with every frame intact.
void CheckGoldenVectors(const std::vector<std::string>& wavs) {
  for (const std::string& wav : wavs) {
    std::vector<int16_t> speech = lowvox::hosttest::ReadWavSamples(wav);
    speech.resize((speech.size() + 287) / 288 * 288 + 288, 0);
    for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
      const std::string base = Stem(wav) + ".flavor" + Str(flavor);
      const std::vector<uint8_t> goldenCoded =
          lowvox::hosttest::ReadFile(lowvox::hosttest::DataPath(base + ".coded"));
      const std::vector<int16_t> goldenDecoded =
          ReadRaw<int16_t>(lowvox::hosttest::DataPath(base + ".decoded.pcm"));
      if (!Check(!goldenCoded.empty() && !goldenDecoded.empty(), "golden vectors " + base)) {
        continue;
      }
      Library lib;
      if (!LoadCodec(lib)) return;
      const CodecEntryPoints& api = lib.api;
      api.setFlavor(flavor);
      uint32_t blockSamples = 0, blockBytes = 0;
      api.initEncoder(0, 0, &blockSamples, &blockBytes);
      std::vector<uint8_t> coded;
      std::vector<uint8_t> block(blockBytes);
      for (size_t pos = 0; pos + blockSamples <= speech.size(); pos += blockSamples) {
        api.encode(&speech[pos], block.data());
        coded.insert(coded.end(), block.begin(), block.end());
      }
      const PcmFormat format{8000, 16, 1};
      api.initDecoder(&format);
      std::vector<int16_t> decoded;
      std::vector<int16_t> pcm(blockSamples);
      for (size_t pos = 0; pos + blockBytes <= coded.size(); pos += blockBytes) {
        uint16_t outBytes = 0;
        api.decode(&coded[pos], static_cast<uint16_t>(blockBytes), pcm.data(), &outBytes, ~0u);
        decoded.insert(decoded.end(), pcm.begin(),
                       pcm.begin() + std::min<size_t>(outBytes / 2, pcm.size()));
      }
      UnloadCodec(lib);
      std::printf("golden vectors %s through the DLL:\n", base.c_str());
      Check(CompareStreams("coded bytes", coded, goldenCoded, static_cast<int32_t>(blockBytes),
                           false),
            base + ".coded: the DLL encodes the fixture to the golden bytes");
      Check(CompareStreams("decoded samples", decoded, goldenDecoded,
                           static_cast<int32_t>(blockSamples), false),
            base + ".decoded.pcm: the DLL decodes them to the golden samples");
    }
  }
}

// The decoder's golden files (tests/data/decoder_golden_flavor*.bin, made by the native build):
// packets with their validity words and the exact samples they decode to on a decoder fresh from
// library load. Layout (little-endian): "LVDG", u32 version 1, u32 flavor, u32 call count; per
// call: u32 validity word, u32 packet bytes, u32 samples, the packet bytes, the samples as int16.
void CheckDecoderGolden() {
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    const std::string name = "decoder_golden_flavor" + Str(flavor) + ".bin";
    const std::vector<uint8_t> file = lowvox::hosttest::ReadFile(lowvox::hosttest::DataPath(name));
    size_t pos = 0;
    bool wellFormed = file.size() >= 16 && std::memcmp(file.data(), "LVDG", 4) == 0;
    auto get32 = [&]() {
      if (pos + 4 > file.size()) {
        wellFormed = false;
        return 0u;
      }
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(file[pos + i]) << (8 * i);
      pos += 4;
      return v;
    };
    pos = 4;
    const uint32_t version = get32(), fileFlavor = get32(), calls = get32();
    if (!Check(wellFormed && version == 1 && fileFlavor == flavor, name + " is a golden file")) {
      continue;
    }
    Library lib;
    if (!LoadCodec(lib)) return;
    lib.api.setFlavor(flavor);
    const PcmFormat format{8000, 16, 1};
    lib.api.initDecoder(&format);
    std::vector<int16_t> pcm(static_cast<size_t>(LOWVOX_MAX_FRAMES_PER_DECODE) * 144);
    size_t differing = 0, total = 0, badCalls = 0;
    for (uint32_t c = 0; c < calls && wellFormed; ++c) {
      const uint32_t mask = get32(), bytes = get32(), samples = get32();
      if (!wellFormed || bytes > 65535 || samples > pcm.size() ||
          file.size() - pos < bytes + 2ull * samples) {
        wellFormed = false;
        break;
      }
      uint16_t outBytes = 0;
      lib.api.decode(&file[pos], static_cast<uint16_t>(bytes), pcm.data(), &outBytes, mask);
      pos += bytes;
      if (outBytes != 2 * samples) ++badCalls;
      for (uint32_t i = 0; i < samples; ++i, pos += 2) {
        const int16_t expected = static_cast<int16_t>(file[pos] | file[pos + 1] << 8);
        differing += i < outBytes / 2u && pcm[i] != expected ? 1 : 0;
      }
      total += samples;
    }
    UnloadCodec(lib);
    std::printf("%s through the DLL: %zu of %zu samples differ, %zu of %u calls of another size\n",
                name.c_str(), differing, total, badCalls, calls);
    Check(wellFormed && pos == file.size(), name + " reads to its end");
    Check(differing == 0 && badCalls == 0 && total > 0,
          name + ": the DLL decodes the golden packets to the golden samples");
  }
}

// --- Flavor properties ---------------------------------------------------------------------------

const char* const kOwnDescription0 =
    "Use this audio option for speech or for video-based content with speech and background "
    "music over 28.8 Kbps modems.\r\nFrequency Response : 4 kHz.";
const char* const kOwnDescription1 =
    "Use this audio option for speech or for video-based content with speech and background "
    "music over 56.6 Kbps modems or ISDN connections.\r\nFrequency Response : 4 kHz.";

std::vector<uint8_t> Text(const char* s) {
  std::vector<uint8_t> bytes(s, s + std::strlen(s) + 1);
  return bytes;
}

std::vector<uint8_t> Query(const CodecEntryPoints& api, uint16_t flavor, uint16_t id,
                           const uint8_t** pointer = nullptr) {
  uint16_t size = 0xBEEF;
  const uint8_t* p = api.getFlavorProperty(flavor, id, &size);
  if (pointer != nullptr) *pointer = p;
  if (p == nullptr) {
    Check(size == 0, "null property " + Str(id) + " of flavor " + Str(flavor) + " has size 0");
    return {};
  }
  return std::vector<uint8_t>(p, p + size);
}

std::string Printable(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) s += (b >= 32 && b < 127) ? static_cast<char>(b) : '.';
  return "[" + Str(static_cast<long long>(bytes.size())) + "] " + s;
}

// Every property of both flavors, taken from a library with no language selected.
void CheckProperties(const CodecEntryPoints& api) {
  const std::vector<uint8_t> format = {0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  struct Case {
    uint16_t flavor, id;
    std::vector<uint8_t> expected;  // empty: null, size 0
  };
  std::vector<Case> cases = {
      {0, 1, {0x64, 0x19, 0x00, 0x00}},
      {1, 1, {0x34, 0x21, 0x00, 0x00}},
      {0, 2, format},
      {1, 2, format},
      {0, 3, format},
      {1, 3, format},
      {0, 5, {0x04, 0x00}},
      {1, 5, {0x04, 0x00}},
      {0, 6, {0x1D, 0x00, 0x00, 0x00}},
      {1, 6, {0x13, 0x00, 0x00, 0x00}},
      {0, 8, Text("6.5 Kbps voice")},
      {1, 8, Text("8.5 Kbps voice")},
      {0, 9, Text(kOwnDescription0)},
      {1, 9, Text(kOwnDescription1)},
      {0, 10, Text("6.5 Kbps voice")},
      {1, 10, Text("8.5 Kbps voice")},
  };
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    for (uint16_t id : {0, 4, 7, 11, 12, 255, 1301, 32768, 65535})
      cases.push_back({flavor, id, {}});
  }
  for (const Case& c : cases) {
    const std::vector<uint8_t> got = Query(api, c.flavor, c.id);
    Check(got == c.expected,
          "property " + Str(c.id) + " of flavor " + Str(c.flavor) + ": got " + Printable(got));
  }
  Check(Query(api, 0, 9).size() == 145 && Query(api, 1, 9).size() == 165,
        "descriptions are 144 and 164 characters with their zero");
  // A query for flavor 2 or more answers nothing and leaves the previous answer readable.
  const uint8_t* previous = nullptr;
  const std::vector<uint8_t> rate = Query(api, 1, 1, &previous);
  for (uint16_t flavor : {2, 3, 65535}) {
    for (uint16_t id : {1, 8, 9}) {
      Check(Query(api, flavor, id).empty(), "flavor " + Str(flavor) + " has no properties");
    }
  }
  Check(previous != nullptr && std::memcmp(previous, rate.data(), rate.size()) == 0,
        "the answer before a flavor-2 query stays readable");
}

// --- Language switching through the registry
// ------------------------------------------------------

const char* const kKorvanta = "Software\\Korvanta";
const char* const kLocaleKey = "Software\\Korvanta\\Languages\\Locale";

std::string LanguageKey(const std::string& id) {
  return "Software\\Korvanta\\Languages\\32bit\\" + id + "\\Lumora Player\\4.0";
}

void ClearRegistry() {
  RegDeleteTreeA(HKEY_CLASSES_ROOT, kKorvanta);
}

void SetLocale(const char* value) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_CLASSES_ROOT, kLocaleKey, &key) == ERROR_SUCCESS) {
    RegSetValueA(key, nullptr, REG_SZ, value, static_cast<DWORD>(std::strlen(value)));
    RegCloseKey(key);
  }
}

// The language id key's default value, or "<none>" when the key does not exist.
std::string GetLocale() {
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_CLASSES_ROOT, kLocaleKey, &key) != ERROR_SUCCESS) return "<none>";
  char value[256] = {};
  LONG size = sizeof(value);
  const LONG status = RegQueryValueA(key, nullptr, value, &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string(value) : "<unreadable>";
}

// Registers language libraries under a language id; the subkey names are the file names.
void RegisterLanguage(const std::string& id, const std::vector<const char*>& libraries) {
  for (const char* library : libraries) {
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_CLASSES_ROOT, (LanguageKey(id) + "\\" + library).c_str(), &key) ==
        ERROR_SUCCESS) {
      RegCloseKey(key);
    }
  }
}

// Every language id used below, with its libraries; a missing module is registered too.
void RegisterAllLanguages() {
  RegisterLanguage("1031", {"lang1031a.dll", "lang1031b_not_installed.dll", "lang1031c.dll"});
  RegisterLanguage("1033", {"lang1033.dll"});
  RegisterLanguage("1024", {"lang1024.dll"});
  RegisterLanguage("0", {"lang0.dll"});
}

// File names (without directory, in lower case) of every file mapped into this process: modules
// loaded as code and modules mapped as data only (which the loader's module list leaves out).
std::set<std::string> MappedFiles() {
  std::set<std::string> names;
  MEMORY_BASIC_INFORMATION region;
  for (char* p = nullptr; VirtualQuery(p, &region, sizeof(region)) == sizeof(region);) {
    if (region.State == MEM_COMMIT && (region.Type == MEM_IMAGE || region.Type == MEM_MAPPED)) {
      char path[MAX_PATH] = {};
      if (GetMappedFileNameA(GetCurrentProcess(), region.BaseAddress, path, MAX_PATH) > 0) {
        std::string name(path);
        name = name.substr(name.find_last_of('\\') + 1);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.insert(name);
      }
    }
    char* next = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    if (next <= p) break;
    p = next;
  }
  return names;
}

const char* const kLanguageLibraries[] = {"lang1031a.dll", "lang1031c.dll", "lang1033.dll",
                                          "lang1024.dll", "lang0.dll"};

std::string LoadedLanguageLibraries() {
  const std::set<std::string> mapped = MappedFiles();
  std::string loaded;
  for (const char* name : kLanguageLibraries) {
    if (mapped.count(name) != 0) loaded += std::string(loaded.empty() ? "" : " ") + name;
  }
  return loaded;
}

std::string QueryText(const CodecEntryPoints& api, uint16_t flavor, uint16_t id) {
  const std::vector<uint8_t> bytes = Query(api, flavor, id);
  if (bytes.empty()) return "<null>";
  if (!Check(bytes.back() == 0, "text property " + Str(id) + " ends in a zero")) return "<bad>";
  return std::string(bytes.begin(), bytes.end() - 1);
}

// The language id in the registry when the library is loaded decides the first lookup's texts.
void CheckLanguageAtLoad() {
  struct Case {
    const char* locale;  // null: no language id key
    const char* name;    // display name of flavor 0 at the first lookup
    const char* loaded;  // language libraries loaded afterwards
    const char* after;   // the registry value afterwards
  };
  const Case cases[] = {
      {nullptr, "6.5 Kbps voice", "", "<none>"},
      {"1024", "6.5 Kbps voice", "", "1024"},
      {"1031", LANG_1031C_1301, "lang1031a.dll lang1031c.dll", "1031"},
      {" 1031abc", LANG_1031C_1301, "lang1031a.dll lang1031c.dll", "1031"},
      {"+1033", LANG_1033_1301, "lang1033.dll", "1033"},
      {"\t 1033 kbit", LANG_1033_1301, "lang1033.dll", "1033"},
      {"abc", LANG_0_1301, "lang0.dll", "0"},
      {"", LANG_0_1301, "lang0.dll", "0"},
      {"-7", "6.5 Kbps voice", "", "-7"},
      {"0000000000000001033", LANG_1033_1301, "lang1033.dll", "1033"},         // 19 characters fit
      {"00000000000000001033", "6.5 Kbps voice", "", "00000000000000001033"},  // 20 do not
  };
  for (const Case& c : cases) {
    const std::string label =
        std::string("language id ") + (c.locale ? "\"" + std::string(c.locale) + "\"" : "<none>");
    ClearRegistry();
    RegisterAllLanguages();
    if (c.locale != nullptr) SetLocale(c.locale);
    Library lib;
    if (!LoadCodec(lib)) return;
    Check(LoadedLanguageLibraries().empty(), label + ": nothing is loaded before the first lookup");
    const std::string name = QueryText(lib.api, 0, 8);
    Check(name == c.name, label + ": display name \"" + name + "\"");
    Check(LoadedLanguageLibraries() == c.loaded,
          label + ": loaded libraries \"" + LoadedLanguageLibraries() + "\"");
    Check(GetLocale() == c.after, label + ": registry value afterwards \"" + GetLocale() + "\"");
    UnloadCodec(lib);
    Check(LoadedLanguageLibraries().empty(), label + ": unloading lowvox.dll frees them");
  }
}

// One library, the language changed in the registry while it is loaded.
void CheckLanguageSwitching() {
  ClearRegistry();
  RegisterAllLanguages();
  SetLocale("1031");
  Library lib;
  if (!LoadCodec(lib)) return;
  const CodecEntryPoints& api = lib.api;
  // The first library with a text wins; texts are cut to the property's length.
  struct Step {
    const char* locale;  // null: registry left as it is
    uint16_t flavor, id;
    std::string text;
    const char* loaded;
  };
  const std::string longName(LANG_1031C_1302);
  const std::string longDescription(LANG_1031A_1322);
  const Step steps[] = {
      {nullptr, 0, 8, LANG_1031C_1301, "lang1031a.dll lang1031c.dll"},
      {nullptr, 0, 9, LANG_1031A_1321, "lang1031a.dll lang1031c.dll"},
      {nullptr, 1, 8, longName.substr(0, 49), "lang1031a.dll lang1031c.dll"},
      {nullptr, 1, 9, longDescription.substr(0, 255), "lang1031a.dll lang1031c.dll"},
      {nullptr, 0, 10, "6.5 Kbps voice", "lang1031a.dll lang1031c.dll"},
      {nullptr, 1, 10, "8.5 Kbps voice", "lang1031a.dll lang1031c.dll"},
      {"1033", 0, 8, LANG_1033_1301, "lang1033.dll"},
      {nullptr, 1, 8, "8.5 Kbps voice", "lang1033.dll"},
      {nullptr, 0, 9, kOwnDescription0, "lang1033.dll"},
      {"1024", 0, 8, LANG_1024_1301, "lang1024.dll"},
      {"5", 0, 8, "6.5 Kbps voice", ""},
      {"1031", 0, 9, LANG_1031A_1321, "lang1031a.dll lang1031c.dll"},
  };
  for (const Step& s : steps) {
    if (s.locale != nullptr) SetLocale(s.locale);
    const std::string label =
        "language " + GetLocale() + ", property " + Str(s.id) + " of flavor " + Str(s.flavor);
    const std::string text = QueryText(api, s.flavor, s.id);
    Check(text == s.text, label + ": \"" + text + "\"");
    Check(LoadedLanguageLibraries() == s.loaded,
          label + ": loaded libraries \"" + LoadedLanguageLibraries() + "\"");
  }
  // Numbers do not consult the registry, texts do: a change is noticed at the next text lookup.
  SetLocale("1033");
  Check(Query(api, 0, 1).size() == 4, "bit rate while the language changes");
  Check(LoadedLanguageLibraries() == "lang1031a.dll lang1031c.dll",
        "a number lookup loads no language library");
  UnloadCodec(lib);
  Check(LoadedLanguageLibraries().empty(), "unloading lowvox.dll frees the language libraries");
  ClearRegistry();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: %s REFERENCE_DIR WAV...\n", argv[0]);
    return 2;
  }
  const std::string referenceDir = argv[1];
  const std::vector<std::string> wavs(argv + 2, argv + argc);
  const std::vector<int16_t> speech = lowvox::hosttest::ReadWavSamples(wavs[0]);
  Check(speech.size() >= 2880, "speech samples in " + wavs[0]);

  ClearRegistry();  // texts come from the library itself until a language is registered
  Library lib;
  if (!LoadCodec(lib)) {
    std::printf("windows host: %d passed, %d failed\n", g_passed, g_failed);
    return 1;
  }
  CheckExportTable(lib);
  CheckBeforeAnyFlavor(lib.api);
  CheckFlavorSelection(lib.api);
  CheckDecoderFormat(lib.api);
  CheckEncodeWritesWholeBlocks(lib.api, speech);
  CheckDecodeSizes(lib.api);
  CheckRandomPacketsAreSafe(lib.api);
  CheckProperties(lib.api);
  UnloadCodec(lib);

  // Each comparison loads the library afresh. The DLL gives the native build's bytes and samples in
  // the environment this host starts in.
  Check(CompareWithNativeBuild(referenceDir, wavs, {"environment as started", 0, 0, false}),
        "the DLL's coded bytes and decoded samples equal the native build's");
  CheckGoldenVectors(wavs);
  CheckDecoderGolden();
  // Other hosts set up the floating-point units differently; the library codes in its own default
  // environment and gives the host's back, so the output is the same, and the host keeps its
  // settings.
  const FloatEnvironment others[] = {
      {"x87 at 53-bit precision (MSVC runtime default)", 0x027F, 0, true},
      {"x87 at 24-bit precision (as Direct3D 9 sets it)", 0x007F, 0, true},
      {"SSE flush-to-zero, denormals-are-zero", 0, 0x9FC0, true},
      {"SSE rounding toward zero", 0, 0x7F80, true},
  };
  for (const FloatEnvironment& env : others) {
    std::printf("host with %s:\n", env.name);
    Check(CompareWithNativeBuild(referenceDir, wavs, env),
          std::string("same output as the native build with the host's ") + env.name);
  }

  // A second load starts from scratch: no flavor selected.
  if (LoadCodec(lib)) {
    uint32_t samples = kUntouched, bytes = kUntouched;
    lib.api.initEncoder(0, 0, &samples, &bytes);
    Check(samples == kUntouched && bytes == kUntouched, "a reloaded library has no flavor");
    UnloadCodec(lib);
  }
  CheckLanguageAtLoad();
  CheckLanguageSwitching();
  std::printf("windows host: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
