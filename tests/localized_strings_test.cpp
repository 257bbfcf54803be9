// Localized strings against the POSIX registry file and string table modules in a temporary
// directory: language selection, the registry write-back, module order and the table bounds.
#ifndef _WIN32

#include "host/localized_strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform_test_support.h"

namespace {

using lowvox::LoadLocalizedString;
using lowvox::LocalizedStrings;
using lowvox::test::kLocaleKey;
using lowvox::test::LanguageKey;
using lowvox::test::ScratchRegistry;

// Each test gets an empty scratch registry and a string table set up for its own product. A test
// writes the locale value and registers modules first, then calls Lookup, because the lookup is
// what reads the language id and loads that language's modules. An id that no loaded module holds
// falls back to the texts of the library's own module.
class LocalizedStringsTest : public testing::Test {
 protected:
  LocalizedStringsTest() {
    lowvox::InitLocalizedStrings(strings_, lowvox::platform::LibraryModule(), "Lumora Player", 4,
                                 0);
  }
  // The destructor body runs before the members are destroyed, so the modules are released while
  // scratch_ still exists.
  ~LocalizedStringsTest() override { lowvox::ReleaseLanguageLibraries(strings_); }

  // The text LoadLocalizedString gives for id, checked against the length it reports.
  std::string Lookup(uint32_t id) {
    char buffer[256];
    // The fill makes a wrong terminator visible: with leftover bytes in the text, strlen no longer
    // agrees with the returned length.
    std::memset(buffer, 'x', sizeof buffer);
    const int32_t length = LoadLocalizedString(strings_, id, buffer, sizeof buffer);
    // The cast also catches a negative length, which becomes a huge size_t and cannot match.
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer)) << id;
    return buffer;
  }

  // Registers module under the language key of languageId and writes it with one text per id.
  void Register(int languageId, const std::string& module,
                const std::vector<lowvox::platform::posix::StringTableEntry>& strings) {
    // An empty list registers the key without writing a file. Tests use this for a module that is
    // missing or whose file they write by hand.
    if (!strings.empty()) scratch_.WriteModule(module, strings);
    ScratchRegistry::AddKey(LanguageKey(languageId) + "\\" + module);
  }

  ScratchRegistry scratch_;
  LocalizedStrings strings_;
};

// With no registry value the language id is 1024, which stands for the library's own texts. Ids
// without a text, such as 1300 and 0, give an empty string, and the lookups must not create a
// registry file as a side effect.
TEST_F(LocalizedStringsTest, WithoutLanguageKeyTheOwnTextsAnswerAndNothingIsWritten) {
  struct Case {
    uint32_t id;
    const char* text;
  };
  const Case cases[] = {
      {1301, "6.5 Kbps voice"},
      {1302, "8.5 Kbps voice"},
      {1321,
       "Use this audio option for speech or for video-based content with speech and background "
       "music over 28.8 Kbps modems.\r\nFrequency Response : 4 kHz."},
      {1322,
       "Use this audio option for speech or for video-based content with speech and background "
       "music over 56.6 Kbps modems or ISDN connections.\r\nFrequency Response : 4 kHz."},
      {1341, "6.5 Kbps voice"},
      {1342, "8.5 Kbps voice"},
      {1300, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(c.id), c.text) << c.id;
  // The size counts the carriage return and line feed as two characters and shows that the long
  // text arrives whole in Lookup's 256-byte buffer.
  EXPECT_EQ(Lookup(1321).size(), 144u);
  EXPECT_EQ(Lookup(1322).size(), 164u);
  EXPECT_EQ(strings_.currentLanguageId, 1024);
  EXPECT_EQ(strings_.languageLibraryCount, 0);
  EXPECT_FALSE(std::filesystem::exists(scratch_.RegistryFile()));
}

TEST_F(LocalizedStringsTest, ProductKeyIsFormattedFromNameAndVersion) {
  EXPECT_STREQ(strings_.productKey, "Lumora Player\\4.0");
  // Setting up the same object again is possible here because no lookup has loaded a module yet.
  lowvox::InitLocalizedStrings(strings_, nullptr, "X", -1, 12);
  EXPECT_STREQ(strings_.productKey, "X\\-1.12");
  EXPECT_EQ(Lookup(1301), "");  // no own module: no text at all
}

TEST_F(LocalizedStringsTest, FirstLookupLoadsEveryModuleAndAnswersFromTheFirstThatHasTheId) {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  Register(1031, "a_first.lvxstr", {{1321, "Beschreibung eins"}});
  // Id 1301 exists only in this second module, so finding it means the search moves on past the
  // first. Id 1321 is in both, and there the first module wins.
  Register(1031, "b_second.lvxstr", {{1301, "6,5 kbit/s Sprache"}, {1321, "Beschreibung zwei"}});
  EXPECT_EQ(Lookup(1301), "6,5 kbit/s Sprache");
  EXPECT_EQ(strings_.languageLibraryCount, 2);
  EXPECT_EQ(strings_.currentLanguageId, 1031);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1031");
  EXPECT_EQ(Lookup(1321), "Beschreibung eins");
  EXPECT_EQ(Lookup(1342), "8.5 Kbps voice");  // neither module has it
}

TEST_F(LocalizedStringsTest, LanguageChangeWhileLoadedReplacesTheModules) {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  Register(1031, "german.lvxstr", {{1301, "Sprache"}});
  Register(1033, "english.lvxstr", {{1302, "Voice"}});
  Register(1033, "english2.lvxstr", {{1301, "Speech"}});
  EXPECT_EQ(Lookup(1301), "Sprache");
  // The handle is kept to show that a second lookup under the same id does not reload, even when
  // that lookup finds nothing in the module.
  const lowvox::platform::ModuleHandle german = strings_.languageLibraries[0];
  EXPECT_EQ(Lookup(1302), "8.5 Kbps voice");
  EXPECT_EQ(strings_.languageLibraries[0], german);  // same id: the modules stay loaded

  // The value changes between two lookups with no other call, so the next lookup must notice the
  // new id by itself and swap the one German module for the two English ones.
  ScratchRegistry::SetValue(kLocaleKey, "1033");
  EXPECT_EQ(Lookup(1301), "Speech");
  EXPECT_EQ(Lookup(1302), "Voice");
  EXPECT_EQ(strings_.currentLanguageId, 1033);
  EXPECT_EQ(strings_.languageLibraryCount, 2);
  EXPECT_EQ(strings_.languageLibraries[2], nullptr);
}

TEST_F(LocalizedStringsTest, DefaultLanguageIsNeverEnumeratedNorWritten) {
  // The value reads as 1024 despite the space and the suffix. Unlike other ids it is not written
  // back in plain form, so the text stays exactly as it was.
  ScratchRegistry::SetValue(kLocaleKey, " 1024 (default)");
  Register(1024, "default.lvxstr", {{1301, "never seen"}});
  EXPECT_EQ(Lookup(1301), "6.5 Kbps voice");
  EXPECT_EQ(strings_.languageLibraryCount, 0);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), " 1024 (default)");
}

TEST_F(LocalizedStringsTest, IdAtTheStartOfTheValueIsSelectedAndWrittenBackPlain) {
  // Reading skips the space and stops at the first letter, giving 1031. Selecting that language
  // then replaces the value with the bare number.
  ScratchRegistry::SetValue(kLocaleKey, " 1031abc");
  Register(1031, "german.lvxstr", {{1301, "Sprache"}});
  EXPECT_EQ(Lookup(1301), "Sprache");
  EXPECT_EQ(strings_.currentLanguageId, 1031);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1031");
}

// Text without digits reads as 0, which is a language id like any other with its own key and
// modules. It is not treated like a missing value, which gives 1024.
TEST_F(LocalizedStringsTest, ValueWithoutDigitsSelectsLanguageZero) {
  ScratchRegistry::SetValue(kLocaleKey, "deutsch");
  Register(0, "zero.lvxstr", {{1302, "null"}});
  EXPECT_EQ(Lookup(1302), "null");
  EXPECT_EQ(strings_.currentLanguageId, 0);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "0");
}

TEST_F(LocalizedStringsTest, MissingLanguageKeyStillMakesTheIdCurrentAndWritesIt) {
  // No key exists for language 1036, so no module loads and the own text answers. The id is still
  // taken over, and the write-back drops the plus sign.
  ScratchRegistry::SetValue(kLocaleKey, "+1036");
  EXPECT_EQ(Lookup(1301), "6.5 Kbps voice");
  EXPECT_EQ(strings_.currentLanguageId, 1036);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1036");
}

TEST_F(LocalizedStringsTest, ModulesThatDoNotLoadAreSkippedAndTheirPlaceReused) {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  Register(1031, "a_missing.lvxstr", {});
  Register(1031, "b_present.lvxstr", {{1301, "Sprache"}});
  Register(1031, "c_truncated.lvxstr", {});
  // This file exists but does not load, a different failure from the missing one. Its text for
  // 1302 equals the one in d_present, so the count of 2 below is what shows that it was skipped.
  scratch_.WriteFile("c_truncated.lvxstr", "lowvox-strings 1\n1302 Sprache 8,5\n");
  Register(1031, "d_present.lvxstr", {{1302, "Sprache 8,5"}});
  EXPECT_EQ(Lookup(1301), "Sprache");
  EXPECT_EQ(Lookup(1302), "Sprache 8,5");
  EXPECT_EQ(strings_.languageLibraryCount, 2);
  // Four keys give two modules, and these sit in slots 0 and 1 with no gap for the ones that
  // failed.
  EXPECT_NE(strings_.languageLibraries[0], nullptr);
  EXPECT_NE(strings_.languageLibraries[1], nullptr);
}

TEST_F(LocalizedStringsTest, OnlyTheFirstFortyTwoOfFiftyModulesLoad) {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  for (int i = 0; i < 50; ++i) {
    // The leading zero keeps name order and registration order the same, so module00 to module41
    // are the ones that fill the table.
    const std::string index = (i < 10 ? "0" : "") + std::to_string(i);
    std::vector<lowvox::platform::posix::StringTableEntry> texts = {{1301, "Modul " + index}};
    // Only modules past the limit hold 1302, so getting the own text for it proves that none of
    // them was loaded.
    if (i >= 42) texts.push_back({1302, "beyond the table"});
    Register(1031, "module" + index + ".lvxstr", texts);
  }
  EXPECT_EQ(Lookup(1301), "Modul 00");
  EXPECT_EQ(strings_.languageLibraryCount, lowvox::kMaxLanguageLibraries);
  EXPECT_EQ(Lookup(1302), "8.5 Kbps voice");
}

TEST_F(LocalizedStringsTest, EnumerationEndsAtASubkeyNameLongerThanTheNameBuffer) {
  scratch_.WriteModule("a.lvxstr", {{1301, "a"}});
  const std::string longest(255, 'b');  // 255 characters and the zero fill the 256-byte buffer
  scratch_.WriteModule(longest, {{1302, "b"}});
  scratch_.WriteModule("d.lvxstr", {{1341, "d"}});
  const std::string key = LanguageKey(1031);
  // The registry file is written by hand to fix the order of the subkeys: a short name, one of 255
  // characters, one of 256, then another short one.
  scratch_.WriteFile("registry", "lowvox-registry 1\nkey " + kLocaleKey + "\nvalue 1031\nkey " +
                                     key + "\\a.lvxstr\nkey " + key + "\\" + longest + "\nkey " +
                                     key + "\\" + std::string(256, 'c') + "\nkey " + key +
                                     "\\d.lvxstr\nend\n");
  EXPECT_EQ(Lookup(1301), "a");
  EXPECT_EQ(Lookup(1302), "b");
  EXPECT_EQ(Lookup(1341), "6.5 Kbps voice");  // d comes after the over-long name
  EXPECT_EQ(strings_.languageLibraryCount, 2);
}

TEST_F(LocalizedStringsTest, KeyPathIsLimitedTo255Characters) {
  // Prefix (34) + "1031" + "\" + name + "\4.0": a 212-character name gives exactly 255.
  for (const size_t nameLength : {size_t{212}, size_t{213}}) {
    const std::string name(nameLength, 'p');
    lowvox::InitLocalizedStrings(strings_, lowvox::platform::LibraryModule(), name.c_str(), 4, 0);
    ScratchRegistry::SetValue(kLocaleKey, "1031");
    const std::string key = "Software\\Korvanta\\Languages\\32bit\\1031\\" + name + "\\4.0";
    scratch_.WriteModule("long.lvxstr", {{1301, "long"}});
    ScratchRegistry::AddKey(key + "\\long.lvxstr");
    // With 213 characters the path would need 256, so the language's modules are not found and the
    // own text answers. The id still becomes current in both cases.
    EXPECT_EQ(Lookup(1301), nameLength == 212 ? "long" : "6.5 Kbps voice") << nameLength;
    EXPECT_EQ(strings_.currentLanguageId, 1031);
  }
  // A product key that does not fit its buffer is refused: nothing is ever loaded for it.
  const std::string huge(400, 'q');
  lowvox::InitLocalizedStrings(strings_, lowvox::platform::LibraryModule(), huge.c_str(), 4, 0);
  EXPECT_STREQ(strings_.productKey, "");
  ScratchRegistry::SetValue(kLocaleKey, "1033");
  EXPECT_EQ(Lookup(1301), "6.5 Kbps voice");
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1033");
}

TEST_F(LocalizedStringsTest, TextIsTruncatedToTheCallersLength) {
  for (const bool fromModule : {false, true}) {
    if (fromModule) {
      ScratchRegistry::SetValue(kLocaleKey, "1031");
      Register(1031, "german.lvxstr", {{1301, "Sprache"}});
    }
    const std::string full = fromModule ? "Sprache" : "6.5 Kbps voice";
    // The range runs from room for the terminator alone to one byte more than needed. For the 14
    // characters of the own text that is 1 to 16, and 15 is the first length that fits it whole.
    for (int32_t maxLength = 1; maxLength <= static_cast<int32_t>(full.size()) + 2; ++maxLength) {
      char buffer[32];
      std::memset(buffer, 'x', sizeof buffer);
      const int32_t length = LoadLocalizedString(strings_, 1301, buffer, maxLength);
      // The length given by the caller includes the terminator, so a maxLength of 4 yields the
      // three characters "6.5".
      const size_t expected = std::min(full.size(), static_cast<size_t>(maxLength - 1));
      EXPECT_EQ(length, static_cast<int32_t>(expected)) << maxLength;
      EXPECT_EQ(std::string(buffer), full.substr(0, expected)) << maxLength;
      // This is the first byte past the caller's length, and it must keep its fill.
      EXPECT_EQ(buffer[maxLength], 'x') << maxLength;
    }
    // With a length of 0 there is no room even for a terminator, so nothing may be written.
    char untouched = 'x';
    EXPECT_EQ(LoadLocalizedString(strings_, 1301, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
  }
}

TEST_F(LocalizedStringsTest, ReleaseFreesTheModulesAndEmptiesTheTable) {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  Register(1031, "a.lvxstr", {{1301, "a"}});
  Register(1031, "b.lvxstr", {{1302, "b"}});
  // Modules load on lookup, so without this call there would be nothing to release.
  EXPECT_EQ(Lookup(1301), "a");
  lowvox::ReleaseLanguageLibraries(strings_);
  EXPECT_EQ(strings_.languageLibraryCount, 0);
  // The loop covers the whole table, not just the two slots that were used. The fixture's
  // destructor releases once more, so a release on an emptied table must also work.
  for (const lowvox::platform::ModuleHandle module : strings_.languageLibraries) {
    EXPECT_EQ(module, nullptr);
  }
}

TEST(LanguageId, ReadFromTheStartOfTheRegistryValue) {
  ScratchRegistry scratch;
  EXPECT_EQ(lowvox::ReadLanguageId(), 1024);  // no registry file
  ScratchRegistry::AddKey(kLocaleKey);
  EXPECT_EQ(lowvox::ReadLanguageId(), 0);  // a key without value reads as the empty text
  struct Case {
    const char* value;
    int32_t id;
  };
  // The cases fix the parsing rules: leading white space is skipped, at most one sign may follow
  // and must touch the digits, and reading stops at the first other character, so "0x10" gives 0.
  // Values out of range stick at INT_MAX or INT_MIN instead of wrapping.
  const Case cases[] = {
      {"1031", 1031},
      {" 1031abc", 1031},
      {"\t\n\v\f\r 42", 42},
      {"+1033", 1033},
      {"-7", -7},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"0x10", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999999", INT_MIN},
      {"0000000000000001031", 1031},   // 19 characters: fits with its zero
      {"00000000000000001031", 1024},  // 20 characters: does not fit, as if there were no key
  };
  for (const Case& c : cases) {
    ScratchRegistry::SetValue(kLocaleKey, c.value);
    EXPECT_EQ(lowvox::ReadLanguageId(), c.id) << '"' << c.value << '"';
  }
}

TEST(LanguageId, StoreWritesDecimalText) {
  ScratchRegistry scratch;
  for (const int32_t id : {1031, 0, -1, INT_MIN, INT_MAX}) {
    // The scratch registry starts without a file, so the first store also has to create the key.
    // The longest text, INT_MIN with 11 characters, stays within the 19 that can be read back.
    lowvox::StoreLanguageId(id);
    EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), std::to_string(id));
    EXPECT_EQ(lowvox::ReadLanguageId(), id);
  }
}

}  // namespace

#endif  // _WIN32
