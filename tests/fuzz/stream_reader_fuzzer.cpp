// Fuzzes the stream reader with whatever bytes arrive, read in chunks whose size follows the input
// length (one byte per call included). Every input opens or is refused, and an open stream reads
// to its end. A stream that opens is written again through the Ogg writer, with the blocks that
// arrived and the comments the writer accepts, and must read back exactly so, undamaged.
// The file reader (<lowvox/file.h>) reads the same bytes as a seekable file: it must return the
// total it announced, and seek there exactly.
// Each input runs a second time with the checksums of its Ogg pages made right, so that mutations
// reach the reader beyond libogg's checksum test.
#include <ogg/ogg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lowvox/file.h"
#include "lowvox/stream.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t chunk;
};

long Read(void* user, uint8_t* out, size_t bytes) {
  Source* s = static_cast<Source*>(user);
  const size_t n = std::min({bytes, s->chunk, s->size - s->pos});
  if (n > 0) std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
  return static_cast<long>(n);
}

int Append(void* user, const uint8_t* data, size_t bytes) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), data, data + bytes);
  return 0;
}

struct Contents {
  LowvoxStreamInfo info{};
  std::vector<std::string> comments;
  std::vector<uint8_t> arrived;  // the blocks that arrived, back to back
  int64_t lost = 0;
  int64_t outputSamples = -1;
  LowvoxStreamDamage damage{};
};

// Reads a whole stream; false when it does not open.
bool ReadAll(const uint8_t* data, size_t size, size_t chunk, Contents* c) {
  Source source{data, size, 0, chunk};
  int error = 0;
  LowvoxStreamReader* reader = lowvox_stream_reader_open(Read, &source, &error);
  if (reader == nullptr) {
    if (error >= 0) std::abort();
    return false;
  }
  lowvox_stream_reader_info(reader, &c->info);
  if (c->info.blockBytes != lowvox_block_bytes(c->info.flavor)) std::abort();
  for (int i = 0; i < lowvox_stream_reader_comment_count(reader); ++i) {
    c->comments.emplace_back(lowvox_stream_reader_comment(reader, i));
  }
  uint8_t block[64];
  for (;;) {
    int lost = -1;
    const int n = lowvox_stream_reader_next_block(reader, block, sizeof block, &lost);
    if (n == 0) break;
    if (n != c->info.blockBytes || (lost != 0 && lost != 1)) std::abort();
    if (lost) {
      for (int i = 0; i < n; ++i) {
        if (block[i] != 0) std::abort();
      }
      ++c->lost;
    } else {
      c->arrived.insert(c->arrived.end(), block, block + n);
    }
  }
  // At the end the reader stays at the end.
  int lost = 0;
  if (lowvox_stream_reader_next_block(reader, block, sizeof block, &lost) != 0) std::abort();
  lowvox_stream_reader_damage(reader, &c->damage);
  if (c->damage.lostBlocks != c->lost) std::abort();
  // Discontinuities are gaps that were not filled.
  if (c->damage.discontinuities > c->damage.gaps || c->damage.droppedBlocks < 0) std::abort();
  c->outputSamples = lowvox_stream_reader_output_samples(reader);
  // The links that follow read to their ends; a link that cannot be read is passed over.
  for (int link = 0; link < 16; ++link) {
    const int result = lowvox_stream_reader_next_link(reader);
    if (result == 0) break;
    if (result != 1 && result != LOWVOX_ERR_NOT_LOWVOX && result != LOWVOX_ERR_BAD_HEADER &&
        result != LOWVOX_ERR_VERSION && result != LOWVOX_ERR_TRUNCATED) {
      std::abort();
    }
    if (result != 1) continue;
    LowvoxStreamInfo info{};
    lowvox_stream_reader_info(reader, &info);
    int n;
    while ((n = lowvox_stream_reader_next_block(reader, block, sizeof block, &lost)) > 0) {
      if (n != info.blockBytes) std::abort();
    }
    if (n != 0) std::abort();
  }
  lowvox_stream_reader_destroy(reader);
  return true;
}

// Sets the checksum of every whole page that starts with the capture pattern.
std::vector<uint8_t> WithGoodChecksums(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  for (size_t pos = 0; pos + 27 <= size; ++pos) {
    if (std::memcmp(&out[pos], "OggS", 4) != 0) continue;
    const size_t headerBytes = 27 + out[pos + 26];
    if (pos + headerBytes > size) break;
    size_t bodyBytes = 0;
    for (size_t i = 27; i < headerBytes; ++i) bodyBytes += out[pos + i];
    if (pos + headerBytes + bodyBytes > size) break;
    ogg_page page;
    page.header = &out[pos];
    page.header_len = static_cast<long>(headerBytes);
    page.body = &out[pos + headerBytes];
    page.body_len = static_cast<long>(bodyBytes);
    ogg_page_checksum_set(&page);
    pos += headerBytes + bodyBytes - 1;
  }
  return out;
}

void Check(const uint8_t* data, size_t size) {
  Contents first;
  if (!ReadAll(data, size, 1 + size % 613, &first)) return;

  const int blockBytes = first.info.blockBytes;
  const int64_t blocks = static_cast<int64_t>(first.arrived.size()) / blockBytes;
  std::vector<uint8_t> rewritten;
  LowvoxOggWriter* writer = lowvox_ogg_writer_create(first.info.flavor, first.info.inputRate, 9,
                                                     Append, &rewritten, nullptr);
  if (writer == nullptr) std::abort();
  std::vector<std::string> accepted;
  for (const std::string& c : first.comments) {
    if (lowvox_ogg_writer_add_comment(writer, c.c_str()) == LOWVOX_OK) accepted.push_back(c);
  }
  for (int64_t i = 0; i < blocks; ++i) {
    if (lowvox_ogg_writer_write_block(writer, &first.arrived[i * blockBytes], blockBytes) != 0) {
      std::abort();
    }
  }
  // The writer takes a total that needs exactly the blocks written.
  const int64_t room = std::max<int64_t>(0, blocks * first.info.blockSamples - LOWVOX_PRESKIP);
  const int64_t least =
      blocks == 0
          ? 0
          : std::max<int64_t>(0, (blocks - 1) * first.info.blockSamples - LOWVOX_PRESKIP + 1);
  const int64_t samples =
      first.outputSamples >= 0 ? std::clamp(first.outputSamples, least, room) : room;
  if (lowvox_ogg_writer_finish(writer, static_cast<uint64_t>(samples)) != 0) std::abort();
  lowvox_ogg_writer_destroy(writer);

  Contents again;
  if (!ReadAll(rewritten.data(), rewritten.size(), 4096, &again)) std::abort();
  if (again.info.format != LOWVOX_STREAM_FORMAT_OGG || again.info.flavor != first.info.flavor ||
      again.info.inputRate != first.info.inputRate || again.info.preSkip != LOWVOX_PRESKIP ||
      again.comments != accepted || again.arrived != first.arrived || again.lost != 0 ||
      again.outputSamples != samples || again.damage.damagedPages != 0 || again.damage.gaps != 0 ||
      again.damage.truncated != 0) {
    std::abort();
  }
}

struct Memory {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

long MemoryRead(void* user, uint8_t* out, size_t bytes) {
  Memory* m = static_cast<Memory*>(user);
  const size_t n = std::min({bytes, m->size - m->pos, size_t{1000}});
  if (n > 0) std::memcpy(out, m->data + m->pos, n);
  m->pos += n;
  return static_cast<long>(n);
}

int MemorySeek(void* user, int64_t offset) {
  Memory* m = static_cast<Memory*>(user);
  if (offset < 0 || static_cast<uint64_t>(offset) > m->size) return -1;
  m->pos = static_cast<size_t>(offset);
  return 0;
}

int64_t MemoryTell(void* user) {
  return static_cast<int64_t>(static_cast<Memory*>(user)->pos);
}

// Reads PCM to the end; the count, or aborts on an error.
int64_t ReadPcm(LowvoxOggFile* file, int64_t cap) {
  int16_t pcm[1000];
  int64_t total = 0;
  int n;
  do {
    const int room = static_cast<int>(std::min<int64_t>(1000, cap - total));
    n = room > 0 ? lowvox_ogg_file_read(file, pcm, room, nullptr) : 0;
    if (n < 0) std::abort();
    total += n;
  } while (n > 0);
  return total;
}

// The file reader on seekable input: it reads exactly the total it announced, and a seek lands
// where it was asked, with the samples after it up to the end.
void CheckFile(const uint8_t* data, size_t size) {
  Memory memory{data, size, 0};
  const LowvoxFileCallbacks callbacks{MemoryRead, MemorySeek, MemoryTell};
  int error = 0;
  LowvoxOggFile* file = lowvox_ogg_file_open_callbacks(&callbacks, &memory, nullptr, &error);
  if (file == nullptr) {
    if (error >= 0) std::abort();
    return;
  }
  const int64_t total = lowvox_ogg_file_pcm_total(file, -1);
  // Hostile granules can declare long outputs that the budget keeps within 5 times the audio
  // carried plus 120 s per link: bounded, but too long to decode in full for every input.
  const int64_t cap = 20 * 8000;
  if (total < 0) std::abort();
  const int64_t read = ReadPcm(file, cap);
  if (read != std::min(total, cap)) std::abort();
  if (total > 0 && total <= cap) {
    const int64_t target = static_cast<int64_t>(size % static_cast<size_t>(total));
    if (lowvox_ogg_file_seek(file, target) != LOWVOX_OK) std::abort();
    if (lowvox_ogg_file_tell(file) != target) std::abort();
    if (ReadPcm(file, cap) != total - target) std::abort();
  }
  lowvox_ogg_file_destroy(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size);
  CheckFile(data, size);
  const std::vector<uint8_t> repaired = WithGoodChecksums(data, size);
  if (size > 0 && std::memcmp(repaired.data(), data, size) != 0) {
    Check(repaired.data(), repaired.size());
  }
  return 0;
}
