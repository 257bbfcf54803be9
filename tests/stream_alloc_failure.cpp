// The stream C interface under failing allocations: global operator new is replaced by one that
// fails from the Nth allocation on (or only the Nth), and the writer and the reader are driven
// through a whole stream for every N until a run meets no failure. Every call must return its
// normal result or LOWVOX_ERR_ALLOC_FAIL, and no exception may leave a C function. A plain
// program (no test framework, which allocates on its own): exit status 0 when all runs pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lowvox/file.h"
#include "lowvox/stream.h"

namespace {

long g_countdown = -1;  // allocations left before failing; negative: never fail
bool g_failOnce = false;
bool g_failed = false;  // a failure was injected during the run

bool ShouldFail() {
  if (g_countdown < 0) return false;
  if (g_countdown > 0) {
    --g_countdown;
    return false;
  }
  g_failed = true;
  if (g_failOnce) g_countdown = -1;
  return true;
}

void* Allocate(std::size_t bytes) {
  if (ShouldFail()) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

void* operator new(std::size_t bytes) {
  void* p = Allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t bytes) {
  void* p = Allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return Allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return Allocate(bytes);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

int g_faults = 0;

void Expect(bool ok, const char* what, int result, long n) {
  if (ok) return;
  std::fprintf(stderr, "allocation %ld: %s returned %d\n", n, what, result);
  ++g_faults;
}

bool OkOrAllocFail(int result, int expected) {
  return result == expected || result == LOWVOX_ERR_ALLOC_FAIL;
}

struct Sink {
  unsigned char* data = nullptr;  // malloc'ed, so that the sink itself never fails
  std::size_t size = 0;
};

int Append(void* user, const uint8_t* data, size_t bytes) {
  Sink* sink = static_cast<Sink*>(user);
  void* grown = std::realloc(sink->data, sink->size + bytes);
  if (grown == nullptr) return 1;
  sink->data = static_cast<unsigned char*>(grown);
  std::memcpy(sink->data + sink->size, data, bytes);
  sink->size += bytes;
  return 0;
}

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos = 0;
};

long Read(void* user, uint8_t* data, size_t bytes) {
  Source* src = static_cast<Source*>(user);
  std::size_t n = src->size - src->pos;
  if (n > bytes) n = bytes;
  if (n > 300) n = 300;
  std::memcpy(data, src->data + src->pos, n);
  src->pos += n;
  return static_cast<long>(n);
}

// Writes a stream of `blocks` blocks of a flavor with comments; returns the bytes (malloc'ed).
void WriteStream(int flavor, int blocks, Sink* sink, long n) {
  int error = 0;
  LowvoxOggWriter* w = lowvox_ogg_writer_create(flavor, 8000, 7u + flavor, Append, sink, &error);
  Expect(w != nullptr || error == LOWVOX_ERR_ALLOC_FAIL, "lowvox_ogg_writer_create", error, n);
  if (w == nullptr) return;
  for (const char* c : {"TITLE=a title", "ARTIST=someone",
                        "LONG="
                        "0123456789012345678901234"}) {
    const int r = lowvox_ogg_writer_add_comment(w, c);
    Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_writer_add_comment", r, n);
  }
  const int bytes = lowvox_block_bytes(flavor);
  uint8_t block[29];
  for (int i = 0; i < blocks; ++i) {
    std::memset(block, i & 0xff, sizeof block);
    const int r = lowvox_ogg_writer_write_block(w, block, bytes);
    Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_writer_write_block", r, n);
  }
  const uint64_t total =
      static_cast<uint64_t>(blocks) * static_cast<uint64_t>(lowvox_block_samples(flavor)) - 120;
  const int r = lowvox_ogg_writer_finish(w, blocks == 0 ? 0 : total);
  Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_writer_finish", r, n);
  lowvox_ogg_writer_destroy(w);
}

void ReadStream(const Sink& stream, long n) {
  Source src{stream.data, stream.size};
  int error = 0;
  LowvoxStreamReader* reader = lowvox_stream_reader_open(Read, &src, &error);
  Expect(reader != nullptr || error == LOWVOX_ERR_ALLOC_FAIL, "lowvox_stream_reader_open", error,
         n);
  if (reader == nullptr) return;
  for (int link = 0; link < 4; ++link) {
    uint8_t block[64];
    int lost = 0;
    int r;
    while ((r = lowvox_stream_reader_next_block(reader, block, sizeof block, &lost)) > 0) {
    }
    Expect(OkOrAllocFail(r, 0), "lowvox_stream_reader_next_block", r, n);
    LowvoxStreamDamage damage;
    lowvox_stream_reader_damage(reader, &damage);
    r = lowvox_stream_reader_next_link(reader);
    Expect(r == 1 || r == 0 || r == LOWVOX_ERR_ALLOC_FAIL, "lowvox_stream_reader_next_link", r, n);
    if (r <= 0) break;
    lowvox_stream_reader_comment_count(reader);
  }
  lowvox_stream_reader_destroy(reader);
}

int SeekMemory(void* user, int64_t offset) {
  Source* src = static_cast<Source*>(user);
  if (offset < 0 || static_cast<std::size_t>(offset) > src->size) return -1;
  src->pos = static_cast<std::size_t>(offset);
  return 0;
}

int64_t TellMemory(void* user) {
  return static_cast<int64_t>(static_cast<Source*>(user)->pos);
}

// The file API: PCM through the Ogg encoder, then read back with a seek.
void FileRoundTrip(long n) {
  Sink sink;
  int error = 0;
  LowvoxOggEncoder* e = lowvox_ogg_encoder_create_callbacks(Append, &sink, 1, nullptr, &error);
  Expect(e != nullptr || error == LOWVOX_ERR_ALLOC_FAIL, "lowvox_ogg_encoder_create_callbacks",
         error, n);
  if (e != nullptr) {
    int r = lowvox_ogg_encoder_add_comment(e, "TITLE=x");
    Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_encoder_add_comment", r, n);
    static int16_t pcm[20000];
    for (int i = 0; i < 20000; ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    r = lowvox_ogg_encoder_write(e, pcm, 20000);
    Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_encoder_write", r, n);
    r = lowvox_ogg_encoder_drain(e);
    Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_encoder_drain", r, n);
    lowvox_ogg_encoder_destroy(e);
  }
  if (sink.size > 0) {
    Source src{sink.data, sink.size};
    const LowvoxFileCallbacks callbacks{Read, SeekMemory, TellMemory};
    LowvoxOggFile* f = lowvox_ogg_file_open_callbacks(&callbacks, &src, nullptr, &error);
    Expect(f != nullptr || error == LOWVOX_ERR_ALLOC_FAIL || error == LOWVOX_ERR_TRUNCATED ||
               error == LOWVOX_ERR_BAD_HEADER,
           "lowvox_ogg_file_open_callbacks", error, n);
    if (f != nullptr) {
      int16_t out[1000];
      int r;
      while ((r = lowvox_ogg_file_read(f, out, 1000, nullptr)) > 0) {
      }
      Expect(OkOrAllocFail(r, 0), "lowvox_ogg_file_read", r, n);
      // A stream cut by a failed write is shorter.
      const int64_t total = lowvox_ogg_file_pcm_total(f, -1);
      r = lowvox_ogg_file_seek(f, total < 15000 ? total : 15000);
      Expect(OkOrAllocFail(r, LOWVOX_OK), "lowvox_ogg_file_seek", r, n);
      lowvox_ogg_file_destroy(f);
    }
  }
  std::free(sink.data);
}

}  // namespace

int main() {
  // The stream read back: one link cut before its last page, then a whole link.
  Sink chained;
  WriteStream(1, 120, &chained, -1);
  chained.size -= 100;
  WriteStream(0, 90, &chained, -1);
  if (chained.size == 0) return 1;

  int runs = 0;
  for (int once = 0; once < 2; ++once) {
    for (long n = 0;; ++n) {
      g_failOnce = once != 0;
      g_failed = false;
      g_countdown = n;
      try {
        Sink sink;
        WriteStream(1, 120, &sink, n);
        std::free(sink.data);
        ReadStream(chained, n);
        FileRoundTrip(n);
      } catch (...) {
        g_countdown = -1;
        std::fprintf(stderr, "allocation %ld: an exception left the C interface\n", n);
        ++g_faults;
      }
      g_countdown = -1;
      ++runs;
      if (!g_failed) break;
    }
  }
  std::free(chained.data);
  std::printf("%d runs, %d faults\n", runs, g_faults);
  return g_faults == 0 ? 0 : 1;
}
