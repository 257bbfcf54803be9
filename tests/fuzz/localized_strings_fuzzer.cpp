// Fuzzes the localized-string lookup end to end: the input is a registry file, two language
// modules (string table files a.lvxstr and b.lvxstr) and a list of calls, separated by lines
// "--8<--". The files are written to a private directory that the registry location and the
// language directory point at; then lookups with any string id and buffer length, language-id
// reads and writes run against them.
//
// Checks: every lookup stays within the caller's buffer (guard bytes), terminates the text and
// reports its length; the same lookup repeated gives the same text. The registry never loses
// data: a file that does not parse is never changed by the language-id write-back, and a file
// that parses keeps every other key and value through it; a language id that was written reads
// back as written.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "host/localized_strings.h"
#include "platform/platform.h"
#include "platform/posix/registry_store.h"
#include "platform/posix/text_file.h"

namespace {

namespace posix = lowvox::platform::posix;
using lowvox::fuzz::Check;
using lowvox::fuzz::FuzzInput;
using lowvox::fuzz::Guarded;

constexpr std::string_view kSeparator = "\n--8<--\n";

const std::string& Directory() {
  // Never destroyed, so that the exit handler below can still read it.
  static const std::string& dir = *[] {
    char pattern[] = "/tmp/lowvox-fuzz-strings-XXXXXX";
    if (mkdtemp(pattern) == nullptr) lowvox::fuzz::Fail("mkdtemp");
    const std::string path = pattern;
    // Removed when the process ends (a fork-mode run starts many processes).
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Directory(), ignored);
    });
    setenv("LOWVOX_REGISTRY_FILE", (path + "/registry").c_str(), 1);
    setenv("LOWVOX_LANGUAGE_DIR", path.c_str(), 1);
    return new std::string(path);
  }();
  return dir;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(out.good(), "writing a fuzz file");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits off the text up to the next separator (all of it when there is none).
std::string_view TakeSection(std::string_view* rest) {
  const size_t at = rest->find(kSeparator);
  const std::string_view section = rest->substr(0, at);
  rest->remove_prefix(at == std::string_view::npos ? rest->size() : at + kSeparator.size());
  return section;
}

// The registry must still hold every key and value of original, the language id aside.
void CheckNothingLost(const std::string& originalText, bool originalValid,
                      const posix::RegistryContents& original, const std::string& path) {
  if (originalText.empty() && ::access(path.c_str(), F_OK) != 0) return;  // still missing
  const std::string now = ReadFile(path);
  if (!originalValid) {
    Check(now == originalText, "an unparsable registry file is never rewritten");
    return;
  }
  posix::RegistryContents contents;
  Check(posix::ParseRegistry(now, &contents), "a rewritten registry file parses");
  for (const posix::RegistryEntry& entry : original.entries) {
    if (posix::EqualNoCase(entry.path, lowvox::kLanguageIdKey)) continue;
    Check(posix::KeyExists(contents, entry.path), "a write keeps every other key");
    const posix::RegistryEntry* kept = posix::FindEntry(contents, entry.path);
    Check(entry.value.empty() || (kept != nullptr && kept->value == entry.value),
          "a write keeps every other value");
  }
}

uint32_t AnyId(FuzzInput& in) {
  static constexpr uint32_t kIds[] = {1301, 1302, 1321, 1322, 1341, 1342, 0, 65535, 65536};
  const uint8_t pick = in.U8();
  return pick < 200 ? kIds[pick % 9] : in.U32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Directory();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string registryPath = dir + "/registry";
  const std::string registryText(TakeSection(&rest));
  // An empty section stands for a missing registry file, which a write creates.
  if (registryText.empty()) {
    ::unlink(registryPath.c_str());
  } else {
    WriteFile(registryPath, registryText);
  }
  WriteFile(dir + "/a.lvxstr", TakeSection(&rest));
  WriteFile(dir + "/b.lvxstr", TakeSection(&rest));
  posix::RegistryContents original;
  const bool originalValid = registryText.empty() || posix::ParseRegistry(registryText, &original);

  FuzzInput in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  lowvox::LocalizedStrings strings;
  lowvox::InitLocalizedStrings(strings, lowvox::platform::LibraryModule(), "Lumora Player", 4, 0);
  for (int calls = 0; calls < 24 && (calls == 0 || !in.Empty()); ++calls) {
    const uint8_t op = in.U8();
    if (op % 8 == 7) {
      const int32_t languageId = (op & 0x80) ? static_cast<int32_t>(in.U32()) : 1024 + op % 16;
      lowvox::StoreLanguageId(languageId);
      CheckNothingLost(registryText, originalValid, original, registryPath);
      if (originalValid) {
        Check(lowvox::ReadLanguageId() == languageId, "a stored language id reads back");
      }
      continue;
    }
    const uint32_t id = AnyId(in);
    const int32_t maxLength = (op & 0x40) ? static_cast<int32_t>(in.U16() % 300) - 4 : 256;
    std::string first;
    for (int run = 0; run < 2; ++run) {
      Guarded<char> buffer(maxLength > 0 ? static_cast<size_t>(maxLength) : 0, 'x');
      const int32_t length = lowvox::LoadLocalizedString(strings, id, buffer.data(), maxLength);
      Check(buffer.GuardIntact(), "a lookup stays within the buffer");
      if (maxLength < 1) {
        Check(length == 0, "no room, no text");
        continue;
      }
      Check(length >= 0 && length < maxLength, "a text fits with its zero");
      Check(buffer.data()[length] == '\0' && std::strlen(buffer.data()) == size_t(length),
            "the length is the text's");
      if (run == 0) {
        first.assign(buffer.data(), static_cast<size_t>(length));
      } else {
        Check(first == std::string(buffer.data(), static_cast<size_t>(length)),
              "a repeated lookup gives the same text");
      }
    }
    CheckNothingLost(registryText, originalValid, original, registryPath);
  }
  lowvox::ReleaseLanguageLibraries(strings);
  return 0;
}
