/*
 * Runs recordings through the codec to get distortion and SNR figures, and checks that the
 * training route through the encoder matches the normal one bit for bit. MeasureQuality treats
 * each recording as one parallel item: it quantizes the LSFs frame by frame, then transcodes the
 * file in both flavors and compares the output with the raw and the filtered input.
 * CheckTrainingEncoder runs separate encoder states in lockstep and stops an item at its first
 * difference. Both give each worker its own scratch area and read the per-item results after the
 * threads have joined.
 */
#include "trainer/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/lp_analysis.h"
#include "encoder/lsf_quantizer.h"
#include "kernel/lp_filters.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"
#include "lowvox/lowvox.hpp"
#include "trainer/parallel.h"
#include "trainer/progress.h"
#include "trainer/training_encoder.h"

namespace lowvox::trainer {

// Sum and count stay apart so that files can be pooled with equal weight per segment. A segment
// whose signal energy is 100 times the error energy adds 20 dB. A tail shorter than 144 samples is
// left out.
SegmentalSnr MeasureSegmentalSnr(const std::vector<float>& x, const std::vector<int16_t>& y,
                                 std::size_t delay) {
  SegmentalSnr result;
  for (std::size_t start = 0; start + 144 <= x.size(); start += 144) {
    if (start + 144 + delay > y.size()) break;
    double s = 0.0, e = 0.0;
    for (std::size_t i = start; i < start + 144; ++i) {
      const double d = static_cast<double>(x[i]) - y[i + delay];
      s += static_cast<double>(x[i]) * x[i];
      e += d * d;
    }
    if (s / 144.0 < 900.0) continue;
    // The small term keeps the division defined when the output matches exactly; the clamp then
    // turns the huge ratio into 35 dB.
    result.sum += std::clamp(10.0 * std::log10(s / (e + 1e-9)), -10.0, 35.0);
    ++result.segments;
  }
  return result;
}

std::vector<float> BandLimitedReference(const std::vector<int16_t>& x) {
  // The decoder's output high-pass: 6 dB down at 50 Hz, within 0.25 dB of unity from 100 Hz.
  static const float kOutputB[3] = {0.9398058f, -1.8795834f, 0.9398058f};
  static const float kOutputA[3] = {1.0f, 1.9330735f, -0.935892f};
  std::vector<float> y(x.begin(), x.end());
  float inMemory[2] = {}, outMemory[2] = {};
  SecondOrderFilter(y.data(), static_cast<int32_t>(y.size()), kPreprocessDenominator,
                    kPreprocessNumerator, inMemory, outMemory);
  // The second filter works in place on the first one's output and needs zeroed memories of its
  // own, because the first pair now holds the other filter's history.
  float inMemory2[2] = {}, outMemory2[2] = {};
  SecondOrderFilter(y.data(), static_cast<int32_t>(y.size()), kOutputA, kOutputB, inMemory2,
                    outMemory2);
  return y;
}

std::vector<int16_t> Transcode(const std::vector<int16_t>& pcm, int flavor) {
  const Flavor f = flavor == 0 ? Flavor::k6500 : Flavor::k8500;
  Encoder encoder(f);
  Decoder decoder(f);
  const std::size_t block = encoder.block_samples();
  std::vector<int16_t> input(pcm);
  // Room for the look-ahead, rounded up to whole blocks: with 1000 samples and a block of 144,
  // (1000 + 120 + 143) / 144 gives 8 blocks or 1152 samples. Without the extra samples the delayed
  // end of the signal could be cut off.
  input.resize((pcm.size() + kLookAhead + block - 1) / block * block, 0);
  std::vector<int16_t> output(input.size());
  std::vector<uint8_t> packet(encoder.block_bytes());
  for (std::size_t at = 0; at < input.size(); at += block) {
    // One encoder and one decoder carry their state from block to block, so the blocks must go
    // through in order; the decoder gets just the bytes Encode reported.
    const std::size_t bytes = encoder.Encode({input.data() + at, block}, packet);
    decoder.Decode({packet.data(), bytes}, 0xFFFFFFFFu, {output.data() + at, block});
  }
  return output;
}

QualityReport MeasureQuality(const std::vector<Recording>& recordings, int threads, bool quiet) {
  struct PerFile {
    DistortionStats lsf;
    SegmentalSnr snr[2];
    SegmentalSnr coding[2];
  };
  std::vector<PerFile> results(recordings.size());
  std::vector<ScratchArea> areas(static_cast<std::size_t>(std::max(threads, 1)));
  Progress progress("measuring", recordings.size(), quiet);
  ParallelFor(recordings.size(), threads, [&](std::size_t i, int worker) {
    const std::vector<int16_t>& pcm = recordings[i].pcm;
    ScratchStack stack;
    SelectScratchArea(stack, areas[static_cast<std::size_t>(worker)]);
    EncoderState state;
    ResetEncoder(state);
    const int32_t frames = FramesFor(pcm.size());
    std::vector<int16_t> padded(pcm);
    padded.resize(static_cast<std::size_t>(frames) * kFrameSamples, 0);
    for (int32_t n = 0; n < frames; ++n) {
      float buf[kAnalysisBufferFloats], r[11], lpc[11], lsp[10], lspq[10], a[11], aq[11];
      uint32_t indices[5];
      int32_t resonance = 0;
      AnalyzeFrame(stack, state, padded.data() + static_cast<std::size_t>(n) * kFrameSamples, buf,
                   r, lpc, lsp);
      QuantizeLsf(stack, state.lsfPredictorMemory, lsp, lspq, indices, resonance);
      // EncodeFrame is not run in this loop, so the LSP history is stored by hand; QuantizeLsf
      // carries the predictor memory forward.
      std::memcpy(state.previousLsp, lsp, sizeof(lsp));
      // Both filters come from LSPs through the same conversion, so their distance reflects the
      // quantization alone.
      LspToLpc(lsp, a);
      LspToLpc(lspq, aq);
      results[i].lsf.Add(LogSpectralDistortion(a, aq));
    }
    const std::vector<float> input(pcm.begin(), pcm.end());
    const std::vector<float> reference = BandLimitedReference(pcm);
    for (int flavor = 0; flavor < 2; ++flavor) {
      const std::vector<int16_t> out = Transcode(pcm, flavor);
      results[i].snr[flavor] = MeasureSegmentalSnr(input, out, kLookAhead);
      results[i].coding[flavor] = MeasureSegmentalSnr(reference, out, kLookAhead);
    }
    progress.Tick();
  });
  QualityReport report;
  report.files = recordings.size();
  // Merging in recording order keeps the floating-point sums the same for any number of threads.
  // Sums and counts add separately, so a file with more counted segments weighs more.
  for (const PerFile& r : results) {
    report.lsf.Merge(r.lsf);
    for (int flavor = 0; flavor < 2; ++flavor) {
      report.flavor[flavor].sum += r.snr[flavor].sum;
      report.flavor[flavor].segments += r.snr[flavor].segments;
      report.coding[flavor].sum += r.coding[flavor].sum;
      report.coding[flavor].segments += r.coding[flavor].segments;
    }
  }
  return report;
}

std::string FormatQualityReport(const QualityReport& r) {
  char text[1024];
  // The arguments must follow the order of the format. The band-limited rows show no segment
  // counts, though these can differ from the ones above, because the level gate looks at the
  // filtered signal there.
  std::snprintf(text, sizeof(text),
                "files                        %zu\n"
                "LSF frames                   %zu\n"
                "LSF spectral distortion      %.3f dB mean, %.2f %% of frames in 2-4 dB, "
                "%.3f %% above 4 dB\n"
                "segmental SNR, flavor 0      %.3f dB (6.5 kbit/s, %zu segments)\n"
                "segmental SNR, flavor 1      %.3f dB (8.5 kbit/s, %zu segments)\n"
                "  against the input through the codec's two high-pass filters (coding error "
                "only):\n"
                "segmental SNR, flavor 0      %.3f dB (band-limited input)\n"
                "segmental SNR, flavor 1      %.3f dB (band-limited input)\n",
                r.files, r.lsf.frames, r.lsf.MeanDb(), r.lsf.PercentBetween2And4(),
                r.lsf.PercentAbove4(), r.flavor[0].MeanDb(), r.flavor[0].segments,
                r.flavor[1].MeanDb(), r.flavor[1].segments, r.coding[0].MeanDb(),
                r.coding[1].MeanDb());
  return text;
}

// Each recording gives two items: item 4 is recording 2 in mode 1, item 5 the same recording in
// mode 0. Floats are compared as raw bytes, so even a last-bit difference counts. A return inside
// the worker ends that item alone; the others run on.
std::string CheckTrainingEncoder(const std::vector<Recording>& recordings, int threads) {
  const TableView view(CompiledLsfTables(), CompiledGainTable());
  std::vector<std::string> failures(recordings.size() * 2);
  std::vector<ScratchArea> areas(static_cast<std::size_t>(std::max(threads, 1)));
  ParallelFor(failures.size(), threads, [&](std::size_t item, int worker) {
    const Recording& rec = recordings[item / 2];
    const uint32_t mode = item % 2 == 0 ? 1u : 0u;
    ScratchStack stack;
    SelectScratchArea(stack, areas[static_cast<std::size_t>(worker)]);
    EncoderState real, trained, quantizer;
    ResetEncoder(real);
    ResetEncoder(trained);
    ResetEncoder(quantizer);
    const int32_t frames = FramesFor(rec.pcm.size());
    std::vector<int16_t> pcm(rec.pcm);
    pcm.resize(static_cast<std::size_t>(frames) * kFrameSamples, 0);
    float splitMemory[10] = {};
    std::vector<GainRecord> records;
    for (int32_t n = 0; n < frames; ++n) {
      const int16_t* in = pcm.data() + static_cast<std::size_t>(n) * kFrameSamples;
      // The LSF quantizer against its two parts as training runs them on the same analysis.
      float buf[kAnalysisBufferFloats], r[11], lpc[11], lsp[10], lspq[10], target[10], q[10];
      float splitLspq[10];
      uint32_t indices[5], splitIndices[5];
      int32_t resonance = 0, splitResonance = 0;
      AnalyzeFrame(stack, quantizer, in, buf, r, lpc, lsp);
      std::memcpy(quantizer.previousLsp, lsp, sizeof(lsp));
      QuantizeLsf(stack, quantizer.lsfPredictorMemory, lsp, lspq, indices, resonance);
      // splitMemory is this route's own predictor memory. It is carried across frames and must
      // stay equal to the one QuantizeLsf keeps, since the next prediction depends on it.
      LsfQuantizerTarget(lsp, target, splitResonance);
      QuantizeLsfVector(stack, view.tables().lsf, splitMemory, target, splitIndices, q);
      LsfToLsp(q, splitLspq);
      if (std::memcmp(indices, splitIndices, sizeof(indices)) != 0 ||
          std::memcmp(lspq, splitLspq, sizeof(lspq)) != 0 || resonance != splitResonance ||
          std::memcmp(quantizer.lsfPredictorMemory, splitMemory, sizeof(splitMemory)) != 0) {
        failures[item] = rec.name + ": LSF quantizer differs at frame " + std::to_string(n);
        return;
      }
      // The whole frame, the reference path against the tables and observer of training.
      FrameParams a{}, b{};
      a.mode = b.mode = mode;
      EncodeFrame(stack, real, in, a);
      records.clear();
      EncodeTrainingFrame(stack, trained, in, b, view, GainMode::kTable, &records);
      for (int32_t w = 1; w < kFrameWords; ++w) {
        if (FrameWord(a, w) != FrameWord(b, w)) {
          failures[item] = rec.name + ": mode " + std::to_string(mode) + " frame " +
                           std::to_string(n) + " word " + std::to_string(w) + ": encoder " +
                           std::to_string(FrameWord(a, w)) + ", trainer " +
                           std::to_string(FrameWord(b, w));
          return;
        }
      }
      for (int32_t s = 0; s < 3; ++s) {
        if (records.size() != 3 || records[s].index != a.subframe[s].gainIndex) {
          failures[item] = rec.name + ": mode " + std::to_string(mode) + " frame " +
                           std::to_string(n) + ": gain records do not follow the frame";
          return;
        }
      }
      // The state is compared too, since a difference can sit in the memories before it changes a
      // coded word.
      if (std::memcmp(&real, &trained, sizeof(real)) != 0) {
        const float* x = reinterpret_cast<const float*>(&real);
        const float* y = reinterpret_cast<const float*>(&trained);
        // The search needs no bound because the comparison above has already found a difference.
        std::size_t at = 0;
        while (std::memcmp(x + at, y + at, sizeof(float)) == 0) ++at;

        failures[item] = rec.name + ": mode " + std::to_string(mode) + " encoder state differs" +
                         " after frame " + std::to_string(n) + " at float " + std::to_string(at);
        return;
      }
    }
  });
  // The first filled slot in item order wins, so the message does not depend on thread timing.
  for (const std::string& f : failures) {
    if (!f.empty()) return f;
  }
  return {};
}

}  // namespace lowvox::trainer
