// Stream container speed: one minute of coded blocks per flavor written as an Ogg stream into
// memory, and read back block by block. x_realtime is seconds of audio per second of computing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lowvox/stream.h"

namespace {

// Drives the library's Ogg writer and stream reader through in-memory callbacks: Append grows a
// vector, Read walks a Memory cursor over one. WriteMinute is the timed body of the write
// benchmark but only untimed setup for the read one, which parses the same finished stream anew in
// each iteration.
constexpr int kSeconds = 60;

int Append(void* user, const uint8_t* data, size_t bytes) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), data, data + bytes);
  return 0;
}

struct Memory {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

long Read(void* user, uint8_t* data, size_t bytes) {
  auto* m = static_cast<Memory*>(user);
  // Comparing with the remainder keeps pos from passing the size: with 100 bytes stored and pos at
  // 90, a request for 64 yields 10, and the next yields 0.
  const size_t n = bytes < m->bytes->size() - m->pos ? bytes : m->bytes->size() - m->pos;
  std::memcpy(data, m->bytes->data() + m->pos, n);
  m->pos += n;
  return static_cast<long>(n);
}

std::vector<uint8_t> WriteMinute(int flavor) {
  const int blockSamples = lowvox_block_samples(flavor);
  const int blockBytes = lowvox_block_bytes(flavor);
  const long samples = kSeconds * 8000L;
  // Rounds up, so the blocks cover all 480000 samples plus the pre-skip.
  const long blocks = (samples + LOWVOX_PRESKIP + blockSamples - 1) / blockSamples;
  std::vector<uint8_t> out;
  LowvoxOggWriter* writer = lowvox_ogg_writer_create(flavor, 8000, 1, Append, &out, nullptr);
  uint8_t block[29];
  for (long i = 0; i < blocks; ++i) {
    // memset keeps only the low byte of i, so the fill pattern repeats every 256 blocks.
    std::memset(block, static_cast<int>(i), sizeof block);
    lowvox_ogg_writer_write_block(writer, block, blockBytes);
  }
  lowvox_ogg_writer_finish(writer, static_cast<uint64_t>(samples));
  lowvox_ogg_writer_destroy(writer);
  return out;
}

void BM_OggWriteMinute(benchmark::State& state) {
  const int flavor = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) bytes = WriteMinute(flavor).size();
  // kIsRate divides by the measured time: 100 iterations in 2 s give 60 * 100 / 2 = 3000.
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OggWriteMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OggReadMinute(benchmark::State& state) {
  const std::vector<uint8_t> stream = WriteMinute(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh cursor per iteration, since reading leaves pos advanced.
    Memory memory{&stream, 0};
    LowvoxStreamReader* reader = lowvox_stream_reader_open(Read, &memory, nullptr);
    uint8_t block[64];
    int lost = 0;
    while (lowvox_stream_reader_next_block(reader, block, sizeof block, &lost) > 0) {
      benchmark::DoNotOptimize(block);
    }
    lowvox_stream_reader_destroy(reader);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OggReadMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
