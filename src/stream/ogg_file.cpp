// The file API: an Ogg encoder over the block encoder and the Ogg writer, and a file reader over
// the Ogg demultiplexer and the decoder. The reader reads seekable input through once at open
// (demultiplexing only) to know its links, their lengths and damage, and seeks by bisection over
// the pages of a link.
#include <ogg/ogg.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "lowvox/file.h"
#include "stream/byte_source.h"
#include "stream/lvx_reader.h"
#include "stream/ogg_demux.h"
#include "stream/stream_headers.h"

namespace {

using lowvox::stream::BlocksFor;

// A null error pointer means the caller does not want the code.
void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

// Supplies stream serials and temporary file suffixes, which only need to differ from one another.
uint32_t RandomNumber() {
  try {
    std::random_device device;
    return static_cast<uint32_t>(device());
  } catch (...) {
    // No random source: the clock still tells two files apart.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
  }
}

// A short write counts as a failure of the whole call, reported as 1.
int WriteToFile(void* user, const uint8_t* data, size_t bytes) {
  return std::fwrite(data, 1, bytes, static_cast<std::FILE*>(user)) == bytes ? 0 : 1;
}

// An error after some bytes were read still returns those bytes. The stream's error flag stays
// set, so the next call that reads nothing reports -1.
long ReadFromFile(void* user, uint8_t* data, size_t bytes) {
  std::FILE* file = static_cast<std::FILE*>(user);
  const size_t n = std::fread(data, 1, bytes, file);
  if (n == 0 && std::ferror(file)) return -1;
  return static_cast<long>(n);
}

// fseeko also clears the end-of-file flag, so reading works again after the survey at open has run
// to the end of the file.
int SeekFile(void* user, int64_t offset) {
  return fseeko(static_cast<std::FILE*>(user), static_cast<off_t>(offset), SEEK_SET);
}

int64_t TellFile(void* user) {
  return static_cast<int64_t>(ftello(static_cast<std::FILE*>(user)));
}

// Matches KEY=value against a key, folding ASCII letters only, whatever the locale. The size test
// comes first so that comment[length] exists. The key "title" matches "TITLE=x" but not
// "TITLES=x", whose character 5 is S instead of the equals sign.
bool SameKey(const std::string& comment, const char* key) {
  const std::size_t length = std::strlen(key);
  if (comment.size() <= length || comment[length] != '=') return false;
  for (std::size_t i = 0; i < length; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(comment[i]) != lower(key[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Encoder ---------------------------------------------------------------------------------

struct LowvoxOggEncoder {
  LowvoxEncoder* encoder = nullptr;
  LowvoxOggWriter* writer = nullptr;
  int flavor = 0;
  int blockSamples = 0;
  uint32_t inputRate = 8000;
  uint32_t serial = 0;
  std::vector<std::string> comments;
  // Input waiting for a full block: the first pendingCount samples are valid. A block must fit, so
  // blockSamples may not exceed 288.
  std::array<int16_t, 288> pending{};
  int pendingCount = 0;
  // Samples the caller wrote. The zeros added by the drain are not counted, so this is the length
  // given to the writer at the end.
  uint64_t samples = 0;
  uint64_t blocks = 0;
  // Set by the first write, even one of no samples, and by the drain. From then on the rate,
  // serial and comments are fixed, because changing them replaces the writer.
  bool started = false;
  bool drained = false;
  // The first lasting error; Usable hands it back to later calls.
  int failure = LOWVOX_OK;
  lowvox_write_callback write = nullptr;
  void* user = nullptr;
  std::FILE* file = nullptr;
  std::string path;
  std::string tempPath;

  // The file is closed after the writer, which was given it as its callback argument. Destroying a
  // file encoder that was not drained removes the temporary file and leaves the target path
  // untouched.
  ~LowvoxOggEncoder() {
    lowvox_ogg_writer_destroy(writer);
    lowvox_encoder_destroy(encoder);
    DropFile();
  }
  // A null file means there is nothing to remove: either output goes to the caller's callback, or
  // the drain has already closed the file. That test keeps a second call harmless.
  void DropFile() {
    if (file != nullptr) {
      std::fclose(file);
      file = nullptr;
      std::remove(tempPath.c_str());
    }
  }
};

namespace {

// A writer with the encoder's current settings and comments; nothing is written yet. Without
// one the encoder cannot go on.
int MakeWriterOnce(LowvoxOggEncoder* e);
int MakeWriter(LowvoxOggEncoder* e) {
  int status;
  try {
    status = MakeWriterOnce(e);
  } catch (...) {
    status = LOWVOX_ERR_ALLOC_FAIL;
  }
  if (status != LOWVOX_OK) e->failure = status;
  return status;
}
// The flavor, rate and serial go in when the writer is created, so changing one means a new
// writer, with the kept comments added again in their original order.
int MakeWriterOnce(LowvoxOggEncoder* e) {
  lowvox_ogg_writer_destroy(e->writer);
  int error = LOWVOX_OK;
  e->writer =
      lowvox_ogg_writer_create(e->flavor, e->inputRate, e->serial, e->write, e->user, &error);
  if (e->writer == nullptr) return error;
  for (const std::string& c : e->comments) {
    if (const int status = lowvox_ogg_writer_add_comment(e->writer, c.c_str()); status != 0) {
      return status;
    }
  }
  return LOWVOX_OK;
}

// Takes ownership of e: on failure it is deleted here, which also closes and removes the temporary
// file. The write callback and its argument must be set before the call, because MakeWriter passes
// them on.
LowvoxOggEncoder* CreateEncoder(LowvoxOggEncoder* e, int flavor,
                                const LowvoxEncoderOptions* options, int* error) {
  int status = LOWVOX_OK;
  e->flavor = flavor;
  e->blockSamples = lowvox_block_samples(flavor);
  e->serial = RandomNumber();
  e->encoder = lowvox_encoder_create_with_options(flavor, options, &status);
  if (status == LOWVOX_OK) status = MakeWriter(e);
  if (status != LOWVOX_OK) {
    delete e;
    SetError(error, status);
    return nullptr;
  }
  SetError(error, LOWVOX_OK);
  return e;
}

// Codes one block from pending, so the caller must have filled blockSamples samples, with zeros if
// need be. If coding fails, pendingCount and blocks stay as they were. The block is counted before
// the writer's result is known.
int EncodePending(LowvoxOggEncoder* e) {
  uint8_t block[64];
  const int bytes =
      lowvox_encode(e->encoder, e->pending.data(), e->blockSamples, block, sizeof block);
  if (bytes < 0) return bytes;
  e->pendingCount = 0;
  ++e->blocks;
  return lowvox_ogg_writer_write_block(e->writer, block, bytes);
}

// The drained test comes before the stored failure, so after a drain, even a failed one, callers
// get LOWVOX_ERR_BAD_ARG instead of the drain's error.
int Usable(const LowvoxOggEncoder* e) {
  if (e == nullptr || e->drained) return LOWVOX_ERR_BAD_ARG;
  return e->failure;
}

}  // namespace

extern "C" {

LOWVOX_EXPORT LowvoxOggEncoder* lowvox_ogg_encoder_create_callbacks(
    lowvox_write_callback write, void* user, int flavor, const LowvoxEncoderOptions* options,
    int* error) {
  // A negative block size is how an unknown flavor shows itself; testing it here means nothing is
  // allocated for one.
  if (write == nullptr || lowvox_block_samples(flavor) < 0) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  try {
    LowvoxOggEncoder* e = new LowvoxOggEncoder;
    e->write = write;
    e->user = user;
    return CreateEncoder(e, flavor, options, error);
  } catch (...) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
}

// Output goes to a temporary file, and the target path changes only when the drain succeeds. An
// existing file there survives an encoder that fails or is abandoned.
LOWVOX_EXPORT LowvoxOggEncoder* lowvox_ogg_encoder_create_file(const char* path, int flavor,
                                                               const LowvoxEncoderOptions* options,
                                                               int* error) {
  if (path == nullptr || *path == '\0' || lowvox_block_samples(flavor) < 0) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  try {
    auto e = std::make_unique<LowvoxOggEncoder>();
    e->path = path;
    // A new file beside the target, renamed over it once the stream is complete.
    for (int attempt = 0; attempt < 16 && e->file == nullptr; ++attempt) {
      char suffix[32];
      // Eight hex digits: the number 0x1f makes the suffix .0000001f.part.
      std::snprintf(suffix, sizeof suffix, ".%08x.part", RandomNumber());
      e->tempPath = e->path + suffix;
      // The x mode refuses a name that already exists, so another encoder's temporary file is not
      // overwritten.
      e->file = std::fopen(e->tempPath.c_str(), "wbx");
      // Only a name already taken is worth another number. Other errors, such as a missing
      // directory, would repeat, so the loop stops.
      if (e->file == nullptr && errno != EEXIST) break;
    }
    if (e->file == nullptr) {
      SetError(error, LOWVOX_ERR_IO);
      return nullptr;
    }
    e->write = WriteToFile;
    e->user = e->file;
    // From release on, CreateEncoder is responsible for deleting the encoder on failure.
    return CreateEncoder(e.release(), flavor, options, error);
  } catch (...) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
}

// Allowed only before the first write. The rate is a creation argument of the writer, so the
// writer is built again; if that fails the encoder is unusable.
LOWVOX_EXPORT int lowvox_ogg_encoder_set_input_rate(LowvoxOggEncoder* encoder, uint32_t rate) {
  if (const int status = Usable(encoder); status != LOWVOX_OK) return status;
  if (encoder->started) return LOWVOX_ERR_BAD_ARG;
  encoder->inputRate = rate;
  return MakeWriter(encoder);
}

LOWVOX_EXPORT int lowvox_ogg_encoder_set_serial(LowvoxOggEncoder* encoder, uint32_t serial) {
  if (const int status = Usable(encoder); status != LOWVOX_OK) return status;
  if (encoder->started) return LOWVOX_ERR_BAD_ARG;
  encoder->serial = serial;
  return MakeWriter(encoder);
}

LOWVOX_EXPORT int lowvox_ogg_encoder_add_comment(LowvoxOggEncoder* encoder, const char* keyValue) {
  if (const int status = Usable(encoder); status != LOWVOX_OK) return status;
  if (encoder->started || keyValue == nullptr) return LOWVOX_ERR_BAD_ARG;
  // The writer judges the comment first, so one it refuses is not kept and would not make a later
  // rebuild fail.
  const int status = lowvox_ogg_writer_add_comment(encoder->writer, keyValue);
  if (status != LOWVOX_OK) return status;
  try {
    encoder->comments.emplace_back(keyValue);
  } catch (...) {
    // The writer has it but the encoder could not keep it: start the writer again without it.
    MakeWriter(encoder);
    return LOWVOX_ERR_ALLOC_FAIL;
  }
  return LOWVOX_OK;
}

// Gathers input of whatever length into whole blocks; a rest shorter than a block waits in pending
// for the next write or the drain. With blockSamples 288 and 200 samples pending, 100 new ones
// split into 88, which complete a block, and 12 that wait. An encoding or writing error is kept,
// and later writes return it.
LOWVOX_EXPORT int lowvox_ogg_encoder_write(LowvoxOggEncoder* encoder, const int16_t* pcm,
                                           size_t samples) {
  if (const int status = Usable(encoder); status != LOWVOX_OK) return status;
  if (pcm == nullptr && samples > 0) return LOWVOX_ERR_BAD_ARG;
  encoder->started = true;
  for (size_t at = 0; at < samples;) {
    const size_t n =
        std::min(samples - at, static_cast<size_t>(encoder->blockSamples - encoder->pendingCount));
    std::memcpy(encoder->pending.data() + encoder->pendingCount, pcm + at, n * sizeof(int16_t));
    encoder->pendingCount += static_cast<int>(n);
    encoder->samples += n;
    at += n;
    if (encoder->pendingCount == encoder->blockSamples) {
      if (const int status = EncodePending(encoder); status != LOWVOX_OK) {
        encoder->failure = status;
        return status;
      }
    }
  }
  return LOWVOX_OK;
}

// Completes the stream and, for a file encoder, moves it into place. It can be called once:
// drained is set before anything can fail, so a second call is refused.
LOWVOX_EXPORT int lowvox_ogg_encoder_drain(LowvoxOggEncoder* encoder) {
  if (const int status = Usable(encoder); status != LOWVOX_OK) return status;
  encoder->started = true;
  encoder->drained = true;
  // The encoder codes each sample LOWVOX_LOOKAHEAD samples late: zeros push the last ones out,
  // and the final granule trims the output to the samples written.
  const uint64_t needed = static_cast<uint64_t>(
      BlocksFor(static_cast<int64_t>(encoder->samples) + LOWVOX_PRESKIP, encoder->blockSamples));
  int status = LOWVOX_OK;
  // The first pass fills a partly filled block with zeros. EncodePending leaves pendingCount at 0,
  // so later passes code blocks of zeros alone, until the samples plus the pre-skip are covered.
  while (status == LOWVOX_OK && encoder->blocks < needed) {
    std::fill(encoder->pending.begin() + encoder->pendingCount,
              encoder->pending.begin() + encoder->blockSamples, int16_t{0});
    encoder->pendingCount = encoder->blockSamples;
    status = EncodePending(encoder);
  }
  if (status == LOWVOX_OK) status = lowvox_ogg_writer_finish(encoder->writer, encoder->samples);
  if (encoder->file != nullptr) {
    // Flushing brings out write errors still hidden in the stdio buffer while the file can still
    // be dropped as a whole.
    if (status == LOWVOX_OK && std::fflush(encoder->file) != 0) status = LOWVOX_ERR_IO;
    if (status == LOWVOX_OK) {
      const int closed = std::fclose(encoder->file);
      // After fclose the handle is gone even if closing failed. Clearing it keeps the destructor
      // from closing it again, and from removing anything once the stream is in place.
      encoder->file = nullptr;
      std::error_code failed;
      // The rename happens only after a clean close and replaces a file already at the path. The
      // error_code form reports failure without throwing.
      if (closed == 0) std::filesystem::rename(encoder->tempPath, encoder->path, failed);
      if (closed != 0 || failed) {
        std::remove(encoder->tempPath.c_str());
        status = LOWVOX_ERR_IO;
      }
    } else {
      encoder->DropFile();
    }
  }
  if (status != LOWVOX_OK) encoder->failure = status;
  return status;
}

LOWVOX_EXPORT void lowvox_ogg_encoder_destroy(LowvoxOggEncoder* encoder) {
  delete encoder;
}

}  // extern "C"

// ---- Reader ----------------------------------------------------------------------------------

namespace {

// Decoding starts this many samples before a seek target, so that the decoder's memories have
// forgotten where it started (measured on speech: within 1.4 s the output is bit-identical).
constexpr int64_t kPreRollSamples = 4 * 8000;
// Lost frames waiting for a good one are concealed once this many are pending, so one decode
// call's output stays small.
constexpr int kMaxPendingFrames = 56;
// Produce drains the decoder once 56 lost frames are pending, so a decode call begins with fewer
// than that. The 8 extra frames leave space for those of the block being decoded: 64 frames in
// all.
constexpr int kRoomSamples = (kMaxPendingFrames + 8) * LOWVOX_FRAME_SAMPLES;
// Bisection stops when the range is this small and reads the pages in it one by one.
constexpr int64_t kLinearBytes = 16384;

struct Link {
  LowvoxStreamInfo info{};
  std::string vendor;
  std::vector<std::string> comments;
  LowvoxStreamDamage damage{};
  int64_t declared = -1;    // the stream's declared length, -1 unknown
  int64_t blocks = 0;       // blocks delivered, lost ones included
  int64_t length = -1;      // samples a linear read returns, -1 until known
  int64_t first = 0;        // its first sample in the whole file
  int64_t startOffset = 0;  // its first page
  int64_t audioOffset = 0;  // its first audio page
  int64_t endOffset = 0;    // where the next link starts, or the end of the input
  int serial = 0;
  bool bisect = false;  // pages map to samples as a linear read has them
};

// The samples a linear read of a link gives: all its blocks decode, the pre-skip is dropped, and
// a declared length, less the blocks dropped at discontinuities, trims the end.
int64_t LinkLength(const LowvoxStreamInfo& info, int64_t blocks, int64_t declared,
                   const LowvoxStreamDamage& damage) {
  // Example: 10 blocks of 160 samples with a pre-skip of 100 give 1500. With a declared length of
  // 1400 and one dropped block the end moves to 1400 - 160 = 1240, and the smaller value wins.
  int64_t length = std::max<int64_t>(0, blocks * info.blockSamples - info.preSkip);
  if (declared >= 0) {
    length = std::min(length, declared - damage.droppedBlocks * info.blockSamples);
  }
  // The declared length less the dropped blocks can fall below zero, hence the second clamp.
  return std::max<int64_t>(0, length);
}

// A result of FindPage. A start of -1 means no page was found. The end is the offset just past the
// page, where reading can go on. A granule of -1 is Ogg's mark for a page on which no packet ends,
// so it gives no position.
struct FoundPage {
  int64_t start = -1;
  int64_t end = -1;
  uint32_t sequence = 0;
  int64_t granule = -1;
};

}  // namespace

// The state of one reader. links says what is known of the input, source, blocks and decoder form
// the chain that reads it, and out holds decoded samples not yet returned. After a successful open
// links has at least one entry and link is a valid index into it, which the query functions rely
// on.
struct LowvoxOggFile {
  LowvoxFileCallbacks callbacks{};
  void* user = nullptr;
  // Set only when the file was opened by path; input behind callbacks stays the caller's to close.
  std::FILE* owned = nullptr;
  LowvoxDecoderOptions options{};
  bool seekable = false;
  bool lvx = false;
  // Where the input stood at open, so a stream may begin in the middle of a larger file.
  int64_t base = 0;
  // Links passed over because NextLink could not read them.
  int skipped = 0;
  std::vector<Link> links;
  // An I/O or allocation error, after which read and seek return it without touching the input.
  int failure = LOWVOX_OK;

  // Reading state.
  std::unique_ptr<lowvox::stream::ByteSource> source;
  // Holds a raw pointer to source, so it must be destroyed before source is replaced or freed.
  std::unique_ptr<lowvox::stream::BlockSource> blocks;
  lowvox::stream::OggDemux* demux = nullptr;  // blocks, when the input is Ogg
  LowvoxDecoder* decoder = nullptr;
  std::size_t link = 0;
  bool linkDone = false;
  bool atEnd = false;
  // Counts the pre-skip, unlike skipUntil and next: a sample's link position is its decoded index
  // less the pre-skip.
  int64_t decoded = 0;    // samples decoded in the link, pre-skip included
  int64_t skipUntil = 0;  // link position from which samples are returned
  int64_t next = 0;       // link position of the next sample returned
  // Samples before outPos were already returned. Produce clears the buffer, so it may run only
  // once all of them are out.
  std::vector<int16_t> out;
  std::size_t outPos = 0;
  std::vector<int16_t> room;

  ~LowvoxOggFile() {
    lowvox_decoder_destroy(decoder);
    // The order follows who uses whom: the block source reads through the byte source, and that
    // one through the file handle.
    blocks.reset();
    source.reset();
    if (owned != nullptr) std::fclose(owned);
  }
};

namespace {

// Moves only the input itself. A block source made earlier knows nothing of it, so NewSource must
// follow before blocks are read again.
int SeekTo(LowvoxOggFile* f, int64_t offset) {
  return f->callbacks.seek(f->user, offset) == 0 ? LOWVOX_OK : LOWVOX_ERR_IO;
}

// A fresh demultiplexer (or .lvx reader) reading from offset, which must be where the input is.
void NewSource(LowvoxOggFile* f, int64_t offset) {
  // The block source points to the old byte source and must go first. The demux pointer refers to
  // the same object, so it is cleared with it.
  f->blocks.reset();
  f->demux = nullptr;
  f->source = std::make_unique<lowvox::stream::ByteSource>(f->callbacks.read, f->user);
  if (f->lvx) {
    f->blocks = std::make_unique<lowvox::stream::LvxReader>(f->source.get());
  } else {
    auto demux = std::make_unique<lowvox::stream::OggDemux>(f->source.get());
    // With the base set, the offsets the demultiplexer reports are input offsets, which SeekTo can
    // use directly.
    demux->SetBaseOffset(offset);
    f->demux = demux.get();
    f->blocks = std::move(demux);
  }
}

// A new decoder is the way to forget the audio before a jump or a link change. The flavor may
// differ from link to link.
int NewDecoder(LowvoxOggFile* f, int flavor) {
  lowvox_decoder_destroy(f->decoder);
  int error = LOWVOX_OK;
  f->decoder = lowvox_decoder_create_with_options(flavor, &f->options, &error);
  return error;
}

// Copies what the headers tell. Damage and declared length are left at their defaults, since they
// are settled only when the link has been read through.
Link LinkFrom(const lowvox::stream::BlockSource& b) {
  Link link;
  link.info = b.info;
  link.vendor = b.vendor;
  link.comments = b.comments;
  return link;
}

// Reads the input through from its start, one link after another, recording each.
int Survey(LowvoxOggFile* f) {
  uint8_t block[lowvox::stream::kMaxBlockBytes];
  int status = f->blocks->Open();
  if (status != LOWVOX_OK) return status;
  for (;;) {
    Link link = LinkFrom(*f->blocks);
    if (f->demux != nullptr) {
      link.startOffset = f->demux->linkStartOffset;
      link.audioOffset = f->demux->audioStartOffset;
      link.serial = f->demux->Serial();
    } else {
      link.startOffset = f->base;
    }
    int lost = 0;
    while ((status = f->blocks->Next(block, &lost)) > 0) ++link.blocks;
    if (status < 0) return status;
    // Read only now, after Next has returned 0, when the link's damage and declared length are
    // complete.
    link.damage = f->blocks->damage;
    link.declared = f->blocks->outputSamples;
    f->links.push_back(std::move(link));
    if (f->demux == nullptr) return LOWVOX_OK;
    for (;;) {
      status = f->blocks->NextLink();
      if (status >= 0) break;
      // Other errors mean that a link could not be read. It is counted and the search goes on, so
      // one bad link does not hide those after it.
      if (status == LOWVOX_ERR_IO || status == LOWVOX_ERR_ALLOC_FAIL) return status;
      ++f->skipped;
    }
    if (status == 0) {
      f->links.back().damage = f->blocks->damage;  // with what follows the last link
      f->links.back().endOffset = f->demux->SyncOffset();
      return LOWVOX_OK;
    }
    // Unreadable links passed over lie before this offset, inside the previous link's range.
    // FindPage's serial check passes over pages with other serials there.
    f->links.back().endOffset = f->demux->linkStartOffset;
  }
}

// Needs the complete survey: each link's first sample is the sum of the lengths before it.
void Finalize(LowvoxOggFile* f) {
  int64_t first = 0;
  for (Link& link : f->links) {
    link.length = LinkLength(link.info, link.blocks, link.declared, link.damage);
    link.first = first;
    first += link.length;
    // Seeking by pages trusts granule positions to say how many blocks came before. Damaged pages,
    // dropped blocks or a block count that differs from the declared length could make them
    // disagree with a linear read, so such links are decoded from their start instead.
    link.bisect =
        !f->lvx && link.declared >= 0 && link.damage.droppedBlocks == 0 &&
        link.damage.damagedPages == 0 &&
        link.blocks == BlocksFor(link.declared + link.info.preSkip, link.info.blockSamples);
  }
}

// Starts reading a link at its first page, decoding from its start.
int StartLink(LowvoxOggFile* f, std::size_t index, bool seekFirst) {
  // Without seekFirst the block source must already have the link's headers and stand at its
  // audio, as after Open, NextLink or Resume. The flavor for the new decoder is taken from it.
  f->link = index;
  if (seekFirst) {
    const int64_t offset = f->links[index].startOffset;
    if (const int status = SeekTo(f, offset); status != LOWVOX_OK) return status;
    NewSource(f, offset);
    if (const int status = f->blocks->Open(); status != LOWVOX_OK) return status;
  }
  f->linkDone = false;
  f->decoded = 0;
  f->skipUntil = 0;
  f->next = 0;
  f->out.clear();
  f->outPos = 0;
  return NewDecoder(f, f->blocks->info.flavor);
}

// The link position limit: the declared length less the dropped blocks, when known.
int64_t Limit(const LowvoxOggFile* f) {
  // The survey fixed the length of seekable input. On forward-only input the declared length can
  // become known while reading, so the limit is worked out anew for each batch, and INT64_MAX
  // stands for no trimming yet.
  if (f->seekable) return f->links[f->link].length;
  const auto& b = *f->blocks;
  if (b.outputSamples < 0) return INT64_MAX;
  return b.outputSamples - b.damage.droppedBlocks * b.info.blockSamples;
}

// Each decoded sample advances the position, whether kept or not. With a pre-skip of 100 the first
// sample is at -100, so 100 are dropped before position 0. After a seek, skipUntil drops the
// pre-roll in the same way.
void Emit(LowvoxOggFile* f, const int16_t* pcm, int count) {
  const int64_t limit = Limit(f);
  const int64_t preSkip = f->blocks->info.preSkip;
  for (int i = 0; i < count; ++i) {
    const int64_t position = f->decoded++ - preSkip;
    if (position >= f->skipUntil && position < limit) f->out.push_back(pcm[i]);
  }
}

// Decodes until samples are ready or the link ends (drained).
int Produce(LowvoxOggFile* f) {
  f->out.clear();
  f->outPos = 0;
  const int frames = f->blocks->info.blockSamples / LOWVOX_FRAME_SAMPLES;
  // One bit for each frame of a block: 3 frames give (1 << 3) - 1 = 7.
  const uint32_t fullMask = (1u << frames) - 1u;
  uint8_t block[lowvox::stream::kMaxBlockBytes];
  // One block may yield nothing to return, because it lies in the pre-skip or pre-roll, or because
  // its frames are lost and held back. The loop therefore goes on until something is kept.
  while (f->out.empty() && !f->linkDone) {
    int lost = 0;
    const int result = f->blocks->Next(block, &lost);
    if (result < 0) return result;
    int n = 0;
    if (result == 0) {
      // The end of the link: lost frames still pending come out concealed.
      while ((n = lowvox_decoder_drain(f->decoder, f->room.data(), kRoomSamples)) > 0) {
        Emit(f, f->room.data(), n);
      }
      if (n < 0) return n;
      // The drained samples may still be waiting in out. The read function returns those before it
      // acts on this flag.
      f->linkDone = true;
      if (!f->seekable) {
        // Copied now because the block source will move on to the next link, and there was no
        // survey to record these values.
        Link& link = f->links[f->link];
        link.damage = f->blocks->damage;
        link.declared = f->blocks->outputSamples;
      }
      break;
    }
    // A lost block passes a mask of 0, marking none of its frames as received. The contents of
    // block do not matter then.
    n = lowvox_decode(f->decoder, block, f->blocks->info.blockBytes, lost ? 0u : fullMask,
                      f->room.data(), kRoomSamples);
    if (n < 0) return n;
    Emit(f, f->room.data(), n);
    // Checked after each decode, so that a long loss comes out in pieces that fit into room.
    if (lowvox_decoder_pending_lost_frames(f->decoder) >= kMaxPendingFrames) {
      n = lowvox_decoder_drain(f->decoder, f->room.data(), kRoomSamples);
      if (n < 0) return n;
      Emit(f, f->room.data(), n);
    }
  }
  return LOWVOX_OK;
}

// Moves on to the next readable link: 1, 0 when there is none, or an error.
int AdvanceLink(LowvoxOggFile* f) {
  if (f->demux == nullptr) return 0;
  if (f->seekable) {
    // The survey knows the last readable link, so nothing after it needs to be read again.
    if (f->link + 1 >= f->links.size()) return 0;
    // The demultiplexer reads on from where it is; unreadable links are passed over as at open.
  }
  int status;
  for (;;) {
    status = f->blocks->NextLink();
    if (status >= 0) break;
    if (status == LOWVOX_ERR_IO || status == LOWVOX_ERR_ALLOC_FAIL) return status;
    // For seekable input the survey has already counted these.
    if (!f->seekable) ++f->skipped;
  }
  if (status == 0) return 0;
  const std::size_t index = f->link + 1;
  if (!f->seekable) {
    Link link = LinkFrom(*f->blocks);
    const Link& before = f->links.back();
    // At this point next is the number of samples the link returned, so it gives the new link's
    // place. It must be used before StartLink resets it, and before is a reference that push_back
    // may invalidate.
    link.first = before.first + f->next;
    f->links.push_back(std::move(link));
  }
  status = StartLink(f, index, false);
  return status == LOWVOX_OK ? 1 : status;
}

// The next good page of the link's serial that starts at or after offset and before limit.
int FindPage(LowvoxOggFile* f, int serial, int64_t offset, int64_t limit, FoundPage* found) {
  *found = FoundPage{};
  // This search reads the input directly through its own sync state, so it leaves the input at an
  // arbitrary place. The caller must seek before reading blocks.
  if (const int status = SeekTo(f, offset); status != LOWVOX_OK) return status;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  int64_t fed = offset;
  int status = LOWVOX_OK;
  for (;;) {
    ogg_page page;
    const long result = ogg_sync_pageseek(&sync, &page);
    // The offset of the next unused byte after this call. From offset 1000, with 4096 bytes fed
    // and a page of 300 returned, it is 5096 - (4096 - 300) = 1300, so the page started at 1000.
    const int64_t at = fed - (sync.fill - sync.returned);
    if (result > 0) {
      const int64_t start = at - result;
      if (start >= limit) break;
      // Pages of other streams are passed over, and so are beginning-of-stream pages, which hold
      // headers and no position to resume from.
      if (ogg_page_serialno(&page) == serial && !ogg_page_bos(&page)) {
        found->start = start;
        found->end = at;
        found->sequence = static_cast<uint32_t>(ogg_page_pageno(&page));
        found->granule = ogg_page_granulepos(&page);
        break;
      }
      continue;
    }
    // A negative result means bytes were skipped in search of a page; a start in the middle of a
    // page makes this normal.
    if (result < 0) {
      if (at >= limit) break;
      continue;
    }
    // 65307 bytes is the largest Ogg page: 27 of header, 255 of segment table and 255 * 255 of
    // data.
    if (at >= limit + 65307) break;
    char* buffer = ogg_sync_buffer(&sync, 4096);
    if (buffer == nullptr) {
      status = LOWVOX_ERR_ALLOC_FAIL;
      break;
    }
    const long n = f->callbacks.read(f->user, reinterpret_cast<uint8_t*>(buffer), 4096);
    // A callback that claims more bytes than it was asked for is treated as failed, since the sync
    // buffer has room for only 4096.
    if (n < 0 || n > 4096) {
      status = LOWVOX_ERR_IO;
      break;
    }
    // The end of the input is no error: the status stays LOWVOX_OK and found->start stays -1.
    if (n == 0) break;
    ogg_sync_wrote(&sync, n);
    fed += n;
  }
  // The failures above break instead of returning, so that the sync buffer is freed here on each
  // way out of the loop.
  ogg_sync_clear(&sync);
  return status;
}

// Positions the reader at a link position: the decoder starts at a page found by bisection
// kPreRollSamples before it, or at the link's start.
int SeekInLink(LowvoxOggFile* f, std::size_t index, int64_t target) {
  const Link& link = f->links[index];
  // Granule positions include the pre-skip, so it is added back. Target 100000 with a pre-skip of
  // 100 gives 100100 - 32000 = 68100. At zero or below, the target is so near the start that
  // decoding begins there.
  const int64_t startGranule = target + link.info.preSkip - kPreRollSamples;
  FoundPage best;
  if (link.bisect && startGranule > 0) {
    int64_t lo = link.audioOffset;
    int64_t hi = link.endOffset;
    FoundPage page;
    // best is the latest suitable page found so far and lo is the offset just after it. A suitable
    // page moves lo past mid, and the other outcomes bring hi down to mid, so the range shrinks
    // each time.
    while (hi - lo > kLinearBytes) {
      const int64_t mid = lo + (hi - lo) / 2;
      // FindPage fails only with I/O or allocation errors. Guarded makes both permanent, so the
      // old block source is not read again from the moved input.
      if (const int status = FindPage(f, link.serial, mid, hi, &page); status != LOWVOX_OK) {
        return status;
      }
      if (page.start >= 0 && page.granule >= 0 && page.granule <= startGranule) {
        best = page;
        lo = page.end;
      } else {
        // Also taken when no page was found or the page has no granule. That can only lead to an
        // earlier start, which costs more decoding but still reaches the target.
        hi = mid;
      }
    }
    for (;;) {
      if (const int status = FindPage(f, link.serial, lo, hi, &page); status != LOWVOX_OK) {
        return status;
      }
      // Pages without a granule are walked over here, because a suitable page may follow them.
      if (page.start < 0 || (page.granule >= 0 && page.granule > startGranule)) break;
      if (page.granule >= 0) best = page;
      lo = page.end;
    }
  }
  // No page fits, or the link cannot be bisected: decoding from the first page still gives the
  // right samples, only more slowly.
  if (best.start < 0) {
    if (const int status = StartLink(f, index, true); status != LOWVOX_OK) return status;
  } else {
    if (const int status = SeekTo(f, best.end); status != LOWVOX_OK) return status;
    NewSource(f, best.end);
    if (const int status = f->demux->Resume(link.info, link.serial, best.sequence, best.granule);
        status != LOWVOX_OK) {
      return status;
    }
    if (const int status = StartLink(f, index, false); status != LOWVOX_OK) return status;
    // Set after StartLink, which resets it to 0. A granule of 48000 with blocks of 160 samples
    // means 300 blocks came before, so the next decoded sample is number 48000, pre-skip included.
    f->decoded = BlocksFor(best.granule, link.info.blockSamples) * link.info.blockSamples;
  }
  f->skipUntil = target;
  // Set at once, so that the tell function reports the target before anything has been read.
  f->next = target;
  return LOWVOX_OK;
}

// Runs a step for the C functions, turning exceptions into an error code so that none crosses the
// C boundary. I/O and allocation errors are kept and end further reading. Other errors are
// returned but not kept.
template <typename Step>
int Guarded(LowvoxOggFile* f, Step step) {
  int status;
  try {
    status = step();
  } catch (...) {
    status = LOWVOX_ERR_ALLOC_FAIL;
  }
  if (status == LOWVOX_ERR_IO || status == LOWVOX_ERR_ALLOC_FAIL) f->failure = status;
  return status;
}

int Open(LowvoxOggFile* f) {
  uint8_t magic[4];
  lowvox::stream::ByteSource probe(f->callbacks.read, f->user);
  const long n = probe.ReadFull(magic, sizeof magic);
  if (n < 0) return static_cast<int>(n);
  if (n == 4 && std::memcmp(magic, lowvox::stream::kLvxMagic, 4) == 0) {
    f->lvx = true;
  } else if (n == 4 && std::memcmp(magic, "OggS", 4) == 0) {
    f->lvx = false;
  } else if (n < 4 &&
             (std::memcmp(magic, "OggS", static_cast<std::size_t>(n)) == 0 ||
              std::memcmp(magic, lowvox::stream::kLvxMagic, static_cast<std::size_t>(n)) == 0)) {
    // Input that ends inside a magic it matches so far is cut short. Empty input lands here as
    // well, since comparing 0 bytes finds no difference.
    return LOWVOX_ERR_TRUNCATED;
  } else {
    return LOWVOX_ERR_NOT_LOWVOX;
  }
  f->room.resize(kRoomSamples);
  f->out.reserve(kRoomSamples);
  if (f->seekable) {
    if (const int status = SeekTo(f, f->base); status != LOWVOX_OK) return status;
    NewSource(f, f->base);
    if (const int status = Survey(f); status != LOWVOX_OK) return status;
    Finalize(f);
    // The survey has used up the input, so the first link is sought and its headers read once
    // more.
    return StartLink(f, 0, true);
  }
  // Forward only: the magic goes back in front of the rest.
  NewSource(f, 0);
  // Must come before Open, which expects to meet the stream from its first byte.
  f->source->Unread(magic, 4);
  if (const int status = f->blocks->Open(); status != LOWVOX_OK) return status;
  // The link is recorded before StartLink so that links is not empty once the file is open.
  f->links.push_back(LinkFrom(*f->blocks));
  return StartLink(f, 0, false);
}

// Owns the reader throughout: on failure the unique_ptr destroys it, closing the file if it was
// opened by path.
LowvoxOggFile* OpenFile(std::unique_ptr<LowvoxOggFile> f, const LowvoxDecoderOptions* options,
                        int* error) {
  int status = LOWVOX_OK;
  try {
    // The caller's record is checked as the decoder reads it (its size included), before
    // anything is read; then its first `size` bytes are kept over the defaults.
    lowvox_decoder_options_init(&f->options);
    LowvoxDecoder* check = lowvox_decoder_create_with_options(0, options, &status);
    lowvox_decoder_destroy(check);
    if (status == LOWVOX_OK && options != nullptr) {
      // A shorter record from the caller leaves the defaults in the fields it lacks, and a longer
      // one is cut to the fields known here. The size is then set to match the complete record.
      const std::size_t bytes = std::min<std::size_t>(options->size, sizeof f->options);
      std::memcpy(&f->options, options, bytes);
      f->options.size = sizeof f->options;
    }
    if (status == LOWVOX_OK) {
      // Seeking needs both callbacks. A negative position from tell makes the input forward-only
      // instead of failing the open.
      if (f->callbacks.seek != nullptr && f->callbacks.tell != nullptr) {
        f->base = f->callbacks.tell(f->user);
        f->seekable = f->base >= 0;
      }
      status = Open(f.get());
    }
  } catch (...) {
    status = LOWVOX_ERR_ALLOC_FAIL;
  }
  SetError(error, status);
  return status == LOWVOX_OK ? f.release() : nullptr;
}

// A negative index means the link being read. An index past the end gives null, which the callers
// turn into an error or a null result.
const Link* LinkAt(const LowvoxOggFile* f, int link) {
  if (f == nullptr) return nullptr;
  if (link < 0) return &f->links[f->link];
  if (static_cast<std::size_t>(link) >= f->links.size()) return nullptr;
  return &f->links[static_cast<std::size_t>(link)];
}

}  // namespace

extern "C" {

LOWVOX_EXPORT LowvoxOggFile* lowvox_ogg_file_open_callbacks(const LowvoxFileCallbacks* callbacks,
                                                            void* user,
                                                            const LowvoxDecoderOptions* options,
                                                            int* error) {
  if (callbacks == nullptr || callbacks->read == nullptr) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  std::unique_ptr<LowvoxOggFile> f(new (std::nothrow) LowvoxOggFile);
  if (f == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  // The record is copied, so the caller's may go away; user is kept as a pointer and must outlive
  // the reader.
  f->callbacks = *callbacks;
  f->user = user;
  return OpenFile(std::move(f), options, error);
}

LOWVOX_EXPORT LowvoxOggFile* lowvox_ogg_file_open_path(const char* path,
                                                       const LowvoxDecoderOptions* options,
                                                       int* error) {
  if (path == nullptr) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  std::unique_ptr<LowvoxOggFile> f(new (std::nothrow) LowvoxOggFile);
  if (f == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  // Stored in owned straight away, so the failures that follow close the file through the
  // destructor.
  f->owned = std::fopen(path, "rb");
  if (f->owned == nullptr) {
    SetError(error, LOWVOX_ERR_IO);
    return nullptr;
  }
  f->callbacks.read = ReadFromFile;
  f->callbacks.seek = SeekFile;
  f->callbacks.tell = TellFile;
  f->user = f->owned;
  return OpenFile(std::move(f), options, error);
}

LOWVOX_EXPORT void lowvox_ogg_file_destroy(LowvoxOggFile* file) {
  delete file;
}

LOWVOX_EXPORT int lowvox_ogg_file_seekable(const LowvoxOggFile* file) {
  if (file == nullptr) return LOWVOX_ERR_BAD_ARG;
  return file->seekable ? 1 : 0;
}

// On forward-only input this counts the links met so far and grows as reading goes on.
LOWVOX_EXPORT int lowvox_ogg_file_link_count(const LowvoxOggFile* file) {
  if (file == nullptr) return LOWVOX_ERR_BAD_ARG;
  return static_cast<int>(file->links.size());
}

LOWVOX_EXPORT int lowvox_ogg_file_current_link(const LowvoxOggFile* file) {
  if (file == nullptr) return LOWVOX_ERR_BAD_ARG;
  return static_cast<int>(file->link);
}

LOWVOX_EXPORT int lowvox_ogg_file_skipped_links(const LowvoxOggFile* file) {
  if (file == nullptr) return LOWVOX_ERR_BAD_ARG;
  return file->skipped;
}

// A negative link means the whole input here, not the current link as in the info and comment
// functions. The total is the end of the last link, and forward-only input is refused because its
// length is not known.
LOWVOX_EXPORT int64_t lowvox_ogg_file_pcm_total(const LowvoxOggFile* file, int link) {
  if (file == nullptr || !file->seekable) return LOWVOX_ERR_BAD_ARG;
  if (link < 0) {
    const Link& last = file->links.back();
    return last.first + last.length;
  }
  const Link* l = LinkAt(file, link);
  return l != nullptr ? l->length : LOWVOX_ERR_BAD_ARG;
}

LOWVOX_EXPORT int lowvox_ogg_file_info(const LowvoxOggFile* file, int link,
                                       LowvoxStreamInfo* info) {
  const Link* l = LinkAt(file, link);
  if (l == nullptr || info == nullptr) return LOWVOX_ERR_BAD_ARG;
  *info = l->info;
  return LOWVOX_OK;
}

// The string belongs to the reader. On forward-only input, reading on into another link can move
// it, so a caller should copy what it wants to keep.
LOWVOX_EXPORT const char* lowvox_ogg_file_vendor(const LowvoxOggFile* file, int link) {
  const Link* l = LinkAt(file, link);
  return l != nullptr ? l->vendor.c_str() : nullptr;
}

LOWVOX_EXPORT int lowvox_ogg_file_comment_count(const LowvoxOggFile* file, int link) {
  const Link* l = LinkAt(file, link);
  return l != nullptr ? static_cast<int>(l->comments.size()) : LOWVOX_ERR_BAD_ARG;
}

LOWVOX_EXPORT const char* lowvox_ogg_file_comment(const LowvoxOggFile* file, int link, int index) {
  const Link* l = LinkAt(file, link);
  if (l == nullptr || index < 0 || static_cast<std::size_t>(index) >= l->comments.size()) {
    return nullptr;
  }
  return l->comments[static_cast<std::size_t>(index)].c_str();
}

// Returns the value of the first comment with this key, as a pointer into the stored string. For
// "TITLE=Dawn" and the key "title" it skips 5 + 1 characters and gives "Dawn".
LOWVOX_EXPORT const char* lowvox_ogg_file_tag(const LowvoxOggFile* file, int link,
                                              const char* key) {
  const Link* l = LinkAt(file, link);
  if (l == nullptr || key == nullptr) return nullptr;
  for (const std::string& c : l->comments) {
    if (SameKey(c, key)) return c.c_str() + std::strlen(key) + 1;
  }
  return nullptr;
}

// A negative link asks for the sum over the links, where truncated is set if it is set for one of
// them.
LOWVOX_EXPORT int lowvox_ogg_file_damage(const LowvoxOggFile* file, int link,
                                         LowvoxStreamDamage* damage) {
  if (file == nullptr || damage == nullptr) return LOWVOX_ERR_BAD_ARG;
  const auto of = [&](std::size_t index) {
    // Forward-only input: the current link's damage is what was met so far.
    if (!file->seekable && index == file->link && file->blocks != nullptr) {
      return file->blocks->damage;
    }
    return file->links[index].damage;
  };
  if (link >= 0) {
    if (static_cast<std::size_t>(link) >= file->links.size()) return LOWVOX_ERR_BAD_ARG;
    *damage = of(static_cast<std::size_t>(link));
    return LOWVOX_OK;
  }
  LowvoxStreamDamage sum{};
  for (std::size_t i = 0; i < file->links.size(); ++i) {
    const LowvoxStreamDamage d = of(i);
    sum.lostBlocks += d.lostBlocks;
    sum.damagedPages += d.damagedPages;
    sum.gaps += d.gaps;
    sum.truncated |= d.truncated;
    sum.discontinuities += d.discontinuities;
    sum.droppedBlocks += d.droppedBlocks;
  }
  *damage = sum;
  return LOWVOX_OK;
}

// One call returns samples of a single link, so the count may be less than maxSamples before the
// end; only 0 means the end. The link is written only when samples are returned.
LOWVOX_EXPORT int lowvox_ogg_file_read(LowvoxOggFile* file, int16_t* pcm, int maxSamples,
                                       int* link) {
  if (file == nullptr || pcm == nullptr || maxSamples <= 0) return LOWVOX_ERR_BAD_ARG;
  if (file->failure != LOWVOX_OK) return file->failure;
  return Guarded(file, [&]() -> int {
    for (;;) {
      if (file->atEnd) return 0;
      // Waiting samples go out before linkDone is looked at; otherwise the end of each link would
      // be lost.
      if (file->outPos < file->out.size()) {
        const std::size_t n =
            std::min(file->out.size() - file->outPos, static_cast<std::size_t>(maxSamples));
        std::memcpy(pcm, file->out.data() + file->outPos, n * sizeof(int16_t));
        file->outPos += n;
        file->next += static_cast<int64_t>(n);
        if (link != nullptr) *link = static_cast<int>(file->link);
        return static_cast<int>(n);
      }
      if (file->linkDone) {
        const int status = AdvanceLink(file);
        if (status < 0) return status;
        if (status == 0) {
          // All samples of the last link have been returned by now, so next is its length.
          if (!file->seekable) file->links[file->link].length = file->next;
          file->atEnd = true;
          return 0;
        }
        // The new link has no samples ready yet and may even turn out to be empty, so the loop
        // starts over.
        continue;
      }
      if (const int status = Produce(file); status != LOWVOX_OK) return status;
    }
  });
}

LOWVOX_EXPORT int lowvox_ogg_file_seek(LowvoxOggFile* file, int64_t sample) {
  if (file == nullptr || !file->seekable) return LOWVOX_ERR_BAD_ARG;
  if (file->failure != LOWVOX_OK) return file->failure;
  const int64_t total = lowvox_ogg_file_pcm_total(file, -1);
  // A sample equal to the total is allowed and places the reader at the end, where the next read
  // returns 0.
  if (sample < 0 || sample > total) return LOWVOX_ERR_BAD_ARG;
  return Guarded(file, [&]() -> int {
    // A seek after the end makes the file readable again.
    file->atEnd = false;
    // The link holding the sample; the end of the file is the end of the last link.
    std::size_t index = 0;
    // Links without samples are passed over. With lengths 100, 0 and 50, sample 100 falls in the
    // third link, at its position 0.
    while (index + 1 < file->links.size() &&
           sample >= file->links[index].first + file->links[index].length) {
      ++index;
    }
    return SeekInLink(file, index, sample - file->links[index].first);
  });
}

// The position in the whole input of the next sample to be returned, not of the last one decoded.
LOWVOX_EXPORT int64_t lowvox_ogg_file_tell(const LowvoxOggFile* file) {
  if (file == nullptr) return LOWVOX_ERR_BAD_ARG;
  return file->links[file->link].first + file->next;
}

}  // extern "C"
