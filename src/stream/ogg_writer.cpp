// The Ogg writer: identification and comment headers on pages of their own, then one packet per
// coded block, a page flushed for every second of audio and at the end. The newest block is held
// back until the next one arrives, so that the last packet can carry the end-of-stream flag and
// the granule position that trims the output.
#include <ogg/ogg.h>

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lowvox/stream.h"
#include "stream/stream_headers.h"

namespace {

using lowvox::stream::kMaxBlockBytes;

// Pages are flushed once they hold at least this many samples of audio.
constexpr int kPageSamples = 8000;

}  // namespace

struct LowvoxOggWriter {
  ogg_stream_state ogg{};
  int flavor = 0;
  int blockBytes = 0;
  int blockSamples = 0;
  int blocksPerPage = 0;
  uint32_t inputRate = 0;
  lowvox_write_callback write = nullptr;
  void* user = nullptr;
  std::vector<std::string> comments;
  std::vector<uint8_t> page;  // one page's header and body, handed to the sink in one call
  bool headersWritten = false;
  bool finished = false;
  int failure = LOWVOX_OK;  // a failed write or allocation stops the writer for good
  std::array<uint8_t, kMaxBlockBytes> held{};
  bool holding = false;
  int64_t blocksOut = 0;  // blocks passed to libogg
  int packetsOnPage = 0;
  int64_t packetNumber = 0;
};

namespace {

void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

int EmitPage(LowvoxOggWriter* w, const ogg_page& page) {
  w->page.assign(page.header, page.header + page.header_len);
  w->page.insert(w->page.end(), page.body, page.body + page.body_len);
  if (w->write(w->user, w->page.data(), w->page.size()) != 0) {
    w->failure = LOWVOX_ERR_IO;
    return LOWVOX_ERR_IO;
  }
  return LOWVOX_OK;
}

// Writes out every packet libogg holds, ending the current page.
int Flush(LowvoxOggWriter* w) {
  ogg_page page;
  while (ogg_stream_flush(&w->ogg, &page) != 0) {
    if (const int status = EmitPage(w, page); status != LOWVOX_OK) return status;
  }
  w->packetsOnPage = 0;
  return LOWVOX_OK;
}

int AddPacket(LowvoxOggWriter* w, const uint8_t* data, std::size_t bytes, int64_t granule,
              bool first, bool last) {
  ogg_packet packet{};
  packet.packet = const_cast<unsigned char*>(data);
  packet.bytes = static_cast<long>(bytes);
  packet.b_o_s = first ? 1 : 0;
  packet.e_o_s = last ? 1 : 0;
  packet.granulepos = granule;
  packet.packetno = w->packetNumber++;
  if (ogg_stream_packetin(&w->ogg, &packet) != 0) return LOWVOX_ERR_ALLOC_FAIL;
  return LOWVOX_OK;
}

// The identification header alone on the first page, then the comment header, flushed so that
// audio starts on a page of its own. lastPacket marks a stream without blocks.
int WriteHeaders(LowvoxOggWriter* w, bool lastPacket) {
  lowvox::stream::IdHeader id;
  id.flavor = w->flavor;
  id.blockSamples = w->blockSamples;
  id.preSkip = LOWVOX_PRESKIP;
  id.inputRate = w->inputRate;
  const auto idPacket = lowvox::stream::PackIdHeader(id);
  int status = AddPacket(w, idPacket.data(), idPacket.size(), 0, true, false);
  if (status == LOWVOX_OK) status = Flush(w);
  if (status != LOWVOX_OK) return status;
  const std::vector<uint8_t> commentPacket =
      lowvox::stream::PackCommentHeader(lowvox_version_string(), w->comments);
  status = AddPacket(w, commentPacket.data(), commentPacket.size(), 0, false, lastPacket);
  if (status == LOWVOX_OK) status = Flush(w);
  w->headersWritten = true;
  return status;
}

// Passes the held block to libogg; granule is the decoded samples through it.
int ReleaseHeld(LowvoxOggWriter* w, int64_t granule, bool last) {
  int status =
      AddPacket(w, w->held.data(), static_cast<std::size_t>(w->blockBytes), granule, false, last);
  if (status != LOWVOX_OK) return status;
  w->holding = false;
  ++w->blocksOut;
  if (++w->packetsOnPage >= w->blocksPerPage || last) status = Flush(w);
  return status;
}

int CheckUsable(const LowvoxOggWriter* w) {
  if (w == nullptr || w->finished) return LOWVOX_ERR_BAD_ARG;
  return w->failure;
}

// Runs a step that may have written part of the stream: a failed allocation inside it leaves the
// stream unusable, so the writer stops for good.
template <typename Step>
int Guarded(LowvoxOggWriter* w, Step step) {
  try {
    const int status = step();
    if (status == LOWVOX_ERR_ALLOC_FAIL) w->failure = status;
    return status;
  } catch (const std::bad_alloc&) {
    w->failure = LOWVOX_ERR_ALLOC_FAIL;
    return LOWVOX_ERR_ALLOC_FAIL;
  } catch (...) {
    w->failure = LOWVOX_ERR_ALLOC_FAIL;
    return LOWVOX_ERR_ALLOC_FAIL;
  }
}

// The rule of lowvox_ogg_writer_finish: the total needs exactly the blocks written.
bool TotalFitsBlocks(const LowvoxOggWriter* w, uint64_t inputSamples) {
  const uint64_t blocks = static_cast<uint64_t>(w->blocksOut) + (w->holding ? 1 : 0);
  if (blocks == 0) return inputSamples == 0;
  const uint64_t samples = static_cast<uint64_t>(w->blockSamples);
  const uint64_t decoded = blocks * samples;
  if (inputSamples > decoded) return false;
  const uint64_t granule = inputSamples + LOWVOX_PRESKIP;
  return granule > decoded - samples && granule <= decoded;
}

}  // namespace

extern "C" {

LOWVOX_EXPORT LowvoxOggWriter* lowvox_ogg_writer_create(int flavor, uint32_t inputRate,
                                                        uint32_t serial,
                                                        lowvox_write_callback write, void* user,
                                                        int* error) {
  const int blockSamples = lowvox_block_samples(flavor);
  if (blockSamples < 0 || write == nullptr) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  LowvoxOggWriter* w = new (std::nothrow) LowvoxOggWriter;
  if (w == nullptr || ogg_stream_init(&w->ogg, static_cast<int>(serial)) != 0) {
    delete w;
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  w->flavor = flavor;
  w->blockBytes = lowvox_block_bytes(flavor);
  w->blockSamples = blockSamples;
  w->blocksPerPage = (kPageSamples + blockSamples - 1) / blockSamples;
  w->inputRate = inputRate;
  w->write = write;
  w->user = user;
  SetError(error, LOWVOX_OK);
  return w;
}

LOWVOX_EXPORT int lowvox_ogg_writer_add_comment(LowvoxOggWriter* writer, const char* keyValue) {
  if (const int status = CheckUsable(writer); status != LOWVOX_OK) return status;
  if (keyValue == nullptr || writer->headersWritten || !lowvox::stream::ValidComment(keyValue) ||
      writer->comments.size() >= lowvox::stream::kMaxComments) {
    return LOWVOX_ERR_BAD_ARG;
  }
  // Nothing is written here: a failed allocation leaves the writer as it was.
  try {
    writer->comments.emplace_back(keyValue);
  } catch (...) {
    return LOWVOX_ERR_ALLOC_FAIL;
  }
  if (lowvox::stream::CommentHeaderBytes(lowvox_version_string(), writer->comments) >
      lowvox::stream::kMaxCommentHeaderBytes) {
    writer->comments.pop_back();
    return LOWVOX_ERR_BAD_ARG;
  }
  return LOWVOX_OK;
}

LOWVOX_EXPORT int lowvox_ogg_writer_write_block(LowvoxOggWriter* writer, const uint8_t* block,
                                                int bytes) {
  if (const int status = CheckUsable(writer); status != LOWVOX_OK) return status;
  if (block == nullptr || bytes != writer->blockBytes) return LOWVOX_ERR_BAD_ARG;
  return Guarded(writer, [&] {
    if (!writer->headersWritten) {
      if (const int status = WriteHeaders(writer, false); status != LOWVOX_OK) return status;
    }
    if (writer->holding) {
      const int status = ReleaseHeld(writer, (writer->blocksOut + 1) * writer->blockSamples, false);
      if (status != LOWVOX_OK) return status;
    }
    std::memcpy(writer->held.data(), block, static_cast<std::size_t>(bytes));
    writer->holding = true;
    return LOWVOX_OK;
  });
}

LOWVOX_EXPORT int lowvox_ogg_writer_finish(LowvoxOggWriter* writer, uint64_t inputSamples) {
  if (const int status = CheckUsable(writer); status != LOWVOX_OK) return status;
  if (!TotalFitsBlocks(writer, inputSamples)) return LOWVOX_ERR_BAD_ARG;
  return Guarded(writer, [&] {
    if (!writer->headersWritten) {
      const int status = WriteHeaders(writer, !writer->holding);
      if (status != LOWVOX_OK) return status;
    }
    if (writer->holding) {
      const int status =
          ReleaseHeld(writer, static_cast<int64_t>(inputSamples) + LOWVOX_PRESKIP, true);
      if (status != LOWVOX_OK) return status;
    }
    writer->finished = true;
    return LOWVOX_OK;
  });
}

LOWVOX_EXPORT void lowvox_ogg_writer_destroy(LowvoxOggWriter* writer) {
  if (writer == nullptr) return;
  ogg_stream_clear(&writer->ogg);
  delete writer;
}

}  // extern "C"
