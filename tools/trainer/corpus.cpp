/*
 * Finds, names, splits and loads the speech recordings used for training. Scanning yields sorted
 * names relative to the corpus root, and the CorpusVoice variant replaces the directory with the
 * voice's language so that names do not depend on which directory is present. CorpusPath turns
 * such a name back into a real path when LoadRecordings reads the files. Validation files are
 * picked from the names alone, so the same list gives the same split on any machine.
 */
#include "trainer/corpus.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "trainer/parallel.h"
#include "trainer/progress.h"

namespace lowvox::trainer {

namespace {

// Fixed arithmetic instead of std::hash, whose values may differ between standard libraries and
// would change the validation split.
uint32_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The directory of a voice below root, or nullptr when none of its directories is there.
const std::string* VoiceDirectory(const std::string& root, const CorpusVoice& voice) {
  // The order of the list sets the priority. The returned pointer refers into voice and is valid
  // only as long as voice is.
  for (const std::string& d : voice.directories) {
    if (std::filesystem::is_directory(std::filesystem::path(root) / d)) return &d;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> ScanCorpus(const std::string& root,
                                    const std::vector<std::string>& voices) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& voice : voices) {
    const fs::path dir = fs::path(root) / voice;
    if (!fs::is_directory(dir)) throw std::runtime_error("no corpus directory " + dir.string());
    for (const auto& entry :
         fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink)) {
      if (entry.is_regular_file() && entry.path().extension() == ".wav") {
        // The relative path is computed from the text alone, so files reached through a symbolic
        // link keep a name below root. The extension test is case-sensitive.
        files.push_back(entry.path().lexically_relative(root).generic_string());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> ScanCorpus(const std::string& root,
                                    const std::vector<CorpusVoice>& voices) {
  std::vector<std::string> files;
  for (const CorpusVoice& voice : voices) {
    const std::string* dir = VoiceDirectory(root, voice);
    if (dir == nullptr) {
      throw std::runtime_error("no corpus directory for " + voice.language + " below " + root);
    }
    // The explicit vector type selects the overload for plain directory names. Cutting off the
    // directory leaves the slash in place, so with directory d and language x, d/a.wav becomes
    // x/a.wav.
    for (const std::string& f : ScanCorpus(root, std::vector<std::string>{*dir})) {
      files.push_back(voice.language + f.substr(dir->size()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string CorpusPath(const std::string& root, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path direct = fs::path(root) / name;
  const std::size_t slash = name.find('/');
  // A name that exists as it stands wins over the language lookup. If no voice matches either, the
  // direct path is returned and opening it reports the error.
  if (fs::exists(direct) || slash == std::string::npos) return direct.string();
  for (const CorpusVoice& voice : kCorpusVoices) {
    if (name.compare(0, slash, voice.language) != 0 || slash != voice.language.size()) continue;
    const std::string* dir = VoiceDirectory(root, voice);
    if (dir != nullptr) return (fs::path(root) / (*dir + name.substr(slash))).string();
  }
  return direct.string();
}

std::vector<std::string> SelectValidation(const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> byVoice;
  for (const std::string& f : files) {
    // Groups by the part before the first slash, so each voice contributes its own share. Sorting
    // by hash scatters the choice over the names, and the name itself settles equal hashes.
    byVoice[f.substr(0, f.find('/'))].emplace_back(Fnv1a(f), f);
  }
  std::vector<std::string> held;
  for (auto& [voice, list] : byVoice) {
    std::sort(list.begin(), list.end());
    // A tenth, rounded to nearest: 4 files hold back none, 5 to 14 hold back one, and 15 hold back
    // two.
    const std::size_t count = (list.size() + 5) / 10;
    for (std::size_t i = 0; i < count; ++i) held.push_back(list[i].second);
  }
  std::sort(held.begin(), held.end());
  return held;
}

std::vector<std::string> ReadListFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read list file " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // A # starts a comment anywhere in a line, so names cannot contain one. Stripping the carriage
    // return accepts Windows line ends; leading blanks are kept.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
      line.pop_back();
    }
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Without(std::vector<std::string> files,
                                 std::vector<std::string> excluded) {
  // std::set_difference needs both ranges sorted. The parameters are copies, so the caller's order
  // is untouched.
  std::sort(files.begin(), files.end());
  std::sort(excluded.begin(), excluded.end());
  std::vector<std::string> kept;
  std::set_difference(files.begin(), files.end(), excluded.begin(), excluded.end(),
                      std::back_inserter(kept));
  return kept;
}

std::vector<int16_t> ReadSpeech(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr)
    throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  if (info.samplerate != 8000 || info.channels != 1) {
    sf_close(file);
    throw std::runtime_error(path + " is not 8 kHz mono");
  }
  std::vector<int16_t> pcm(static_cast<std::size_t>(info.frames));
  const sf_count_t got = sf_read_short(file, pcm.data(), info.frames);
  sf_close(file);
  pcm.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  return pcm;
}

std::vector<Recording> LoadRecordings(const std::string& root,
                                      const std::vector<std::string>& names, int threads,
                                      bool quiet) {
  std::vector<Recording> recordings(names.size());
  Progress progress("reading " + std::to_string(names.size()) + " files", names.size(), quiet);
  // The vector already has its full size and each task writes only its own slot, so the results
  // need no lock and keep the order of names.
  ParallelFor(names.size(), threads, [&](std::size_t i, int) {
    const std::filesystem::path path(names[i]);
    recordings[i].name = names[i];
    recordings[i].pcm = ReadSpeech(path.is_absolute() ? path.string() : CorpusPath(root, names[i]));
    progress.Tick();
  });
  return recordings;
}

std::vector<int16_t> ScaleLevel(const std::vector<int16_t>& pcm, double gain) {
  std::vector<int16_t> out(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // Rounds halves to even in the default rounding mode, so 2.5 becomes 2. Clamping precedes the
    // cast: 20000 at gain 2 gives 32767 instead of an out-of-range conversion.
    const double v = std::nearbyint(pcm[i] * gain);
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

}  // namespace lowvox::trainer
