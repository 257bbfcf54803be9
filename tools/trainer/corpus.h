// The training corpus: which speech files exist, which are held out, and reading them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lowvox::trainer {

// Root of Debian's asterisk prompt sets.
inline constexpr const char* kDefaultCorpusRoot = "/usr/share/asterisk/sounds";

// A voice of the corpus. Files are named by language ("en_US/x.wav", as in the held-out list),
// whatever directory the voice is installed in: older releases of the prompt packages use the
// bare language name, newer ones the voice's own ("en_US_f_Allison"). The first directory of the
// list that exists below the root is the voice's.
struct CorpusVoice {
  std::string language;
  std::vector<std::string> directories;
};

// The three voices the code tables are trained on: Allison in English and Spanish, Carlo in
// Italian (the Italian voice of asterisk-core-sounds-it-wav; not Menardi, a later package).
inline const std::vector<CorpusVoice> kCorpusVoices = {{"en_US", {"en_US", "en_US_f_Allison"}},
                                                       {"es_MX", {"es_MX", "es_MX_f_Allison"}},
                                                       {"it_IT", {"it_IT", "it_IT_m_Carlo"}}};

// Every *.wav file below root/voice for each voice directory, as paths relative to root
// ("en_US_f_Allison/x.wav"), sorted byte-wise so the order never depends on the file system.
std::vector<std::string> ScanCorpus(const std::string& root,
                                    const std::vector<std::string>& voices);

// Every *.wav file of each voice, named by language ("en_US/x.wav"), sorted byte-wise; throws
// when a voice has none of its directories below root.
std::vector<std::string> ScanCorpus(const std::string& root,
                                    const std::vector<CorpusVoice>& voices);

// Where a name relative to root is read from: root/name when that exists, else, when the name's
// first component is a language of kCorpusVoices, the file below that voice's directory.
std::string CorpusPath(const std::string& root, const std::string& name);

// The held-out tenth of a corpus: per voice (the first path component), the round(n / 10) files
// with the smallest FNV-1a hash of their relative path (ties by path). Sorted.
std::vector<std::string> SelectValidation(const std::vector<std::string>& files);

// Non-empty lines of a list file, '#' comments dropped; throws when the file cannot be read.
std::vector<std::string> ReadListFile(const std::string& path);

// files without the members of excluded (both taken as sorted sets). Sorted.
std::vector<std::string> Without(std::vector<std::string> files, std::vector<std::string> excluded);

// Samples of an 8 kHz mono WAV file as 16-bit PCM; throws with a message naming the file when it
// cannot be read or has another rate or channel count.
std::vector<int16_t> ReadSpeech(const std::string& path);

struct Recording {
  std::string name;  // as listed (relative to the corpus root, or a path of its own)
  std::vector<int16_t> pcm;
};

// Reads every listed file; relative names are taken below root. Progress on stderr unless quiet.
std::vector<Recording> LoadRecordings(const std::string& root,
                                      const std::vector<std::string>& names, int threads,
                                      bool quiet);

// A copy of pcm scaled by gain (linear), rounded to nearest and clipped to 16 bits.
std::vector<int16_t> ScaleLevel(const std::vector<int16_t>& pcm, double gain);

}  // namespace lowvox::trainer
