// Fuzzes the ten host entry points as one arbitrary call sequence: SetFlavor with any value,
// Init*/Free* in any order, Encode and Decode with the documented buffer sizes and any packet
// length and mask, GetFlavorProperty with any flavor and property.
//
// Checks: the documented results and untouched outputs; guard bytes after every output buffer;
// Decode's output size and pending lost frames against the documented frame accounting; the
// scratch stack top restored by every call. Determinism: every coding call is run twice from the
// same process-wide state (saved and restored through process_codec.h: flavor, coder states,
// pending frames, scratch selection), with the scratch areas overwritten by different garbage
// before each run; output and state after both runs must be identical, so no call depends on
// stale scratch memory. Each input starts from the state the process had at the first input
// (before any Init), so every input replays alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "host/process_codec.h"
#include "lowvox/codec.h"

namespace {

using lowvox::ProcessCodecState;
using lowvox::fuzz::Check;
using lowvox::fuzz::ExpectedFrames;
using lowvox::fuzz::FuzzInput;
using lowvox::fuzz::Guarded;

constexpr size_t kMaxDecodeSamples = LOWVOX_MAX_FRAMES_PER_DECODE * 144;

// Large heap records, allocated once.
struct States {
  ProcessCodecState initial;
  ProcessCodecState before;
  ProcessCodecState afterFirst;
  ProcessCodecState afterSecond;
};

States& Saved() {
  static States* states = [] {
    // No registry of the machine's user is read or written while fuzzing.
    setenv("LOWVOX_REGISTRY_FILE", "/nonexistent/lowvox-fuzz/registry", 1);
    auto* s = new States;
    lowvox::SaveProcessCodec(s->initial);
    return s;
  }();
  return *states;
}

bool SameState(const ProcessCodecState& a, const ProcessCodecState& b) {
  return a.flavor == b.flavor && a.encoderReset == b.encoderReset &&
         a.decoderReset == b.decoderReset && a.stack.top == b.stack.top &&
         a.stack.bottom == b.stack.bottom &&
         std::memcmp(&a.encoder, &b.encoder, sizeof a.encoder) == 0 &&
         std::memcmp(&a.decoder, &b.decoder, sizeof a.decoder) == 0;
}

// Runs call twice from the current state, each time after overwriting the scratch areas with
// different garbage; the second run must leave the same state as the first. call must write its
// outputs into fresh buffers each time (the caller compares them).
template <typename Call>
void RunTwice(Call call) {
  States& s = Saved();
  lowvox::SaveProcessCodec(s.before);
  lowvox::ScribbleProcessScratch(0x7F);  // large finite floats
  call(0);
  Check(lowvox::ProcessScratchTop() == s.before.stack.top, "scratch top restored");
  lowvox::SaveProcessCodec(s.afterFirst);
  lowvox::RestoreProcessCodec(s.before);
  lowvox::ScribbleProcessScratch(0xFF);  // NaNs
  call(1);
  lowvox::SaveProcessCodec(s.afterSecond);
  Check(SameState(s.afterFirst, s.afterSecond), "same state after a repeated call");
}

bool FlavorSelected(uint16_t flavor) {
  return flavor < 2;
}

void FuzzSetFlavor(FuzzInput& in) {
  const uint16_t value = (in.U8() & 1) ? static_cast<uint16_t>(in.U8() % 3) : in.U16();
  ProcessCodecState& before = Saved().before;
  lowvox::SaveProcessCodec(before);
  const uint32_t result = SetFlavor(value);
  ProcessCodecState& after = Saved().afterFirst;
  lowvox::SaveProcessCodec(after);
  Check(result == (value < 2 ? 0u : 8u), "SetFlavor result");
  Check(after.flavor == (value < 2 ? value : before.flavor), "SetFlavor keeps or sets the flavor");
}

void FuzzInitEncoder(FuzzInput& in) {
  const uint32_t a = in.U32(), b = in.U32();
  ProcessCodecState& before = Saved().before;
  lowvox::SaveProcessCodec(before);
  uint32_t samples = 0xDEADBEEFu, bytes = 0xFEEDFACEu;
  Check(InitEncoder(a, b, &samples, &bytes) == 0, "InitEncoder returns 0");
  if (FlavorSelected(before.flavor)) {
    Check(samples == (before.flavor == 0 ? 288u : 144u), "InitEncoder samples per call");
    Check(bytes == (before.flavor == 0 ? 29u : 19u), "InitEncoder bytes per call");
  } else {
    Check(samples == 0xDEADBEEFu && bytes == 0xFEEDFACEu, "InitEncoder without flavor");
  }
  Check(
      lowvox::ProcessScratchTop() == lowvox::ProcessScratchCeiling(lowvox::ScratchOwner::kEncoder),
      "InitEncoder selects the encoder area");
}

void FuzzEncode(FuzzInput& in) {
  std::vector<int16_t> pcm(288);
  in.Fill(reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t));
  uint16_t flavor = 2;
  Guarded<uint8_t> out[2] = {Guarded<uint8_t>(29), Guarded<uint8_t>(29)};
  RunTwice([&](int run) {
    flavor = Saved().before.flavor;  // saved by RunTwice just before
    // The input buffer holds exactly the documented samples of the flavor (288 for no flavor).
    std::vector<int16_t> exact(pcm.begin(), pcm.begin() + (flavor == 1 ? 144 : 288));
    Check(Encode(exact.data(), out[run].data()) == 0, "Encode returns 0");
  });
  const size_t bytes = flavor == 0 ? 29 : flavor == 1 ? 19 : 0;
  for (const auto& o : out) {
    Check(o.GuardIntact(), "Encode guard bytes");
    Check(o.UntouchedFrom(bytes), "Encode writes nothing past its block");
  }
  Check(std::memcmp(out[0].Bytes(), out[1].Bytes(), 29) == 0, "Encode repeats exactly");
}

void FuzzInitDecoder(FuzzInput& in) {
  PcmFormat format{8000, 16, 1};
  if (in.U8() & 1) {
    format.samplesPerSecond = in.U32();
    format.bitsPerSample = in.U16();
    format.channels = in.U16();
  }
  const bool accepted =
      format.samplesPerSecond == 8000 && format.bitsPerSample == 16 && format.channels == 1;
  ProcessCodecState& before = Saved().before;
  lowvox::SaveProcessCodec(before);
  const int32_t result = InitDecoder(&format);
  ProcessCodecState& after = Saved().afterFirst;
  lowvox::SaveProcessCodec(after);
  Check(result == (accepted ? 0 : -1), "InitDecoder result");
  if (accepted) {
    Check(after.decoder.pendingLostFrames == 0, "InitDecoder clears the pending frames");
    Check(after.stack.top == lowvox::ProcessScratchCeiling(lowvox::ScratchOwner::kDecoder),
          "InitDecoder selects the decoder area");
  } else {
    Check(SameState(before, after), "a refused format changes nothing");
  }
}

void FuzzDecode(FuzzInput& in) {
  // Shape: bit 7 a 16-bit length follows (else the low 6 bits are the length); bit 6 the
  // contents are a fixed pattern (else they come from the input).
  const uint8_t shape = in.U8();
  const uint16_t packetBytes = (shape & 0x80) ? in.U16() : static_cast<uint16_t>(shape & 0x3F);
  const uint32_t mask = lowvox::fuzz::FrameMask(in);
  std::vector<uint8_t> packet(packetBytes);
  if (shape & 0x40) {
    lowvox::fuzz::FillPattern(packet.data(), packet.size(), shape);
  } else {
    in.Fill(packet.data(), packet.size());
  }
  const uint32_t hostMask = mask;
  int64_t expectedFrames = 0;
  int64_t pending = 0;
  uint16_t outBytes[2] = {0xBEEF, 0xBEEF};
  auto out0 = std::make_unique<Guarded<int16_t>>(kMaxDecodeSamples);
  auto out1 = std::make_unique<Guarded<int16_t>>(kMaxDecodeSamples);
  Guarded<int16_t>* out[2] = {out0.get(), out1.get()};
  RunTwice([&](int run) {
    const ProcessCodecState& now = Saved().before;  // saved by RunTwice just before
    const uint16_t flavor = now.flavor;
    pending = now.decoderReset ? now.decoder.pendingLostFrames : 0;
    expectedFrames = FlavorSelected(flavor)
                         ? ExpectedFrames(flavor == 0 ? 116 : 152, packetBytes, mask,
                                          LOWVOX_MAX_FRAMES_PER_DECODE, &pending)
                         : 0;
    const uint8_t empty = 0;
    Check(Decode(packet.empty() ? &empty : packet.data(), packetBytes, out[run]->data(),
                 &outBytes[run], mask) == 0,
          "Decode returns 0");
  });
  Check(mask == hostMask, "Decode leaves the host's mask alone");
  const ProcessCodecState& after = Saved().afterSecond;
  Check(after.decoder.pendingLostFrames == pending, "pending lost frames as documented");
  for (int run = 0; run < 2; ++run) {
    Check(outBytes[run] == expectedFrames * 288, "Decode output size as documented");
    Check(out[run]->GuardIntact(), "Decode guard bytes");
    Check(out[run]->UntouchedFrom(static_cast<size_t>(expectedFrames) * 144),
          "Decode writes nothing past its output");
  }
  Check(std::memcmp(out[0]->Bytes(), out[1]->Bytes(), kMaxDecodeSamples * 2) == 0,
        "Decode repeats exactly");
}

void FuzzGetFlavorProperty(FuzzInput& in) {
  const uint16_t flavor = (in.U8() & 1) ? static_cast<uint16_t>(in.U8() % 3) : in.U16();
  const uint16_t property = (in.U8() & 1) ? static_cast<uint16_t>(in.U8() % 12) : in.U16();
  std::vector<uint8_t> first;
  for (int run = 0; run < 2; ++run) {
    uint16_t size = 0xBEEF;
    const uint8_t* value = GetFlavorProperty(flavor, property, &size);
    Check(value != nullptr || size == 0, "a null property has size 0");
    Check(value == nullptr || size > 0, "a property has a size");
    std::vector<uint8_t> copy(value, value + (value != nullptr ? size : 0));
    if (run == 0) {
      first = copy;
    } else {
      Check(copy == first, "GetFlavorProperty repeats exactly");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lowvox::RestoreProcessCodec(Saved().initial);
  FuzzInput in(data, size);
  for (int calls = 0; calls < 64 && !in.Empty(); ++calls) {
    switch (in.U8() % 10) {
      case 0:
        FuzzSetFlavor(in);
        break;
      case 1:
        FuzzInitEncoder(in);
        break;
      case 2:
        FuzzEncode(in);
        break;
      case 3:
        FreeEncoder();
        break;
      case 4:
        FuzzInitDecoder(in);
        break;
      case 5:
        FuzzDecode(in);
        break;
      case 6:
        FreeDecoder();
        break;
      case 7:
        Check(GetNumberOfFlavors() == 0 && GetNumberOfKTFlavors() == 2, "flavor counts");
        break;
      default:
        FuzzGetFlavorProperty(in);
        break;
    }
  }
  return 0;
}
