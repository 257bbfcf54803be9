// The file API: PCM to an Ogg file and back in one call each, lengths kept exactly, the total
// known before reading, seeking against a linear read, chained links, damage reported, paths
// written whole.
#include "lowvox/file.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lowvox/file.hpp"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pcm = std::vector<int16_t>;

// Returning 0 tells the encoder that the bytes were taken. Each call adds to the end, so the
// vector holds the whole stream in order.
int Append(void* user, const uint8_t* data, size_t bytes) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), data, data + bytes);
  return 0;
}

// Speech from the fixtures, repeated to the length asked for.
Pcm Speech(size_t samples) {
  // The static is filled on the first call only, so the two fixture files are read and joined once
  // for the whole test run.
  static const Pcm source = [] {
    Pcm s = lowvox::test::ReadWavSamples(lowvox::test::DataPath("speech_en_us.wav"));
    const Pcm it = lowvox::test::ReadWavSamples(lowvox::test::DataPath("speech_it_it.wav"));
    s.insert(s.end(), it.begin(), it.end());
    return s;
  }();
  Pcm out(samples);
  // The index wraps, so any length can be asked for. Two results always agree over their common
  // length: Speech(23456) is the start of Speech(40000). With samples equal to 0 the modulo is
  // never evaluated.
  for (size_t i = 0; i < samples; ++i) out[i] = source[i % source.size()];
  return out;
}

// Runs the encoder through its full call order: create, comments, samples, drain, destroy. The
// piece must be above 0, or the write loop would not advance. Empty input skips that loop and
// still drains, which gives the stream of length 0 that the round-trip test needs.
Bytes Encode(int flavor, const Pcm& pcm, const std::vector<std::string>& comments = {},
             size_t piece = 1000) {
  Bytes out;
  int error = 0;
  LowvoxOggEncoder* e = lowvox_ogg_encoder_create_callbacks(Append, &out, flavor, nullptr, &error);
  EXPECT_NE(e, nullptr);
  for (const std::string& c : comments) EXPECT_EQ(lowvox_ogg_encoder_add_comment(e, c.c_str()), 0);
  for (size_t at = 0; at < pcm.size(); at += piece) {
    // The last piece takes what is left: 2500 samples in pieces of 1000 are written as 1000, 1000
    // and 500.
    EXPECT_EQ(lowvox_ogg_encoder_write(e, pcm.data() + at, std::min(piece, pcm.size() - at)), 0);
  }
  EXPECT_EQ(lowvox_ogg_encoder_drain(e), 0);
  // The encoder was given the address of the local vector, so it is destroyed before that vector
  // is returned.
  lowvox_ogg_encoder_destroy(e);
  return out;
}

// Memory input, seekable or not.
struct Memory {
  // Not owned: the vector must outlive every read made through this record.
  const Bytes* bytes;
  size_t pos = 0;
  // Counts the bytes handed out and is not changed by a seek, so a test can set it to 0 and
  // measure what one operation costs.
  size_t bytesRead = 0;
};
long MemRead(void* user, uint8_t* data, size_t bytes) {
  auto* m = static_cast<Memory*>(user);
  // The cap of 1500 forces short reads even when more was asked for, so callers have to loop. An
  // input of 4000 bytes read in large requests arrives as 1500, 1500 and 1000, then 0 for the end.
  const size_t n = std::min({bytes, size_t{1500}, m->bytes->size() - m->pos});
  std::memcpy(data, m->bytes->data() + m->pos, n);
  m->pos += n;
  m->bytesRead += n;
  return static_cast<long>(n);
}
int MemSeek(void* user, int64_t offset) {
  auto* m = static_cast<Memory*>(user);
  // An offset equal to the size is accepted, and the next read there returns 0. A refused offset
  // leaves the position as it was.
  if (offset < 0 || static_cast<size_t>(offset) > m->bytes->size()) return -1;
  m->pos = static_cast<size_t>(offset);
  return 0;
}
int64_t MemTell(void* user) {
  return static_cast<int64_t>(static_cast<Memory*>(user)->pos);
}

// Ties an open file to the memory it reads from. The library is given the address of the memory
// member, and the destructor destroys the file, so an object of this type must stay in place and
// must not be copied.
struct Opened {
  Memory memory;
  LowvoxOggFile* file = nullptr;
  int error = 0;
  Opened(const Bytes& bytes, bool seekable, const LowvoxDecoderOptions* options = nullptr)
      : memory{&bytes} {
    // Null seek and tell callbacks are how an input is declared forward-only.
    LowvoxFileCallbacks callbacks{MemRead, seekable ? MemSeek : nullptr,
                                  seekable ? MemTell : nullptr};
    file = lowvox_ogg_file_open_callbacks(&callbacks, &memory, options, &error);
  }
  ~Opened() { lowvox_ogg_file_destroy(file); }
};

// Reads to the end; the links of the samples in linkOf.
Pcm ReadRest(LowvoxOggFile* f, std::vector<int>* linkOf = nullptr, int chunk = 777) {
  Pcm out;
  // The default chunk of 777 is no multiple of the 288 or 144 samples of a block, so requests do
  // not line up with block edges.
  std::vector<int16_t> buffer(static_cast<size_t>(chunk));
  for (;;) {
    int link = -1;
    const int n = lowvox_ogg_file_read(f, buffer.data(), chunk, &link);
    EXPECT_GE(n, 0);
    // EXPECT_GE only records a failure and carries on, so a negative result has to end the loop
    // here as well. Otherwise it would be used as a length below.
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    // One entry per sample keeps linkOf parallel to the output: linkOf[i] is the link that sample
    // i came from.
    if (linkOf != nullptr) linkOf->insert(linkOf->end(), static_cast<size_t>(n), link);
  }
  return out;
}

// Reads up to n samples in as many calls as it takes (a call may return fewer).
Pcm ReadN(LowvoxOggFile* f, size_t n, int* lastLink = nullptr) {
  Pcm out(n);
  size_t total = 0;
  while (total < n) {
    const int got =
        lowvox_ogg_file_read(f, out.data() + total, static_cast<int>(n - total), lastLink);
    EXPECT_GE(got, 0);
    // Stops at the end of the stream as well as on an error. The result is then cut to what was
    // read, which is why callers check its size.
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  out.resize(total);
  return out;
}

// What the block API gives for the same stream: every block decoded, pre-skip dropped, trimmed.
Pcm BlockApiDecode(const Bytes& stream, int postfilter = 0) {
  // Gives the reference that the file API is compared with. It reads forward only, through the
  // stream reader and a decoder of its own, and uses none of the lowvox_ogg_file calls.
  Memory m{&stream};
  int error = 0;
  LowvoxStreamReader* r = lowvox_stream_reader_open(MemRead, &m, &error);
  EXPECT_NE(r, nullptr);
  LowvoxStreamInfo info{};
  lowvox_stream_reader_info(r, &info);
  LowvoxDecoderOptions options;
  lowvox_decoder_options_init(&options);
  options.postfilter = postfilter;
  LowvoxDecoder* d = lowvox_decoder_create_with_options(info.flavor, &options, nullptr);
  Pcm all;
  uint8_t block[64];
  int16_t pcm[288];
  int lost = 0;
  while (lowvox_stream_reader_next_block(r, block, sizeof block, &lost) > 0) {
    // A block reported lost still goes through the decoder, with 0 instead of 3 as its flags, and
    // its output is appended like any other. The samples after a loss therefore keep their place
    // in time.
    const int n = lowvox_decode(d, block, info.blockBytes, lost ? 0u : 3u, pcm, 288);
    all.insert(all.end(), pcm, pcm + n);
  }
  // Asked for after the last block has been read and before the reader is destroyed. A negative
  // value means that no length is known, and then nothing is trimmed.
  const int64_t length = lowvox_stream_reader_output_samples(r);
  lowvox_decoder_destroy(d);
  lowvox_stream_reader_destroy(r);
  // Drops the 120 samples of pre-skip, or all there are if fewer were decoded. One block of 288
  // samples leaves 168, which the next line cuts to 1 for an input of length 1.
  all.erase(all.begin(), all.begin() + std::min<size_t>(all.size(), 120));
  if (length >= 0 && all.size() > static_cast<size_t>(length)) all.resize(length);
  return all;
}

TEST(OggFile, RoundTripsKeepTheLengthExactly) {
  for (int flavor : {0, 1}) {
    const size_t block = flavor == 0 ? 288 : 144;
    // The lengths lie on both sides of the two edges that matter, the 120 samples of pre-skip and
    // one block, along with the empty input and a minute of speech.
    for (size_t length : {size_t{0}, size_t{1}, size_t{119}, size_t{120}, block - 1, block,
                          block + 1, size_t{60 * 8000}}) {
      SCOPED_TRACE("flavor " + std::to_string(flavor) + ", " + std::to_string(length));
      const Pcm input = Speech(length);
      // The piece size varies with the length and is never 0. Length 0 gives 1, and length 119
      // gives 0 + 1 + 39 = 40, so that input is written as 40, 40 and 39 samples.
      const Bytes stream = Encode(flavor, input, {"TITLE=t"}, length % 7 + 1 + length / 3);
      const Pcm reference = BlockApiDecode(stream);
      ASSERT_EQ(reference.size(), length);
      for (bool seekable : {true, false}) {
        Opened o(stream, seekable);
        ASSERT_NE(o.file, nullptr) << o.error;
        EXPECT_EQ(lowvox_ogg_file_seekable(o.file), seekable ? 1 : 0);
        if (seekable) {
          EXPECT_EQ(lowvox_ogg_file_pcm_total(o.file, -1), static_cast<int64_t>(length));
        } else {
          // Without seeking the end cannot be looked up at this point, so the total is refused
          // rather than guessed.
          EXPECT_EQ(lowvox_ogg_file_pcm_total(o.file, -1), LOWVOX_ERR_BAD_ARG);
        }
        // The comment was written as TITLE and is asked for as title: the lookup ignores case.
        EXPECT_STREQ(lowvox_ogg_file_tag(o.file, 0, "title"), "t");
        EXPECT_EQ(ReadRest(o.file), reference);
        EXPECT_EQ(lowvox_ogg_file_tell(o.file), static_cast<int64_t>(length));
        LowvoxStreamDamage damage{};
        lowvox_ogg_file_damage(o.file, -1, &damage);
        EXPECT_EQ(damage.lostBlocks + damage.damagedPages + damage.gaps + damage.truncated, 0);
      }
    }
  }
}

TEST(OggFile, DecoderOptionsAreUsed) {
  const Bytes stream = Encode(1, Speech(20000));
  LowvoxDecoderOptions options;
  lowvox_decoder_options_init(&options);
  options.postfilter = 1;
  Opened o(stream, true, &options);
  ASSERT_NE(o.file, nullptr);
  const Pcm filtered = ReadRest(o.file);
  EXPECT_EQ(filtered, BlockApiDecode(stream, 1));
  // Shows that the option changes the output for this input. Without this check the comparison
  // above would also pass if both decoders ignored it.
  EXPECT_NE(filtered, BlockApiDecode(stream, 0));
  options.postfilter = 7;
  Opened bad(stream, true, &options);
  EXPECT_EQ(bad.file, nullptr);
  EXPECT_EQ(bad.error, LOWVOX_ERR_BAD_ARG);
  // A record read by its own size: one never initialized is refused.
  LowvoxDecoderOptions zero{};
  Opened uninitialized(stream, true, &zero);
  EXPECT_EQ(uninitialized.file, nullptr);
  EXPECT_EQ(uninitialized.error, LOWVOX_ERR_BAD_ARG);
}

TEST(OggFile, SeekingGivesTheSamplesOfALinearRead) {
  for (int flavor : {0, 1}) {
    SCOPED_TRACE(flavor);
    const int64_t length = 60 * 8000 + 77;
    const Bytes stream = Encode(flavor, Speech(static_cast<size_t>(length)));
    Opened o(stream, true);
    ASSERT_NE(o.file, nullptr);
    // Read to the end first, as the reference. This also leaves the file at its end, so the first
    // seek, to 0, has to go all the way back.
    const Pcm linear = ReadRest(o.file);
    ASSERT_EQ(static_cast<int64_t>(linear.size()), length);
    // The fixed seed gives the same 93 random targets on each run, after the 7 chosen ones.
    lowvox::test::XorShift rng(7);
    std::vector<int64_t> targets = {0, 1, 31999, 32000, 32121, length - 1, length};
    while (targets.size() < 100) targets.push_back(rng.Range(0, static_cast<int32_t>(length)));
    for (int64_t target : targets) {
      SCOPED_TRACE(target);
      ASSERT_EQ(lowvox_ogg_file_seek(o.file, target), LOWVOX_OK);
      EXPECT_EQ(lowvox_ogg_file_tell(o.file), target);
      Pcm got(2000);
      int total = 0;
      while (total < 2000) {
        const int n = lowvox_ogg_file_read(o.file, got.data() + total, 2000 - total, nullptr);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        total += n;
      }
      // Near the end fewer than 2000 samples remain: one for the target length - 1 and none for
      // length, where the first read already returns 0.
      const int64_t expected = std::min<int64_t>(2000, length - target);
      ASSERT_EQ(total, expected);
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + total, linear.begin() + target));
    }
    // Bisection reads a small part of the file to find a place near the end.
    o.memory.bytesRead = 0;
    ASSERT_EQ(lowvox_ogg_file_seek(o.file, length - 8000), LOWVOX_OK);
    EXPECT_EQ(ReadN(o.file, 100), Pcm(linear.end() - 8000, linear.end() - 7900));
    // The count covers the seek and the 100 samples read after it. A seek that read forward from
    // the start would go over half the stream, as the target is 8000 samples before the end of
    // 480077.
    EXPECT_LT(o.memory.bytesRead, stream.size() / 2);
    // Seeking to the length itself was accepted in the loop above, so the first position refused
    // is one past it.
    EXPECT_EQ(lowvox_ogg_file_seek(o.file, length + 1), LOWVOX_ERR_BAD_ARG);
    EXPECT_EQ(lowvox_ogg_file_seek(o.file, -1), LOWVOX_ERR_BAD_ARG);
  }
  // Forward-only input cannot seek.
  const Bytes stream = Encode(0, Speech(1000));
  Opened o(stream, false);
  EXPECT_EQ(lowvox_ogg_file_seek(o.file, 0), LOWVOX_ERR_BAD_ARG);
}

TEST(OggFile, ChainedLinksAreReadLinkByLink) {
  const Pcm a = Speech(40000);
  const Pcm b = Speech(23456);
  const Bytes first = Encode(0, a, {"TITLE=first"});
  const Bytes second = Encode(1, b, {"TITLE=second", "ARTIST=x"});
  Bytes chained = first;
  chained.insert(chained.end(), second.begin(), second.end());
  // Each link is decoded alone for reference. The chained read matches only if decoding starts
  // afresh at the second link, pre-skip included.
  const Pcm expectedA = BlockApiDecode(first);
  const Pcm expectedB = BlockApiDecode(second);
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    Opened o(chained, seekable);
    ASSERT_NE(o.file, nullptr);
    if (seekable) {
      // A seekable file knows both links before anything is read. The check after the read holds
      // for forward-only input too, which learns of the second link on the way.
      EXPECT_EQ(lowvox_ogg_file_link_count(o.file), 2);
      EXPECT_EQ(lowvox_ogg_file_pcm_total(o.file, 0), 40000);
      EXPECT_EQ(lowvox_ogg_file_pcm_total(o.file, 1), 23456);
      EXPECT_EQ(lowvox_ogg_file_pcm_total(o.file, -1), 40000 + 23456);
      EXPECT_STREQ(lowvox_ogg_file_tag(o.file, 1, "ARTIST"), "x");
    }
    std::vector<int> linkOf;
    const Pcm all = ReadRest(o.file, &linkOf, 1000);
    ASSERT_EQ(all.size(), a.size() + b.size());
    EXPECT_TRUE(std::equal(expectedA.begin(), expectedA.end(), all.begin()));
    EXPECT_TRUE(std::equal(expectedB.begin(), expectedB.end(), all.begin() + 40000));
    EXPECT_EQ(std::count(linkOf.begin(), linkOf.end(), 0), 40000);
    EXPECT_EQ(std::count(linkOf.begin(), linkOf.end(), 1), 23456);
    EXPECT_EQ(lowvox_ogg_file_link_count(o.file), 2);
    EXPECT_STREQ(lowvox_ogg_file_tag(o.file, 1, "title"), "second");
    LowvoxStreamInfo info{};
    lowvox_ogg_file_info(o.file, 1, &info);
    EXPECT_EQ(info.flavor, 1);
    if (seekable) {
      // Into the second link, and back into the first.
      ASSERT_EQ(lowvox_ogg_file_seek(o.file, 40000 + 5000), 0);
      int link = -1;
      Pcm got = ReadN(o.file, 100, &link);
      ASSERT_EQ(got.size(), 100u);
      EXPECT_EQ(link, 1);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + 45000));
      // Position 39950 leaves 50 samples in the first link, while each read asks for 100.
      ASSERT_EQ(lowvox_ogg_file_seek(o.file, 39950), 0);
      got.assign(100, 0);
      int n = 0;
      int total = 0;
      // One call never returns samples of two links.
      while (total < 50 && (n = lowvox_ogg_file_read(o.file, got.data(), 100, &link)) > 0) {
        total += n;
        EXPECT_EQ(link, 0);
      }
      // The reads stop at exactly 50 although more was asked for. The next call then starts in the
      // second link.
      EXPECT_EQ(total, 50);
      EXPECT_GT(lowvox_ogg_file_read(o.file, got.data(), 100, &link), 0);
      EXPECT_EQ(link, 1);
    }
  }
}

// Pages of a stream, found by their framing.
std::vector<std::pair<size_t, size_t>> Pages(const Bytes& s) {
  // An Ogg page has a 27-byte header whose last byte counts the segments, then one length byte per
  // segment, then the body. Lengths of 255 and 45 give 27 + 2 + 300 = 329 bytes. Each size leads
  // to the next page, so the input must start on a page and hold whole pages.
  std::vector<std::pair<size_t, size_t>> pages;
  for (size_t pos = 0; pos + 27 <= s.size();) {
    size_t size = 27 + s[pos + 26];
    for (int i = 0; i < s[pos + 26]; ++i) size += s[pos + 27 + i];
    pages.emplace_back(pos, size);
    pos += size;
  }
  return pages;
}

TEST(OggFile, DamageIsReportedAndTheTotalIsWhatReadingGives) {
  const Bytes clean = Encode(1, Speech(8000 * 10));
  const auto pages = Pages(clean);
  // Makes sure that page 5 exists and that another follows it, so cutting it out leaves a hole
  // inside the stream and not a shorter stream.
  ASSERT_GT(pages.size(), 6u);
  Bytes pageCut = clean;  // the fourth audio page missing
  pageCut.erase(pageCut.begin() + static_cast<long>(pages[5].first),
                pageCut.begin() + static_cast<long>(pages[5].first + pages[5].second));
  Bytes flipped = clean;
  // One changed bit with the checksum left alone: the page no longer matches its CRC and counts as
  // lost.
  flipped[pages[3].first + 100] ^= 1;
  const Bytes truncated(clean.begin(), clean.begin() + static_cast<long>(clean.size() / 2));
  // From the sixth page on every granule 33000 blocks (4752 s) later: a discontinuity beyond the
  // work budget, whose blocks are dropped, not concealed.
  Bytes jump = clean;
  for (size_t p = 5; p < pages.size(); ++p) {
    int64_t granule = 0;
    // The granule position is stored in bytes 6 to 13, lowest byte first, so it is put together
    // from the highest byte down.
    for (int i = 7; i >= 0; --i) granule = granule << 8 | jump[pages[p].first + 6 + i];
    // Adds 4752000 samples to the position without adding any audio.
    granule += 33000 * 144;
    for (int i = 0; i < 8; ++i)
      jump[pages[p].first + 6 + i] = static_cast<uint8_t>(granule >> 8 * i);
    // Bytes 22 to 25 hold the page's CRC, which is defined over the page with these four bytes set
    // to 0.
    jump[pages[p].first + 22] = jump[pages[p].first + 23] = jump[pages[p].first + 24] =
        jump[pages[p].first + 25] = 0;
    ogg_page page{&jump[pages[p].first], 27 + jump[pages[p].first + 26],
                  &jump[pages[p].first + 27 + jump[pages[p].first + 26]],
                  static_cast<long>(pages[p].second) - 27 - jump[pages[p].first + 26]};
    // With a CRC that matches the new granule, the page is accepted and the jump is seen as a
    // discontinuity, not as a damaged page.
    ogg_page_checksum_set(&page);
  }
  struct Case {
    const char* name;
    Bytes stream;
    int64_t length;  // -1: not the input's
    bool truncated;
    // Compared only when the stream is not truncated, so the -1 in the truncated case is never
    // looked at.
    int64_t lostBlocks;
    int64_t droppedBlocks;
  };
  // A lost page costs 56 blocks, or 56 * 144 = 8064 samples. The length still comes out as 80000,
  // since the lost blocks are filled in. The 33000 blocks of the jump add nothing to the output,
  // so that case keeps 80000 as well.
  const Case cases[] = {
      {"a page cut out", pageCut, 80000, false, 56, 0},
      {"a damaged page", flipped, 80000, false, 56, 0},
      {"cut in the middle", truncated, -1, true, -1, 0},
      {"a discontinuity", jump, 80000, false, 0, 33000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool seekable : {true, false}) {
      Opened o(c.stream, seekable);
      ASSERT_NE(o.file, nullptr);
      // Taken before any sample is read, so it is a prediction that the read below has to match.
      const int64_t total = seekable ? lowvox_ogg_file_pcm_total(o.file, -1) : -1;
      const Pcm read = ReadRest(o.file);
      if (c.length >= 0) {
        EXPECT_EQ(static_cast<int64_t>(read.size()), c.length);
      }
      if (seekable) {
        EXPECT_EQ(total, static_cast<int64_t>(read.size()));
      }
      LowvoxStreamDamage damage{};
      ASSERT_EQ(lowvox_ogg_file_damage(o.file, -1, &damage), 0);
      EXPECT_EQ(damage.truncated, c.truncated ? 1 : 0);
      if (!c.truncated) {
        EXPECT_EQ(damage.lostBlocks, c.lostBlocks);
        EXPECT_EQ(damage.gaps, 1);
      }
      EXPECT_EQ(damage.droppedBlocks, c.droppedBlocks);
      EXPECT_EQ(damage.discontinuities, c.droppedBlocks > 0 ? 1 : 0);
      // Seeking in a damaged link still gives the linear read's samples where nothing was lost.
      if (seekable && !c.truncated) {
        // Well past the damage near the start, with 10000 samples left. The position counts output
        // samples, so filled-in blocks are included and dropped ones are not.
        ASSERT_EQ(lowvox_ogg_file_seek(o.file, 70000), 0);
        const Pcm got = ReadN(o.file, 500);
        ASSERT_EQ(got.size(), 500u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), read.begin() + 70000));
      }
    }
  }
}

TEST(OggFile, PathsAreWrittenWholeOrNotAtAll) {
  // The name is built from the test seed and part of the address of dir, so that runs are unlikely
  // to share a directory. Using the address inside its own initializer is allowed, as the value of
  // dir is not read.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("lowvox_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "_" + std::to_string(reinterpret_cast<uintptr_t>(&dir) & 0xffff));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.ogg").string();
  const Pcm input = Speech(12345);
  // Not drained: nothing at the path, nothing left beside it.
  LowvoxOggEncoder* e = lowvox_ogg_encoder_create_file(path.c_str(), 0, nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(lowvox_ogg_encoder_write(e, input.data(), input.size()), 0);
  lowvox_ogg_encoder_destroy(e);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // Drained: the whole file appears at once.
  e = lowvox_ogg_encoder_create_file(path.c_str(), 0, nullptr, nullptr);
  ASSERT_EQ(lowvox_ogg_encoder_add_comment(e, "ARTIST=me"), 0);
  // The rate is only recorded in the stream. The samples are not resampled: the total read back
  // below is still 12345.
  ASSERT_EQ(lowvox_ogg_encoder_set_input_rate(e, 44100), 0);
  ASSERT_EQ(lowvox_ogg_encoder_write(e, input.data(), input.size()), 0);
  // All samples have been written, but the path stays empty until the drain.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(lowvox_ogg_encoder_set_serial(e, 5), LOWVOX_ERR_BAD_ARG);  // after the first samples
  ASSERT_EQ(lowvox_ogg_encoder_drain(e), 0);
  EXPECT_EQ(lowvox_ogg_encoder_drain(e), LOWVOX_ERR_BAD_ARG);
  lowvox_ogg_encoder_destroy(e);
  // Just the finished file is there, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  int error = 0;
  LowvoxOggFile* f = lowvox_ogg_file_open_path(path.c_str(), nullptr, &error);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_EQ(lowvox_ogg_file_pcm_total(f, -1), 12345);
  LowvoxStreamInfo info{};
  lowvox_ogg_file_info(f, 0, &info);
  EXPECT_EQ(info.inputRate, 44100u);
  EXPECT_STREQ(lowvox_ogg_file_tag(f, 0, "artist"), "me");
  EXPECT_EQ(ReadRest(f).size(), 12345u);
  lowvox_ogg_file_destroy(f);
  // Errors.
  EXPECT_EQ(lowvox_ogg_file_open_path((dir / "missing.ogg").string().c_str(), nullptr, &error),
            nullptr);
  EXPECT_EQ(error, LOWVOX_ERR_IO);
  // The directory "no" was never created, so the output cannot be opened there.
  EXPECT_EQ(
      lowvox_ogg_encoder_create_file((dir / "no" / "x.ogg").string().c_str(), 0, nullptr, &error),
      nullptr);
  EXPECT_EQ(error, LOWVOX_ERR_IO);
  EXPECT_EQ(lowvox_ogg_encoder_create_file(path.c_str(), 2, nullptr, &error), nullptr);
  EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(OggFile, CppWrappers) {
  const Pcm input = Speech(30000);
  Bytes bytes;
  lowvox::OggEncoder encoder(
      [&bytes](std::span<const uint8_t> page) {
        bytes.insert(bytes.end(), page.begin(), page.end());
      },
      lowvox::Flavor::k8500);
  encoder.AddComment("TITLE=c++");
  encoder.Write(input);
  encoder.Drain();
  EXPECT_THROW(encoder.Drain(), lowvox::Error);
  // Declared before the file that reads from it, so it is destroyed after that file.
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  lowvox::OggFile file(in);
  EXPECT_TRUE(file.seekable());
  EXPECT_EQ(file.pcm_total(), 30000);
  EXPECT_EQ(file.tag("TITLE"), "c++");
  EXPECT_FALSE(file.tag("ARTIST").has_value());
  const Pcm all = file.ReadAll();
  EXPECT_EQ(all, BlockApiDecode(bytes));
  file.Seek(12345);
  Pcm part(10);
  std::size_t got = 0;
  while (got < part.size()) {
    const std::size_t n = file.Read(std::span<int16_t>(part).subspan(got));
    // A read of 0 samples would mean the end, and the loop would then never finish. Position 12345
    // is far enough from 30000 for that not to happen.
    ASSERT_GT(n, 0u);
    got += n;
  }
  EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 12345));
  EXPECT_THROW(file.Seek(30001), lowvox::Error);
  // A sink that throws: its exception comes out of the call that wrote.
  lowvox::OggEncoder failing([](std::span<const uint8_t>) { throw std::runtime_error("full"); },
                             lowvox::Flavor::k6500);
  EXPECT_THROW(failing.Write(input), std::runtime_error);
  // The second call does not pass on the sink's exception again but fails with the library's own
  // error type.
  EXPECT_THROW(failing.Write(input), lowvox::Error);  // the writer stays failed
}

// Each output stage of lowvox::DecoderOptions reaches the file's decoder: the samples are those
// the block API gives with that stage.
TEST(OggFile, CppDecoderOptionsChooseTheOutputStage) {
  const Bytes bytes = Encode(0, Speech(12000));
  struct Case {
    lowvox::DecoderOptions options;
    // The value that BlockApiDecode takes as its postfilter argument to produce the same output.
    int stage;
  };
  // When both options are set, the learned stage wins: the last case expects stage 2, the same as
  // learned alone.
  for (const Case& c : {Case{{}, 0}, Case{{.postfilter = true}, 1}, Case{{.learned = true}, 2},
                        Case{{.postfilter = true, .learned = true}, 2}}) {
    SCOPED_TRACE(c.stage);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    lowvox::OggFile file(in, c.options);
    EXPECT_EQ(file.ReadAll(), BlockApiDecode(bytes, c.stage));
  }
  // The two stages must differ for this input, or the cases above could not tell which one was
  // used.
  EXPECT_NE(BlockApiDecode(bytes, 1), BlockApiDecode(bytes, 2));
}

}  // namespace
