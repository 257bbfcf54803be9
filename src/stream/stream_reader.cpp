// The stream reader's C interface: the first four bytes choose the Ogg demultiplexer or the legacy
// .lvx reader, which then deliver blocks in stream order.
#include <cstring>
#include <memory>
#include <new>

#include "lowvox/stream.h"
#include "stream/byte_source.h"
#include "stream/lvx_reader.h"
#include "stream/ogg_demux.h"
#include "stream/stream_headers.h"

// Owns the byte source and the format reader built on it. Members are destroyed in reverse order,
// so blocks, which is handed a pointer to source, goes first; keep source declared above it.
struct LowvoxStreamReader {
  LowvoxStreamReader(lowvox_read_callback read, void* user) : source(read, user) {}
  lowvox::stream::ByteSource source;
  std::unique_ptr<lowvox::stream::BlockSource> blocks;
  int failure = LOWVOX_OK;  // a read error stops the reader for good
};

namespace {

void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

// Reads the magic and makes the reader for it: LOWVOX_OK, or the error to report.
int ChooseFormat(LowvoxStreamReader* reader) {
  uint8_t magic[4];
  const long n = reader->source.ReadFull(magic, sizeof magic);
  // A negative count is itself the error code and goes straight to the caller.
  if (n < 0) return static_cast<int>(n);
  // Puts the magic back, so that the chosen format reader starts from the first byte of the
  // stream.
  reader->source.Unread(magic, static_cast<std::size_t>(n));
  const auto starts = [&](const char* expected) {
    // Compares only the n bytes that arrived, hence the separate tests for a full four. With n = 0
    // it matches anything, so an empty stream ends up as truncated, as does "Og", while "Ox" is
    // not lowvox.
    return std::memcmp(magic, expected, static_cast<std::size_t>(n)) == 0;
  };
  const std::size_t got = static_cast<std::size_t>(n);
  if (got == sizeof magic && starts("OggS")) {
    reader->blocks.reset(new (std::nothrow) lowvox::stream::OggDemux(&reader->source));
  } else if (got == sizeof magic && starts(lowvox::stream::kLvxMagic)) {
    reader->blocks.reset(new (std::nothrow) lowvox::stream::LvxReader(&reader->source));
  } else if (got < sizeof magic && (starts("OggS") || starts(lowvox::stream::kLvxMagic))) {
    return LOWVOX_ERR_TRUNCATED;  // the start of a magic, then nothing
  } else {
    return LOWVOX_ERR_NOT_LOWVOX;
  }
  // The nothrow allocations above leave blocks null on failure.
  return reader->blocks != nullptr ? LOWVOX_OK : LOWVOX_ERR_ALLOC_FAIL;
}

// Runs a reading step: a failed read or allocation stops the reader for good, and no exception
// leaves the C interface.
template <typename Step>
int Guarded(LowvoxStreamReader* reader, Step step) {
  int result;
  try {
    result = step();
  } catch (...) {
    // Whatever the exception's type, the caller sees an allocation failure.
    result = LOWVOX_ERR_ALLOC_FAIL;
  }
  // Other errors are returned but not stored, so a later call runs its step again.
  if (result == LOWVOX_ERR_IO || result == LOWVOX_ERR_ALLOC_FAIL) reader->failure = result;
  return result;
}

}  // namespace

extern "C" {

// Builds the reader, picks the format and opens it. A reader is returned only when all three
// succeed, so blocks is never null in one the caller holds, and the functions below use it without
// a check. On failure the result is null and the code goes to error, if given.
LOWVOX_EXPORT LowvoxStreamReader* lowvox_stream_reader_open(lowvox_read_callback read, void* user,
                                                            int* error) {
  if (read == nullptr) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  LowvoxStreamReader* reader = new (std::nothrow) LowvoxStreamReader(read, user);
  if (reader == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  int status = LOWVOX_ERR_ALLOC_FAIL;
  try {
    status = ChooseFormat(reader);
    if (status == LOWVOX_OK) status = reader->blocks->Open();
  } catch (...) {
    status = LOWVOX_ERR_ALLOC_FAIL;
  }
  if (status != LOWVOX_OK) {
    // Nothing else owns the half-built reader here, so it is freed before the error is reported.
    delete reader;
    SetError(error, status);
    return nullptr;
  }
  SetError(error, LOWVOX_OK);
  return reader;
}

LOWVOX_EXPORT void lowvox_stream_reader_destroy(LowvoxStreamReader* reader) {
  // Deleting null does nothing, so a null reader is accepted.
  delete reader;
}

LOWVOX_EXPORT int lowvox_stream_reader_info(const LowvoxStreamReader* reader,
                                            LowvoxStreamInfo* info) {
  if (reader == nullptr || info == nullptr) return LOWVOX_ERR_BAD_ARG;
  *info = reader->blocks->info;
  return LOWVOX_OK;
}

LOWVOX_EXPORT const char* lowvox_stream_reader_vendor(const LowvoxStreamReader* reader) {
  if (reader == nullptr) return nullptr;
  // The pointer refers to the reader's own string: it must not be freed, and it dies with the
  // reader.
  return reader->blocks->vendor.c_str();
}

LOWVOX_EXPORT int lowvox_stream_reader_comment_count(const LowvoxStreamReader* reader) {
  if (reader == nullptr) return LOWVOX_ERR_BAD_ARG;
  return static_cast<int>(reader->blocks->comments.size());
}

LOWVOX_EXPORT const char* lowvox_stream_reader_comment(const LowvoxStreamReader* reader,
                                                       int index) {
  // An index out of range gives null, like a null reader; valid indexes run from 0 to the comment
  // count minus one.
  if (reader == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= reader->blocks->comments.size()) {
    return nullptr;
  }
  return reader->blocks->comments[static_cast<std::size_t>(index)].c_str();
}

LOWVOX_EXPORT int lowvox_stream_reader_next_block(LowvoxStreamReader* reader, uint8_t* block,
                                                  int maxBytes, int* lost) {
  if (reader == nullptr || block == nullptr || lost == nullptr) return LOWVOX_ERR_BAD_ARG;
  // A stored failure is repeated without touching the source again.
  if (reader->failure != LOWVOX_OK) return reader->failure;
  const int bytes = reader->blocks->info.blockBytes;
  // Checked before Next, so a buffer that is too small consumes no block and the caller can retry
  // with a larger one.
  if (maxBytes < bytes) return LOWVOX_ERR_BUFFER_TOO_SMALL;
  const int result = Guarded(reader, [&] { return reader->blocks->Next(block, lost); });
  if (result < 0) return result;
  // Next's positive result only says that a block was delivered; the caller gets the block's size
  // in bytes instead, and 0 stays 0.
  return result == 0 ? 0 : bytes;
}

LOWVOX_EXPORT int lowvox_stream_reader_next_link(LowvoxStreamReader* reader) {
  if (reader == nullptr) return LOWVOX_ERR_BAD_ARG;
  if (reader->failure != LOWVOX_OK) return reader->failure;
  // Shares the stored failure with lowvox_stream_reader_next_block: a read or allocation error in
  // either one stops both.
  return Guarded(reader, [&] { return reader->blocks->NextLink(); });
}

LOWVOX_EXPORT int64_t lowvox_stream_reader_output_samples(const LowvoxStreamReader* reader) {
  if (reader == nullptr) return LOWVOX_ERR_BAD_ARG;
  // Does not look at failure, so the count can still be read after the reader has stopped.
  return reader->blocks->outputSamples;
}

LOWVOX_EXPORT int lowvox_stream_reader_damage(const LowvoxStreamReader* reader,
                                              LowvoxStreamDamage* damage) {
  // Like the sample count, the damage report stays available after a failure, and it is copied
  // out, so later reading does not alter the caller's struct.
  if (reader == nullptr || damage == nullptr) return LOWVOX_ERR_BAD_ARG;
  *damage = reader->blocks->damage;
  return LOWVOX_OK;
}

}  // extern "C"
