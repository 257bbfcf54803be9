#include "platform/posix/registry_store.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "platform/posix/text_file.h"

namespace lowvox::platform::posix {
namespace {

constexpr std::string_view kMagicLine = "lowvox-registry 1";
constexpr std::string_view kEndLine = "end";
constexpr std::string_view kKeyPrefix = "key ";
constexpr std::string_view kValuePrefix = "value ";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// If path lies below parent, the first component below it (else empty).
std::string_view ChildBelow(std::string_view path, std::string_view parent) {
  if (!parent.empty()) {
    if (path.size() <= parent.size() + 1 || path[parent.size()] != '\\' ||
        !EqualNoCase(path.substr(0, parent.size()), parent)) {
      return {};
    }
    path.remove_prefix(parent.size() + 1);
  }
  return path.substr(0, path.find('\\'));
}

// Hash of a path without regard to case; equal for keys that compare equal.
struct NoCaseHash {
  size_t operator()(const std::string& path) const {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : path) {
      hash ^= static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
      hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
  }
};

struct NoCaseEqual {
  bool operator()(const std::string& a, const std::string& b) const { return EqualNoCase(a, b); }
};

// A subkey name and the position of the first entry that declared it.
struct Child {
  std::string_view name;
  size_t order;
};

}  // namespace

std::string RegistryFilePath() {
  const std::string explicitPath = Environment("LOWVOX_REGISTRY_FILE");
  if (!explicitPath.empty()) return explicitPath;
  const std::string config = Environment("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] == '/') return config + "/lowvox/registry";
  const std::string home = Environment("HOME");
  if (!home.empty()) return home + "/.config/lowvox/registry";
  return {};
}

std::string CanonicalKeyPath(std::string_view path) {
  std::string canonical;
  while (!path.empty()) {
    const size_t end = std::min(path.find('\\'), path.size());
    if (end > 0) {
      if (!canonical.empty()) canonical.push_back('\\');
      canonical.append(path.substr(0, end));
    }
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return canonical;
}

RegistryEntry* FindEntry(RegistryContents& contents, std::string_view path) {
  for (RegistryEntry& entry : contents.entries) {
    if (EqualNoCase(entry.path, path)) return &entry;
  }
  return nullptr;
}

bool KeyExists(const RegistryContents& contents, std::string_view path) {
  if (path.empty()) return true;
  for (const RegistryEntry& entry : contents.entries) {
    if (EqualNoCase(entry.path, path) || !ChildBelow(entry.path, path).empty()) return true;
  }
  return false;
}

std::vector<std::string> SubkeyNames(const RegistryContents& contents, std::string_view path) {
  std::vector<Child> children;
  for (const RegistryEntry& entry : contents.entries) {
    const std::string_view child = ChildBelow(entry.path, path);
    if (!child.empty()) children.push_back({child, children.size()});
  }
  // Of names that differ only in case, the one written first is kept.
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    const int order = CompareNoCase(a.name, b.name);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  std::vector<std::string> names;
  for (const Child& child : children) {
    if (names.empty() || !EqualNoCase(names.back(), child.name)) names.emplace_back(child.name);
  }
  return names;
}

bool ParseRegistry(std::string_view data, RegistryContents* contents) {
  contents->entries.clear();
  std::string_view line;
  if (!TakeLine(&data, &line) || line != kMagicLine) return false;
  std::unordered_map<std::string, size_t, NoCaseHash, NoCaseEqual> indexOf;  // path -> entry
  RegistryEntry* current = nullptr;  // the key the last line declared, if it was a key line
  std::string field;
  for (;;) {
    if (!TakeLine(&data, &line)) break;  // no "end" line
    if (line == kEndLine) {
      if (data.empty()) return true;
      break;
    }
    if (StartsWith(line, kKeyPrefix)) {
      if (!DecodeField(line.substr(kKeyPrefix.size()), &field)) break;
      std::string path = CanonicalKeyPath(field);
      const auto [slot, added] = indexOf.try_emplace(path, contents->entries.size());
      if (added) contents->entries.push_back({std::move(path), {}});
      current = &contents->entries[slot->second];
    } else if (StartsWith(line, kValuePrefix) && current != nullptr) {
      if (!DecodeField(line.substr(kValuePrefix.size()), &field)) break;
      current->value = field;
      current = nullptr;
    } else {
      break;
    }
  }
  contents->entries.clear();
  return false;
}

std::string FormatRegistry(const RegistryContents& contents) {
  std::string text(kMagicLine);
  text.push_back('\n');
  for (const RegistryEntry& entry : contents.entries) {
    text.append(kKeyPrefix);
    AppendField(entry.path, &text);
    text.push_back('\n');
    if (!entry.value.empty()) {
      text.append(kValuePrefix);
      AppendField(entry.value, &text);
      text.push_back('\n');
    }
  }
  text.append(kEndLine);
  text.push_back('\n');
  return text;
}

RegistryContents LoadRegistry() {
  RegistryContents contents;
  const std::string path = RegistryFilePath();
  std::string data;
  if (!path.empty() && ReadSmallFile(path, &data)) ParseRegistry(data, &contents);
  return contents;
}

bool SaveRegistry(const RegistryContents& contents) {
  const std::string path = RegistryFilePath();
  return !path.empty() && WriteFileAtomically(path, FormatRegistry(contents));
}

}  // namespace lowvox::platform::posix
