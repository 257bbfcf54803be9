// The Ogg side of the stream reader: pages from libogg's sync layer, fed in small chunks, the two
// header packets checked, then one coded block per packet. Damage is found from the pages
// themselves: a page that fails its checksum or bytes that are no page make libogg lose sync
// (counted as damaged pages), and the granule position of each good page tells how many blocks
// were coded through it, so blocks missing before a page are delivered as lost.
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

class OggDemux : public BlockSource {
 public:
  explicit OggDemux(ByteSource* source);
  ~OggDemux() override;
  OggDemux(const OggDemux&) = delete;
  OggDemux& operator=(const OggDemux&) = delete;

  int Open() override;
  int Next(uint8_t* block, int* lost) override;

 private:
  // A packet of the current page: a block, or a packet of the wrong size (delivered as lost).
  struct Entry {
    std::array<uint8_t, kMaxBlockBytes> bytes;
    bool valid;
  };

  // The next page that passes its checksum: 1, or 0 at the end of the input, or LOWVOX_ERR_IO.
  // While reading the headers, bytes that must be skipped are LOWVOX_ERR_BAD_HEADER.
  int NextPage(ogg_page* page, bool inHeaders);
  int ReadHeaders();
  // Takes an audio page: its packets into the queue, the blocks missing before them counted.
  void TakePage(ogg_page* page);
  void TakePackets();
  // The last page: its granule position declares the stream's length.
  void TakeEndGranule(int64_t granule);
  // The end of the input before the last page: what the partial page held is lost.
  void TakeEnd();
  // Blocks through a granule position that are not accounted for yet become lost blocks.
  void ExpectBlocks(int64_t granule, bool countGap);

  ByteSource* source_;
  ogg_sync_state sync_{};
  ogg_stream_state stream_{};
  bool streamReady_ = false;
  bool skipping_ = false;  // inside a stretch of bytes that are no good page
  bool inputEnded_ = false;
  bool streamEnded_ = false;  // the last page arrived
  bool endTaken_ = false;     // the input ended before it
  int serial_ = 0;
  long lastPage_ = -1;
  std::vector<Entry> queue_;
  std::size_t queuePos_ = 0;
  int64_t pendingLost_ = 0;
  int64_t blocksDelivered_ = 0;  // including lost ones and those skipped as beyond belief
};

}  // namespace lowvox::stream

#endif  // LOWVOX_STREAM_OGG_DEMUX_H
