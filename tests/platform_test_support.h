// Test helpers for the POSIX platform layer: a temporary directory that holds one test's registry
// file and language modules, with the environment pointed at it for the test's duration.
#pragma once

#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/string_table_file.h"

namespace lowvox::test {

// Sets (or, with null, unsets) an environment variable and restores its old value when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory with LOWVOX_REGISTRY_FILE at <dir>/registry (not yet created) and
// LOWVOX_LANGUAGE_DIR at <dir>; removed with everything in it at the end.
class ScratchRegistry {
 public:
  ScratchRegistry()
      : dir_(MakeDir()),
        registry_("LOWVOX_REGISTRY_FILE", RegistryFile().c_str()),
        languages_("LOWVOX_LANGUAGE_DIR", dir_.c_str()) {}
  ~ScratchRegistry() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string RegistryFile() const { return dir_ + "/registry"; }

  // Creates the key (with its parents) and sets its default value.
  static void SetValue(const std::string& keyPath, const std::string& value) {
    platform::RegistryKey key = nullptr;
    ASSERT_TRUE(platform::CreateClassesRootKey(keyPath.c_str(), &key)) << keyPath;
    EXPECT_TRUE(platform::SetDefaultValue(key, value.c_str(), static_cast<int32_t>(value.size())));
    platform::CloseKey(key);
  }

  static void AddKey(const std::string& keyPath) {
    platform::RegistryKey key = nullptr;
    ASSERT_TRUE(platform::CreateClassesRootKey(keyPath.c_str(), &key)) << keyPath;
    platform::CloseKey(key);
  }

  // The key's default value, or nothing when the key cannot be opened.
  static std::optional<std::string> Value(const std::string& keyPath) {
    platform::RegistryKey key = nullptr;
    if (!platform::OpenClassesRootKey(keyPath.c_str(), &key)) return std::nullopt;
    std::vector<char> value(4096);
    const bool ok =
        platform::QueryDefaultValue(key, value.data(), static_cast<int32_t>(value.size()));
    platform::CloseKey(key);
    if (!ok) return std::nullopt;
    return std::string(value.data());
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  // Writes a language module (a string table file) in the directory.
  void WriteModule(const std::string& name,
                   const std::vector<platform::posix::StringTableEntry>& strings) const {
    WriteFile(name, platform::posix::FormatStringTable(strings));
  }

 private:
  static std::string MakeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lowvox-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
  }

  std::string dir_;
  ScopedEnv registry_;
  ScopedEnv languages_;
};

// The language key of a language id for the product "Lumora Player" 4.0.
inline std::string LanguageKey(int languageId) {
  return "Software\\Korvanta\\Languages\\32bit\\" + std::to_string(languageId) +
         "\\Lumora Player\\4.0";
}

inline const std::string kLocaleKey = "Software\\Korvanta\\Languages\\Locale";

}  // namespace lowvox::test

#endif  // _WIN32
