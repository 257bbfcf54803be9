/*
 * Answers the host's flavor queries with bytes in a fixed layout. A query goes through the
 * process-wide object to GetProperty, which drops the previous answer, serializes a number, format
 * record or text into a local buffer and has KeepResult copy it to the heap. Texts come from the
 * virtual LoadPropertyString, which maps flavor and property to a string id for the localized
 * strings.
 */
#include "host/flavor_properties.h"

#include <cstring>
#include <new>

#include "host/library_load.h"

namespace lowvox {
namespace {

constexpr int32_t kTextBufferBytes = 256;
constexpr int32_t kDisplayNameBytes = 50;  // property 8: at most 49 characters

// Shifting rather than copying memory gives the same bytes on a host of either byte order: 8000
// (0x1F40) in 4 bytes becomes 40 1F 00 00.
void PutLittleEndian(uint64_t value, int bytes, uint8_t* out) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutPcmFormat(const PcmFormatRecord& format, uint8_t* out) {
  PutLittleEndian(format.formatTag, 2, out);
  PutLittleEndian(format.samplesPerSecond, 4, out + 2);
  PutLittleEndian(format.bitsPerSample, 2, out + 6);
  PutLittleEndian(format.channels, 2, out + 8);
}

}  // namespace

FlavorPropertyTable::FlavorPropertyTable()
    : inputFormat_{{1, 8000, 16, 1}, {1, 8000, 16, 1}},
      outputFormat_{{1, 8000, 16, 1}, {1, 8000, 16, 1}},
      property5_{4, 4},
      blockBytes_{29, 19},
      bitRate_{6500, 8500} {}

FlavorPropertyTable::~FlavorPropertyTable() {
  delete[] result_;
}

const uint8_t* FlavorPropertyTable::KeepResult(const uint8_t* bytes, uint16_t count,
                                               uint16_t* size) {
  // GetProperty has already freed and cleared result_, so overwriting the pointer leaks nothing.
  result_ = new (std::nothrow) uint8_t[count];
  if (result_ == nullptr) return nullptr;
  std::memcpy(result_, bytes, count);
  *size = count;
  return result_;
}

const uint8_t* FlavorPropertyTable::GetProperty(uint16_t flavor, uint16_t propertyId,
                                                uint16_t* size) {
  *size = 0;
  if (flavor >= 2) return nullptr;
  // Runs before propertyId is examined, so an unknown property also ends the previous answer. The
  // pointer is cleared because several paths return without a new answer, and a stale one would be
  // freed twice.
  delete[] result_;
  result_ = nullptr;
  uint8_t bytes[kPcmFormatRecordBytes];
  switch (propertyId) {
    case 1:
      PutLittleEndian(bitRate_[flavor], 4, bytes);
      return KeepResult(bytes, 4, size);
    case 2:
      PutPcmFormat(inputFormat_[flavor], bytes);
      return KeepResult(bytes, kPcmFormatRecordBytes, size);
    case 3:
      PutPcmFormat(outputFormat_[flavor], bytes);
      return KeepResult(bytes, kPcmFormatRecordBytes, size);
    case 5:
      PutLittleEndian(property5_[flavor], 2, bytes);
      return KeepResult(bytes, 2, size);
    case 6:
      PutLittleEndian(blockBytes_[flavor], 4, bytes);
      return KeepResult(bytes, 4, size);
    case 8:
    case 9:
    case 10: {
      const int32_t maxLength = propertyId == 8 ? kDisplayNameBytes : kTextBufferBytes;
      char text[kTextBufferBytes];
      uint16_t length = LoadPropertyString(flavor, propertyId, text, maxLength);
      if (length == 0) return nullptr;
      // Keeps the terminator inside text whatever length an override reports; property 8 is cut at
      // 49 characters, the others at 255.
      if (length > maxLength - 1) length = static_cast<uint16_t>(maxLength - 1);
      text[length] = '\0';
      // The size counts the terminator: a 5-character text is returned as 6 bytes.
      return KeepResult(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(length + 1),
                        size);
    }
    default:
      return nullptr;
  }
}

CodecFlavorProperties::CodecFlavorProperties(LocalizedStrings& strings) : strings_(strings) {}

uint16_t CodecFlavorProperties::LoadPropertyString(uint16_t flavor, uint16_t propertyId,
                                                   char* buffer, int32_t maxLength) {
  if (flavor >= 2) return 0;
  uint16_t stringId;
  switch (propertyId) {
    case 8:
      stringId = displayNameIds_[flavor];
      break;
    case 9:
      stringId = descriptionIds_[flavor];
      break;
    case 10:
      stringId = longNameIds_[flavor];
      break;
    default:
      return 0;
  }
  // A negative length also counts as no text, since the cast would turn it into a large positive
  // one.
  const int32_t length = LoadLocalizedString(strings_, stringId, buffer, maxLength);
  return length > 0 ? static_cast<uint16_t>(length) : 0;
}

const uint8_t* QueryFlavorProperty(uint16_t flavor, uint16_t propertyId, uint16_t* size) {
  FlavorPropertyTable* properties = ProcessFlavorProperties();
  if (properties == nullptr) {
    *size = 0;
    return nullptr;
  }
  return properties->GetProperty(flavor, propertyId, size);
}

}  // namespace lowvox
