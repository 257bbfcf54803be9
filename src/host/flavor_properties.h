// Flavor properties: what the host learns about each flavor through GetFlavorProperty - bit rate,
// PCM formats, bytes per Encode call, display names and descriptions.
#pragma once

#include <cstdint>

#include "host/localized_strings.h"

namespace lowvox {

// The 10-byte PCM format record of properties 2 and 3, held in host order and returned
// little-endian without padding (the 32-bit rate sits at byte offset 2).
struct PcmFormatRecord {
  uint16_t formatTag;  // 1 in every record
  uint32_t samplesPerSecond;
  uint16_t bitsPerSample;
  uint16_t channels;
};
constexpr uint16_t kPcmFormatRecordBytes = 10;

// Answers property queries for flavors 0 and 1. Numbers come from the tables below, texts from
// LoadPropertyString. The buffer of the last answer belongs to the object and stays valid until
// the next query for flavor 0 or 1, or until the object is destroyed.
class FlavorPropertyTable {
 public:
  virtual ~FlavorPropertyTable();
  FlavorPropertyTable(const FlavorPropertyTable&) = delete;
  FlavorPropertyTable& operator=(const FlavorPropertyTable&) = delete;

  // Copies the text of a text property (8, 9, 10) of flavor into buffer (maxLength bytes,
  // including the zero); returns its length, 0 when there is none.
  virtual uint16_t LoadPropertyString(uint16_t flavor, uint16_t propertyId, char* buffer,
                                      int32_t maxLength) = 0;

  // Property propertyId of flavor: the answer's bytes and *size, or null with *size 0 when the
  // flavor is 2 or more (the previous answer then stays valid), the property has no value, or
  // the answer cannot be allocated.
  const uint8_t* GetProperty(uint16_t flavor, uint16_t propertyId, uint16_t* size);

 protected:
  FlavorPropertyTable();

 private:
  const uint8_t* KeepResult(const uint8_t* bytes, uint16_t count, uint16_t* size);

  PcmFormatRecord inputFormat_[2];   // property 2
  PcmFormatRecord outputFormat_[2];  // property 3
  uint16_t property5_[2];            // property 5, a value of the host's (4)
  uint32_t blockBytes_[2];           // property 6: bytes per Encode call
  uint32_t bitRate_[2];              // property 1: bits per second
  uint8_t* result_ = nullptr;        // the last answer, owned
};

// The property table of this codec: texts are the string resources 1301/1302 (property 8),
// 1321/1322 (property 9) and 1341/1342 (property 10), localized through strings.
class CodecFlavorProperties final : public FlavorPropertyTable {
 public:
  explicit CodecFlavorProperties(LocalizedStrings& strings);

  uint16_t LoadPropertyString(uint16_t flavor, uint16_t propertyId, char* buffer,
                              int32_t maxLength) override;

 private:
  uint16_t displayNameIds_[2] = {1301, 1302};  // property 8
  uint16_t descriptionIds_[2] = {1321, 1322};  // property 9
  uint16_t longNameIds_[2] = {1341, 1342};     // property 10
  LocalizedStrings& strings_;
};

// Answers a property query through the process-wide property object created at library load;
// null with size 0 when the object does not exist or the property has no value.
const uint8_t* QueryFlavorProperty(uint16_t flavor, uint16_t propertyId, uint16_t* size);

}  // namespace lowvox
