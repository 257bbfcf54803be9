// Uniform adapters over lowvox and the peer narrowband codecs installed from Debian, so that
// speed and quality are measured side by side on the same input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lowvox::bench {

class SpeechCodec {
 public:
  virtual ~SpeechCodec() = default;
  virtual std::string name() const = 0;
  virtual double bitrate() const = 0;     // bit/s
  virtual int block_samples() const = 0;  // samples per encode call at 8 kHz
  // Codes one block; returns the bytes written to out (at most 512).
  virtual int Encode(const int16_t* pcm, uint8_t* out) = 0;
  // Decodes what Encode produced for one block into block_samples() samples.
  virtual void Decode(const uint8_t* in, int bytes, int16_t* pcm) = 0;
};

// lowvox (flavor 0 and 1) and every peer this build found, freshly created. With encoderLevels
// each lowvox flavor comes as "lowvox-R fast", "lowvox-R" (the reference level) and
// "lowvox-R deep", in that order, then "lowvox-R postfilter" (the reference level decoded through
// the postfilter).
std::vector<std::unique_ptr<SpeechCodec>> MakeCodecs(bool encoderLevels = false);

// Codes and decodes a whole signal; the result has the same length, not yet delay-aligned.
std::vector<int16_t> Transcode(SpeechCodec& codec, const std::vector<int16_t>& pcm);

}  // namespace lowvox::bench
