// Flavor properties: every answer byte for byte, the buffer's lifetime, texts from language
// modules and their bounds, and the same answers through the GetFlavorProperty entry point.
#ifndef _WIN32

#include "host/flavor_properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/library_load.h"
#include "lowvox/codec.h"
#include "platform_test_support.h"

namespace {

// While set, every new (std::nothrow) of an array in this process fails.
bool g_failNothrowArrays = false;

}  // namespace

// Replaces the global nothrow array form for the whole test program, so library code that
// allocates with new (std::nothrow) T[n] can be made to fail on demand. Ordinary new and the
// allocations of std::vector don't pass through here and keep working while the flag is set.
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  if (g_failNothrowArrays) return nullptr;
  try {
    // Forwards to the throwing form, so the memory still matches the ordinary operator delete[].
    // Its exception has to be caught here, because one leaving a noexcept function ends the
    // process.
    return ::operator new[](bytes);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using lowvox::CodecFlavorProperties;
using lowvox::FlavorPropertyTable;
using lowvox::test::kLocaleKey;
using lowvox::test::LanguageKey;
using lowvox::test::ScratchRegistry;

const std::string kDescription0 =
    "Use this audio option for speech or for video-based content with speech and background music "
    "over 28.8 Kbps modems.\r\nFrequency Response : 4 kHz.";
const std::string kDescription1 =
    "Use this audio option for speech or for video-based content with speech and background music "
    "over 56.6 Kbps modems or ISDN connections.\r\nFrequency Response : 4 kHz.";

// Copies the answer, so a later query that reuses or frees the table's buffer can't change what a
// test compares. Null gives an empty vector whatever the size says, so callers that care about the
// size check it themselves.
std::vector<uint8_t> Bytes(const uint8_t* data, uint16_t size) {
  return data == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + size);
}

// The terminating zero is part of a text property's size: "6.5 Kbps voice" has 14 characters and
// is answered as 15 bytes.
std::vector<uint8_t> TextBytes(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

struct PropertyCase {
  uint16_t flavor;
  uint16_t id;
  std::vector<uint8_t> bytes;  // empty: null with size 0
};

// Every property of both flavors with no language module installed.
std::vector<PropertyCase> OwnPropertyCases() {
  const std::vector<uint8_t> pcm = {0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  return {
      {0, 1, {0x64, 0x19, 0x00, 0x00}},
      {1, 1, {0x34, 0x21, 0x00, 0x00}},
      {0, 2, pcm},
      {1, 2, pcm},
      {0, 3, pcm},
      {1, 3, pcm},
      {0, 5, {0x04, 0x00}},
      {1, 5, {0x04, 0x00}},
      {0, 6, {0x1D, 0x00, 0x00, 0x00}},
      {1, 6, {0x13, 0x00, 0x00, 0x00}},
      {0, 8, TextBytes("6.5 Kbps voice")},
      {1, 8, TextBytes("8.5 Kbps voice")},
      {0, 9, TextBytes(kDescription0)},
      {1, 9, TextBytes(kDescription1)},
      {0, 10, TextBytes("6.5 Kbps voice")},
      {1, 10, TextBytes("8.5 Kbps voice")},
  };
}

class FlavorPropertiesTest : public testing::Test {
 protected:
  // The members are built before this body runs, so table_ already exists when strings_ is filled.
  // That works because the table reads strings_ at query time rather than when it is constructed.
  FlavorPropertiesTest() {
    lowvox::InitLocalizedStrings(strings_, lowvox::platform::LibraryModule(), "Lumora Player", 4,
                                 0);
  }
  // Runs before any member is destroyed, so the language libraries are released while scratch_ and
  // strings_ still exist.
  ~FlavorPropertiesTest() override { lowvox::ReleaseLanguageLibraries(strings_); }

  std::vector<uint8_t> Query(uint16_t flavor, uint16_t id) {
    // A nonzero start value exposes a table that answers null without writing the size.
    uint16_t size = 0xBEEF;
    const uint8_t* data = table_->GetProperty(flavor, id, &size);
    // Null and size 0 must come together. Bytes would hide a null answer with a leftover size, so
    // it is checked before the conversion.
    EXPECT_EQ(data == nullptr, size == 0) << flavor << "/" << id;
    return Bytes(data, size);
  }

  ScratchRegistry scratch_;
  // Must stay declared before table_, whose initializer takes it; members are built in declaration
  // order.
  lowvox::LocalizedStrings strings_;
  // Held through the base, as the load hook holds it.
  std::unique_ptr<FlavorPropertyTable> table_ = std::make_unique<CodecFlavorProperties>(strings_);
};

TEST_F(FlavorPropertiesTest, EveryPropertyOfBothFlavorsByteForByte) {
  for (const PropertyCase& c : OwnPropertyCases()) {
    EXPECT_EQ(Query(c.flavor, c.id), c.bytes) << "flavor " << c.flavor << " property " << c.id;
  }
  // The sizes are pinned as numbers too, so an accidental edit to the expected texts is noticed:
  // 144 characters plus the zero give 145, and 164 plus the zero give 165.
  EXPECT_EQ(Query(0, 8).size(), 15u);
  EXPECT_EQ(Query(0, 9).size(), 145u);
  EXPECT_EQ(Query(1, 9).size(), 165u);
}

TEST_F(FlavorPropertiesTest, PropertiesWithoutValueAnswerNull) {
  for (const uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    // Covers the gaps between the answered ids, the first ids past 10 and the largest value. 1301
    // is the number of a text in the language modules and must not work as a property id.
    for (const uint16_t id : {0, 4, 7, 11, 12, 255, 1301, 65535}) {
      EXPECT_TRUE(Query(flavor, static_cast<uint16_t>(id)).empty()) << flavor << "/" << id;
    }
  }
}

TEST_F(FlavorPropertiesTest, FlavorTwoAndAboveAnswerNullAndKeepThePreviousAnswer) {
  uint16_t size = 0;
  const uint8_t* previous = table_->GetProperty(1, 8, &size);
  ASSERT_NE(previous, nullptr);
  // Copied before the refused queries, so the later comparison shows whether the memory behind the
  // old pointer has changed.
  const std::vector<uint8_t> kept = Bytes(previous, size);
  for (const uint16_t flavor : {2, 3, 0x8000, 65535}) {
    for (const uint16_t id : {1, 2, 8, 9, 0}) {
      EXPECT_TRUE(Query(static_cast<uint16_t>(flavor), static_cast<uint16_t>(id)).empty());
    }
  }
  EXPECT_EQ(Bytes(previous, size), kept);  // still owned by the table, still readable
  EXPECT_EQ(kept, TextBytes("8.5 Kbps voice"));
}

TEST_F(FlavorPropertiesTest, TextsComeFromLanguageModulesWithinTheirLengths) {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  // Text numbers depend on property and flavor: 1301 is property 8 of flavor 0, 1321 and 1322 are
  // property 9 of flavors 0 and 1, and 1342 is property 10 of flavor 1.
  scratch_.WriteModule("german.lvxstr", {{1301, std::string(80, 'n')},
                                         {1321, std::string(300, 'd')},
                                         {1342, std::string(255, 'l')},
                                         {1322, "Sprache, 8,5 kbit/s"}});
  ScratchRegistry::AddKey(LanguageKey(1031) + "\\german.lvxstr");
  EXPECT_EQ(Query(0, 8), TextBytes(std::string(49, 'n')));  // display name: 49 characters
  // 300 characters are cut to 255, and the zero makes 256 bytes. The next text has exactly 255 and
  // must arrive whole.
  EXPECT_EQ(Query(0, 9), TextBytes(std::string(255, 'd')));
  EXPECT_EQ(Query(1, 10), TextBytes(std::string(255, 'l')));
  EXPECT_EQ(Query(1, 9), TextBytes("Sprache, 8,5 kbit/s"));
  EXPECT_EQ(Query(1, 8), TextBytes("8.5 Kbps voice"));  // not in the module
  EXPECT_EQ(Query(0, 1), (std::vector<uint8_t>{0x64, 0x19, 0x00, 0x00}));
}

TEST_F(FlavorPropertiesTest, TextMissingEverywhereAnswersNull) {
  scratch_.WriteModule("own.lvxstr", {{1301, "own name"}});
  const lowvox::platform::ModuleHandle own = lowvox::platform::LoadLanguageModule("own.lvxstr");
  ASSERT_NE(own, nullptr);
  // Makes a module with a single text the library's own one, so there is nothing to fall back on
  // for the other texts.
  lowvox::InitLocalizedStrings(strings_, own, "Lumora Player", 4, 0);
  EXPECT_EQ(Query(0, 8), TextBytes("own name"));
  EXPECT_TRUE(Query(0, 9).empty());
  EXPECT_TRUE(Query(1, 8).empty());
  lowvox::platform::FreeLanguageModule(own);
}

TEST_F(FlavorPropertiesTest, AnswerThatCannotBeAllocatedIsNull) {
  for (const uint16_t id : {1, 2, 5, 8, 9}) {
    g_failNothrowArrays = true;
    const std::vector<uint8_t> failed = Query(0, id);
    // Cleared before anything is reported, since the flag affects the whole process. The second
    // query then shows that one failed allocation doesn't spoil later answers.
    g_failNothrowArrays = false;
    EXPECT_TRUE(failed.empty()) << id;
    EXPECT_FALSE(Query(0, id).empty()) << id;
  }
}

// Through the C entry point, which answers from the object the load hook created.
TEST(GetFlavorPropertyEntry, AnswersThroughTheProcessPropertyObject) {
  ScratchRegistry scratch;
  for (const PropertyCase& c : OwnPropertyCases()) {
    uint16_t size = 0xBEEF;
    const uint8_t* data = GetFlavorProperty(c.flavor, c.id, &size);
    EXPECT_EQ(Bytes(data, size), c.bytes) << "flavor " << c.flavor << " property " << c.id;
  }
  uint16_t size = 0;
  const uint8_t* previous = GetFlavorProperty(0, 1, &size);
  // A separate variable, so the refused calls don't overwrite the size that belongs to the
  // previous answer.
  uint16_t none = 0xBEEF;
  EXPECT_EQ(GetFlavorProperty(2, 1, &none), nullptr);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(GetFlavorProperty(0, 7, &none), nullptr);
  EXPECT_EQ(none, 0);
  // Only a call with a refused flavor comes between this answer and its reading below, and such a
  // call must leave the buffer alone.
  previous = GetFlavorProperty(1, 6, &size);
  EXPECT_EQ(GetFlavorProperty(65535, 6, &none), nullptr);
  EXPECT_EQ(Bytes(previous, size), (std::vector<uint8_t>{0x13, 0x00, 0x00, 0x00}));
}

TEST(GetFlavorPropertyEntry, LanguageModulesOfTheRegistryReplaceTheTexts) {
  ScratchRegistry scratch;
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  scratch.WriteModule("german.lvxstr", {{1302, "8,5 kbit/s Sprache"}});
  ScratchRegistry::AddKey(LanguageKey(1031) + "\\german.lvxstr");
  uint16_t size = 0;
  const uint8_t* data = GetFlavorProperty(1, 8, &size);
  EXPECT_EQ(Bytes(data, size), TextBytes("8,5 kbit/s Sprache"));
  // Text 1301 is not in the module, so flavor 0 keeps the built-in name although flavor 1 is
  // translated.
  data = GetFlavorProperty(0, 8, &size);
  EXPECT_EQ(Bytes(data, size), TextBytes("6.5 Kbps voice"));
  // These strings belong to the process and outlive the test. No fixture releases their libraries,
  // so it is done here while scratch still exists.
  lowvox::ReleaseLanguageLibraries(lowvox::ProcessLocalizedStrings());
}

TEST(GetFlavorPropertyEntry, NoPropertyObjectAfterUnloadAndAgainAfterLoad) {
  ScratchRegistry scratch;
  lowvox::DetachLibrary();
  EXPECT_EQ(lowvox::ProcessFlavorProperties(), nullptr);
  uint16_t size = 0xBEEF;
  // Even without a property object the entry point must write the size, which still holds 0xBEEF
  // at this point.
  EXPECT_EQ(GetFlavorProperty(0, 1, &size), nullptr);
  EXPECT_EQ(size, 0);
  // Later tests in the same process need the property object back, so the detach above must be
  // paired with this call.
  lowvox::AttachLibrary(lowvox::platform::LibraryModule());
  ASSERT_NE(lowvox::ProcessFlavorProperties(), nullptr);
  EXPECT_STREQ(lowvox::ProcessLocalizedStrings().productKey, "Lumora Player\\4.0");
  EXPECT_EQ(lowvox::ProcessLocalizedStrings().currentLanguageId, 1024);
  const uint8_t* data = GetFlavorProperty(0, 8, &size);
  EXPECT_EQ(Bytes(data, size), TextBytes("6.5 Kbps voice"));
}

}  // namespace

#endif  // _WIN32
