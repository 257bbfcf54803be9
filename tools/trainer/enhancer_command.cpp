/*
 * Runs the enhancer's training, its gradient test and the check that a weight file can be
 * reproduced. Training writes its own command line into the first line of the weight source; the
 * check parses that line with the same option code, trains again and compares the whole text.
 * Quoted and SplitCommand are therefore a pair, as are the two places that build the command
 * string. Exceptions end in EnhancerMain as a message and status 1.
 */
#include "trainer/enhancer_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "trainer/corpus.h"
#include "trainer/enhancer_training.h"
#include "trainer/table_writer.h"

#ifndef LOWVOX_VALIDATION_LIST
// Used when the build defines no path; being relative, it is looked up from the current directory.
#define LOWVOX_VALIDATION_LIST "tools/corpus/validation.txt"
#endif

namespace lowvox::trainer {

namespace {

constexpr const char* kDefaultWeights = "src/decoder/enhancer_weights.cpp";

// The options that decide the weights; --threads, --quiet and --out do not.
void AddTrainingOptions(CLI::App& app, EnhancerTrainingConfig& c, std::string& out) {
  // The options store references to c and out, so both must outlive the parse. The defaults shown
  // in the help are read at this moment, so c must already be filled by DefaultConfig.
  app.add_option("--corpus-root", c.corpusRoot, "directory holding the voice directories")
      ->capture_default_str();
  app.add_option("--validation", c.validation, "held-out files, never trained on")
      ->capture_default_str();
  app.add_option("--max-files", c.maxFiles, "an even subset of this many files (0: all)")
      ->capture_default_str()
      ->check(CLI::Range(0, 100000));
  app.add_option("--epochs", c.epochs, "passes over the training segments")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  app.add_option("--batch", c.batch, "segments per step")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_option("--segment", c.segment, "subframes per segment")
      ->capture_default_str()
      ->check(CLI::Range(16, 1024));
  app.add_option("--warmup", c.warmup, "leading subframes of a segment outside the loss")
      ->capture_default_str()
      ->check(CLI::Range(0, 64));
  app.add_option("--peak-rate", c.peakRate, "peak learning rate")->capture_default_str();
  app.add_option("--asymmetry", c.asymmetry, "weight of excess energy in the mel loss")
      ->capture_default_str();
  app.add_option("--floor", c.floorDb, "mel floor below the loudest band, dB")
      ->capture_default_str();
  app.add_option("--time-weight", c.timeWeight, "weight of the time-domain term")
      ->capture_default_str();
  app.add_option("--seed", c.seed, "seed of initialization and shuffling")->capture_default_str();
  app.add_option("--threads", c.threads, "worker threads (results do not depend on it)")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_flag("--quiet", c.quiet, "no progress display");
  app.add_option("--out", out, "the weight source to write")->capture_default_str();
}

EnhancerTrainingConfig DefaultConfig() {
  EnhancerTrainingConfig c;
  c.corpusRoot = kDefaultCorpusRoot;
  c.validation = LOWVOX_VALIDATION_LIST;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of 1; a
  // machine with 64 threads gets 8.
  c.threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  return c;
}

// Wraps an argument containing a blank or a quote character in single quotes, so that SplitCommand
// sees it as one word: --out 'my file.cpp' comes back as two words, not three.
std::string Quoted(const std::string& arg) {
  return arg.find_first_of(" \t'\"") == std::string::npos ? arg : "'" + arg + "'";
}

// Words of a command line as Quoted writes them.
std::vector<std::string> SplitCommand(const std::string& line) {
  // inWord is separate from the word's length so that '' still yields an empty word, while a run
  // of blanks yields none. Quotes may open in mid-word: a'b c'd reads as "ab cd". A double quote
  // is an ordinary character here.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char ch : line) {
    if (quoted) {
      if (ch == '\'') {
        quoted = false;
      } else {
        word += ch;
      }
    } else if (ch == '\'') {
      quoted = true;
      inWord = true;
    } else if (ch == ' ' || ch == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::string ReadAll(const std::string& path) {
  // Binary mode keeps line ends as stored, which the byte comparison of the check depends on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the enhancer-train arguments (args[0] the command name).
bool ParseTraining(const std::vector<std::string>& args, EnhancerTrainingConfig& c,
                   std::string& out, int& status) {
  CLI::App app{"train the decoder's learned enhancement"};
  app.name("lowvox_trainer enhancer-train");
  AddTrainingOptions(app, c, out);
  // Stopping one short of rend() leaves out the command name: {"enhancer-train", "--epochs", "5"}
  // becomes {"5", "--epochs"}. args must not be empty.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 wants them reversed
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error and returns the matching status. A request for help also
    // lands here, with status 0, so false does not by itself mean failure.
    status = app.exit(e);
    return false;
  }
  return true;
}

}  // namespace

// Picks the command by args[0], which must exist; a name other than the two tested for is handled
// as enhancer-check.
int EnhancerMain(const std::vector<std::string>& args) {
  try {
    if (args[0] == "enhancer-train") {
      EnhancerTrainingConfig c = DefaultConfig();
      std::string out = kDefaultWeights;
      int status = 0;
      if (!ParseTraining(args, c, out, status)) return status;
      // Records the arguments as given, not the resulting configuration. Options left at their
      // defaults are absent, so changing a default later changes what a replay trains.
      std::string command = "lowvox_trainer";
      for (const std::string& a : args) command += " " + Quoted(a);
      const auto start = std::chrono::steady_clock::now();
      // The output file is written only after training has finished, so a run that throws here
      // leaves the old weights in place.
      const std::vector<float> weights = TrainEnhancer(c);
      WriteTextFile(out, EnhancerWeightsSource(weights, command));
      std::fprintf(stderr, "wrote %s in %.0f s\n", out.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return 0;
    }
    if (args[0] == "enhancer-gradient") {
      const double error = EnhancerGradientError(1);
      std::printf("largest relative gradient error %.3g\n", error);
      // Status 0 means that the analytic and the numeric gradient agree to better than one part in
      // a thousand.
      return error < 1e-3 ? 0 : 1;
    }
    // enhancer-check
    CLI::App app{"replay the command that made a weight file and compare"};
    app.name("lowvox_trainer enhancer-check");
    std::string path = kDefaultWeights;
    int threads = DefaultConfig().threads;
    bool quiet = false;
    app.add_option("--weights", path, "the weight source to check")->capture_default_str();
    app.add_option("--threads", threads, "worker threads")->check(CLI::Range(1, 256));
    app.add_flag("--quiet", quiet, "no progress display");
    std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
    try {
      app.parse(rest);
    } catch (const CLI::ParseError& e) {
      return app.exit(e);
    }
    const std::string committed = ReadAll(path);
    // The first line without its line end; a file with no line end is taken whole.
    const std::string first = committed.substr(0, committed.find('\n'));
    std::vector<std::string> words = SplitCommand(first);
    // The comment mark, the program and the command are the first three words. Status 2 stands for
    // a file that cannot be checked, as opposed to 1 for one that differs.
    if (words.size() < 3 || words[0] != "//" || words[1] != "lowvox_trainer" ||
        words[2] != "enhancer-train") {
      std::fprintf(stderr, "%s: the first line names no enhancer-train command\n", path.c_str());
      return 2;
    }
    // Starts at the command name, because ParseTraining expects it as element 0 and skips it.
    const std::vector<std::string> recorded(words.begin() + 2, words.end());
    EnhancerTrainingConfig c = DefaultConfig();
    // Takes a recorded --out only so that it parses; the check writes no file.
    std::string out;
    int status = 0;
    // A recorded line that parses to a help request has status 0 but leaves nothing to replay, so
    // it is turned into 2.
    if (!ParseTraining(recorded, c, out, status)) return status == 0 ? 2 : status;
    // Set after parsing, so that the check's own options win over a recorded --threads or --quiet.
    c.threads = threads;  // the result does not depend on it
    c.quiet = quiet;
    // Rebuilt from the recorded words, including those overridden above; otherwise the first line
    // of the replay would differ.
    std::string command = "lowvox_trainer";
    for (const std::string& a : recorded) command += " " + Quoted(a);
    const std::string replay = EnhancerWeightsSource(TrainEnhancer(c), command);
    if (replay == committed) {
      std::printf("%s: reproduced byte for byte\n", path.c_str());
      return 0;
    }
    // Counts the line ends of the common beginning to find the first differing line. If one text
    // is a prefix of the other, the count stops where the shorter one ends.
    std::size_t line = 1;
    for (std::size_t i = 0; i < std::min(replay.size(), committed.size()); ++i) {
      if (replay[i] != committed[i]) break;
      if (replay[i] == '\n') ++line;
    }
    std::fprintf(stderr, "%s: the replay differs from line %zu on\n", path.c_str(), line);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lowvox_trainer: %s\n", e.what());
    return 1;
  }
}

}  // namespace lowvox::trainer
