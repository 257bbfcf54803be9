// The Ogg writer and the stream reader: round trips, every truncation, pages cut out or damaged,
// header damage and the legacy .lvx file. The page layout is checked by a small independent page
// walker, so the tests do not trust the code they test to find the pages.
#include "lowvox/stream.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lowvox/stream.hpp"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

int BlockSamples(int flavor) {
  return lowvox_block_samples(flavor);
}
int BlockBytes(int flavor) {
  return lowvox_block_bytes(flavor);
}
// Rounds (inputSamples + LOWVOX_PRESKIP) up to whole blocks, because the pre-skip takes up room in
// the coded stream too. With flavor 1 (144 samples), 24 samples plus 120 fill exactly one block,
// 25 need a second, and an empty input still needs one.
int64_t BlocksFor(int64_t inputSamples, int flavor) {
  return (inputSamples + LOWVOX_PRESKIP + BlockSamples(flavor) - 1) / BlockSamples(flavor);
}

// Random bytes stand in for coded blocks: the container never looks inside them.
std::vector<Bytes> RandomBlocks(int flavor, int64_t count, uint32_t seed) {
  // The generator is built anew from the seed on each call, so a failing case can be repeated with
  // the same blocks. Each block has exactly the size its flavor demands, which the writer checks.
  lowvox::test::XorShift rng(seed);
  std::vector<Bytes> blocks(static_cast<std::size_t>(count), Bytes(BlockBytes(flavor)));
  for (Bytes& b : blocks) {
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng.Next() >> 24);
  }
  return blocks;
}

// Write callback for the C writer, with a Bytes vector as the user pointer. The 0 it returns means
// success; ArgumentAndSinkErrors uses a sink returning 1 to get the failure path.
int AppendToVector(void* user, const uint8_t* data, size_t bytes) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), data, data + bytes);
  return 0;
}

// Result of one WriteOgg call. The status is that of the finish call alone; failures of the
// earlier calls are reported through EXPECT inside WriteOgg. The bytes are whatever the sink had
// received by then.
struct Written {
  int status = LOWVOX_OK;
  Bytes bytes;
};

// Drives the C writer through its required order: create, comments, blocks, finish, destroy. The
// constant 0x1234abcd is the same on each call, so equal input gives equal bytes;
// ReadChunkingAndWriteChunkingDoNotChangeAnything passes the same value to the C++ writer in order
// to compare whole streams.
Written WriteOgg(int flavor, const std::vector<Bytes>& blocks, uint64_t inputSamples,
                 const std::vector<std::string>& comments = {}, uint32_t inputRate = 44100) {
  Written w;
  int error = 0;
  LowvoxOggWriter* writer =
      lowvox_ogg_writer_create(flavor, inputRate, 0x1234abcd, AppendToVector, &w.bytes, &error);
  // EXPECT is used here rather than ASSERT because GoogleTest's ASSERT macros return without a
  // value and so cannot be used in a function that returns one.
  EXPECT_NE(writer, nullptr);
  for (const std::string& c : comments) {
    EXPECT_EQ(lowvox_ogg_writer_add_comment(writer, c.c_str()), LOWVOX_OK) << c;
  }
  for (const Bytes& b : blocks) {
    EXPECT_EQ(lowvox_ogg_writer_write_block(writer, b.data(), static_cast<int>(b.size())),
              LOWVOX_OK);
  }
  w.status = lowvox_ogg_writer_finish(writer, inputSamples);
  lowvox_ogg_writer_destroy(writer);
  return w;
}

// A memory source that hands out at most `chunk` bytes per call and fails at byte failAt.
struct MemorySource {
  // The vector is borrowed, not copied, so it must outlive the reader that pulls from this source.
  // A failAt of SIZE_MAX switches the failure off.
  const Bytes* bytes;
  size_t pos = 0;
  size_t chunk = 4096;
  size_t failAt = SIZE_MAX;
};

// Read callback for the C reader: a positive count of bytes, 0 at the end of the vector, or -1
// once pos has reached failAt. It moves pos itself, so one MemorySource serves one pass over the
// stream.
long ReadFromMemory(void* user, uint8_t* data, size_t bytes) {
  auto* src = static_cast<MemorySource*>(user);
  if (src->pos >= src->failAt) return -1;
  size_t n = std::min({bytes, src->chunk, src->bytes->size() - src->pos});
  // Trims the read so that pos stops exactly on failAt and only the following call fails. With
  // failAt 30 and chunk 4096 the first call hands out 30 bytes and the second returns -1, so the
  // reader has seen each byte before the failure.
  if (src->failAt != SIZE_MAX) n = std::min(n, src->failAt - src->pos);
  // At the end n is 0 and an empty vector may have a null data pointer, which memcpy must not be
  // given even for zero bytes.
  if (n > 0) std::memcpy(data, src->bytes->data() + src->pos, n);
  src->pos += n;
  return static_cast<long>(n);
}

// Everything observable from reading the first link of a stream. The defaults are what remains
// when the open call fails, so a test has to check error before it relies on any other field. The
// vectors blocks and lost run in parallel, one entry for each delivered block.
struct ReadResult {
  int error = LOWVOX_OK;  // of the open call
  int endStatus = 0;      // what next_block returned last: 0 or an error
  LowvoxStreamInfo info{};
  std::string vendor;
  std::vector<std::string> comments;
  std::vector<Bytes> blocks;  // in stream order, lost ones zeroed
  std::vector<int> lost;
  LowvoxStreamDamage damage{};
  int64_t outputSamples = -1;
};

// Opens the bytes through a MemorySource, copies the header data out, pulls blocks until the
// reader stops, then takes the damage counters and the length. It does not call next_link, so a
// chained stream is read only up to the end of its first link.
ReadResult ReadAll(const Bytes& bytes, size_t chunk = 4096, size_t failAt = SIZE_MAX) {
  ReadResult r;
  MemorySource src{&bytes, 0, chunk, failAt};
  LowvoxStreamReader* reader = lowvox_stream_reader_open(ReadFromMemory, &src, &r.error);
  if (reader == nullptr) return r;
  lowvox_stream_reader_info(reader, &r.info);
  r.vendor = lowvox_stream_reader_vendor(reader);
  for (int i = 0; i < lowvox_stream_reader_comment_count(reader); ++i) {
    r.comments.emplace_back(lowvox_stream_reader_comment(reader, i));
  }
  uint8_t block[64];
  // The bound turns a reader that keeps producing blocks without end into a test that finishes,
  // instead of one that hangs.
  for (int guard = 0; guard < 10000000; ++guard) {
    // Preset to a value that is neither 0 nor 1, so a reader that left the flag unset would show
    // up when the lost vectors are compared.
    int lost = -1;
    const int n = lowvox_stream_reader_next_block(reader, block, sizeof block, &lost);
    // Zero is the regular end and a negative value an error code; both end the loop, and endStatus
    // keeps which one it was.
    if (n <= 0) {
      r.endStatus = n;
      break;
    }
    EXPECT_EQ(n, r.info.blockBytes);
    r.blocks.emplace_back(block, block + n);
    r.lost.push_back(lost);
  }
  // Damage and length are asked for after the last block because both depend on what was met on
  // the way: the output length of an Ogg link is -1 until its last page has been read.
  lowvox_stream_reader_damage(reader, &r.damage);
  r.outputSamples = lowvox_stream_reader_output_samples(reader);
  lowvox_stream_reader_destroy(reader);
  return r;
}

// An Ogg page as found by walking the framing fields.
struct Page {
  // Offsets count from the start of the whole stream, and size covers header, lacing table and
  // body. In the streams walked here each audio block is one packet, so packetsEnding on an audio
  // page is its number of blocks.
  size_t offset = 0;
  size_t size = 0;
  int packetsEnding = 0;
  int64_t granule = 0;
  uint8_t flags = 0;
};

// Steps from page to page by the sizes in the framing fields alone, without looking at checksums.
// It therefore needs a stream with no stray bytes or broken lengths; the tests walk the sound
// stream first and damage a copy afterwards.
std::vector<Page> WalkPages(const Bytes& s) {
  std::vector<Page> pages;
  size_t pos = 0;
  // A page header has 27 fixed bytes, the last of which is the number of lacing values. Fewer than
  // 27 bytes left over stop the loop and are then caught by the check that pos equals the stream
  // size.
  while (pos + 27 <= s.size()) {
    EXPECT_EQ(std::memcmp(&s[pos], "OggS", 4), 0);
    Page p;
    p.offset = pos;
    const int segments = s[pos + 26];
    size_t body = 0;
    for (int i = 0; i < segments; ++i) {
      body += s[pos + 27 + i];
      // In Ogg a lacing value below 255 ends a packet, while 255 means that it goes on. A 19-byte
      // block is the single value 19, whereas a packet of 300 bytes would be 255 and 45 and still
      // count once.
      p.packetsEnding += s[pos + 27 + i] < 255 ? 1 : 0;
    }
    // The granule position is stored with its low byte first at offsets 6 to 13, so reading from
    // the top byte down lets each shift make room for the next lower one.
    for (int i = 7; i >= 0; --i) p.granule = p.granule << 8 | s[pos + 6 + i];
    p.flags = s[pos + 5];
    p.size = 27 + segments + body;
    pages.push_back(p);
    pos += p.size;
  }
  EXPECT_EQ(pos, s.size());
  return pages;
}

// Blocks before each page (pages 0 and 1 are the headers).
std::vector<int64_t> BlocksBefore(const std::vector<Page>& pages) {
  // One entry more than there are pages, so before[p + 1] is valid for the last page and the final
  // entry is the total. For MakeSmallStream the result is 0, 0, 0, 56, 112, 168, 224, 232, and
  // page p holds blocks before[p] up to but not including before[p + 1].
  std::vector<int64_t> before(pages.size() + 1, 0);
  for (size_t i = 0; i < pages.size(); ++i) {
    before[i + 1] = before[i] + (i >= 2 ? pages[i].packetsEnding : 0);
  }
  return before;
}

// Builds an Ogg stream from raw packets with libogg itself, for headers the writer never makes.
struct RawPacket {
  // With flush false a packet waits in libogg and shares a page with the packets after it, up to
  // the next one that flushes. The page then carries the granule of the last packet that ends on
  // it.
  Bytes data;
  int64_t granule = 0;
  bool flush = true;  // end the page after this packet
};

// Numbers the packets from 0, marks the first as beginning and the last as end of stream, and
// gives both marks whatever the contents are. None of the lowvox rules are checked, which is what
// lets the header tests build streams that the writer refuses to make.
Bytes BuildOgg(const std::vector<RawPacket>& packets, int serial = 77) {
  ogg_stream_state os;
  ogg_stream_init(&os, serial);
  Bytes out;
  for (size_t i = 0; i < packets.size(); ++i) {
    ogg_packet p{};
    // ogg_packet has a non-const pointer, but ogg_stream_packetin copies the bytes into the stream
    // state and leaves the source alone, so casting away const is harmless here.
    p.packet = const_cast<unsigned char*>(packets[i].data.data());
    p.bytes = static_cast<long>(packets[i].data.size());
    p.b_o_s = i == 0;
    p.e_o_s = i + 1 == packets.size();
    p.granulepos = packets[i].granule;
    p.packetno = static_cast<ogg_int64_t>(i);
    ogg_stream_packetin(&os, &p);
    ogg_page page;
    // The last packet forces a flush even when its own flag is false, since otherwise the packets
    // still waiting would be missing from the output.
    if (packets[i].flush || p.e_o_s) {
      // One flush call yields at most one page, and a page body ends at 255 lacing values, or
      // 65025 bytes. The comment header of more than 64 KiB thus spreads over several pages, and
      // the loop has to run until libogg has none left.
      while (ogg_stream_flush(&os, &page) != 0) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
      }
    }
  }
  ogg_stream_clear(&os);
  return out;
}

// Changes a byte of a page and sets the page's checksum to match.
Bytes PatchPage(Bytes stream, size_t pageIndex, size_t offset, uint8_t value) {
  // The stream is taken by value, so the caller's copy stays as it was. The offset counts from the
  // start of the page: 5 is the flags byte, 6 to 13 the granule and 18 to 21 the sequence number.
  // The page size is measured before the change, so the patch must not touch the segment count or
  // the lacing table.
  const Page page = WalkPages(stream)[pageIndex];
  stream[page.offset + offset] = value;
  ogg_page og;
  og.header = &stream[page.offset];
  og.header_len = 27 + stream[page.offset + 26];
  og.body = og.header + og.header_len;
  og.body_len = static_cast<long>(page.size) - og.header_len;
  // Recomputes the checksum in place through og.header, which points into the stream. Without this
  // the reader would reject the page for its checksum and the rule under test would not be
  // reached.
  ogg_page_checksum_set(&og);
  return stream;
}

// The identification header as the format lays it out.
Bytes IdPacket(int flavor, int version = 1, int blockSamples = -1, int preSkip = 120,
               uint32_t rate = 8000) {
  // The default of -1 picks the block size that fits the flavor, 288 for flavor 0 and 144 for
  // anything else. Tests for a mismatch pass the size explicitly, such as flavor 1 with 288.
  if (blockSamples < 0) blockSamples = flavor == 0 ? 288 : 144;
  Bytes p = {'L',
             'o',
             'w',
             'v',
             'o',
             'x',
             'H',
             'd',
             static_cast<uint8_t>(version),
             static_cast<uint8_t>(flavor)};
  // The numbers go in with the low byte first: 288 becomes 0x20, 0x01. With 8 bytes of magic,
  // version, flavor, two 16-bit fields and the 32-bit rate the packet has 18 bytes, the body size
  // the round trip test expects of the first page.
  p.push_back(static_cast<uint8_t>(blockSamples));
  p.push_back(static_cast<uint8_t>(blockSamples >> 8));
  p.push_back(static_cast<uint8_t>(preSkip));
  p.push_back(static_cast<uint8_t>(preSkip >> 8));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(rate >> (8 * i)));
  return p;
}

// Appends the low byte first whatever the byte order of the host: 5000, or 0x1388, becomes 88 13
// 00 00. Both the comment header and the .lvx header use it.
void PutU32(Bytes& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lays out the magic, the vendor length and text, the comment count, then a length and text for
// each comment. Nothing is validated, so callers can pass too many comments or one with a NUL.
// Tests that corrupt a length rely on the vendor length being at offset 8 and the count right
// after the vendor text.
Bytes CommentPacket(const std::string& vendor, const std::vector<std::string>& comments) {
  Bytes p = {'L', 'o', 'w', 'v', 'o', 'x', 'T', 'g'};
  PutU32(p, static_cast<uint32_t>(vendor.size()));
  p.insert(p.end(), vendor.begin(), vendor.end());
  PutU32(p, static_cast<uint32_t>(comments.size()));
  for (const std::string& c : comments) {
    PutU32(p, static_cast<uint32_t>(c.size()));
    p.insert(p.end(), c.begin(), c.end());
  }
  return p;
}

// A stream of the given header packets followed by two blocks of flavor 1.
Bytes StreamWithHeaders(const Bytes& id, const Bytes& comment) {
  // Each header packet flushes, so the headers get a page each, and the two blocks share page 2.
  // The closing granule of 220 is 120 of pre-skip plus 100 samples, which lies inside the second
  // block and so makes a valid end.
  std::vector<RawPacket> packets = {{id}, {comment}};
  const std::vector<Bytes> blocks = RandomBlocks(1, 2, 5);
  packets.push_back({blocks[0], 144, false});
  packets.push_back({blocks[1], 120 + 100, true});
  return BuildOgg(packets);
}

// ---- Round trips -------------------------------------------------------------------------

TEST(OggStream, RoundTripKeepsBlocksInfoCommentsAndLength) {
  struct Case {
    int flavor;
    int64_t inputSamples;
  };
  std::vector<Case> cases;
  for (int flavor : {0, 1}) {
    // The lengths around bs - 120 test the step in the block count: for flavor 1, 23 and 24
    // samples fit in one block and 25 takes two. The lengths around 3 * bs - 120 do the same at
    // the step from three blocks to four.
    const int64_t bs = BlockSamples(flavor);
    // 0 and 1 sample, lengths where the block count steps, a page boundary and a long stream.
    for (int64_t n : {int64_t{0}, int64_t{1}, bs - 121, bs - 120, bs - 119, 3 * bs - 120,
                      3 * bs - 119, int64_t{8000 * 3 + 17}, int64_t{8000} * 65}) {
      if (n >= 0) cases.push_back({flavor, n});
    }
  }
  // One value holds non-ASCII text, and one holds a second equals sign, which must stay part of
  // the value because the key ends at the first.
  const std::vector<std::string> comments = {"TITLE=Greeting", "ARTIST=Ana Lúcia", "X=a=b"};
  for (const Case& c : cases) {
    SCOPED_TRACE("flavor " + std::to_string(c.flavor) + " samples " +
                 std::to_string(c.inputSamples));
    // The block count must agree with the sample count, since the writer's finish call refuses a
    // total that the blocks do not fit.
    const auto blocks = RandomBlocks(c.flavor, BlocksFor(c.inputSamples, c.flavor), 11);
    const Written w = WriteOgg(c.flavor, blocks, static_cast<uint64_t>(c.inputSamples), comments);
    ASSERT_EQ(w.status, LOWVOX_OK);
    const ReadResult r = ReadAll(w.bytes);
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.info.format, LOWVOX_STREAM_FORMAT_OGG);
    EXPECT_EQ(r.info.version, 1);
    EXPECT_EQ(r.info.flavor, c.flavor);
    EXPECT_EQ(r.info.blockSamples, BlockSamples(c.flavor));
    EXPECT_EQ(r.info.blockBytes, BlockBytes(c.flavor));
    EXPECT_EQ(r.info.preSkip, LOWVOX_PRESKIP);
    EXPECT_EQ(r.info.inputRate, 44100u);
    EXPECT_STREQ(r.vendor.c_str(), lowvox_version_string());
    EXPECT_EQ(r.comments, comments);
    EXPECT_EQ(r.endStatus, 0);
    EXPECT_EQ(r.blocks, blocks);
    EXPECT_EQ(std::count(r.lost.begin(), r.lost.end(), 1), 0);
    EXPECT_EQ(r.outputSamples, c.inputSamples);
    EXPECT_EQ(r.damage.lostBlocks, 0);
    EXPECT_EQ(r.damage.damagedPages, 0);
    EXPECT_EQ(r.damage.gaps, 0);
    EXPECT_EQ(r.damage.truncated, 0);

    // The layout: the identification header alone on a BOS page, the comments on the next,
    // full pages of at least 8000 samples, and the end granule on the EOS page.
    const auto pages = WalkPages(w.bytes);
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(pages[0].flags, 2);
    // 27 fixed header bytes, one lacing value and the 18-byte identification packet, so nothing
    // else shares the first page.
    EXPECT_EQ(pages[0].size, 27u + 1 + 18);
    EXPECT_EQ(pages[0].granule, 0);
    EXPECT_EQ(pages[1].granule, 0);
    // The smallest number of blocks that reaches 8000 samples: 28 blocks of 288 or 56 blocks of
    // 144. Both come to 8064 samples, so full pages have the same length in either flavor.
    const int perPage = (8000 + BlockSamples(c.flavor) - 1) / BlockSamples(c.flavor);
    const int64_t audioPages = (static_cast<int64_t>(blocks.size()) + perPage - 1) / perPage;
    ASSERT_EQ(static_cast<int64_t>(pages.size()), 2 + audioPages);
    // Skips the two header pages and leaves out the last page, which may be short and carries the
    // end mark. Page 2 must end at granule 8064, page 3 at 16128 and so on, because the granule
    // counts coded samples including the pre-skip.
    for (size_t i = 2; i + 1 < pages.size(); ++i) {
      EXPECT_EQ(pages[i].packetsEnding, perPage);
      EXPECT_EQ(pages[i].granule, static_cast<int64_t>(i - 1) * perPage * BlockSamples(c.flavor));
      EXPECT_EQ(pages[i].flags, 0);
    }
    EXPECT_EQ(pages.back().flags, 4);
    // The last granule is the true end, not a multiple of the block size. This is how the reader
    // can recover the exact input length: it subtracts the pre-skip from this value.
    EXPECT_EQ(pages.back().granule, c.inputSamples + LOWVOX_PRESKIP);
  }
}

TEST(OggStream, IdentificationHeaderBytes) {
  const Written w = WriteOgg(0, RandomBlocks(0, 1, 1), 100, {}, 48000);
  const auto pages = WalkPages(w.bytes);
  // Skips the 27 fixed header bytes and the single lacing value, which leaves just the packet to
  // compare with the independently built one.
  const Bytes body(w.bytes.begin() + static_cast<long>(pages[0].offset + 28),
                   w.bytes.begin() + static_cast<long>(pages[0].offset + pages[0].size));
  EXPECT_EQ(body, IdPacket(0, 1, 288, 120, 48000));
}

// A stream with no audio must still be closed by a page with the end flag (4). That flag is what
// separates an empty stream of length 0 from a truncated one, whose length would be -1.
TEST(OggStream, StreamWithoutBlocks) {
  const Written w = WriteOgg(1, {}, 0);
  ASSERT_EQ(w.status, LOWVOX_OK);
  const ReadResult r = ReadAll(w.bytes);
  ASSERT_EQ(r.error, LOWVOX_OK);
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_EQ(r.outputSamples, 0);
  EXPECT_EQ(r.damage.truncated, 0);
  EXPECT_EQ(WalkPages(w.bytes).back().flags, 4);
}

TEST(OggStream, ReadChunkingAndWriteChunkingDoNotChangeAnything) {
  // 20000 samples plus the pre-skip make 140 blocks of flavor 1, which is two full pages of 56 and
  // a last one of 28. Page ends and read ends therefore fall at many different places.
  const auto blocks = RandomBlocks(1, BlocksFor(20000, 1), 3);
  const Written w = WriteOgg(1, blocks, 20000, {"A=1"});
  const ReadResult whole = ReadAll(w.bytes, w.bytes.size());
  // One byte per read call is how a slow pipe delivers.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{27}, size_t{4095}, size_t{65536}}) {
    const ReadResult r = ReadAll(w.bytes, chunk);
    EXPECT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.blocks, whole.blocks) << chunk;
    EXPECT_EQ(r.comments, whole.comments);
    EXPECT_EQ(r.outputSamples, whole.outputSamples);
  }
  // The C++ writer fed many blocks per call, and an ostream sink, give the same bytes.
  Bytes flat;
  for (const Bytes& b : blocks) flat.insert(flat.end(), b.begin(), b.end());
  for (size_t group : {size_t{1}, size_t{5}, blocks.size()}) {
    std::ostringstream out;
    // The flavor, the rate, the third argument and the comment must match those given to WriteOgg
    // above, because the complete output is compared byte for byte.
    lowvox::OggWriter writer(lowvox::Flavor::k8500, 44100, 0x1234abcd, out);
    writer.AddComment("A=1");
    const size_t step = group * writer.block_bytes();
    for (size_t pos = 0; pos < flat.size(); pos += step) {
      writer.WriteBlocks(
          std::span<const uint8_t>(flat).subspan(pos, std::min(step, flat.size() - pos)));
    }
    // The string is taken only after Finish, since the writer collects blocks into pages and the
    // last page with the end granule is not out before then.
    writer.Finish(20000);
    const std::string s = out.str();
    EXPECT_EQ(Bytes(s.begin(), s.end()), w.bytes) << group;
  }
}

TEST(OggStream, CppReaderOverIstream) {
  const auto blocks = RandomBlocks(0, 4, 9);
  const Written w = WriteOgg(0, blocks, 1000, {"K=v"});
  std::istringstream in(std::string(w.bytes.begin(), w.bytes.end()));
  lowvox::StreamReader reader(in);
  EXPECT_EQ(reader.flavor(), lowvox::Flavor::k6500);
  EXPECT_EQ(reader.comments(), std::vector<std::string>{"K=v"});
  std::vector<Bytes> got;
  Bytes block(64);
  // Starts as true so that the check in the loop proves NextBlock stored false rather than left
  // the variable alone.
  bool lost = true;
  while (reader.NextBlock(block, lost)) {
    EXPECT_FALSE(lost);
    // The buffer is larger than a block, so only the first 29 bytes, the block size of flavor 0,
    // belong to the result.
    got.emplace_back(block.begin(), block.begin() + 29);
  }
  EXPECT_EQ(got, blocks);
  EXPECT_EQ(reader.output_samples(), 1000);

  // A source that throws: its exception comes out of the constructor.
  EXPECT_THROW(lowvox::StreamReader(
                   [](std::span<uint8_t>) -> size_t { throw std::runtime_error("network down"); }),
               std::runtime_error);

  std::istringstream junk("RIFF....WAVEfmt ");
  try {
    lowvox::StreamReader bad(junk);
    ADD_FAILURE() << "opened a WAV file";
  } catch (const lowvox::Error& e) {
    EXPECT_EQ(e.code(), LOWVOX_ERR_NOT_LOWVOX);
  }
}

// ---- Damage ------------------------------------------------------------------------------

// A small stream of flavor 1 over several pages: 5 audio pages, the last one short.
struct SmallStream {
  // The four members describe the same stream: pages are found in written.bytes and before is
  // counted from pages. A test that damages the stream works on a copy, so these keep giving the
  // original positions.
  std::vector<Bytes> blocks;
  Written written;
  std::vector<Page> pages;
  std::vector<int64_t> before;
};

SmallStream MakeSmallStream() {
  SmallStream s;
  // 33256 samples plus 120 need 232 blocks: four full pages of 56 blocks, or 8064 samples each,
  // and a last page of 8. With the two header pages that makes seven, numbered 0 to 6, and the
  // tests below use these indices directly.
  const int64_t samples = 8064 * 4 + 1000;
  s.blocks = RandomBlocks(1, BlocksFor(samples, 1), 21);
  s.written = WriteOgg(1, s.blocks, samples, {"TITLE=t"});
  s.pages = WalkPages(s.written.bytes);
  s.before = BlocksBefore(s.pages);
  return s;
}

TEST(OggStream, EveryTruncationOpensOrFailsCleanly) {
  const SmallStream s = MakeSmallStream();
  const Bytes& full = s.written.bytes;
  // Page 2 is the first audio page, so its offset is the shortest length at which both headers are
  // complete. Any shorter cut, the empty input included, must fail to open as truncated.
  const size_t headersEnd = s.pages[2].offset;
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(length));
    const ReadResult r = ReadAll(cut, 333);
    if (length < headersEnd) {
      EXPECT_EQ(r.error, LOWVOX_ERR_TRUNCATED);
      continue;
    }
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.damage.truncated, 1);
    EXPECT_EQ(r.outputSamples, -1);
    // Whole pages deliver their blocks; a cut page whose header arrived delivers its blocks as
    // lost; a cut page header delivers nothing.
    size_t page = 2;
    while (page < s.pages.size() && s.pages[page].offset + s.pages[page].size <= length) ++page;
    // Here page is the first one not completely present, so before[page] counts the blocks of the
    // complete pages in front of it.
    int64_t expected = s.before[page];
    int64_t expectedLost = 0;
    if (page < s.pages.size()) {
      // The reader can tell how many blocks a cut page held only once the lacing table is
      // complete. For a full page of flavor 1 that takes 27 + 56 = 83 bytes: with 82 the page adds
      // nothing, with 83 it adds 56 lost blocks.
      const size_t got = length - s.pages[page].offset;
      if (got >= 27 && got >= 27u + full[s.pages[page].offset + 26]) {
        expectedLost = s.pages[page].packetsEnding;
      }
    }
    ASSERT_EQ(static_cast<int64_t>(r.blocks.size()), expected + expectedLost);
    for (int64_t i = 0; i < expected; ++i) {
      EXPECT_EQ(r.lost[i], 0);
      EXPECT_EQ(r.blocks[i], s.blocks[i]);
    }
    EXPECT_EQ(r.damage.lostBlocks, expectedLost);
    EXPECT_EQ(r.damage.damagedPages, 0);
  }
}

// Blocks expected after removing or damaging pages: lost flags at the positions those pages held.
std::vector<int> LostFlags(const SmallStream& s, const std::vector<size_t>& pages) {
  // Page numbers include the two header pages, as in SmallStream::pages. Page 3, for example,
  // marks blocks 56 to 111.
  std::vector<int> lost(s.blocks.size(), 0);
  for (size_t p : pages) {
    for (int64_t i = s.before[p]; i < s.before[p + 1]; ++i) lost[i] = 1;
  }
  return lost;
}

TEST(OggStream, PagesCutOutBecomeLostBlocksInPlace) {
  const SmallStream s = MakeSmallStream();
  // The cases name pages by index and take page 6 to be the last, so a change in the page layout
  // should stop the test here and not in a confusing comparison.
  ASSERT_EQ(s.pages.size(), 7u);
  struct Case {
    std::vector<size_t> removed;
    int gaps;
  };
  // Neighbouring pages make one gap however many there are, while pages 2 and 5 have good pages
  // between them and make two. Page 6 stays in each case because losing the end page is a
  // truncation, tested separately below.
  const Case cases[] = {{{2}, 1}, {{4}, 1}, {{3, 4}, 1}, {{2, 5}, 2}, {{2, 3, 4, 5}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.removed));
    Bytes cut;
    for (size_t p = 0; p < s.pages.size(); ++p) {
      if (std::find(c.removed.begin(), c.removed.end(), p) != c.removed.end()) continue;
      cut.insert(cut.end(), s.written.bytes.begin() + static_cast<long>(s.pages[p].offset),
                 s.written.bytes.begin() + static_cast<long>(s.pages[p].offset + s.pages[p].size));
    }
    const ReadResult r = ReadAll(cut);
    ASSERT_EQ(r.error, LOWVOX_OK);
    const std::vector<int> expectedLost = LostFlags(s, c.removed);
    ASSERT_EQ(r.lost, expectedLost);
    for (size_t i = 0; i < s.blocks.size(); ++i) {
      // A lost block is delivered as 19 zero bytes in its original place, so the blocks after it
      // keep their position in time.
      EXPECT_EQ(r.blocks[i], expectedLost[i] ? Bytes(19, 0) : s.blocks[i]);
    }
    EXPECT_EQ(r.damage.lostBlocks, std::count(expectedLost.begin(), expectedLost.end(), 1));
    EXPECT_EQ(r.damage.gaps, c.gaps);
    EXPECT_EQ(r.damage.damagedPages, 0);
    EXPECT_EQ(r.damage.truncated, 0);
    // The length comes from the granule of the last page, which is still there, and so does not
    // shrink with the pages cut out.
    EXPECT_EQ(r.outputSamples, 8064 * 4 + 1000);
  }
  // Without its last page the stream is truncated at a page boundary: its length is unknown.
  Bytes noEnd(s.written.bytes.begin(),
              s.written.bytes.begin() + static_cast<long>(s.pages.back().offset));
  const ReadResult r = ReadAll(noEnd);
  // Only the 224 blocks of the four full pages come out. With no later page to show a jump, the
  // reader has no way to know that 8 more blocks existed, so they are not reported as lost.
  EXPECT_EQ(static_cast<int64_t>(r.blocks.size()), s.before[s.pages.size() - 1]);
  EXPECT_EQ(r.damage.truncated, 1);
  EXPECT_EQ(r.outputSamples, -1);
}

TEST(OggStream, FlippedByteLosesOnePage) {
  const SmallStream s = MakeSmallStream();
  struct Case {
    size_t page;
    size_t offset;  // within the page
  };
  // A byte of the granule, of the sequence number, of the lacing table, of the body.
  const Case cases[] = {{2, 7}, {3, 18}, {4, 27}, {4, 400}, {5, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "+" + std::to_string(c.offset));
    Bytes damaged = s.written.bytes;
    // One bit is flipped and the checksum is left as it was, so the page fails its check wherever
    // the byte lies. The whole page is then given up, and the loss is seen as a gap when the next
    // good page arrives.
    damaged[s.pages[c.page].offset + c.offset] ^= 0x10;
    const ReadResult r = ReadAll(damaged);
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.lost, LostFlags(s, {c.page}));
    EXPECT_EQ(r.damage.damagedPages, 1);
    EXPECT_EQ(r.damage.gaps, 1);
    EXPECT_EQ(r.damage.lostBlocks, s.before[c.page + 1] - s.before[c.page]);
    EXPECT_EQ(r.damage.truncated, 0);
    EXPECT_EQ(r.outputSamples, 8064 * 4 + 1000);
  }
  // Two neighbouring damaged pages count as two, in one gap.
  Bytes twice = s.written.bytes;
  twice[s.pages[3].offset + 50] ^= 4;
  twice[s.pages[4].offset + 50] ^= 4;
  const ReadResult both = ReadAll(twice);
  EXPECT_EQ(both.lost, LostFlags(s, {3, 4}));
  EXPECT_EQ(both.damage.damagedPages, 2);
  EXPECT_EQ(both.damage.gaps, 1);

  // Damage in the last page leaves a stream that ends before its end.
  Bytes damaged = s.written.bytes;
  damaged[s.pages.back().offset + 40] ^= 1;
  const ReadResult r = ReadAll(damaged);
  // The last page carried both the end flag and the final granule. With it rejected the result is
  // the same 224 blocks as for a missing page, but counted as damaged as well.
  EXPECT_EQ(static_cast<int64_t>(r.blocks.size()), s.before[s.pages.size() - 1]);
  EXPECT_EQ(r.damage.damagedPages, 1);
  EXPECT_EQ(r.damage.truncated, 1);
}

TEST(OggStream, StrayBytesBetweenPagesAreSkipped) {
  const SmallStream s = MakeSmallStream();
  Bytes withJunk = s.written.bytes;
  // Holds near misses of the "OggS" capture pattern: three matching letters followed by a wrong
  // one, and a lone O. A search that skips too far or accepts a partial match would lose the real
  // page behind them.
  const Bytes junk = {'O', 'g', 'g', 'x', 1, 2, 3, 'O', 0, 0, 0, 0, 0, 0, 0, 0,
                      0,   0,   0,   0,   0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0};
  withJunk.insert(withJunk.begin() + static_cast<long>(s.pages[4].offset), junk.begin(),
                  junk.end());
  // Reads of 7 bytes let the partial patterns fall across read calls. The whole stray run counts
  // as one damaged page, and no block is lost because the page numbering and the granules on both
  // sides still agree.
  const ReadResult r = ReadAll(withJunk, 7);
  EXPECT_EQ(r.blocks, s.blocks);
  EXPECT_EQ(r.damage.damagedPages, 1);
  EXPECT_EQ(r.damage.lostBlocks, 0);
}

TEST(OggStream, OddPacketsAndPages) {
  const Bytes id = IdPacket(1);
  const Bytes comment = CommentPacket("v", {});
  const auto b = RandomBlocks(1, 4, 8);
  // Built with serial 78 against the default of 77, so its two pages are well formed but belong to
  // a different logical stream.
  const Bytes otherStream = BuildOgg({{Bytes(30, 7)}, {Bytes(19, 1)}}, 78);
  Bytes interleaved = BuildOgg({{id}, {comment}, {b[0], 144}, {b[1], 288}});
  // The last page is 27 header bytes, one lacing value and a 19-byte block, so this inserts the
  // foreign pages just before it, between the two audio pages.
  interleaved.insert(interleaved.end() - 27 - 1 - 19, otherStream.begin(), otherStream.end());
  Bytes repeated = BuildOgg({{id}, {comment}, {b[0], 144}, {b[1], 288}});
  const auto repeatedPages = WalkPages(repeated);
  const Bytes firstAudioPage(repeated.begin() + static_cast<long>(repeatedPages[2].offset),
                             repeated.begin() + static_cast<long>(repeatedPages[3].offset));
  repeated.insert(repeated.begin() + static_cast<long>(repeatedPages[3].offset),
                  firstAudioPage.begin(), firstAudioPage.end());
  // 700 s of silence between two pages is more than the reader accepts as a loss. Such a jump is
  // counted as a gap, but no lost blocks are delivered for it.
  const int64_t far = 288 + 8000 * 700;  // a granule jump beyond belief
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<int> lost;
    int64_t gaps;
    int64_t damagedPages;
  };
  // A wrong packet size costs one block and is neither a gap nor a damaged page, since the page
  // itself is sound. In the second case the page ending at 144 * 12 holds one block, the twelfth,
  // so after the first block ten are missing and come out as lost.
  const Case cases[] = {
      {"a packet of another size is a lost block",
       BuildOgg({{id},
                 {comment},
                 {b[0], 144, false},
                 {Bytes(18, 1), 288, false},
                 {b[2], 432},
                 {b[3], 120 + 400}}),
       {0, 1, 0, 0},
       0,
       0},
      {"a granule range missing between packets",
       BuildOgg({{id}, {comment}, {b[0], 144}, {b[1], 144 * 12}, {b[2], 144 * 13 - 5}}),
       {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
       1,
       0},
      {"a granule jump beyond belief is not filled",
       BuildOgg({{id}, {comment}, {b[0], 144}, {b[1], far}, {b[2], far + 100}}),
       {0, 0, 0},
       1,
       0},
      {"two pages of another stream are skipped", interleaved, {0, 0}, 0, 2},
      {"a page that comes twice is skipped the second time", repeated, {0, 0}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = ReadAll(c.stream);
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.lost, c.lost);
    EXPECT_EQ(r.damage.lostBlocks, std::count(c.lost.begin(), c.lost.end(), 1));
    EXPECT_EQ(r.damage.gaps, c.gaps);
    EXPECT_EQ(r.damage.damagedPages, c.damagedPages);
    EXPECT_EQ(r.damage.truncated, 0);
  }
}

TEST(OggStream, ReadErrorIsReported) {
  const SmallStream s = MakeSmallStream();
  // Byte 30 lies inside the first page, which is 46 bytes long. The failure must come out as an
  // I/O error and not as a truncated stream, which is what a source ending there would give.
  const ReadResult inHeaders = ReadAll(s.written.bytes, 4096, 30);
  EXPECT_EQ(inHeaders.error, LOWVOX_ERR_IO);
  // The source fails right where page 3 starts, after the headers and the first audio page.
  // Opening therefore works, and the error shows up as the last status of next_block.
  const ReadResult inAudio = ReadAll(s.written.bytes, 100, s.pages[3].offset);
  ASSERT_EQ(inAudio.error, LOWVOX_OK);
  EXPECT_EQ(inAudio.endStatus, LOWVOX_ERR_IO);
}

// A page's whole bytes.
Bytes PageBytes(const Bytes& stream, const Page& page) {
  return Bytes(stream.begin() + static_cast<long>(page.offset),
               stream.begin() + static_cast<long>(page.offset + page.size));
}

TEST(OggStream, DamagedHeaderOrSequenceJumpCostsOnlyThatPage) {
  const SmallStream s = MakeSmallStream();
  ASSERT_EQ(s.pages.size(), 7u);
  const Bytes& full = s.written.bytes;
  // Page 4's segment count with its top bit flipped: the lengths run past the end of the stream,
  // and pages 5 and 6 follow intact.
  Bytes segmentCount = full;
  // Page 4 has 56 segments, and flipping the top bit makes that 184. The reader must not trust the
  // length this implies and skip over pages 5 and 6; it has to search again just behind the bad
  // header.
  segmentCount[s.pages[4].offset + 26] ^= 0x80;
  // Page 3 renumbered 0xFFFFFFFF with a valid checksum: a new numbering, then the old one again.
  Bytes jump = full;
  // Sets the four bytes of the sequence number one at a time. Each call repairs the checksum
  // again, so the final page is valid apart from its number.
  for (size_t i = 0; i < 4; ++i) jump = PatchPage(jump, 3, 18 + i, 0xFF);
  // Page 5 cut inside its body (as a cut file with another appended), page 6 after it.
  Bytes cutInside(full.begin(),
                  full.begin() + static_cast<long>(s.pages[5].offset + s.pages[5].size / 2));
  const Bytes last = PageBytes(full, s.pages[6]);
  cutInside.insert(cutInside.end(), last.begin(), last.end());
  // The same in the middle: page 3 cut short, then pages 4 to 6.
  Bytes cutMiddle(full.begin(), full.begin() + static_cast<long>(s.pages[3].offset + 40));
  cutMiddle.insert(cutMiddle.end(), full.begin() + static_cast<long>(s.pages[4].offset),
                   full.end());
  // Page 3's granule position 599 s ahead with a valid checksum: the pages after it are behind
  // it, so it was a damaged granule, not a discontinuity.
  Bytes granuleAhead = full;
  // Page 3 ends at 16128, so the forged position is 16128 + 4792000 = 4808128. The loop below
  // writes it with the low byte first into offsets 6 to 13.
  const int64_t ahead = s.pages[3].granule + 599 * 8000;
  for (size_t i = 0; i < 8; ++i) {
    granuleAhead = PatchPage(granuleAhead, 3, 6 + i, static_cast<uint8_t>(ahead >> (8 * i)));
  }
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<size_t> lostPages;
    int64_t damagedPages;
    int64_t gaps;
  };
  // The sequence jump counts as a gap but loses nothing, because the granules run on without a
  // hole. The forged granule is not even a gap: the page numbers are continuous, and the following
  // pages put the position right.
  const Case cases[] = {
      {"segment count near the end", segmentCount, {4}, 1, 1},
      {"sequence jump with a valid checksum", jump, {}, 0, 1},
      {"body past the end, then a good page", cutInside, {5}, 1, 1},
      {"page cut short in the middle", cutMiddle, {3}, 1, 1},
      {"granule far ahead with a valid checksum", granuleAhead, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The small read size makes the reader meet the damage with only part of the following pages
    // in its buffer; the outcome must not depend on that.
    for (size_t chunk : {size_t{4096}, size_t{97}}) {
      const ReadResult r = ReadAll(c.stream, chunk);
      ASSERT_EQ(r.error, LOWVOX_OK);
      const std::vector<int> expectedLost = LostFlags(s, c.lostPages);
      ASSERT_EQ(r.lost, expectedLost);
      for (size_t i = 0; i < s.blocks.size(); ++i) {
        if (expectedLost[i] == 0) {
          EXPECT_EQ(r.blocks[i], s.blocks[i]) << i;
        }
      }
      EXPECT_EQ(r.damage.lostBlocks, std::count(expectedLost.begin(), expectedLost.end(), 1));
      EXPECT_EQ(r.damage.gaps, c.gaps);
      EXPECT_EQ(r.damage.damagedPages, c.damagedPages);
      EXPECT_EQ(r.damage.discontinuities, 0);
      EXPECT_EQ(r.damage.droppedBlocks, 0);
      EXPECT_EQ(r.damage.truncated, 0);
      EXPECT_EQ(r.outputSamples, 8064 * 4 + 1000);
    }
  }
}

// ---- Work budget -------------------------------------------------------------------------

// Audio pages of one flavor-1 block each, page i at granule start + i * step (samples).
Bytes OneBlockPages(int count, int64_t step) {
  std::vector<RawPacket> packets = {{IdPacket(1)}, {CommentPacket("v", {})}};
  const auto blocks = RandomBlocks(1, count, 17);
  // Page 0 of the audio ends at 144, as one block would, and each later page claims to end one
  // step further while still carrying a single block. With a step of 80000 the second page ends at
  // 80144, leaving a hole of about ten seconds.
  for (int i = 0; i < count; ++i) packets.push_back({blocks[i], 144 + i * step, true});
  return BuildOgg(packets);
}

// A few bytes can claim hours of missing audio, and filling it all would make the output grow out
// of proportion to the input. The test pins the limit on lost blocks and checks that what is not
// filled is still accounted for.
TEST(OggStream, ConcealmentIsBoundedByTheAudioCarried) {
  const int64_t budgetSamples = 120 * 8000;
  struct Case {
    const char* name;
    int pages;
    int64_t step;
    int64_t filledGaps;
  };
  // 599 s per page: each gap is believable alone but beyond the budget. 10 s per page: gaps are
  // filled while 120 s plus 4 times the audio received pays for them (12 gaps), then dropped.
  const Case cases[] = {{"599 s per page", 100, 599 * 8000, 0},
                        {"10 s per page", 100, 10 * 8000, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bomb = OneBlockPages(c.pages, c.step);
    const ReadResult r = ReadAll(bomb);
    ASSERT_EQ(r.error, LOWVOX_OK);
    const int64_t received = c.pages;
    const int64_t lost = std::count(r.lost.begin(), r.lost.end(), 1);
    EXPECT_EQ(static_cast<int64_t>(r.blocks.size()), received + lost);
    EXPECT_LE(lost * 144, budgetSamples + 4 * received * 144);
    EXPECT_EQ(r.damage.lostBlocks, lost);
    // All 99 steps between the pages count as gaps, and those that were not filled count as
    // discontinuities too: 99 in the first case and 87 in the second.
    EXPECT_EQ(r.damage.gaps, c.pages - 1);
    EXPECT_EQ(r.damage.discontinuities, c.pages - 1 - c.filledGaps);
    // Every block position the granules claim is delivered or counted as dropped; the declared
    // length still stands, and the delivered audio is shorter by the dropped blocks.
    const int64_t finalGranule = 144 + (c.pages - 1) * c.step;
    // Rounds the final granule up to whole blocks. For 10 s per page it is 144 + 99 * 80000 =
    // 7920144, or 55001 block positions, each of which must be either delivered or counted as
    // dropped.
    EXPECT_EQ(static_cast<int64_t>(r.blocks.size()) + r.damage.droppedBlocks,
              (finalGranule + 143) / 144);
    EXPECT_EQ(r.outputSamples, finalGranule - 120);
  }
}

// The counterpart of the budget test: losses that a long capture can really have must be filled
// completely. A 60-page gap at the very start is about 484000 samples and fits the fixed 120 s; in
// the longest case, the audio received between the gaps helps to pay for the later ones.
TEST(OggStream, RealGapsInLongCapturesKeepTheirTiming) {
  // Flavor 0 pages hold 28 blocks (8064 samples, about one second).
  struct Case {
    const char* name;
    int64_t seconds;
    std::vector<std::pair<size_t, size_t>> cut;  // audio page ranges [first, last) removed
  };
  const Case cases[] = {
      {"a 60 s gap in a 5 min capture", 300, {{120, 180}}},
      {"a 60 s gap at the start", 90, {{0, 60}}},
      {"three 100 s gaps in a 10 min capture", 600, {{50, 150}, {250, 350}, {450, 550}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t samples = c.seconds * 8000;
    const auto blocks = RandomBlocks(0, BlocksFor(samples, 0), 3);
    const Written w = WriteOgg(0, blocks, static_cast<uint64_t>(samples));
    const auto pages = WalkPages(w.bytes);
    const auto before = BlocksBefore(pages);
    Bytes cut;
    std::vector<int> expectedLost(blocks.size(), 0);
    for (size_t p = 0; p < pages.size(); ++p) {
      // The ranges count audio pages from 0, so 2 is added to step over the header pages. The
      // range 120 to 180 removes pages 122 to 181 of the stream.
      const bool removed = std::any_of(c.cut.begin(), c.cut.end(), [&](const auto& range) {
        return p >= range.first + 2 && p < range.second + 2;
      });
      if (removed) {
        for (int64_t i = before[p]; i < before[p + 1]; ++i) expectedLost[i] = 1;
        continue;
      }
      const Bytes page = PageBytes(w.bytes, pages[p]);
      cut.insert(cut.end(), page.begin(), page.end());
    }
    const ReadResult r = ReadAll(cut);
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.lost, expectedLost);
    EXPECT_EQ(r.damage.gaps, static_cast<int64_t>(c.cut.size()));
    EXPECT_EQ(r.damage.discontinuities, 0);
    EXPECT_EQ(r.damage.droppedBlocks, 0);
    EXPECT_EQ(r.outputSamples, samples);
  }
}

// ---- Chained streams ---------------------------------------------------------------------

TEST(OggStream, ChainedLinksAreReadOneAfterAnother) {
  // Link a has 18 blocks, fewer than the 28 that fill a page, so all its audio is on its last
  // page. Link b has 140 blocks of the other flavor, which makes stale block sizes or header data
  // from link a visible.
  const auto blocksA = RandomBlocks(0, BlocksFor(5000, 0), 1);
  const auto blocksB = RandomBlocks(1, BlocksFor(20000, 1), 2);
  const Written a = WriteOgg(0, blocksA, 5000, {"TITLE=a"});
  const Written b = WriteOgg(1, blocksB, 20000, {"TITLE=b", "ARTIST=x"}, 16000);
  const auto pagesA = WalkPages(a.bytes);
  // A valid Ogg stream with a foreign magic. Moving to it must report LOWVOX_ERR_NOT_LOWVOX
  // without ending the reader, so that the next call can go on to link b.
  const Bytes otherCodec =
      BuildOgg({{Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1}}, {Bytes(30, 7)}}, 99);
  // Link a without its last page, as a cut file with another appended.
  const Bytes aCut(a.bytes.begin(), a.bytes.begin() + static_cast<long>(pagesA.back().offset));
  const auto join = [](std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  const Bytes junk(100, 'x');
  struct Case {
    const char* name;
    Bytes stream;
    bool firstTruncated;
    std::vector<int> linkResults;  // what next_link returns, in order, up to the final 0
    int64_t damagedAfterLast;
  };
  const Case cases[] = {
      {"two links", join({&a.bytes, &b.bytes}), false, {1, 0}, 0},
      {"first link cut short", join({&aCut, &b.bytes}), true, {1, 0}, 0},
      {"another codec between",
       join({&a.bytes, &otherCodec, &b.bytes}),
       false,
       {LOWVOX_ERR_NOT_LOWVOX, 1, 0},
       0},
      {"junk after the last link", join({&a.bytes, &b.bytes, &junk}), false, {1, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src{&c.stream, 0, 333};
    int error = 0;
    LowvoxStreamReader* reader = lowvox_stream_reader_open(ReadFromMemory, &src, &error);
    ASSERT_NE(reader, nullptr);
    // Reads the current link to its end on the shared reader. It checks that the link ended with
    // 0, not with an error, which must hold also when the link was cut short.
    const auto readLink = [&](const std::vector<Bytes>& expected, int blockBytes) {
      std::vector<Bytes> got;
      uint8_t block[64];
      int lost = 0;
      int n;
      while ((n = lowvox_stream_reader_next_block(reader, block, sizeof block, &lost)) > 0) {
        EXPECT_EQ(n, blockBytes);
        got.emplace_back(block, block + n);
      }
      EXPECT_EQ(n, 0);
      EXPECT_EQ(got, expected);
    };
    // For the cut link this is the number of blocks in front of its missing last page. Since link
    // a has one audio page only, that number is 0 and the link delivers nothing, yet it still
    // opens.
    const std::vector<Bytes> expectedA(
        blocksA.begin(),
        blocksA.begin() + (c.firstTruncated ? BlocksBefore(pagesA)[pagesA.size() - 1]
                                            : static_cast<int64_t>(blocksA.size())));
    readLink(expectedA, 29);
    LowvoxStreamDamage damage{};
    lowvox_stream_reader_damage(reader, &damage);
    EXPECT_EQ(damage.truncated, c.firstTruncated ? 1 : 0);
    EXPECT_EQ(lowvox_stream_reader_output_samples(reader), c.firstTruncated ? -1 : 5000);
    size_t step = 0;
    // Each foreign stream in between takes one call and returns its error; the loop stops at the
    // first non-negative entry, which is the 1 checked just below.
    for (; c.linkResults[step] < 0; ++step) {
      EXPECT_EQ(lowvox_stream_reader_next_link(reader), c.linkResults[step]);
    }
    ASSERT_EQ(lowvox_stream_reader_next_link(reader), 1);
    LowvoxStreamInfo info{};
    lowvox_stream_reader_info(reader, &info);
    EXPECT_EQ(info.flavor, 1);
    EXPECT_EQ(info.inputRate, 16000u);
    ASSERT_EQ(lowvox_stream_reader_comment_count(reader), 2);
    EXPECT_STREQ(lowvox_stream_reader_comment(reader, 1), "ARTIST=x");
    EXPECT_EQ(lowvox_stream_reader_output_samples(reader), -1);  // until its last page
    readLink(blocksB, 19);
    EXPECT_EQ(lowvox_stream_reader_output_samples(reader), 20000);
    EXPECT_EQ(lowvox_stream_reader_next_link(reader), 0);
    // Asked twice on purpose: the end of the chain has to be a lasting state.
    EXPECT_EQ(lowvox_stream_reader_next_link(reader), 0);
    // The counters belong to the current link. Link b must read as not truncated even in the case
    // where link a was, and the junk behind it is charged to link b as one damaged page.
    lowvox_stream_reader_damage(reader, &damage);
    EXPECT_EQ(damage.truncated, 0);
    EXPECT_EQ(damage.lostBlocks, 0);
    EXPECT_EQ(damage.damagedPages, c.damagedAfterLast);
    lowvox_stream_reader_destroy(reader);
  }

  // Moving on before the end of a link skips the rest of it; the C++ reader does the same.
  const Bytes two = join({&a.bytes, &b.bytes});
  std::istringstream in(std::string(two.begin(), two.end()));
  lowvox::StreamReader reader(in);
  std::vector<uint8_t> block(64);
  bool lost = false;
  ASSERT_TRUE(reader.NextBlock(block, lost));
  // Only one of the 18 blocks of link a has been read, so the remaining 17 have to be passed over.
  // The count below then shows that none of them leaks into link b.
  ASSERT_TRUE(reader.NextLink());
  EXPECT_EQ(reader.flavor(), lowvox::Flavor::k8500);
  EXPECT_EQ(reader.comments(), (std::vector<std::string>{"TITLE=b", "ARTIST=x"}));
  int count = 0;
  while (reader.NextBlock(block, lost)) ++count;
  EXPECT_EQ(count, static_cast<int>(blocksB.size()));
  EXPECT_FALSE(reader.NextLink());
}

// ---- Headers -----------------------------------------------------------------------------

TEST(OggStream, HeaderDamageIsReportedAsSuch) {
  const Bytes goodComment = CommentPacket("v", {"A=b"});
  Bytes longId = IdPacket(1);
  longId.push_back(0);
  // longId has 19 bytes at this point, so removing two leaves 17, one short of the 18 the header
  // needs.
  const Bytes shortId(longId.begin(), longId.end() - 2);
  std::vector<std::string> tooMany(1025, "K=v");
  Bytes countBeyond = CommentPacket("v", {"A=b"});
  // Offset 13 is the low byte of the comment count: 8 bytes of magic, 4 of vendor length and the
  // one-letter vendor come before it.
  countBeyond[8 + 4 + 1] = 2;  // two comments declared, one present
  Bytes lengthBeyond = CommentPacket("vendor", {});
  // The real vendor has 6 letters. Claiming 7 swallows the first byte of the count and leaves 3
  // bytes, too few to read a 32-bit count from.
  lengthBeyond[8] = 7;  // the vendor string runs into the count
  // The explicit length of 5 keeps the NUL and the letter behind it; building the string from the
  // literal alone would stop at the NUL.
  Bytes withNul = CommentPacket("v", {std::string("A=b\0c", 5)});
  Bytes trailing = goodComment;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes stream;
    int error;
  };
  const Case cases[] = {
      {"good", StreamWithHeaders(IdPacket(1), goodComment), LOWVOX_OK},
      {"wrong magic",
       StreamWithHeaders(
           Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
           goodComment),
       LOWVOX_ERR_NOT_LOWVOX},
      {"version 2", StreamWithHeaders(IdPacket(1, 2), goodComment), LOWVOX_ERR_VERSION},
      {"version 0", StreamWithHeaders(IdPacket(1, 0), goodComment), LOWVOX_ERR_VERSION},
      {"flavor 2", StreamWithHeaders(IdPacket(2, 1, 144), goodComment), LOWVOX_ERR_BAD_HEADER},
      {"block size of the other flavor", StreamWithHeaders(IdPacket(1, 1, 288), goodComment),
       LOWVOX_ERR_BAD_HEADER},
      {"short id", StreamWithHeaders(shortId, goodComment), LOWVOX_ERR_BAD_HEADER},
      {"long id", StreamWithHeaders(longId, goodComment), LOWVOX_ERR_BAD_HEADER},
      {"comment magic", StreamWithHeaders(IdPacket(1), Bytes(16, 'x')), LOWVOX_ERR_BAD_HEADER},
      {"1025 comments", StreamWithHeaders(IdPacket(1), CommentPacket("v", tooMany)),
       LOWVOX_ERR_BAD_HEADER},
      {"1024 comments",
       StreamWithHeaders(IdPacket(1), CommentPacket("v", std::vector<std::string>(1024, "K=v"))),
       LOWVOX_OK},
      {"comment header over 64 KiB",
       StreamWithHeaders(IdPacket(1), CommentPacket("v", {"K=" + std::string(65536, 'x')})),
       LOWVOX_ERR_BAD_HEADER},
      {"count beyond the packet", StreamWithHeaders(IdPacket(1), countBeyond),
       LOWVOX_ERR_BAD_HEADER},
      {"length beyond the packet", StreamWithHeaders(IdPacket(1), lengthBeyond),
       LOWVOX_ERR_BAD_HEADER},
      {"NUL in a comment", StreamWithHeaders(IdPacket(1), withNul), LOWVOX_ERR_BAD_HEADER},
      {"bytes after the comments", StreamWithHeaders(IdPacket(1), trailing), LOWVOX_ERR_BAD_HEADER},
      {"not Ogg, not lvx", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, LOWVOX_ERR_NOT_LOWVOX},
      {"empty", Bytes{}, LOWVOX_ERR_TRUNCATED},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadAll(c.stream);
    EXPECT_EQ(r.error, c.error) << c.name;
  }

  // Pages that pass their checksum but break the header rules.
  const Bytes good = StreamWithHeaders(IdPacket(1), goodComment);
  struct PatchCase {
    const char* name;
    size_t page;
    size_t offset;
    uint8_t value;
  };
  // PatchPage repairs the checksum, so only the header rules can reject these. The flags value 6
  // is begin plus end of stream, and writing 2 at offset 18 gives the comment page the sequence
  // number 2 where 1 must follow the first page.
  const PatchCase patches[] = {
      {"first page without BOS", 0, 5, 0},    {"first page with EOS", 0, 5, 6},
      {"first page granule not 0", 0, 6, 1},  {"comment page with BOS", 1, 5, 2},
      {"comment page after a gap", 1, 18, 2},
  };
  for (const PatchCase& c : patches) {
    EXPECT_EQ(ReadAll(PatchPage(good, c.page, c.offset, c.value)).error, LOWVOX_ERR_BAD_HEADER)
        << c.name;
  }

  // A damaged byte in either header page is a damaged header, never "truncated".
  const SmallStream s = MakeSmallStream();
  for (size_t page : {0u, 1u}) {
    for (size_t offset = 0; offset < s.pages[page].size; offset += 5) {
      Bytes damaged = s.written.bytes;
      damaged[s.pages[page].offset + offset] ^= 0x20;
      const ReadResult r = ReadAll(damaged);
      // Only the first four bytes of the stream may lead to another answer: with the capture
      // pattern broken, nothing marks the input as Ogg any more. Damage in any other tested byte
      // has to be named as a bad header.
      EXPECT_TRUE(r.error == LOWVOX_ERR_BAD_HEADER ||
                  (page == 0 && offset < 4 && r.error == LOWVOX_ERR_NOT_LOWVOX))
          << "page " << page << " byte " << offset << ": " << r.error;
    }
  }
}

TEST(OggWriter, CommentRulesAndLimits) {
  Bytes sink;
  LowvoxOggWriter* w = lowvox_ogg_writer_create(0, 0, 1, AppendToVector, &sink, nullptr);
  ASSERT_NE(w, nullptr);
  struct Case {
    const char* text;
    int status;
  };
  // The pairs mark the limits of a key: space and } are accepted, while the control character
  // 0x1f, ~ and bytes above ASCII are refused. A key must be present and followed by an equals
  // sign, but the value may be empty or hold UTF-8.
  const Case cases[] = {{"TITLE=x", LOWVOX_OK},
                        {"a b=é", LOWVOX_OK},
                        {"K=", LOWVOX_OK},
                        {"}=x", LOWVOX_OK},
                        {"", LOWVOX_ERR_BAD_ARG},
                        {"=x", LOWVOX_ERR_BAD_ARG},
                        {"KEY", LOWVOX_ERR_BAD_ARG},
                        {"K~=v", LOWVOX_ERR_BAD_ARG},
                        {"K\x1f=v", LOWVOX_ERR_BAD_ARG},
                        {"K\xc3\xa9=v", LOWVOX_ERR_BAD_ARG}};
  for (const Case& c : cases)
    EXPECT_EQ(lowvox_ogg_writer_add_comment(w, c.text), c.status) << c.text;
  // Up to 1024 comments, then no more.
  int added = 4;
  while (lowvox_ogg_writer_add_comment(w, "K=v") == LOWVOX_OK) ++added;
  EXPECT_EQ(added, 1024);
  const Bytes block(29, 3);
  EXPECT_EQ(lowvox_ogg_writer_write_block(w, block.data(), 29), LOWVOX_OK);
  // Comments belong to the header in front of the audio, so they are refused once a block has been
  // written. The stream itself stays usable, as the successful finish shows.
  EXPECT_EQ(lowvox_ogg_writer_add_comment(w, "LATE=1"), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_ogg_writer_finish(w, 100), LOWVOX_OK);
  lowvox_ogg_writer_destroy(w);
  const ReadResult r = ReadAll(sink);
  ASSERT_EQ(r.error, LOWVOX_OK);
  EXPECT_EQ(r.comments.size(), 1024u);

  // Up to 64 KiB of comment header: the largest comment that fits is accepted and read back.
  const size_t room = 65536 - (8 + 4 + std::strlen(lowvox_version_string()) + 4 + 4);
  for (size_t length : {room, room + 1}) {
    Bytes out;
    w = lowvox_ogg_writer_create(0, 0, 1, AppendToVector, &out, nullptr);
    const std::string big = "B=" + std::string(length - 2, 'x');
    EXPECT_EQ(lowvox_ogg_writer_add_comment(w, big.c_str()),
              length == room ? LOWVOX_OK : LOWVOX_ERR_BAD_ARG);
    EXPECT_EQ(lowvox_ogg_writer_write_block(w, block.data(), 29), LOWVOX_OK);
    EXPECT_EQ(lowvox_ogg_writer_finish(w, 100), LOWVOX_OK);
    lowvox_ogg_writer_destroy(w);
    const ReadResult big_read = ReadAll(out);
    ASSERT_EQ(big_read.error, LOWVOX_OK);
    // A refused comment must leave no trace: the stream is still written and reads back with an
    // empty comment list.
    EXPECT_EQ(big_read.comments,
              length == room ? std::vector<std::string>{big} : std::vector<std::string>{});
  }
}

TEST(OggWriter, FinishRefusesTotalsThatContradictTheBlocks) {
  // Ten blocks of 144 samples hold totals from 9 * 144 - 120 + 1 to 10 * 144 - 120.
  const auto blocks = RandomBlocks(1, 10, 4);
  struct Case {
    int blocks;
    uint64_t total;
    int status;
  };
  // The granule is the total plus 120 and must end inside the last block. For ten blocks that is
  // 1297 to 1440; 1176 gives 1296, exactly nine blocks, and 1321 gives 1441. UINT64_MAX would wrap
  // to 119 if the 120 were simply added. A single block may hold a total of 0, since the pre-skip
  // alone needs it.
  const Case cases[] = {
      {10, 1177, LOWVOX_OK},
      {10, 1320, LOWVOX_OK},
      {10, 1176, LOWVOX_ERR_BAD_ARG},  // fewer blocks would do: the last one is past the end
      {10, 1321, LOWVOX_ERR_BAD_ARG},  // more than the blocks hold
      {10, 0, LOWVOX_ERR_BAD_ARG},     // granule below the previous page's
      {10, UINT64_MAX, LOWVOX_ERR_BAD_ARG},
      {1, 0, LOWVOX_OK},
      {1, 24, LOWVOX_OK},
      {1, 25, LOWVOX_ERR_BAD_ARG},
      {0, 0, LOWVOX_OK},
      {0, 1, LOWVOX_ERR_BAD_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks, total " + std::to_string(c.total));
    const std::vector<Bytes> written(blocks.begin(), blocks.begin() + c.blocks);
    Bytes sink;
    LowvoxOggWriter* w = lowvox_ogg_writer_create(1, 0, 5, AppendToVector, &sink, nullptr);
    for (const Bytes& b : written) ASSERT_EQ(lowvox_ogg_writer_write_block(w, b.data(), 19), 0);
    // Taken before the finish call so that a refusal can be shown to have sent nothing to the
    // sink.
    const size_t before = sink.size();
    EXPECT_EQ(lowvox_ogg_writer_finish(w, c.total), c.status);
    if (c.status != LOWVOX_OK) {
      // Nothing was written; finishing with a total the blocks fit gives a sound stream.
      EXPECT_EQ(sink.size(), before);
      // The largest total the blocks can hold, such as 1320 for ten. Without blocks the formula
      // would go below zero in unsigned arithmetic, hence the separate 0.
      const uint64_t fits = c.blocks == 0 ? 0 : static_cast<uint64_t>(c.blocks) * 144 - 120;
      ASSERT_EQ(lowvox_ogg_writer_finish(w, fits), LOWVOX_OK);
    }
    lowvox_ogg_writer_destroy(w);
    const ReadResult r = ReadAll(sink);
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.blocks, written);
    EXPECT_EQ(r.damage.truncated, 0);
    EXPECT_EQ(r.damage.gaps, 0);
    // Granules never go backwards.
    int64_t last = 0;
    for (const Page& p : WalkPages(sink)) {
      EXPECT_GE(p.granule, last);
      last = p.granule;
    }
  }
}

// Follows one writer through its states: wrong block sizes and totals are refused without closing
// it, and after a successful finish both further blocks and a second finish are refused.
TEST(OggWriter, ArgumentAndSinkErrors) {
  Bytes sink;
  EXPECT_EQ(lowvox_ogg_writer_create(2, 0, 1, AppendToVector, &sink, nullptr), nullptr);
  EXPECT_EQ(lowvox_ogg_writer_create(0, 0, 1, nullptr, nullptr, nullptr), nullptr);
  LowvoxOggWriter* w = lowvox_ogg_writer_create(1, 0, 1, AppendToVector, &sink, nullptr);
  const Bytes block(19, 1);
  EXPECT_EQ(lowvox_ogg_writer_write_block(w, block.data(), 18), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_ogg_writer_write_block(w, block.data(), 19), LOWVOX_OK);
  EXPECT_EQ(lowvox_ogg_writer_finish(w, 144 - 120 + 1), LOWVOX_ERR_BAD_ARG);  // beyond the block
  EXPECT_EQ(lowvox_ogg_writer_finish(w, 144 - 120), LOWVOX_OK);
  EXPECT_EQ(lowvox_ogg_writer_write_block(w, block.data(), 19), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_ogg_writer_finish(w, 0), LOWVOX_ERR_BAD_ARG);
  lowvox_ogg_writer_destroy(w);

  // A failing sink is an I/O error, there and afterwards; the C++ writer throws the sink's own
  // exception.
  auto failing = [](void*, const uint8_t*, size_t) { return 1; };
  w = lowvox_ogg_writer_create(1, 0, 1, failing, nullptr, nullptr);
  // One block does not fill a page, so the failure comes from the headers, which are sent by the
  // time the first block is written.
  EXPECT_EQ(lowvox_ogg_writer_write_block(w, block.data(), 19), LOWVOX_ERR_IO);
  // A total of 0 is valid for one block, as the table in
  // FinishRefusesTotalsThatContradictTheBlocks shows, so this result can only come from the
  // earlier sink failure being remembered.
  EXPECT_EQ(lowvox_ogg_writer_finish(w, 0), LOWVOX_ERR_IO);
  lowvox_ogg_writer_destroy(w);
  lowvox::OggWriter writer(lowvox::Flavor::k8500, 0, 1,
                           [](std::span<const uint8_t>) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(writer.WriteBlock(block), std::runtime_error);
}

// ---- Legacy .lvx -------------------------------------------------------------------------

Bytes LvxFile(int flavor, uint32_t samples, const std::vector<Bytes>& blocks) {
  // The header has 12 bytes: magic, version, flavor, two zero bytes and the sample count. The
  // blocks follow with no framing, so their number can only be worked out from the file size or
  // the sample count.
  Bytes f = {'L', 'V', 'O', 'X', 1, static_cast<uint8_t>(flavor), 0, 0};
  PutU32(f, samples);
  for (const Bytes& b : blocks) f.insert(f.end(), b.begin(), b.end());
  return f;
}

TEST(LvxFile, ReadsWhatIsThere) {
  for (int flavor : {0, 1}) {
    SCOPED_TRACE(flavor);
    const uint32_t samples = 5000;
    const auto blocks = RandomBlocks(flavor, BlocksFor(samples, flavor), 4);
    const Bytes file = LvxFile(flavor, samples, blocks);
    const ReadResult r = ReadAll(file, 1);
    ASSERT_EQ(r.error, LOWVOX_OK);
    EXPECT_EQ(r.info.format, LOWVOX_STREAM_FORMAT_LVX);
    EXPECT_EQ(r.info.flavor, flavor);
    EXPECT_EQ(r.info.preSkip, 120);
    EXPECT_EQ(r.blocks, blocks);
    EXPECT_EQ(r.outputSamples, samples);
    EXPECT_EQ(r.damage.truncated, 0);
    EXPECT_TRUE(r.comments.empty());

    // Cut by one byte: the whole blocks, then the cut one lost.
    const ReadResult cut = ReadAll(Bytes(file.begin(), file.end() - 1));
    // The incomplete last block still takes its place in the output, marked as lost, so the block
    // count does not change.
    ASSERT_EQ(cut.blocks.size(), blocks.size());
    EXPECT_EQ(std::vector<Bytes>(cut.blocks.begin(), cut.blocks.end() - 1),
              std::vector<Bytes>(blocks.begin(), blocks.end() - 1));
    EXPECT_EQ(cut.lost.back(), 1);
    EXPECT_EQ(cut.damage.lostBlocks, 1);
    EXPECT_EQ(cut.damage.truncated, 1);

    // A header that declares more than the file holds: the blocks still read.
    const ReadResult longer = ReadAll(LvxFile(flavor, samples * 3, blocks));
    EXPECT_EQ(longer.blocks, blocks);
    // The length is the one the header declares, here 15000, even though the audio stops earlier.
    // The missing blocks are not delivered as lost; only the truncated flag tells that they were
    // expected.
    EXPECT_EQ(longer.outputSamples, samples * 3);
    EXPECT_EQ(longer.damage.truncated, 1);
    EXPECT_EQ(longer.damage.lostBlocks, 0);

    // Every cut after the header: the whole blocks, a cut block lost, and truncated.
    for (size_t length = 12; length < file.size(); ++length) {
      const ReadResult r = ReadAll(Bytes(file.begin(), file.begin() + static_cast<long>(length)));
      // For flavor 1 a length of 50 leaves 38 bytes, two whole blocks and no rest; 51 leaves 39,
      // two blocks and one cut one. The file counts as truncated in both cases, because the
      // header's sample count asks for more blocks.
      const size_t whole = (length - 12) / static_cast<size_t>(BlockBytes(flavor));
      const bool partial = (length - 12) % static_cast<size_t>(BlockBytes(flavor)) != 0;
      ASSERT_EQ(r.error, LOWVOX_OK);
      ASSERT_EQ(r.blocks.size(), whole + (partial ? 1 : 0)) << length;
      EXPECT_EQ(std::vector<Bytes>(r.blocks.begin(), r.blocks.begin() + static_cast<long>(whole)),
                std::vector<Bytes>(blocks.begin(), blocks.begin() + static_cast<long>(whole)));
      EXPECT_EQ(r.damage.lostBlocks, partial ? 1 : 0);
      EXPECT_EQ(r.damage.truncated, 1);
      EXPECT_EQ(r.outputSamples, samples);
    }

    // Every cut inside the header.
    for (size_t length = 0; length < 12; ++length) {
      EXPECT_EQ(ReadAll(Bytes(file.begin(), file.begin() + static_cast<long>(length))).error,
                LOWVOX_ERR_TRUNCATED)
          << length;
    }
  }
  struct Case {
    size_t offset;
    uint8_t value;
    int error;
  };
  // Each case breaks one header byte: the magic, the version at 4, the flavor at 5, and the bytes
  // at 6 and 7, which must both be zero. The different error codes show which check turned the
  // file away.
  const Case cases[] = {{0, 'l', LOWVOX_ERR_NOT_LOWVOX}, {4, 2, LOWVOX_ERR_VERSION},
                        {4, 0, LOWVOX_ERR_VERSION},      {5, 2, LOWVOX_ERR_BAD_HEADER},
                        {6, 1, LOWVOX_ERR_BAD_HEADER},   {7, 0x80, LOWVOX_ERR_BAD_HEADER}};
  const Bytes good = LvxFile(1, 100, RandomBlocks(1, 2, 1));
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    EXPECT_EQ(ReadAll(bad).error, c.error) << c.offset;
  }
}

}  // namespace
