// Quality figures of the codec as built (the library's own tables): LSF spectral distortion and
// encode -> decode segmental SNR of both flavors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trainer/corpus.h"
#include "trainer/lsf_distortion.h"

namespace lowvox::trainer {

struct SegmentalSnr {
  double sum = 0.0;
  std::size_t segments = 0;
  double MeanDb() const { return segments > 0 ? sum / segments : 0.0; }
};

// 144-sample segments of x against y delayed by `delay` samples: 10 log10(signal / error),
// limited to [-10, 35] dB; segments with an input RMS below 30 are skipped.
SegmentalSnr MeasureSegmentalSnr(const std::vector<float>& x, const std::vector<int16_t>& y,
                                 std::size_t delay);

// x through the encoder's pre-processing high-pass and the decoder's output high-pass: what the
// codec would give back if it coded without error. Against it the segmental SNR measures the
// coding error alone; against x itself it also counts what the two filters take away below
// 200 Hz (several dB on these prompts).
std::vector<float> BandLimitedReference(const std::vector<int16_t>& x);

// Encodes pcm with a flavor and decodes it again; the output is delayed by the encoder's
// 120-sample look-ahead and at least as long as pcm plus that delay.
std::vector<int16_t> Transcode(const std::vector<int16_t>& pcm, int flavor);

struct QualityReport {
  std::size_t files = 0;
  DistortionStats lsf;     // per frame, unquantized against quantized LP filter
  SegmentalSnr flavor[2];  // flavor 0 (6.5 kbit/s), flavor 1 (8.5 kbit/s), against the input
  SegmentalSnr coding[2];  // the same against the band-limited input
};

QualityReport MeasureQuality(const std::vector<Recording>& recordings, int threads, bool quiet);

// The report as printed by `lowvox_trainer report`.
std::string FormatQualityReport(const QualityReport& report);

// Codes every recording in both flavors with the library's reference EncodeFrame and with the
// frame step as training runs it (the compiled tables handed over as candidate tables, the gain
// recorder listening), and compares every field of every frame and the whole encoder state; also
// the LSF quantizer against its two parts as training calls them. Empty when all agree, else a
// description of the first difference.
std::string CheckTrainingEncoder(const std::vector<Recording>& recordings, int threads);

}  // namespace lowvox::trainer
