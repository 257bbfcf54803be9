// The Ogg side of the stream reader: pages from libogg's sync layer, fed in small chunks, the two
// header packets checked, then one coded block per packet. Damage is found from the pages
// themselves: a page that fails its checksum or bytes that are no page make libogg lose sync
// (counted as damaged pages), and the granule position of each good page tells how many blocks
// were coded through it, so blocks missing before a page are delivered as lost, within a budget
// that the audio the stream carries pays for. A new beginning-of-stream page after a link's
// audio starts the next link of a chained stream.
#ifndef LOWVOX_STREAM_OGG_DEMUX_H
#define LOWVOX_STREAM_OGG_DEMUX_H

#include <ogg/ogg.h>

#include <array>
#include <cstddef>
#include <vector>

#include "stream/block_source.h"
#include "stream/byte_source.h"
#include "stream/stream_headers.h"

namespace lowvox::stream {

// The concealment a link may ask for through its granule positions: a gap is filled with lost
// blocks only while the gaps filled so far, this one included, stay within a fixed allowance
// plus a multiple of the audio that arrived, and only when the gap alone is believable.
inline constexpr int64_t kGapAllowanceSeconds = 120;
inline constexpr int64_t kGapPerReceivedSecond = 4;
inline constexpr int64_t kMaxGapSeconds = 600;

class OggDemux : public BlockSource {
 public:
  explicit OggDemux(ByteSource* source);
  ~OggDemux() override;
  OggDemux(const OggDemux&) = delete;
  OggDemux& operator=(const OggDemux&) = delete;

  int Open() override;
  int Next(uint8_t* block, int* lost) override;
  int NextLink() override;

  // For the file reader, which seeks. Byte offsets count from where the source started, plus
  // the base given here (before the first read).
  void SetBaseOffset(int64_t offset) { fed_ = offset; }
  // Offset of the next byte the sync layer has not used.
  int64_t SyncOffset() const { return fed_ - (sync_.fill - sync_.returned); }
  // Offset of the current link's first page, and of the page after its headers.
  int64_t linkStartOffset = 0;
  int64_t audioStartOffset = 0;
  int64_t BlocksDelivered() const { return blocksDelivered_; }
  int Serial() const { return serial_; }
  // Starts inside a link whose headers were read before: the source is positioned just after a
  // good page of it with this sequence number and granule position. The link was read through
  // once already, so the gap budget is not applied again.
  int Resume(const LowvoxStreamInfo& linkInfo, int serial, uint32_t pageSequence,
             int64_t granule);

 private:
  // A packet of the current page: a block, or a packet of the wrong size (delivered as lost).
  struct Entry {
    std::array<uint8_t, kMaxBlockBytes> bytes;
    bool valid;
  };

  // The next page that passes its checksum: 1, or 0 at the end of the input, or LOWVOX_ERR_IO /
  // LOWVOX_ERR_ALLOC_FAIL. While reading the headers, bytes that must be skipped are
  // LOWVOX_ERR_BAD_HEADER and bytes left at the end that make no page end the input.
  int NextPage(ogg_page* page, bool inHeaders);
  // Reads a link's headers, starting from its first page.
  int ReadHeaders(ogg_page* first);
  // Takes an audio page: its packets into the queue, the blocks missing before them counted.
  void TakePage(ogg_page* page);
  void TakePackets();
  // The last page: its granule position declares the link's length.
  void TakeEndGranule(int64_t granule);
  // The end of the input before the last page: what the partial page held is lost.
  void TakeEnd();
  // Blocks through a granule position that are not accounted for yet become lost blocks.
  void ExpectBlocks(int64_t granule, bool countGap);
  // Back to the state before a link's headers.
  void ResetLink();

  ByteSource* source_;
  ogg_sync_state sync_{};
  ogg_stream_state stream_{};
  bool streamReady_ = false;
  bool skipping_ = false;  // inside a stretch of bytes that are no good page
  bool inputEnded_ = false;
  bool linkEnded_ = false;  // the link's last page arrived, or the next link's first page
  bool endTaken_ = false;   // the input ended before the link's last page
  int serial_ = 0;
  uint32_t lastPage_ = 0;
  int64_t lastGranule_ = -1;
  bool lastInSequence_ = true;
  std::vector<Entry> queue_;
  std::size_t queuePos_ = 0;
  int64_t pendingLost_ = 0;
  int64_t blocksDelivered_ = 0;  // including lost ones and those dropped at discontinuities
  int64_t blocksReceived_ = 0;   // blocks that arrived whole: what pays for concealment
  int64_t blocksConcealed_ = 0;  // lost blocks delivered for gaps in the granule positions
  int64_t unconfirmedDrop_ = 0;  // blocks of a discontinuity the next page has not confirmed
  // Bytes left at the end of the input that made no page: the header of the last page cut short,
  // or of a damaged page, which pages found after it show.
  std::array<uint8_t, 27 + 255> endCandidate_{};
  std::size_t endCandidateBytes_ = 0;
  bool hasEndCandidate_ = false;
  // The first page of the next link, met while reading this one.
  std::vector<uint8_t> heldPage_;
  long heldHeaderBytes_ = 0;
  int64_t heldOffset_ = 0;
  int64_t fed_ = 0;             // bytes handed to the sync layer, plus the base offset
  int64_t lastPageOffset_ = 0;  // where the page NextPage returned last starts
  bool budgetOff_ = false;
};

}  // namespace lowvox::stream

#endif  // LOWVOX_STREAM_OGG_DEMUX_H
