// The parameter record of one 144-sample frame and its bit layout.
//
// A frame is a mode word and 20 coded fields: five LSF split indices and, for each of the three
// 48-sample subframes, a pitch index, three fixed-codebook indices and a gain index. Fields are
// written least significant bit first, back to back, with no padding: 116 bits in mode 1
// (6.5 kbit/s) and 152 bits in mode 0 (8.5 kbit/s).
#pragma once

#include <cstdint>

namespace lowvox {

struct SubframeParams {
  uint32_t pitchIndex;   // 8 bits in subframe 0 (absolute), 5 bits in subframes 1 and 2 (relative)
  uint32_t fcbIndex[3];  // fixed-codebook index of track 0, 1, 2 (5 bits mode 1, 9 bits mode 0)
  uint32_t gainIndex;    // 7-bit index into the gain codebook
};

struct FrameParams {
  uint32_t mode;         // 1 = 6.5 kbit/s layout (flavor 0), 0 = 8.5 kbit/s layout (flavor 1)
  uint32_t lsfIndex[5];  // LSF split indices, split 1 first
  SubframeParams subframe[3];
};

inline constexpr int32_t kFrameWords = 21;        // mode word + 20 coded fields
inline constexpr int32_t kFrameBufferBytes = 20;  // work buffer for one frame of either mode
inline constexpr int32_t kFrameBitsMode0 = 152;
inline constexpr int32_t kFrameBitsMode1 = 116;

// Field widths by word number; entry 0 stands for the mode word, which is never transmitted.
extern const uint32_t kFieldWidthsMode0[kFrameWords];  // 8.5 kbit/s, 152 bits
extern const uint32_t kFieldWidthsMode1[kFrameWords];  // 6.5 kbit/s, 116 bits

// Word w (0..20) of the record, in transmission order.
uint32_t& FrameWord(FrameParams& params, int32_t word);
uint32_t FrameWord(const FrameParams& params, int32_t word);

// Bits in one frame of a mode (116 for mode 1, 152 for mode 0).
inline int32_t FrameBits(uint32_t mode) { return mode == 0 ? kFrameBitsMode0 : kFrameBitsMode1; }

// Copies count bits from src (starting at bit srcBit) to dst (starting at bit dstBit), a
// destination byte at a time; the two ranges must not overlap. Bit k of a byte string is bit
// k mod 8 of byte k div 8; other dst bits keep their values, and no byte outside the bits is
// read or written. count <= 0 copies nothing.
void CopyBits(uint8_t* dst, const uint8_t* src, int32_t dstBit, int32_t srcBit, int32_t count);

// Writes the 116 (mode 1) or 152 (mode 0) field bits of params at bit 0 of frame; bits beyond the
// last field bit are not touched. Value bits above a field's width are dropped.
void PackFrame(const FrameParams& params, uint8_t* frame);

// Sets mode from the flavor (flavor 0 gives 1, flavor 1 gives 0) and reads the 20 fields from
// bit 0 of frame. Every field comes out below 2^width.
void UnpackFrame(FrameParams& params, const uint8_t* frame, uint16_t flavor);

}  // namespace lowvox
