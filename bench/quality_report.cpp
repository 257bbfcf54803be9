// Waveform quality of lowvox beside the peer codecs on a set of speech files:
// segmental SNR of encode -> decode, after aligning each codec's output to its input.
//
//   lowvox_quality [--highpass] FILE.wav... | --list FILE   (8 kHz 16-bit mono WAV files)
//   lowvox_quality --levels FILE.wav... | --list FILE
//
// With --highpass, input and output both pass a 4th-order Butterworth high-pass at 150 Hz before
// the comparison, so that content below the telephone band (hum, DC, breath), which every codec
// here removes to its own degree, does not dominate the score.
//
// Also the mean log-spectral distance (see LogSpectralDistance), lower is better.
//
// Segmental SNR: 144-sample segments; per segment 10 log10(signal / error energy), limited to
// [-10, 35] dB; segments whose input RMS is below 30 (about -61 dBFS) are skipped. The delay of
// each codec is found once per file: the lag (0..640 samples) of the largest normalized
// cross-correlation between input and output, then the best-scoring lag within 8 samples of it.
//
// A second table compares lowvox's exact decoder with its postfiltered one on the same coded
// bytes (see ReportPostfilter).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/lp_analysis.h"
#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"
#include "lowvox/lowvox.hpp"
#include "peer_codecs.h"

namespace {

std::vector<int16_t> ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return pcm;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t size = b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 |
                          static_cast<uint32_t>(b[pos + 7]) << 24;
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && pos + 24 <= b.size()) {
      const uint16_t channels = static_cast<uint16_t>(b[pos + 10] | b[pos + 11] << 8);
      const uint32_t rate = b[pos + 12] | b[pos + 13] << 8 | b[pos + 14] << 16;
      const uint16_t bits = static_cast<uint16_t>(b[pos + 22] | b[pos + 23] << 8);
      if (channels != 1 || rate != 8000 || bits != 16) return pcm;
    }
    if (std::memcmp(&b[pos], "data", 4) == 0) {
      const std::size_t end = std::min(b.size(), pos + 8 + static_cast<std::size_t>(size));
      for (std::size_t i = pos + 8; i + 1 < end; i += 2) {
        pcm.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
      }
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return pcm;
}

// Two cascaded 2nd-order Butterworth high-pass sections (bilinear transform) at 150 Hz, 8 kHz,
// in double precision.
std::vector<int16_t> HighPass(const std::vector<int16_t>& x) {
  const double pi = 3.14159265358979323846;
  const double k = std::tan(pi * 150.0 / 8000.0);
  const double q[2] = {0.54119610, 1.3065630};  // 1/Q of the two sections of a 4th-order filter
  std::vector<double> y(x.begin(), x.end());
  for (double invQ : q) {
    const double norm = 1.0 / (1.0 + k * invQ + k * k);
    const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
    const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k * invQ + k * k) * norm;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  std::vector<int16_t> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(y[i]))));
  }
  return out;
}

int FindDelay(const std::vector<int16_t>& x, const std::vector<int16_t>& y) {
  int best = 0;
  double bestScore = -2.0;
  for (int lag = 0; lag <= 640; ++lag) {
    double xy = 0, yy = 1e-9;
    for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < y.size() && i < x.size(); ++i) {
      xy += static_cast<double>(x[i]) * y[i + static_cast<std::size_t>(lag)];
      yy += static_cast<double>(y[i + static_cast<std::size_t>(lag)]) * y[i + static_cast<std::size_t>(lag)];
    }
    const double score = xy / std::sqrt(yy);
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// Mean segmental SNR and the number of segments it averages.
std::pair<double, int> SegmentalSnr(const std::vector<int16_t>& x, const std::vector<int16_t>& y,
                                    int delay) {
  double sum = 0;
  int count = 0;
  for (std::size_t start = 0; start + 144 <= x.size(); start += 144) {
    double s = 0, e = 0;
    bool inside = true;
    for (std::size_t i = start; i < start + 144; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(delay);
      if (j >= y.size()) {
        inside = false;
        break;
      }
      s += static_cast<double>(x[i]) * x[i];
      e += (static_cast<double>(x[i]) - y[j]) * (static_cast<double>(x[i]) - y[j]);
    }
    if (!inside || s / 144.0 < 900.0) continue;
    double snr = 10.0 * std::log10(s / (e + 1e-9));
    snr = std::max(-10.0, std::min(35.0, snr));
    sum += snr;
    ++count;
  }
  return {count > 0 ? sum / count : 0.0, count};
}

// Mean log-spectral distance (dB) between input and delay-aligned output, which, unlike the SNR,
// does not depend on the phase response of a codec's filters: 256-sample Hann-windowed frames
// every 128 samples, power spectra compared bin by bin from 125 Hz to 3750 Hz, root mean square
// over the bins; frames whose input RMS is below 30 are skipped.
std::pair<double, int> LogSpectralDistance(const std::vector<int16_t>& x,
                                           const std::vector<int16_t>& y, int delay) {
  constexpr int kSize = 256, kHop = 128, kLow = 4, kHigh = 120;  // bins of 31.25 Hz
  static double window[kSize], cosTable[kSize], sinTable[kSize];
  static bool ready = false;
  if (!ready) {
    for (int n = 0; n < kSize; ++n) {
      window[n] = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * n / kSize);
      cosTable[n] = std::cos(2.0 * 3.14159265358979323846 * n / kSize);
      sinTable[n] = std::sin(2.0 * 3.14159265358979323846 * n / kSize);
    }
    ready = true;
  }
  auto power = [&](const int16_t* v, int bin) {
    double re = 0, im = 0;
    for (int n = 0; n < kSize; ++n) {
      const double w = window[n] * v[n];
      re += w * cosTable[(bin * n) % kSize];
      im -= w * sinTable[(bin * n) % kSize];
    }
    return re * re + im * im;
  };
  double sum = 0;
  int count = 0;
  for (std::size_t start = 0; start + kSize <= x.size(); start += kHop) {
    const std::size_t j = start + static_cast<std::size_t>(delay);
    if (j + kSize > y.size()) break;
    double energy = 0;
    for (int n = 0; n < kSize; ++n) energy += static_cast<double>(x[start + n]) * x[start + n];
    if (energy / kSize < 900.0) continue;
    double d2 = 0;
    for (int bin = kLow; bin <= kHigh; ++bin) {
      const double d = 10.0 * std::log10((power(&x[start], bin) + 1.0) / (power(&y[j], bin) + 1.0));
      d2 += d * d;
    }
    sum += std::sqrt(d2 / (kHigh - kLow + 1));
    ++count;
  }
  return {count > 0 ? sum / count : 0.0, count};
}

// ---- lowvox decoder: exact output vs postfilter ----

// The lowvox blocks of a signal padded with 640 zeros, coded once.
std::vector<uint8_t> EncodeLowvox(lowvox::Flavor flavor, std::vector<int16_t> pcm) {
  const std::size_t block = lowvox::BlockSamples(flavor), bytes = lowvox::BlockBytes(flavor);
  pcm.resize(pcm.size() + 640, 0);
  pcm.resize((pcm.size() + block - 1) / block * block, 0);
  lowvox::Encoder encoder(flavor);
  std::vector<uint8_t> coded(pcm.size() / block * bytes);
  for (std::size_t k = 0; k * block < pcm.size(); ++k) {
    encoder.Encode(std::span(pcm).subspan(k * block, block),
                   std::span(coded).subspan(k * bytes, bytes));
  }
  return coded;
}

// Decodes the blocks on a fresh decoder; adds the seconds spent decoding to *seconds.
std::vector<int16_t> DecodeLowvox(lowvox::Flavor flavor, bool postfilter,
                                  const std::vector<uint8_t>& coded, double* seconds) {
  const std::size_t block = lowvox::BlockSamples(flavor), bytes = lowvox::BlockBytes(flavor);
  lowvox::Decoder decoder(flavor, lowvox::DecoderOptions{.postfilter = postfilter});
  std::vector<int16_t> out(coded.size() / bytes * block);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k * bytes < coded.size(); ++k) {
    decoder.Decode(std::span(coded).subspan(k * bytes, bytes), ~0u,
                   std::span(out).subspan(k * block, block));
  }
  *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

// Per flavor, the exact decoder and the postfilter on the same coded bytes: segmental SNR and
// log-spectral distance against the input as in the main table, and decoding speed (x realtime,
// one core, the decode calls alone, best of three runs per file). A postfilter lowers the
// waveform SNR by design; the table shows what it costs there, not what it is worth to a listener.
void ReportPostfilter(const std::vector<std::string>& files, bool highPass) {
  struct Row {
    double snr = 0, lsd = 0, seconds = 0, audio = 0;  // audio: seconds of speech decoded
    int segments = 0, frames = 0;
  };
  const lowvox::Flavor flavors[2] = {lowvox::Flavor::k6500, lowvox::Flavor::k8500};
  Row rows[2][2];  // [flavor][postfilter]
  for (const std::string& file : files) {
    const std::vector<int16_t> pcm = ReadWav(file);
    if (pcm.size() < 1440) continue;
    const std::vector<int16_t> ref = highPass ? HighPass(pcm) : pcm;
    for (int f = 0; f < 2; ++f) {
      const std::vector<uint8_t> coded = EncodeLowvox(flavors[f], pcm);
      const double audio = static_cast<double>(coded.size() / lowvox::BlockBytes(flavors[f]) *
                                               lowvox::BlockSamples(flavors[f])) /
                           8000.0;
      for (int on = 0; on < 2; ++on) {
        double best = 1e300;
        std::vector<int16_t> out;
        for (int run = 0; run < 3; ++run) {
          double seconds = 0;
          out = DecodeLowvox(flavors[f], on == 1, coded, &seconds);
          best = std::min(best, seconds);
        }
        if (highPass) out = HighPass(out);
        const int peak = FindDelay(ref, out);
        int delay = peak;
        for (int lag = std::max(0, peak - 8); lag <= peak + 8; ++lag) {
          if (SegmentalSnr(ref, out, lag).first > SegmentalSnr(ref, out, delay).first) delay = lag;
        }
        Row& row = rows[f][on];
        const auto [snr, n] = SegmentalSnr(ref, out, delay);
        const auto [lsd, m] = LogSpectralDistance(ref, out, delay);
        row.snr += snr * n;
        row.segments += n;
        row.lsd += lsd * m;
        row.frames += m;
        row.seconds += best;
        row.audio += audio;
      }
    }
  }
  std::printf(
      "\nlowvox decoder, exact output vs postfilter (same coded bytes)\n%-24s %12s %14s %12s\n",
      "decoder", "segSNR (dB)", "LSD (dB)", "x realtime");
  const char* names[2][2] = {{"lowvox-6.5 exact", "lowvox-6.5 postfilter"},
                             {"lowvox-8.5 exact", "lowvox-8.5 postfilter"}};
  for (int f = 0; f < 2; ++f) {
    for (int on = 0; on < 2; ++on) {
      const Row& row = rows[f][on];
      std::printf("%-24s %12.2f %14.2f %12.0f\n", names[f][on],
                  row.segments > 0 ? row.snr / row.segments : 0.0,
                  row.frames > 0 ? row.lsd / row.frames : 0.0,
                  row.seconds > 0 ? row.audio / row.seconds : 0.0);
    }
  }
}

// --- lowvox's encoder complexity levels ---------------------------------------------------
//
// Per level and flavor: the weighted-domain segmental SNR (per 48-sample subframe, the weighted
// target against its coded version gp y1 + gc z, the subframe's search error; limited to
// [-10, 35] dB, subframes of target RMS below 30 skipped), the coding-error segmental SNR
// (decoded speech against the input through the codec's two high-pass filters, so that only the
// coding error counts), and the encoder's speed in x real time on one core.

// Collects the weighted-domain segmental SNR of every subframe the encoder codes.
class WeightedSnrObserver : public lowvox::EncoderObserver {
 public:
  void OnGains(const lowvox::GainObservation& g) override {
    double s = 0.0;
    for (int n = 0; n < 48; ++n) s += static_cast<double>(g.target[n]) * g.target[n];
    if (s / 48.0 < 900.0) return;
    const double e = lowvox::WeightedError(g.target, g.y1, g.z, g.gp, g.gc);
    sum += std::max(-10.0, std::min(35.0, 10.0 * std::log10(s / (e + 1e-9))));
    ++count;
  }
  double sum = 0.0;
  long count = 0;
};

// x through the encoder's pre-processing high-pass and the decoder's output high-pass.
std::vector<int16_t> BandLimited(const std::vector<int16_t>& x) {
  static const float kOutputB[3] = {0.9398058f, -1.8795834f, 0.9398058f};
  static const float kOutputA[3] = {1.0f, 1.9330735f, -0.935892f};
  std::vector<float> y(x.begin(), x.end());
  float in1[2] = {}, out1[2] = {}, in2[2] = {}, out2[2] = {};
  lowvox::SecondOrderFilter(y.data(), static_cast<int32_t>(y.size()),
                            lowvox::kPreprocessDenominator, lowvox::kPreprocessNumerator, in1, out1);
  lowvox::SecondOrderFilter(y.data(), static_cast<int32_t>(y.size()), kOutputA, kOutputB, in2,
                            out2);
  std::vector<int16_t> r(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    r[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, std::round(y[i]))));
  }
  return r;
}

int ReportLevels(const std::vector<std::string>& files) {
  constexpr int kLookAhead = 120;
  std::vector<std::vector<int16_t>> inputs;
  for (const std::string& file : files) {
    std::vector<int16_t> pcm = ReadWav(file);
    if (pcm.size() < 1440) {
      std::fprintf(stderr, "skipping %s (not 8 kHz 16-bit mono, or too short)\n", file.c_str());
      continue;
    }
    inputs.push_back(std::move(pcm));
  }
  std::printf("%zu files\n%-8s %-7s %16s %16s %14s\n", inputs.size(), "flavor", "level",
              "weighted (dB)", "coding (dB)", "encode x-rt");
  auto area = std::make_unique<lowvox::ScratchArea>();
  for (int flavor = 0; flavor < 2; ++flavor) {
    for (int level = 0; level <= LOWVOX_COMPLEXITY_MAX; ++level) {
      // Weighted SNR from the frame step itself, the encoder seeing exactly what the API gives it.
      WeightedSnrObserver observer;
      lowvox::EncodeFrameConfig config;
      config.observer = &observer;
      config.complexity = level;
      double codingSum = 0.0;
      long codingCount = 0;
      double seconds = 0.0;
      double audio = 0.0;
      for (const std::vector<int16_t>& pcm : inputs) {
        lowvox::ScratchStack stack;
        lowvox::SelectScratchArea(stack, *area);
        lowvox::EncoderState state;
        lowvox::ResetEncoder(state);
        std::vector<int16_t> padded = pcm;
        padded.resize((pcm.size() + kLookAhead + 287) / 288 * 288, 0);
        for (std::size_t at = 0; at + 144 <= padded.size(); at += 144) {
          lowvox::FrameParams params{};
          params.mode = flavor == 0 ? 1u : 0u;
          lowvox::EncodeFrame(stack, state, &padded[at], params, &config);
        }
        // Coded through the public API at the same level, timed, then decoded.
        const lowvox::Flavor f = flavor == 0 ? lowvox::Flavor::k6500 : lowvox::Flavor::k8500;
        lowvox::Encoder encoder(f, lowvox::EncoderOptions{level});
        lowvox::Decoder decoder(f);
        const std::size_t block = encoder.block_samples();
        std::vector<uint8_t> bytes(encoder.block_bytes());
        std::vector<uint8_t> coded;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + block <= padded.size(); at += block) {
          const std::size_t n = encoder.Encode({&padded[at], block}, bytes);
          coded.insert(coded.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(padded.size()) / 8000.0;
        std::vector<int16_t> out(padded.size());
        const std::size_t bytesPerBlock = encoder.block_bytes();
        for (std::size_t b = 0; b * bytesPerBlock < coded.size(); ++b) {
          decoder.Decode({&coded[b * bytesPerBlock], bytesPerBlock}, ~0u,
                         {&out[b * block], block});
        }
        const std::vector<int16_t> reference = BandLimited(pcm);
        const auto [snr, count] = SegmentalSnr(reference, out, kLookAhead);
        codingSum += snr * count;
        codingCount += count;
      }
      std::printf("%-8d %-7d %16.3f %16.3f %14.1f\n", flavor, level,
                  observer.count > 0 ? observer.sum / static_cast<double>(observer.count) : 0.0,
                  codingCount > 0 ? codingSum / static_cast<double>(codingCount) : 0.0,
                  seconds > 0.0 ? audio / seconds : 0.0);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  bool highPass = false;
  bool levels = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--highpass") == 0) {
      highPass = true;
    } else if (std::strcmp(argv[i], "--levels") == 0) {
      levels = true;
    } else if (std::strcmp(argv[i], "--list") == 0 && i + 1 < argc) {
      std::ifstream list(argv[++i]);
      for (std::string line; std::getline(list, line);) {
        if (!line.empty()) files.push_back(line);
      }
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr,
                 "usage: lowvox_quality [--highpass | --levels] FILE.wav... | --list FILE\n");
    return 2;
  }
  if (levels) return ReportLevels(files);
  const auto names = lowvox::bench::MakeCodecs();
  std::vector<double> total(names.size(), 0.0), spectral(names.size(), 0.0);
  std::vector<int> frames(names.size(), 0);
  std::vector<int> segments(names.size(), 0);
  int used = 0;
  for (const std::string& file : files) {
    const std::vector<int16_t> pcm = ReadWav(file);
    if (pcm.size() < 1440) {
      std::fprintf(stderr, "skipping %s (not 8 kHz 16-bit mono, or too short)\n", file.c_str());
      continue;
    }
    ++used;
    auto codecs = lowvox::bench::MakeCodecs();  // fresh state per file
    for (std::size_t c = 0; c < codecs.size(); ++c) {
      std::vector<int16_t> padded = pcm;
      padded.resize(pcm.size() + 640, 0);
      std::vector<int16_t> out = lowvox::bench::Transcode(*codecs[c], padded);
      const std::vector<int16_t> ref = highPass ? HighPass(pcm) : pcm;
      if (highPass) out = HighPass(out);
      // The cross-correlation peak, refined to the lag with the best score nearby: phase shifts of
      // the codecs' high-pass filters move the correlation peak by a few samples.
      const int peak = FindDelay(ref, out);
      int delay = peak;
      for (int lag = std::max(0, peak - 8); lag <= peak + 8; ++lag) {
        if (SegmentalSnr(ref, out, lag).first > SegmentalSnr(ref, out, delay).first) delay = lag;
      }
      const auto [snr, n] = SegmentalSnr(ref, out, delay);
      total[c] += snr * n;
      segments[c] += n;
      const auto [lsd, m] = LogSpectralDistance(ref, out, delay);
      spectral[c] += lsd * m;
      frames[c] += m;
    }
  }
  std::printf("%d files%s\n%-24s %8s %12s %9s %14s\n", used,
              highPass ? ", both sides high-passed at 150 Hz" : "", "codec", "bit/s",
              "segSNR (dB)", "segments", "LSD (dB)");
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::printf("%-24s %8.0f %12.2f %9d %14.2f\n", names[c]->name().c_str(), names[c]->bitrate(),
                segments[c] > 0 ? total[c] / segments[c] : 0.0, segments[c],
                frames[c] > 0 ? spectral[c] / frames[c] : 0.0);
  }
  ReportPostfilter(files, highPass);
  return 0;
}
