#include "bitstream/frame.h"

#include <cstring>

namespace lowvox {

const uint32_t kFieldWidthsMode0[kFrameWords] = {
    1, 6, 7, 7, 7, 5,  // mode word, LSF splits
    8, 9, 9, 9, 7,     // subframe 0
    5, 9, 9, 9, 7,     // subframe 1
    5, 9, 9, 9, 7,     // subframe 2
};

const uint32_t kFieldWidthsMode1[kFrameWords] = {
    1, 6, 7, 7, 7, 5,  // mode word, LSF splits
    8, 5, 5, 5, 7,     // subframe 0
    5, 5, 5, 5, 7,     // subframe 1
    5, 5, 5, 5, 7,     // subframe 2
};

namespace {

template <typename Params, typename Word>
Word& SelectWord(Params& params, int32_t word) {
  if (word == 0) return params.mode;
  if (word <= 5) return params.lsfIndex[word - 1];
  auto& sub = params.subframe[(word - 6) / 5];
  switch ((word - 6) % 5) {
    case 0:
      return sub.pitchIndex;
    case 4:
      return sub.gainIndex;
    default:
      return sub.fcbIndex[(word - 6) % 5 - 1];
  }
}

const uint32_t* WidthTable(uint32_t mode) {
  return mode == 0 ? kFieldWidthsMode0 : kFieldWidthsMode1;
}

// The value bits of a field as a little-endian byte string, so that CopyBits can move them.
void WordToBytes(uint32_t value, uint8_t bytes[4]) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t& FrameWord(FrameParams& params, int32_t word) {
  return SelectWord<FrameParams, uint32_t>(params, word);
}

uint32_t FrameWord(const FrameParams& params, int32_t word) {
  return SelectWord<const FrameParams, const uint32_t>(params, word);
}

void CopyBits(uint8_t* dst, const uint8_t* src, int32_t dstBit, int32_t srcBit, int32_t count) {
  if (count <= 0) return;
  uint32_t s = static_cast<uint32_t>(srcBit);
  uint32_t d = static_cast<uint32_t>(dstBit);
  uint32_t left = static_cast<uint32_t>(count);
  if ((s & 7u) == 0 && (d & 7u) == 0) {
    // Both byte-aligned (a packet's first frame): the whole bytes at once, the rest below.
    const uint32_t whole = left >> 3;
    std::memcpy(dst + (d >> 3), src + (s >> 3), whole);
    s += 8u * whole;
    d += 8u * whole;
    left -= 8u * whole;
  }
  // Up to one destination byte per step: the bits that fit from d to the end of its byte,
  // gathered from at most two source bytes (the second read only when the bits reach it).
  while (left > 0) {
    const uint32_t room = 8u - (d & 7u);
    const uint32_t n = left < room ? left : room;
    const uint32_t shift = s & 7u;
    uint32_t bits = static_cast<uint32_t>(src[s >> 3]) >> shift;
    if (shift + n > 8u) bits |= static_cast<uint32_t>(src[(s >> 3) + 1]) << (8u - shift);
    const uint32_t mask = ((1u << n) - 1u) << (d & 7u);
    uint8_t& out = dst[d >> 3];
    out = static_cast<uint8_t>((out & ~mask) | ((bits << (d & 7u)) & mask));
    s += n;
    d += n;
    left -= n;
  }
}

void PackFrame(const FrameParams& params, uint8_t* frame) {
  const uint32_t* widths = WidthTable(params.mode);
  int32_t position = 0;
  for (int32_t word = 1; word < kFrameWords; ++word) {
    uint8_t value[4];
    WordToBytes(FrameWord(params, word), value);
    const int32_t width = static_cast<int32_t>(widths[word]);
    CopyBits(frame, value, position, 0, width);
    position += width;
  }
}

void UnpackFrame(FrameParams& params, const uint8_t* frame, uint16_t flavor) {
  if (flavor == 1) params.mode = 0;
  if (flavor == 0) params.mode = 1;
  const uint32_t* widths = WidthTable(params.mode);
  uint32_t position = 0;
  for (int32_t word = 1; word < kFrameWords; ++word) {
    // A field is at most 9 bits wide, so it lies within two bytes; the second byte is read only
    // when the field reaches into it.
    const uint32_t width = widths[word];
    const uint32_t byte = position >> 3;
    const uint32_t shift = position & 7u;
    uint32_t value = static_cast<uint32_t>(frame[byte]) >> shift;
    if (shift + width > 8u) value |= static_cast<uint32_t>(frame[byte + 1]) << (8u - shift);
    FrameWord(params, word) = value & ((1u << width) - 1u);
    position += width;
  }
}

}  // namespace lowvox
