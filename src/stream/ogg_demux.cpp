#include "stream/ogg_demux.h"

#include <cstring>

namespace lowvox::stream {

namespace {

// Bytes handed to libogg's sync layer per read: its buffer holds at most one page (65307 bytes)
// plus one chunk, whatever the stream's length.
constexpr long kReadChunk = 4096;
// A packet that grows beyond this across pages is no lowvox packet; libogg's buffer is reset.
constexpr long kMaxPendingPacketBytes = 1 << 18;
// A granule jump of more than this many seconds is taken as a damaged granule, not a gap to fill.
constexpr int64_t kMaxGapSeconds = 600;

constexpr int kHeaderPageBytes = 27;

}  // namespace

OggDemux::OggDemux(ByteSource* source) : source_(source) {
  ogg_sync_init(&sync_);
  queue_.reserve(256);
}

OggDemux::~OggDemux() {
  if (streamReady_) ogg_stream_clear(&stream_);
  ogg_sync_clear(&sync_);
}

int OggDemux::NextPage(ogg_page* page, bool inHeaders) {
  for (;;) {
    const unsigned char* at = sync_.data + sync_.returned;
    const long available = sync_.fill - sync_.returned;
    const bool capture = available >= 4 && std::memcmp(at, "OggS", 4) == 0;
    const long result = ogg_sync_pageseek(&sync_, page);
    if (result > 0) {
      skipping_ = false;
      return 1;
    }
    if (result < 0) {
      // Damage before the headers are complete is damage to them: no need to read on.
      if (inHeaders) return LOWVOX_ERR_BAD_HEADER;
      // Each page that failed its checksum counts, and so does a stretch of stray bytes.
      if (capture || !skipping_) ++damage.damagedPages;
      skipping_ = true;
      continue;
    }
    if (inputEnded_) return 0;
    char* buffer = ogg_sync_buffer(&sync_, kReadChunk);
    if (buffer == nullptr) return LOWVOX_ERR_ALLOC_FAIL;
    const long n = source_->ReadSome(reinterpret_cast<uint8_t*>(buffer), kReadChunk);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) inputEnded_ = true;
    ogg_sync_wrote(&sync_, n);
  }
}

int OggDemux::Open() {
  info.format = LOWVOX_STREAM_FORMAT_OGG;
  return ReadHeaders();
}

int OggDemux::ReadHeaders() {
  ogg_page page;
  // The stream starts with "OggS": anything but a good page there means it is damaged.
  int status = NextPage(&page, true);
  if (status < 0) return status;
  if (status == 0) return LOWVOX_ERR_TRUNCATED;
  if (page.body_len < 8 || std::memcmp(page.body, kIdMagic, 8) != 0) {
    return LOWVOX_ERR_NOT_LOWVOX;
  }
  serial_ = ogg_page_serialno(&page);
  if (ogg_stream_init(&stream_, serial_) != 0) return LOWVOX_ERR_ALLOC_FAIL;
  streamReady_ = true;
  lastPage_ = ogg_page_pageno(&page);
  ogg_packet packet;
  if (ogg_stream_pagein(&stream_, &page) != 0 || ogg_stream_packetout(&stream_, &packet) != 1) {
    return LOWVOX_ERR_BAD_HEADER;
  }
  IdHeader id;
  status = ParseIdHeader(packet.packet, static_cast<std::size_t>(packet.bytes), &id);
  if (status != LOWVOX_OK) return status;
  // The identification header is alone on the first page, which begins the stream.
  if (ogg_stream_packetpeek(&stream_, nullptr) != 0 || !ogg_page_bos(&page) ||
      ogg_page_granulepos(&page) != 0 || ogg_page_eos(&page)) {
    return LOWVOX_ERR_BAD_HEADER;
  }
  info.version = id.version;
  info.flavor = id.flavor;
  info.blockSamples = id.blockSamples;
  info.blockBytes = lowvox_block_bytes(id.flavor);
  info.preSkip = id.preSkip;
  info.inputRate = id.inputRate;

  // The comment header, on the following pages of the same stream without a gap.
  for (;;) {
    status = NextPage(&page, true);
    if (status < 0) return status;
    if (status == 0) return LOWVOX_ERR_TRUNCATED;
    if (ogg_page_serialno(&page) != serial_) continue;  // a page of another stream
    if (ogg_page_pageno(&page) != lastPage_ + 1 || ogg_page_bos(&page)) {
      return LOWVOX_ERR_BAD_HEADER;
    }
    lastPage_ = ogg_page_pageno(&page);
    if (ogg_stream_pagein(&stream_, &page) != 0) return LOWVOX_ERR_BAD_HEADER;
    const int result = ogg_stream_packetout(&stream_, &packet);
    if (result < 0) return LOWVOX_ERR_BAD_HEADER;
    if (result == 1) break;
    if (stream_.body_fill > static_cast<long>(kMaxCommentHeaderBytes)) {
      return LOWVOX_ERR_BAD_HEADER;
    }
    if (ogg_page_eos(&page)) return LOWVOX_ERR_BAD_HEADER;
  }
  status =
      ParseCommentHeader(packet.packet, static_cast<std::size_t>(packet.bytes), &vendor, &comments);
  if (status != LOWVOX_OK) return status;
  // Audio starts on a fresh page; anything after the comment header on its page is taken as
  // blocks all the same.
  TakePackets();
  if (ogg_page_eos(&page)) {
    TakeEndGranule(ogg_page_granulepos(&page));
  }
  return LOWVOX_OK;
}

void OggDemux::TakePackets() {
  ogg_packet packet;
  int result;
  while ((result = ogg_stream_packetout(&stream_, &packet)) != 0) {
    if (result < 0) continue;  // a hole: the granule positions tell what it cost
    Entry entry;
    entry.valid = packet.bytes == info.blockBytes;
    if (entry.valid)
      std::memcpy(entry.bytes.data(), packet.packet, static_cast<std::size_t>(packet.bytes));
    queue_.push_back(entry);
  }
  // A packet that never ends would make libogg's buffer grow without bound.
  if (stream_.body_fill > kMaxPendingPacketBytes) {
    ogg_stream_reset(&stream_);
    ++damage.gaps;
  }
}

void OggDemux::ExpectBlocks(int64_t granule, bool countGap) {
  const int64_t known =
      blocksDelivered_ + pendingLost_ + static_cast<int64_t>(queue_.size() - queuePos_);
  int64_t missing = 0;
  if (granule >= 0) {
    const int64_t expected = BlocksFor(granule, info.blockSamples);
    if (expected > known) missing = expected - known;
  }
  if (missing > kMaxGapSeconds * 8000 / info.blockSamples) {
    // Beyond belief: not filled, but counted so that the following pages agree.
    blocksDelivered_ += missing;
    missing = 0;
    countGap = true;
  }
  pendingLost_ += missing;
  if (countGap || missing > 0) ++damage.gaps;
}

void OggDemux::TakePage(ogg_page* page) {
  // Pages of another stream, a second beginning or a page from the past are skipped.
  const long number = ogg_page_pageno(page);
  if (ogg_page_serialno(page) != serial_ || ogg_page_bos(page) || number <= lastPage_) {
    ++damage.damagedPages;
    return;
  }
  const bool sequenceGap = number != lastPage_ + 1;
  lastPage_ = number;
  if (ogg_stream_pagein(&stream_, page) != 0) {
    ++damage.damagedPages;
    return;
  }
  // A page is taken only when everything before it was delivered, so the lost blocks found
  // here go out first and this page's packets after them.
  TakePackets();
  ExpectBlocks(ogg_page_granulepos(page), sequenceGap);
  if (ogg_page_eos(page)) {
    TakeEndGranule(ogg_page_granulepos(page));
  }
}

void OggDemux::TakeEndGranule(int64_t granule) {
  // The decoded samples after the pre-skip; a last page without a granule leaves them unknown.
  if (granule >= 0) outputSamples = granule > info.preSkip ? granule - info.preSkip : 0;
  streamEnded_ = true;
}

void OggDemux::TakeEnd() {
  damage.truncated = 1;
  // The header of a page cut short still tells how many packets ended on it and the granule
  // through them; without its checksum the granule is trusted only as far as ExpectBlocks goes.
  const unsigned char* at = sync_.data + sync_.returned;
  const long available = sync_.fill - sync_.returned;
  if (available < kHeaderPageBytes || std::memcmp(at, "OggS", 4) != 0 || at[4] != 0) return;
  const int segments = at[26];
  if (available < kHeaderPageBytes + segments) return;
  if (static_cast<int>(LoadU32(at + 14)) != serial_) return;
  int64_t ended = 0;
  for (int i = 0; i < segments; ++i) ended += at[kHeaderPageBytes + i] < 255 ? 1 : 0;
  // A packet continued from a page that arrived ends on this one: it is lost with it.
  pendingLost_ += ended;
  const int64_t granule = static_cast<int64_t>(static_cast<uint64_t>(LoadU32(at + 6)) |
                                               static_cast<uint64_t>(LoadU32(at + 10)) << 32);
  ExpectBlocks(granule, false);
}

int OggDemux::Next(uint8_t* block, int* lost) {
  const std::size_t bytes = static_cast<std::size_t>(info.blockBytes);
  for (;;) {
    if (pendingLost_ > 0) {
      --pendingLost_;
      ++blocksDelivered_;
      ++damage.lostBlocks;
      std::memset(block, 0, bytes);
      *lost = 1;
      return 1;
    }
    if (queuePos_ < queue_.size()) {
      const Entry& entry = queue_[queuePos_++];
      ++blocksDelivered_;
      if (entry.valid) {
        std::memcpy(block, entry.bytes.data(), bytes);
        *lost = 0;
      } else {
        ++damage.lostBlocks;
        std::memset(block, 0, bytes);
        *lost = 1;
      }
      return 1;
    }
    queue_.clear();
    queuePos_ = 0;
    if (streamEnded_ || endTaken_) return 0;
    ogg_page page;
    const int status = NextPage(&page, false);
    if (status < 0) return status;
    if (status == 0) {
      TakeEnd();
      endTaken_ = true;
    } else {
      TakePage(&page);
    }
  }
}

}  // namespace lowvox::stream
