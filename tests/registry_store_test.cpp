// The POSIX platform layer: the registry file (keys without regard to case, atomic rewrites,
// every damaged file read as empty) and the string table files that stand for language modules.
#ifndef _WIN32

#include "platform/posix/registry_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/localized_strings.h"
#include "lowvox/codec.h"
#include "platform/platform.h"
#include "platform/posix/string_table_file.h"
#include "platform/posix/text_file.h"
#include "platform_test_support.h"
#include "test_support.h"

namespace {

namespace platform = lowvox::platform;
namespace posix = lowvox::platform::posix;
using lowvox::test::kLocaleKey;
using lowvox::test::LanguageKey;
using lowvox::test::ScopedEnv;
using lowvox::test::ScratchRegistry;
using lowvox::test::XorShift;

// All subkey names of the key at path, by enumeration.
std::vector<std::string> Subkeys(const std::string& path) {
  std::vector<std::string> names;
  platform::RegistryKey key = nullptr;
  if (!platform::OpenClassesRootKey(path.c_str(), &key)) return names;
  char name[256];
  for (uint32_t i = 0; platform::EnumerateSubkey(key, i, name, sizeof name); ++i) {
    names.emplace_back(name);
  }
  platform::CloseKey(key);
  return names;
}

bool KeyOpens(const std::string& path) {
  platform::RegistryKey key = nullptr;
  if (!platform::OpenClassesRootKey(path.c_str(), &key)) return false;
  platform::CloseKey(key);
  return true;
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = lowvox::test::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A registry holding the language id and two language modules, built through the API.
std::string BuildTypicalRegistry() {
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  ScratchRegistry::AddKey(LanguageKey(1031) + "\\german.lvxstr");
  ScratchRegistry::SetValue(LanguageKey(1031) + "\\extra 100%.lvxstr", "line\r\nbreak");
  return ReadText(posix::RegistryFilePath());
}

TEST(PosixRegistry, MissingFileHoldsNoKeys) {
  ScratchRegistry scratch;
  EXPECT_FALSE(KeyOpens(kLocaleKey));
  EXPECT_FALSE(KeyOpens("Software"));
  EXPECT_TRUE(Subkeys("").empty());
  EXPECT_EQ(lowvox::ReadLanguageId(), 1024);
}

TEST(PosixRegistry, KeysIgnoreCaseAndKeepTheCaseTheyWereCreatedWith) {
  ScratchRegistry scratch;
  ScratchRegistry::SetValue("Software\\Korvanta\\Languages\\Locale", "1031");
  EXPECT_EQ(ScratchRegistry::Value("SOFTWARE\\korvanta\\LANGUAGES\\locale"), "1031");
  EXPECT_EQ(ScratchRegistry::Value("\\Software\\\\Korvanta\\Languages\\Locale\\"), "1031");
  EXPECT_EQ(ScratchRegistry::Value("software\\korvanta"), "");  // a parent, never set
  EXPECT_EQ(Subkeys("software\\KORVANTA"), std::vector<std::string>{"Languages"});
  ScratchRegistry::SetValue("SOFTWARE\\KORVANTA\\LANGUAGES\\LOCALE", "1033");
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1033");
  EXPECT_EQ(Subkeys("Software\\Korvanta\\Languages"), std::vector<std::string>{"Locale"});
  EXPECT_FALSE(KeyOpens("Software\\Korvanta\\Languages\\Locale\\Missing"));
}

TEST(PosixRegistry, SubkeysEnumerateInNameOrderWithoutRegardToCase) {
  ScratchRegistry scratch;
  for (const char* name : {"gamma", "beta", "Alpha", "ALPHA", "alpha\\deeper", "Beta2", "_x"}) {
    ScratchRegistry::AddKey(std::string("k\\") + name);
  }
  // Letters compare as upper case, so '_' (after 'Z') sorts after every letter.
  EXPECT_EQ(Subkeys("K"), (std::vector<std::string>{"Alpha", "beta", "Beta2", "gamma", "_x"}));
  EXPECT_EQ(Subkeys("k\\alpha"), std::vector<std::string>{"deeper"});
  EXPECT_TRUE(Subkeys("k\\gamma").empty());
}

TEST(PosixRegistry, QueriesNeverWritePastTheCallersBuffer) {
  ScratchRegistry scratch;
  const std::string name(9, 'n');
  ScratchRegistry::SetValue("k\\" + name, std::string(19, '7'));
  for (int32_t bytes = 0; bytes <= 22; ++bytes) {
    platform::RegistryKey key = nullptr;
    ASSERT_TRUE(platform::OpenClassesRootKey(("k\\" + name).c_str(), &key));
    char value[24];
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(platform::QueryDefaultValue(key, value, bytes), bytes >= 20) << bytes;
    if (bytes >= 20) {
      EXPECT_EQ(std::string(value), std::string(19, '7'));
    }
    EXPECT_EQ(value[bytes], 'x') << bytes;
    platform::CloseKey(key);

    ASSERT_TRUE(platform::OpenClassesRootKey("k", &key));
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(platform::EnumerateSubkey(key, 0, value, bytes), bytes >= 10) << bytes;
    if (bytes >= 10) {
      EXPECT_EQ(std::string(value), name);
    }
    EXPECT_EQ(value[bytes], 'x') << bytes;
    platform::CloseKey(key);
  }
}

TEST(PosixRegistry, ValuesOfAnyBytesRoundTripThroughTheFile) {
  ScratchRegistry scratch;
  XorShift random(7);
  for (int round = 0; round < 40; ++round) {
    std::string value(static_cast<size_t>(random.Range(0, 80)), '\0');
    for (char& c : value) c = static_cast<char>(random.Range(1, 255));
    ScratchRegistry::SetValue("Values\\v" + std::to_string(round), value);
    EXPECT_EQ(ScratchRegistry::Value("values\\V" + std::to_string(round)), value) << round;
  }
  posix::RegistryContents contents;
  EXPECT_TRUE(posix::ParseRegistry(ReadText(scratch.RegistryFile()), &contents));
  EXPECT_EQ(contents.entries.size(), 40u);
}

TEST(PosixRegistry, SetValueTakesTheLengthAndStopsAtAZero) {
  ScratchRegistry scratch;
  ScratchRegistry::AddKey("k");
  platform::RegistryKey key = nullptr;
  ASSERT_TRUE(platform::OpenClassesRootKey("k", &key));
  EXPECT_TRUE(platform::SetDefaultValue(key, "abcdef", 3));
  EXPECT_EQ(ScratchRegistry::Value("k"), "abc");
  EXPECT_TRUE(platform::SetDefaultValue(key, "ab\0cdef", 7));
  EXPECT_EQ(ScratchRegistry::Value("k"), "ab");
  EXPECT_FALSE(platform::SetDefaultValue(key, "abc", -1));
  platform::CloseKey(key);
}

TEST(PosixRegistry, KeyNamesAreLimitedTo255Characters) {
  ScratchRegistry scratch;
  platform::RegistryKey key = nullptr;
  EXPECT_FALSE(platform::CreateClassesRootKey(("a\\" + std::string(256, 'n')).c_str(), &key));
  ASSERT_TRUE(platform::CreateClassesRootKey(("a\\" + std::string(255, 'n')).c_str(), &key));
  platform::CloseKey(key);
  EXPECT_EQ(Subkeys("a"), std::vector<std::string>{std::string(255, 'n')});
}

TEST(PosixRegistry, EveryChangeReplacesTheFileByRename) {
  ScratchRegistry scratch;
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  const std::string before = ReadText(scratch.RegistryFile());
  // A second link to the old file keeps the old text: the new one was renamed into place, not
  // written over the old one.
  ASSERT_EQ(::link(scratch.RegistryFile().c_str(), scratch.Path("old").c_str()), 0);
  ScratchRegistry::SetValue(kLocaleKey, "1033");
  EXPECT_EQ(ReadText(scratch.Path("old")), before);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1033");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Dir())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  // No temporary file is left; the lock file of the writers stays.
  EXPECT_EQ(files, (std::vector<std::string>{"old", "registry", "registry.lock"}));
  struct stat info;
  ASSERT_EQ(::stat(scratch.RegistryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(PosixRegistry, FailedWriteChangesNothing) {
  ScratchRegistry scratch;
  scratch.WriteFile("plain", "not a directory");
  ScopedEnv file("LOWVOX_REGISTRY_FILE", scratch.Path("plain/registry").c_str());
  platform::RegistryKey key = nullptr;
  EXPECT_FALSE(platform::CreateClassesRootKey(kLocaleKey.c_str(), &key));
  lowvox::StoreLanguageId(1031);  // ignored failure
  EXPECT_EQ(lowvox::ReadLanguageId(), 1024);
  EXPECT_EQ(ReadText(scratch.Path("plain")), "not a directory");
}

TEST(PosixRegistry, LocationComesFromTheEnvironment) {
  ScratchRegistry scratch;
  const std::string dir = scratch.Dir();
  struct Case {
    const char* file;
    const char* config;
    const char* home;
    std::string path;
  };
  const Case cases[] = {
      {"/x/reg", "/cfg", "/home/u", "/x/reg"},
      {"", "/cfg", "/home/u", "/cfg/lowvox/registry"},
      {nullptr, "/cfg", "/home/u", "/cfg/lowvox/registry"},
      {nullptr, "relative", "/home/u", "/home/u/.config/lowvox/registry"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/lowvox/registry"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv file("LOWVOX_REGISTRY_FILE", c.file);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(posix::RegistryFilePath(), c.path);
  }
  // The default location's directories are created by the first write.
  ScopedEnv file("LOWVOX_REGISTRY_FILE", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", (dir + "/config").c_str());
  lowvox::StoreLanguageId(1031);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/config/lowvox/registry"));
  EXPECT_EQ(lowvox::ReadLanguageId(), 1031);
  ScopedEnv none("XDG_CONFIG_HOME", nullptr);
  ScopedEnv noHome("HOME", nullptr);
  lowvox::StoreLanguageId(1033);  // nowhere to write
  EXPECT_EQ(lowvox::ReadLanguageId(), 1024);
}

TEST(PosixRegistry, FileCutShortAtAnyByteHoldsNoKeys) {
  ScratchRegistry scratch;
  const std::string full = BuildTypicalRegistry();
  EXPECT_EQ(lowvox::ReadLanguageId(), 1031);
  posix::RegistryContents contents;
  ASSERT_TRUE(posix::ParseRegistry(full, &contents));
  for (size_t length = 0; length < full.size(); ++length) {
    EXPECT_FALSE(posix::ParseRegistry(full.substr(0, length), &contents)) << length;
    EXPECT_TRUE(contents.entries.empty());
    scratch.WriteFile("registry", full.substr(0, length));
    EXPECT_EQ(lowvox::ReadLanguageId(), 1024) << length;
    EXPECT_FALSE(KeyOpens("Software")) << length;
    EXPECT_TRUE(Subkeys("").empty()) << length;
  }
  scratch.WriteFile("registry", full);
  EXPECT_EQ(Subkeys(LanguageKey(1031)),
            (std::vector<std::string>{"extra 100%.lvxstr", "german.lvxstr"}));
}

TEST(PosixRegistry, GarbageReadsAsNoKeys) {
  ScratchRegistry scratch;
  const std::string valid = BuildTypicalRegistry();
  XorShift random(2024);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(static_cast<size_t>(random.Range(1, 600)), '\0');
    for (char& c : bytes) c = static_cast<char>(random.Next());
    if (round % 3 == 1) bytes = "lowvox-registry 1\n" + bytes;  // a header, then garbage
    if (round % 3 == 2) bytes = valid.substr(0, valid.size() - 4) + bytes;  // garbage for "end"
    scratch.WriteFile("registry", bytes);
    if (bytes.size() < 4 || bytes.substr(bytes.size() - 4) != "end\n") {
      EXPECT_EQ(lowvox::ReadLanguageId(), 1024) << round;
      EXPECT_FALSE(KeyOpens("Software")) << round;
    }
  }
  // Single damaged bytes anywhere in a valid file: whatever they read as, nothing faults.
  for (size_t at = 0; at < valid.size(); ++at) {
    std::string bytes = valid;
    bytes[at] = static_cast<char>(random.Next());
    scratch.WriteFile("registry", bytes);
    lowvox::ReadLanguageId();
    Subkeys(LanguageKey(1031));
  }
}

TEST(PosixRegistry, MalformedFilesAreRejectedWhole) {
  const std::string head = "lowvox-registry 1\n";
  struct Case {
    std::string text;
    size_t keys;  // entries when valid
    bool valid;
  };
  const Case cases[] = {
      {head + "end\n", 0, true},
      {head + "key a\\b\nvalue 1%0D%0A2\nkey A\\B\nvalue 3\nkey c\nend\n", 2, true},
      {head + "key a\\\\b\\\nend\n", 1, true},
      {head + "key a\nend", 0, false},             // no line feed after "end"
      {head + "key a\nend\n\n", 0, false},         // bytes after "end"
      {head + "key a\r\nend\n", 0, false},         // raw carriage return
      {head + "key a\tb\nend\n", 0, false},        // raw tab
      {head + "value 1\nkey a\nend\n", 0, false},  // value without key
      {head + "key a\nvalue 1\nvalue 2\nend\n", 0, false},
      {head + "key a\nvalue %4\nend\n", 0, false},
      {head + "key a\nvalue %G0\nend\n", 0, false},
      {head + "key a%00b\nend\n", 0, false},
      {head + "key a\nkeys b\nend\n", 0, false},
      {head + "key a\nEND\n", 0, false},
      {"lowvox-registry 2\nend\n", 0, false},
      {"LOWVOX-REGISTRY 1\nend\n", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    posix::RegistryContents contents;
    EXPECT_EQ(posix::ParseRegistry(c.text, &contents), c.valid) << c.text;
    EXPECT_EQ(contents.entries.size(), c.keys) << c.text;
  }
  posix::RegistryContents contents;
  ASSERT_TRUE(posix::ParseRegistry(cases[1].text, &contents));
  EXPECT_EQ(contents.entries[0].path, "a\\b");
  EXPECT_EQ(contents.entries[0].value, "3");
  EXPECT_EQ(contents.entries[1].path, "c");
}

TEST(PosixRegistry, UnreadableLocationsHoldNoKeys) {
  ScratchRegistry scratch;
  std::filesystem::create_directory(scratch.Path("dir"));
  // A well-formed file above the size limit.
  std::string oversized = "lowvox-registry 1\nkey " + kLocaleKey + "\nvalue 1031\n";
  while (oversized.size() <= posix::kMaxTextFileBytes) oversized += "key filler\n";
  oversized += "end\n";
  posix::RegistryContents contents;
  ASSERT_TRUE(posix::ParseRegistry(oversized, &contents));
  scratch.WriteFile("big", oversized);
  ASSERT_EQ(::mkfifo(scratch.Path("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {scratch.Path("dir"), scratch.Path("big"), scratch.Path("fifo"), std::string("/dev/zero")}) {
    ScopedEnv file("LOWVOX_REGISTRY_FILE", path.c_str());
    EXPECT_EQ(lowvox::ReadLanguageId(), 1024) << path;
  }
}

// A write to a registry file that exists but cannot be used must fail, say why, and leave the file
// (or whatever stands at its place) exactly as it was: never replaced, never shrunk.
struct DamagedRegistryCase {
  const char* name;
  const char* why;  // part of the error text
  // Puts the damaged file at scratch's registry path (holding a valid registry before).
  void (*damage)(const ScratchRegistry& scratch);
};

std::string OversizedRegistry() {
  std::string text = "lowvox-registry 1\nkey " + kLocaleKey + "\nvalue 1031\n";
  while (text.size() <= posix::kMaxTextFileBytes) text += "key filler\n";
  return text + "end\n";
}

const DamagedRegistryCase kDamagedRegistries[] = {
    {"one damaged line", "damaged",
     [](const ScratchRegistry& s) {
       std::string text = ReadText(s.RegistryFile());
       text.insert(text.find("\nkey ") + 1, "bogus line\n");
       s.WriteFile("registry", text);
     }},
    {"cut short", "damaged",
     [](const ScratchRegistry& s) {
       const std::string text = ReadText(s.RegistryFile());
       s.WriteFile("registry", text.substr(0, text.size() - 2));
     }},
    {"above the size limit", "larger than",
     [](const ScratchRegistry& s) { s.WriteFile("registry", OversizedRegistry()); }},
    {"a directory", "not a regular file",
     [](const ScratchRegistry& s) {
       std::filesystem::remove(s.RegistryFile());
       std::filesystem::create_directory(s.RegistryFile());
     }},
    {"a dangling link", "cannot be followed",
     [](const ScratchRegistry& s) {
       std::filesystem::remove(s.RegistryFile());
       std::filesystem::create_symlink(s.Path("nowhere"), s.RegistryFile());
     }},
    {"a named pipe", "not a regular file",
     [](const ScratchRegistry& s) {
       std::filesystem::remove(s.RegistryFile());
       ASSERT_EQ(::mkfifo(s.RegistryFile().c_str(), 0644), 0);
     }},
};

// What stands at path, for comparing before and after: its type, and a regular file's bytes.
std::string Snapshot(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  if (S_ISDIR(info.st_mode)) return "directory";
  if (S_ISLNK(info.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(info.st_mode)) return "fifo";
  return "file mode " + std::to_string(info.st_mode & 07777) + ": " + ReadText(path);
}

TEST(PosixRegistry, UnusableFilesAreNeverReplacedByAWrite) {
  for (const DamagedRegistryCase& c : kDamagedRegistries) {
    SCOPED_TRACE(c.name);
    ScratchRegistry scratch;
    BuildTypicalRegistry();
    platform::RegistryKey existing = nullptr;  // opened while the file was still valid
    ASSERT_TRUE(platform::OpenClassesRootKey(kLocaleKey.c_str(), &existing));
    c.damage(scratch);
    const std::string before = Snapshot(scratch.RegistryFile());

    platform::RegistryKey key = nullptr;
    EXPECT_FALSE(platform::CreateClassesRootKey("Software\\New", &key));
    EXPECT_NE(posix::LastRegistryError().find(c.why), std::string::npos)
        << posix::LastRegistryError();
    EXPECT_NE(posix::LastRegistryError().find(scratch.RegistryFile()), std::string::npos);
    EXPECT_FALSE(platform::SetDefaultValue(existing, "1033", 4));
    EXPECT_NE(posix::LastRegistryError().find(c.why), std::string::npos);
    lowvox::StoreLanguageId(1040);
    platform::CloseKey(existing);
    EXPECT_EQ(Snapshot(scratch.RegistryFile()), before);
  }
}

// The registry of the issue: a valid file just under the reader's limit that a write would push
// over it. The write is refused instead of producing a file that reads as empty.
TEST(PosixRegistry, AWriteThatWouldPassTheSizeLimitIsRefused) {
  ScratchRegistry scratch;
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  std::string text = ReadText(scratch.RegistryFile());
  text.resize(text.size() - 4);  // without "end\n"
  for (int i = 0; text.size() + 4 + 300 < posix::kMaxTextFileBytes; ++i) {
    text += "key Filler\\" + std::to_string(i) + "\n";
  }
  text += "end\n";
  scratch.WriteFile("registry", text);
  EXPECT_EQ(lowvox::ReadLanguageId(), 1031);
  platform::RegistryKey key = nullptr;
  ASSERT_TRUE(platform::CreateClassesRootKey(("Software\\" + std::string(250, 's')).c_str(), &key));
  platform::CloseKey(key);
  const std::string grown = ReadText(scratch.RegistryFile());
  EXPECT_GT(grown.size(), text.size());
  // Each further key is refused once the next file would not be readable any more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(platform::CreateClassesRootKey(
        ("Software\\" + std::to_string(i) + std::string(250, 'x')).c_str(), &key));
    EXPECT_NE(posix::LastRegistryError().find("larger than"), std::string::npos);
  }
  EXPECT_EQ(ReadText(scratch.RegistryFile()), grown);
  EXPECT_EQ(lowvox::ReadLanguageId(), 1031);
}

// A file the writer may not read (mode 000) is refused, not replaced. Root reads any file, so when
// the test runs as root the write is made by a forked child that has dropped to user nobody (the
// scratch directory is opened to it); the refusal path is then the same a user would meet.
TEST(PosixRegistry, AFileTheWriterCannotReadIsNotReplaced) {
  ScratchRegistry scratch;
  BuildTypicalRegistry();
  const std::string before = ReadText(scratch.RegistryFile());
  ASSERT_EQ(::chmod(scratch.RegistryFile().c_str(), 0), 0);
  ASSERT_EQ(::chmod(scratch.Dir().c_str(), 0777), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
        _exit(10);
      }
    }
    if (::access(scratch.RegistryFile().c_str(), R_OK) == 0) _exit(11);  // still readable
    platform::RegistryKey key = nullptr;
    if (platform::CreateClassesRootKey("Software\\New", &key)) _exit(12);
    if (posix::LastRegistryError().find("cannot be read") == std::string::npos) {
      std::fprintf(stderr, "%s\n", posix::LastRegistryError().c_str());
      _exit(13);
    }
    lowvox::StoreLanguageId(1040);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat info;
  ASSERT_EQ(::stat(scratch.RegistryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0u);
  ASSERT_EQ(::chmod(scratch.RegistryFile().c_str(), 0644), 0);
  EXPECT_EQ(ReadText(scratch.RegistryFile()), before);
}

// A registry file reached through a symbolic link is updated at its target with the target's
// permission bits, and the link stays a link.
TEST(PosixRegistry, WritesFollowALinkAndKeepThePermissions) {
  ScratchRegistry scratch;
  std::filesystem::create_directory(scratch.Path("real"));
  const std::string target = scratch.Path("real/registry");
  {
    ScopedEnv file("LOWVOX_REGISTRY_FILE", target.c_str());
    BuildTypicalRegistry();
  }
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::filesystem::create_symlink(target, scratch.RegistryFile());
  ScratchRegistry::SetValue(kLocaleKey, "1033");
  ScratchRegistry::AddKey("Software\\Added");
  EXPECT_TRUE(std::filesystem::is_symlink(scratch.RegistryFile()));
  EXPECT_EQ(std::filesystem::read_symlink(scratch.RegistryFile()), target);
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ScopedEnv file("LOWVOX_REGISTRY_FILE", target.c_str());
  EXPECT_EQ(lowvox::ReadLanguageId(), 1033);
  EXPECT_TRUE(KeyOpens("Software\\Added"));
  EXPECT_EQ(Subkeys(LanguageKey(1031)),
            (std::vector<std::string>{"extra 100%.lvxstr", "german.lvxstr"}));
}

// Writers in several processes at once keep every write: each holds the registry's lock across
// its read, change and rename.
TEST(PosixRegistry, ConcurrentWritersKeepEveryWrite) {
  constexpr int kProcesses = 4;
  constexpr int kWrites = 200;
  ScratchRegistry scratch;
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        const std::string path = "Stress\\p" + std::to_string(p) + "\\k" + std::to_string(i);
        platform::RegistryKey key = nullptr;
        if (!platform::CreateClassesRootKey(path.c_str(), &key)) {
          ++failures;
          continue;
        }
        const std::string value = std::to_string(p * 1000 + i);
        if (!platform::SetDefaultValue(key, value.c_str(), static_cast<int32_t>(value.size()))) {
          ++failures;
        }
        platform::CloseKey(key);
      }
      _exit(failures > 0 ? 1 : 0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int kept = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      const auto value =
          ScratchRegistry::Value("Stress\\p" + std::to_string(p) + "\\k" + std::to_string(i));
      kept += value == std::to_string(p * 1000 + i) ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, kProcesses * kWrites);
  EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1031");
}

// A host that only reads - its language already stored, its keys already there - never writes the
// registry file, and takes no lock: the file keeps its inode (every write renames a new one into
// place) and no lock file appears.
TEST(PosixRegistry, AReadOnlyHostNeverWrites) {
  ScratchRegistry scratch;
  BuildTypicalRegistry();
  const auto inode = [&] {
    struct stat info;
    return ::stat(scratch.RegistryFile().c_str(), &info) == 0 ? info.st_ino : 0;
  };
  std::filesystem::remove(scratch.RegistryFile() + ".lock");
  const ino_t before = inode();
  ASSERT_NE(before, 0u);
  lowvox::LocalizedStrings strings;
  lowvox::InitLocalizedStrings(strings, platform::LibraryModule(), "Lumora Player", 4, 0);
  char text[128];
  for (int i = 0; i < 3; ++i) lowvox::LoadLocalizedString(strings, 1301, text, sizeof text);
  EXPECT_EQ(strings.currentLanguageId, 1031);
  lowvox::StoreLanguageId(1031);
  ScratchRegistry::AddKey(LanguageKey(1031) + "\\GERMAN.lvxstr");
  ScratchRegistry::SetValue(LanguageKey(1031) + "\\extra 100%.lvxstr", "line\r\nbreak");
  lowvox::ReleaseLanguageLibraries(strings);
  EXPECT_EQ(inode(), before);
  EXPECT_FALSE(std::filesystem::exists(scratch.RegistryFile() + ".lock"));
  // A change that is needed is written.
  lowvox::StoreLanguageId(1033);
  EXPECT_NE(inode(), before);
}

// Runs body in a forked child and waits for it at most the registry's lock limit and a margin:
// the child's exit status, or -1 when it was still running then (it is killed).
int RunWithinTheLockLimit(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  constexpr int kMarginMs = 5000;
  for (int waitedMs = 0; waitedMs < posix::kRegistryLockWaitMs + kMarginMs; waitedMs += 10) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// Whatever stands at the lock path, every write returns within the lock limit with the reason,
// leaves the registry file and the thing at the lock path as they were, and creates nothing at a
// link's target. Through the host entry point too: GetFlavorProperty, which writes the language id
// back when the stored text is not its canonical form, still answers.
struct BadLockCase {
  const char* name;
  const char* why;  // part of the error text
  // Puts the obstacle at lockPath; returns a descriptor to close afterwards, or -1.
  int (*place)(const ScratchRegistry& scratch, const std::string& lockPath);
};

const BadLockCase kBadLocks[] = {
    {"a named pipe", "is a named pipe",
     [](const ScratchRegistry&, const std::string& lock) {
       EXPECT_EQ(::mkfifo(lock.c_str(), 0644), 0);
       return -1;
     }},
    {"a dangling link", "symbolic link",
     [](const ScratchRegistry& s, const std::string& lock) {
       std::filesystem::create_symlink(s.Path("elsewhere/target"), lock);
       std::filesystem::create_directory(s.Path("elsewhere"));
       return -1;
     }},
    {"a link to a file", "symbolic link",
     [](const ScratchRegistry& s, const std::string& lock) {
       s.WriteFile("real.lock", "");
       std::filesystem::create_symlink(s.Path("real.lock"), lock);
       return -1;
     }},
    {"a directory", "directory",
     [](const ScratchRegistry&, const std::string& lock) {
       std::filesystem::create_directory(lock);
       return -1;
     }},
    {"held by another process", "for more than 10 s",
     [](const ScratchRegistry&, const std::string& lock) {
       const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
       EXPECT_EQ(::flock(fd, LOCK_EX), 0);
       return fd;
     }},
};

TEST(PosixRegistry, ALockPathThatCannotServeIsRefusedWithinTheLimit) {
  for (const BadLockCase& c : kBadLocks) {
    SCOPED_TRACE(c.name);
    ScratchRegistry scratch;
    BuildTypicalRegistry();
    ScratchRegistry::SetValue(kLocaleKey, "1049 ");  // read as 1049, written back as "1049"
    const std::string lockPath = scratch.RegistryFile() + ".lock";
    std::filesystem::remove(lockPath);
    const int held = c.place(scratch, lockPath);
    const std::string registryBefore = Snapshot(scratch.RegistryFile());
    const std::string lockBefore = Snapshot(lockPath);

    // Each call on its own must return within the limit.
    const int created = RunWithinTheLockLimit([&] {
      platform::RegistryKey key = nullptr;
      if (platform::CreateClassesRootKey("Software\\New", &key)) return 10;
      const std::string& error = posix::LastRegistryError();
      if (error.find(c.why) == std::string::npos || error.find(lockPath) == std::string::npos) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 11;
      }
      return 0;
    });
    const int answered = RunWithinTheLockLimit([&] {
      uint16_t size = 0;
      const uint8_t* text = GetFlavorProperty(1, 8, &size);
      if (text == nullptr || size == 0) return 12;
      // The write-back was tried and refused.
      return posix::LastRegistryError().find(lockPath) != std::string::npos ? 0 : 13;
    });
    if (held >= 0) ::close(held);
    EXPECT_EQ(created, 0) << (created == -1 ? "still waiting after the limit" : "");
    EXPECT_EQ(answered, 0) << (answered == -1 ? "still waiting after the limit" : "");
    EXPECT_EQ(Snapshot(scratch.RegistryFile()), registryBefore);
    EXPECT_EQ(Snapshot(lockPath), lockBefore);
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("elsewhere/target")));
    EXPECT_EQ(ScratchRegistry::Value(kLocaleKey), "1049 ");
  }
}

// Root rewriting a user's registry file keeps its owner, group and permission bits, so the user
// can still read it (as `install -p` keeps them).
TEST(PosixRegistry, RootRewritingAUsersFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ScratchRegistry scratch;
  BuildTypicalRegistry();
  ASSERT_EQ(::chown(scratch.RegistryFile().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(scratch.RegistryFile().c_str(), 0600), 0);
  ASSERT_EQ(::chmod(scratch.Dir().c_str(), 0755), 0);
  ScratchRegistry::SetValue(kLocaleKey, "1033");
  struct stat info;
  ASSERT_EQ(::stat(scratch.RegistryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
  EXPECT_EQ(info.st_gid, nobody->pw_gid);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const pid_t child = fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
    _exit(lowvox::ReadLanguageId() == 1033 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A file root itself owns stays root's.
  ASSERT_EQ(::chown(scratch.RegistryFile().c_str(), 0, 0), 0);
  ScratchRegistry::SetValue(kLocaleKey, "1031");
  ASSERT_EQ(::stat(scratch.RegistryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST(PosixStringTable, DocumentedExampleReads) {
  const std::string text =
      "lowvox-strings 1\n1301 6,5 kbit/s Sprache\n01321 Zeile%0D%0AZwei 100%25\n65535 \nend\n";
  std::vector<posix::StringTableEntry> entries;
  ASSERT_TRUE(posix::ParseStringTable(text, &entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 1301);
  EXPECT_EQ(entries[0].text, "6,5 kbit/s Sprache");
  EXPECT_EQ(entries[1].id, 1321);
  EXPECT_EQ(entries[1].text, "Zeile\r\nZwei 100%");
  EXPECT_EQ(entries[2].id, 65535);
  EXPECT_EQ(entries[2].text, "");
}

TEST(PosixStringTable, MalformedFilesAreRejectedWhole) {
  const std::string head = "lowvox-strings 1\n";
  for (const std::string& text : {
           head + "65536 x\nend\n",
           head + "100000 x\nend\n",
           head + "1301x\nend\n",
           head + " 1301 x\nend\n",
           head + "13a1 x\nend\n",
           head + "1301 a\n1301 b\nend\n",
           head + "1301 %zz\nend\n",
           head + "1301 a\x01\nend\n",
           head + "1301 a\nend\nx",
           head + "1301 a\n",
           std::string("lowvox-strings 2\nend\n"),
           std::string("end\n"),
       }) {
    std::vector<posix::StringTableEntry> entries;
    EXPECT_FALSE(posix::ParseStringTable(text, &entries)) << text;
    EXPECT_TRUE(entries.empty());
  }
}

TEST(PosixStringTable, FormatRoundTripsAndNoTruncationReads) {
  XorShift random(99);
  std::vector<posix::StringTableEntry> entries;
  for (int i = 0; i < 12; ++i) {
    std::string text(static_cast<size_t>(random.Range(0, 40)), '\0');
    for (char& c : text) c = static_cast<char>(random.Range(1, 255));
    entries.push_back({static_cast<uint16_t>(i * 5000 + random.Range(0, 4999)), text});
  }
  const std::string file = posix::FormatStringTable(entries);
  std::vector<posix::StringTableEntry> parsed;
  ASSERT_TRUE(posix::ParseStringTable(file, &parsed));
  ASSERT_EQ(parsed.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(parsed[i].id, entries[i].id);
    EXPECT_EQ(parsed[i].text, entries[i].text);
  }
  for (size_t length = 0; length < file.size(); ++length) {
    EXPECT_FALSE(posix::ParseStringTable(file.substr(0, length), &parsed)) << length;
  }
}

TEST(PosixStringTable, ModulesLoadByFileNameAndCopyWithinTheBuffer) {
  ScratchRegistry scratch;
  scratch.WriteModule("german.lvxstr", {{1301, "Sprache"}, {7, ""}});
  scratch.WriteFile("broken.lvxstr", "lowvox-strings 1\n1301 Sprache\n");
  EXPECT_EQ(platform::LoadLanguageModule("missing.lvxstr"), nullptr);
  EXPECT_EQ(platform::LoadLanguageModule("broken.lvxstr"), nullptr);
  EXPECT_EQ(platform::LoadLanguageModule(nullptr), nullptr);
  for (const std::string& name : {std::string("german.lvxstr"), scratch.Path("german.lvxstr")}) {
    const platform::ModuleHandle module = platform::LoadLanguageModule(name.c_str());
    ASSERT_NE(module, nullptr) << name;
    for (int32_t maxLength = 1; maxLength <= 9; ++maxLength) {
      char buffer[12];
      std::memset(buffer, 'x', sizeof buffer);
      const int32_t length = platform::LoadModuleString(module, 1301, buffer, maxLength);
      EXPECT_EQ(length, std::min(7, maxLength - 1));
      EXPECT_EQ(std::string(buffer), std::string("Sprache").substr(0, length));
      EXPECT_EQ(buffer[maxLength], 'x');
    }
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(platform::LoadModuleString(module, 1302, buffer, 8), 0);  // no such string
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(platform::LoadModuleString(module, 7, buffer, 8), 0);  // an empty one
    platform::FreeLanguageModule(module);
  }
  // Relative names resolve against the XDG data directory when no language directory is set.
  ScopedEnv languages("LOWVOX_LANGUAGE_DIR", nullptr);
  ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(posix::LanguageModulePath("de.lvxstr"), "/data/lowvox/languages/de.lvxstr");
  EXPECT_EQ(posix::LanguageModulePath("/abs/de.lvxstr"), "/abs/de.lvxstr");
  ScopedEnv noData("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(posix::LanguageModulePath("de.lvxstr"),
            "/home/u/.local/share/lowvox/languages/de.lvxstr");
}

TEST(PosixStringTable, LibraryModuleHoldsTheOwnTextsAndIsNeverFreed) {
  const platform::ModuleHandle own = platform::LibraryModule();
  char buffer[256];
  EXPECT_EQ(platform::LoadModuleString(own, 1302, buffer, sizeof buffer), 14);
  EXPECT_STREQ(buffer, "8.5 Kbps voice");
  EXPECT_EQ(platform::LoadModuleString(own, 1322, buffer, sizeof buffer), 164);
  platform::FreeLanguageModule(own);
  EXPECT_EQ(platform::LoadModuleString(own, 1341, buffer, sizeof buffer), 14);
  EXPECT_EQ(platform::LoadModuleString(nullptr, 1341, buffer, sizeof buffer), 0);
}

}  // namespace

#endif  // _WIN32
