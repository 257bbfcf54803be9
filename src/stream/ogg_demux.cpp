#include "stream/ogg_demux.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace lowvox::stream {

namespace {

// Bytes handed to libogg's sync layer per read: its buffer holds at most one page (65307 bytes)
// plus one chunk, whatever the stream's length.
constexpr long kReadChunk = 4096;
// A packet that grows beyond this across pages is no lowvox packet; libogg's buffer is reset.
constexpr long kMaxPendingPacketBytes = 1 << 18;
// A page whose sequence number lies this close behind the newest page's, and whose granule
// position does not go beyond it, is a page from the past (a repeat), not a new numbering.
constexpr uint32_t kPastWindowPages = 64;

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
      lastPageOffset_ = SyncOffset() - (page->header_len + page->body_len);
      // What was left at the end before this page was a damaged page, not the last one cut.
      if (hasEndCandidate_) {
        hasEndCandidate_ = false;
        ++damage.damagedPages;
      }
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
    if (inputEnded_) {
      if (available == 0 || inHeaders) return 0;
      // The bytes left make no page: a page header whose lengths run past the end. It is either
      // the last page cut short or a damaged header with good pages after it, so its header is
      // kept and the search goes on one byte further, as libogg does after a bad checksum.
      if (!hasEndCandidate_) {
        endCandidateBytes_ =
            std::min<std::size_t>(static_cast<std::size_t>(available), endCandidate_.size());
        std::memcpy(endCandidate_.data(), at, endCandidateBytes_);
        hasEndCandidate_ = true;
      }
      const void* next = std::memchr(at + 1, 'O', static_cast<std::size_t>(available - 1));
      sync_.returned = next != nullptr
                           ? static_cast<int>(static_cast<const unsigned char*>(next) - sync_.data)
                           : sync_.fill;
      sync_.headerbytes = 0;
      sync_.bodybytes = 0;
      skipping_ = true;
      continue;
    }
    char* buffer = ogg_sync_buffer(&sync_, kReadChunk);
    if (buffer == nullptr) return LOWVOX_ERR_ALLOC_FAIL;
    const long n = source_->ReadSome(reinterpret_cast<uint8_t*>(buffer), kReadChunk);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) inputEnded_ = true;
    ogg_sync_wrote(&sync_, n);
    fed_ += n;
  }
}

int OggDemux::Open() {
  ogg_page page;
  // The stream starts with "OggS": anything but a good page there means it is damaged.
  const int status = NextPage(&page, true);
  if (status < 0) return status;
  if (status == 0) return LOWVOX_ERR_TRUNCATED;
  linkStartOffset = lastPageOffset_;
  return ReadHeaders(&page);
}

int OggDemux::Resume(const LowvoxStreamInfo& linkInfo, int serial, uint32_t pageSequence,
                     int64_t granule) {
  ResetLink();
  info = linkInfo;
  serial_ = serial;
  if (ogg_stream_init(&stream_, serial_) != 0) return LOWVOX_ERR_ALLOC_FAIL;
  streamReady_ = true;
  ogg_stream_reset_serialno(&stream_, serial_);
  lastPage_ = pageSequence;
  lastGranule_ = granule;
  blocksDelivered_ = BlocksFor(granule, info.blockSamples);
  budgetOff_ = true;
  return LOWVOX_OK;
}

void OggDemux::ResetLink() {
  if (streamReady_) ogg_stream_clear(&stream_);
  streamReady_ = false;
  budgetOff_ = false;
  linkEnded_ = false;
  endTaken_ = false;
  lastInSequence_ = true;
  lastGranule_ = -1;
  queue_.clear();
  queuePos_ = 0;
  pendingLost_ = 0;
  blocksDelivered_ = 0;
  blocksReceived_ = 0;
  blocksConcealed_ = 0;
  unconfirmedDrop_ = 0;
  damage = LowvoxStreamDamage{};
  outputSamples = -1;
}

int OggDemux::ReadHeaders(ogg_page* first) {
  ogg_page page = *first;
  if (page.body_len < 8 || std::memcmp(page.body, kIdMagic, 8) != 0) {
    return LOWVOX_ERR_NOT_LOWVOX;
  }
  serial_ = ogg_page_serialno(&page);
  if (ogg_stream_init(&stream_, serial_) != 0) return LOWVOX_ERR_ALLOC_FAIL;
  streamReady_ = true;
  lastPage_ = static_cast<uint32_t>(ogg_page_pageno(&page));
  ogg_packet packet;
  if (ogg_stream_pagein(&stream_, &page) != 0 || ogg_stream_packetout(&stream_, &packet) != 1) {
    return LOWVOX_ERR_BAD_HEADER;
  }
  IdHeader id;
  int status = ParseIdHeader(packet.packet, static_cast<std::size_t>(packet.bytes), &id);
  if (status != LOWVOX_OK) return status;
  // The identification header is alone on the first page, which begins the stream.
  if (ogg_stream_packetpeek(&stream_, nullptr) != 0 || !ogg_page_bos(&page) ||
      ogg_page_granulepos(&page) != 0 || ogg_page_eos(&page)) {
    return LOWVOX_ERR_BAD_HEADER;
  }

  // The comment header, on the following pages of the same stream without a gap.
  for (;;) {
    status = NextPage(&page, true);
    if (status < 0) return status;
    if (status == 0) return LOWVOX_ERR_TRUNCATED;
    if (ogg_page_serialno(&page) != serial_) continue;  // a page of another stream
    if (static_cast<uint32_t>(ogg_page_pageno(&page)) != lastPage_ + 1 || ogg_page_bos(&page)) {
      return LOWVOX_ERR_BAD_HEADER;
    }
    lastPage_ = static_cast<uint32_t>(ogg_page_pageno(&page));
    if (ogg_stream_pagein(&stream_, &page) != 0) return LOWVOX_ERR_BAD_HEADER;
    const int result = ogg_stream_packetout(&stream_, &packet);
    if (result < 0) return LOWVOX_ERR_BAD_HEADER;
    if (result == 1) break;
    if (stream_.body_fill > static_cast<long>(kMaxCommentHeaderBytes)) {
      return LOWVOX_ERR_BAD_HEADER;
    }
    if (ogg_page_eos(&page)) return LOWVOX_ERR_BAD_HEADER;
  }
  std::string linkVendor;
  std::vector<std::string> linkComments;
  status = ParseCommentHeader(packet.packet, static_cast<std::size_t>(packet.bytes), &linkVendor,
                              &linkComments);
  if (status != LOWVOX_OK) return status;
  info.format = LOWVOX_STREAM_FORMAT_OGG;
  info.version = id.version;
  info.flavor = id.flavor;
  info.blockSamples = id.blockSamples;
  info.blockBytes = lowvox_block_bytes(id.flavor);
  info.preSkip = id.preSkip;
  info.inputRate = id.inputRate;
  vendor = std::move(linkVendor);
  comments = std::move(linkComments);
  // Audio starts on a fresh page; anything after the comment header on its page is taken as
  // blocks all the same.
  TakePackets();
  if (ogg_page_eos(&page)) {
    TakeEndGranule(ogg_page_granulepos(&page));
  }
  audioStartOffset = SyncOffset();
  return LOWVOX_OK;
}

void OggDemux::TakePackets() {
  ogg_packet packet;
  int result;
  while ((result = ogg_stream_packetout(&stream_, &packet)) != 0) {
    if (result < 0) continue;  // a hole: the granule positions tell what it cost
    Entry entry;
    entry.valid = packet.bytes == info.blockBytes;
    if (entry.valid) {
      std::memcpy(entry.bytes.data(), packet.packet, static_cast<std::size_t>(packet.bytes));
      ++blocksReceived_;
    }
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
    // The page after a discontinuity tells whether it was one: pages that agree with the jump
    // confirm it; pages behind it show that the granule which made it was damaged, and the
    // blocks taken as dropped were never missing.
    if (expected < known && unconfirmedDrop_ > 0) {
      const int64_t back = std::min(unconfirmedDrop_, known - expected);
      blocksDelivered_ -= back;
      damage.droppedBlocks -= back;
      if (back == unconfirmedDrop_) {
        --damage.discontinuities;
        --damage.gaps;
      }
    }
    unconfirmedDrop_ = 0;
  }
  if (missing > 0) {
    // Concealment is paid for by the audio that arrived: samples of all gaps filled, this one
    // included, within the allowance plus a multiple of the samples received; and no single
    // gap beyond belief. Beyond that the gap is a discontinuity: counted, not filled, so that
    // the following pages agree.
    const int64_t samples = info.blockSamples;
    const bool believable = missing <= kMaxGapSeconds * 8000 / samples;
    const int64_t budget =
        kGapAllowanceSeconds * 8000 + kGapPerReceivedSecond * blocksReceived_ * samples;
    if (!budgetOff_ && (!believable || (blocksConcealed_ + missing) * samples > budget)) {
      blocksDelivered_ += missing;
      damage.droppedBlocks += missing;
      unconfirmedDrop_ = missing;
      ++damage.discontinuities;
      missing = 0;
      countGap = true;
    }
  }
  blocksConcealed_ += missing;
  pendingLost_ += missing;
  if (countGap || missing > 0) ++damage.gaps;
}

void OggDemux::TakePage(ogg_page* page) {
  // A lowvox first page after the link's audio began starts the next link: this one ends
  // without its last page (as `cat cut.ogg next.ogg` makes). The page is kept for NextLink.
  // Another codec's first page there breaks the rule that they all come first: it is damage.
  if (ogg_page_bos(page) && page->body_len >= 8 && std::memcmp(page->body, kIdMagic, 8) == 0) {
    heldPage_.assign(page->header, page->header + page->header_len);
    heldPage_.insert(heldPage_.end(), page->body, page->body + page->body_len);
    heldHeaderBytes_ = page->header_len;
    heldOffset_ = lastPageOffset_;
    damage.truncated = 1;
    linkEnded_ = true;
    return;
  }
  if (ogg_page_serialno(page) != serial_ || ogg_page_bos(page)) {
    ++damage.damagedPages;  // a page of another stream
    return;
  }
  const uint32_t number = static_cast<uint32_t>(ogg_page_pageno(page));
  const int64_t granule = ogg_page_granulepos(page);
  const bool inSequence = number == lastPage_ + 1;
  // A page shortly behind the newest one that brings no later granule is one from the past. A
  // sequence number far off is a new numbering: the page is taken, its granule tells what is
  // missing, and the return to the old numbering is the same gap.
  if (!inSequence && static_cast<uint32_t>(lastPage_ - number) < kPastWindowPages &&
      (granule < 0 || granule <= lastGranule_)) {
    ++damage.damagedPages;
    return;
  }
  const bool sequenceGap = !inSequence && lastInSequence_;
  lastInSequence_ = inSequence;
  lastPage_ = number;
  if (granule >= 0) lastGranule_ = granule;
  if (ogg_stream_pagein(&stream_, page) != 0) {
    ++damage.damagedPages;
    return;
  }
  // A page is taken only when everything before it was delivered, so the lost blocks found
  // here go out first and this page's packets after them.
  TakePackets();
  ExpectBlocks(granule, sequenceGap);
  if (ogg_page_eos(page)) {
    TakeEndGranule(granule);
  }
}

void OggDemux::TakeEndGranule(int64_t granule) {
  // The decoded samples after the pre-skip; a last page without a granule leaves them unknown.
  if (granule >= 0) outputSamples = granule > info.preSkip ? granule - info.preSkip : 0;
  linkEnded_ = true;
}

void OggDemux::TakeEnd() {
  damage.truncated = 1;
  // The header of a page cut short still tells how many packets ended on it and the granule
  // through them; without its checksum the granule is trusted only as far as ExpectBlocks goes.
  if (!hasEndCandidate_) return;
  hasEndCandidate_ = false;
  const unsigned char* at = endCandidate_.data();
  const std::size_t available = endCandidateBytes_;
  if (available < kHeaderPageBytes || std::memcmp(at, "OggS", 4) != 0 || at[4] != 0) return;
  const int segments = at[26];
  if (available < static_cast<std::size_t>(kHeaderPageBytes + segments)) return;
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
    if (linkEnded_ || endTaken_) return 0;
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

int OggDemux::NextLink() {
  // The rest of the current link is skipped.
  uint8_t block[kMaxBlockBytes];
  int lost = 0;
  int status;
  while ((status = Next(block, &lost)) > 0) {
  }
  if (status < 0) return status;
  // The first page of the next link: one met while reading, or the next first page found.
  // Pages between links belong to no link: they count as damage of the link that ended.
  ogg_page page{};
  if (!heldPage_.empty()) {
    page.header = heldPage_.data();
    page.header_len = heldHeaderBytes_;
    page.body = heldPage_.data() + heldHeaderBytes_;
    page.body_len = static_cast<long>(heldPage_.size()) - heldHeaderBytes_;
    lastPageOffset_ = heldOffset_;
  } else {
    for (;;) {
      status = NextPage(&page, false);
      if (status < 0) return status;
      if (status == 0) {
        if (hasEndCandidate_) {
          hasEndCandidate_ = false;
          ++damage.damagedPages;
        }
        return 0;
      }
      if (ogg_page_bos(&page)) break;
      ++damage.damagedPages;
    }
  }
  ResetLink();
  linkStartOffset = lastPageOffset_;
  status = ReadHeaders(&page);
  heldPage_.clear();
  if (status != LOWVOX_OK) {
    // A link that cannot be read has no blocks; the next call looks for the link after it.
    if (streamReady_) ogg_stream_clear(&stream_);
    streamReady_ = false;
    linkEnded_ = true;
    return status;
  }
  return 1;
}

}  // namespace lowvox::stream
