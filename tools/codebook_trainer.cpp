// lowvox_trainer: trains the LSF split codebooks and the gain codebook on speech, and measures
// what they give.
//
//   lowvox_trainer train [options] [FILES...]   train and write lsf_tables.cpp, gain_table.cpp
//   lowvox_trainer split                        print the held-out validation list
//   lowvox_trainer report [FILES...]            LSF distortion and segmental SNR, tables as built
//   lowvox_trainer check [FILES...]             the trainer's encoder against the library's
//   lowvox_trainer enhancer-train / enhancer-check   the decoder's learned enhancement
//
// Without FILES the corpus is Debian's asterisk prompt sets (the en_US, es_MX and it_IT voices)
// under --corpus-root; `train` leaves out the files of the validation list, `report` and `check`
// use only those. See tools/README.md for the command that produced the committed tables.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trainer/codec_tables.h"
#include "trainer/corpus.h"
#include "trainer/enhancer_command.h"
#include "trainer/gain_training.h"
#include "trainer/lsf_reach.h"
#include "trainer/lsf_training.h"
#include "trainer/quality.h"
#include "trainer/table_writer.h"

namespace {

using namespace lowvox::trainer;

#ifndef LOWVOX_VALIDATION_LIST
// Fallback for a build that does not define the path; being relative, it is looked up from the
// working directory.
#define LOWVOX_VALIDATION_LIST "tools/corpus/validation.txt"
#endif

// Options shared by train, report and check. main binds one instance to all three subcommands,
// which works because only one of them can be chosen in a run.
struct Common {
  std::string corpusRoot = kDefaultCorpusRoot;
  std::string validation = LOWVOX_VALIDATION_LIST;
  std::string list;
  std::vector<std::string> files;
  // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound: 0 gives
  // 1 thread, 4 gives 4, 16 gives 8. --threads can go beyond that, up to 256.
  int threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  bool quiet = false;
};

// CLI11 keeps references to these fields and fills them in while parsing, so c must outlive the
// parse. capture_default_str() puts the value a field holds at this moment into the help text, so
// defaults have to be set before this call.
void AddCommon(CLI::App* app, Common& c) {
  app->add_option("--corpus-root", c.corpusRoot,
                  "directory holding the en_US, es_MX and it_IT voices")
      ->capture_default_str();
  app->add_option("--validation", c.validation, "list of held-out files (relative to the root)")
      ->capture_default_str();
  app->add_option("--list", c.list, "a file listing the files to use, one a line");
  app->add_option("files", c.files, "WAV files (8 kHz mono), relative to the root or absolute");
  app->add_option("--threads", c.threads, "worker threads (results do not depend on it)")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app->add_flag("--quiet", c.quiet, "no progress display");
}

// The files named on the command line or in --list, else nullopt-like empty.
std::vector<std::string> NamedFiles(const Common& c) {
  // Positional names come first, then those of --list; both may be given, and duplicates are kept.
  // An empty result tells the caller to fall back to its own default set.
  std::vector<std::string> names = c.files;
  if (!c.list.empty()) {
    const std::vector<std::string> listed = ReadListFile(c.list);
    names.insert(names.end(), listed.begin(), listed.end());
  }
  return names;
}

// Rebuilds the command for the generated sources. argv[0] is replaced by the plain program name,
// so the text does not depend on where the binary was started from.
std::string CommandLine(int argc, char** argv) {
  std::string s = "lowvox_trainer";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    s += " ";
    // Arguments with a space, tab or quote are wrapped in single quotes, so a directory named my
    // voices stays recognizable as one argument.
    s += arg.find_first_of(" \t'\"") == std::string::npos ? arg : "'" + arg + "'";
  }
  return s;
}

// Splits a comma-separated list of decibel values: "0,-12,6" gives 0, -12 and 6, and an empty text
// gives the single level 0, meaning unchanged input. An item that is not a number makes std::stod
// throw, which ends the run through the handler in main.
std::vector<double> ParseLevels(const std::string& text) {
  std::vector<double> levels;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) levels.push_back(std::stod(item));
  if (levels.empty()) levels.push_back(0.0);
  return levels;
}

// Runs the whole training in a fixed order: choose and load files, train the LSF tables, train the
// gain table against those new LSF tables, write the sources, print the statistics. Nothing is
// written until all training is done, so an exception on the way leaves existing table sources
// untouched.
int Train(const Common& c, const std::string& outDir, uint32_t seed, int lsfPasses, int gainRuns,
          int gainInner, const std::string& levels, bool lsfOnly, const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names = NamedFiles(c);
  // Recorded before names is filled from the scan; it later decides whether the held-out files are
  // evaluated too.
  const bool scanned = names.empty();
  if (scanned) names = ScanCorpus(c.corpusRoot, kCorpusVoices);
  std::vector<std::string> held;
  // A missing validation list is accepted here and simply holds nothing out. An existing one is
  // also applied to files named explicitly.
  if (std::filesystem::exists(c.validation)) held = ReadListFile(c.validation);
  const std::size_t before = names.size();
  names = Without(names, held);
  if (!c.quiet) {
    // The held-out number is what was really removed from this selection, not the length of the
    // list: 100 names of which 7 are listed show as 93 and 7.
    std::fprintf(stderr, "training on %zu files (%zu held out)%s\n", names.size(),
                 before - names.size(), scanned ? " of the asterisk prompt sets" : "");
  }
  const std::vector<Recording> recordings = LoadRecordings(c.corpusRoot, names, c.threads, c.quiet);
  double seconds = 0.0;
  // The recordings are 8 kHz mono, so 16000 samples count as 2 s.
  for (const Recording& r : recordings) seconds += r.pcm.size() / 8000.0;

  const std::vector<LsfSequence> lsfData = AnalyzeLsf(recordings, c.threads, c.quiet);
  LsfTrainingOptions lo;
  lo.maxPasses = lsfPasses;
  lo.seed = seed;
  lo.threads = c.threads;
  lo.quiet = c.quiet;
  std::array<LsfSplitSummary, kSplits> lsfSummary;
  const LsfTables lsf = TrainLsfTables(lsfData, lo, &lsfSummary);
  const DistortionStats sd = EvaluateLsf(lsf, lsfData, c.threads);
  const LsfReach reach = BoundLsfReach(lsf);
  // The held-out files, when training on the corpus itself: how the new tables do on them.
  DistortionStats heldSd;
  // Skipped for explicitly named files. heldSd then keeps its initial state, and the check on its
  // frame count below leaves out the held-out line.
  if (scanned && !held.empty()) {
    const std::vector<Recording> heldRecordings =
        LoadRecordings(c.corpusRoot, held, c.threads, c.quiet);
    heldSd = EvaluateLsf(lsf, AnalyzeLsf(heldRecordings, c.threads, c.quiet), c.threads);
  }

  // With --lsf-only this stays the built-in table and is neither trained nor written.
  GainTable gain = CompiledGainTable();
  GainTrainingSummary gainSummary;
  if (!lsfOnly) {
    GainTrainingOptions go;
    go.outerPasses = gainRuns;
    go.innerPasses = gainInner;
    go.levelsDb = ParseLevels(levels);
    // XOR with a nonzero constant always changes the value, so the gain training gets a different
    // seed from the LSF training while both still follow from the one --seed.
    go.seed = seed ^ 0x5bd1e995u;
    go.threads = c.threads;
    go.quiet = c.quiet;
    // Uses the LSF tables trained just above, not the built-in ones, so the gains fit the spectra
    // those tables will produce. Swapping the two trainings would break this.
    gain = TrainGainTable(recordings, lsf, go, &gainSummary);
  }

  // Creates missing parent directories as well and does nothing when the directory is already
  // there.
  std::filesystem::create_directories(outDir);
  const std::string lsfPath = (std::filesystem::path(outDir) / "lsf_tables.cpp").string();
  const std::string gainPath = (std::filesystem::path(outDir) / "gain_table.cpp").string();
  WriteTextFile(lsfPath, LsfTablesSource(lsf, command));
  if (!lsfOnly) WriteTextFile(gainPath, GainTableSource(gain, command));

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("trained on %zu files, %.1f min of speech, %zu frames\n", recordings.size(),
              seconds / 60.0, sd.frames);
  for (int j = 0; j < kSplits; ++j) {
    std::printf("LSF split %d: %.2f Hz rms open loop, %.2f Hz rms closed loop, %d passes%s\n",
                j + 1, lsfSummary[j].openLoopRms, lsfSummary[j].closedLoopRms, lsfSummary[j].passes,
                lsfSummary[j].bandPasses > 0 ? " (band limit applied)" : "");
  }
  std::printf(
      "LSF spectral distortion on the training files: %.3f dB mean, %.2f %% in 2-4 dB, "
      "%.3f %% above 4 dB\n",
      sd.MeanDb(), sd.PercentBetween2And4(), sd.PercentAbove4());
  if (heldSd.frames > 0) {
    std::printf(
        "LSF spectral distortion on the %zu held-out files: %.3f dB mean, %.2f %% in "
        "2-4 dB, %.3f %% above 4 dB\n",
        held.size(), heldSd.MeanDb(), heldSd.PercentBetween2And4(), heldSd.PercentAbove4());
  }
  std::printf("highest decodable frequency (bound over all indices and losses): %.1f Hz\n",
              reach.outHigh[8]);
  if (!lsfOnly) {
    std::printf("gain table: %d encoder runs, %zu subframes each, weighted target SNR",
                gainSummary.runs, gainSummary.subframes);
    for (double v : gainSummary.runSnrDb) std::printf(" %.3f", v);
    std::printf(" dB; best %.3f dB, %d entries unused\n", gainSummary.bestSnrDb,
                gainSummary.unusedEntries);
    std::printf("encoder synthesis segmental SNR per run:");
    for (double v : gainSummary.runSynthesisSegSnrDb) std::printf(" %.3f", v);
    std::printf(" dB\n");
    std::printf(
        "for comparison: built-in gain table %.3f dB weighted target SNR, %.3f dB synthesis "
        "segmental SNR; unquantized gains %.3f dB synthesis segmental SNR\n",
        gainSummary.builtInSnrDb, gainSummary.builtInSynthesisSegSnrDb,
        gainSummary.idealSynthesisSegSnrDb);
  }
  // With --lsf-only the second and third strings are empty, so only the LSF path is named.
  std::printf("wrote %s%s%s in %.0f s\n", lsfPath.c_str(), lsfOnly ? "" : " and ",
              lsfOnly ? "" : gainPath.c_str(), elapsed);
  return 0;
}

// The validation files (or the files named) as recordings.
std::vector<Recording> EvaluationSet(const Common& c) {
  // Unlike Train, this needs the validation list when no files are named, so it reads it without
  // first checking that it exists.
  std::vector<std::string> names = NamedFiles(c);
  if (names.empty()) names = ReadListFile(c.validation);
  return LoadRecordings(c.corpusRoot, names, c.threads, c.quiet);
}

}  // namespace

// Returns 0 on success and 1 when a command throws or the encoder check finds a mismatch; a
// command line CLI11 rejects ends with CLI11's own exit code.
int main(int argc, char** argv) {
  // The decoder enhancement's trainer has commands of its own (enhancer_command.h).
  if (argc >= 2 &&
      (std::string(argv[1]) == "enhancer-train" || std::string(argv[1]) == "enhancer-check" ||
       std::string(argv[1]) == "enhancer-gradient")) {
    // Starts at argv + 1, so the command name itself is the first element passed on. These
    // commands must be picked out before CLI11 parses, because they are not registered as
    // subcommands below.
    return EnhancerMain(std::vector<std::string>(argv + 1, argv + argc));
  }
  CLI::App app{"lowvox codebook trainer: LSF split codebooks and the gain codebook"};
  // Exactly one subcommand has to be given; the dispatch after parsing depends on it.
  app.require_subcommand(1);

  Common common;
  std::string outDir = "src/kernel";
  uint32_t seed = 1;
  int lsfPasses = 80;
  int gainRuns = 20;
  int gainInner = 4;
  std::string levels = "0,-12,6";
  bool lsfOnly = false;
  CLI::App* train = app.add_subcommand("train", "train the tables and write their sources");
  AddCommon(train, common);
  train->add_option("--out-dir", outDir, "where lsf_tables.cpp and gain_table.cpp go")
      ->capture_default_str();
  train->add_option("--seed", seed, "seed of the codebook splitting")->capture_default_str();
  train->add_option("--lsf-passes", lsfPasses, "closed-loop passes per LSF split at most")
      ->capture_default_str();
  train->add_option("--gain-runs", gainRuns, "closed-loop encoder runs for the gain table at most")
      ->capture_default_str();
  train->add_option("--gain-inner", gainInner, "centroid passes per encoder run")
      ->capture_default_str();
  train->add_option("--levels", levels, "input level changes in dB the corpus is coded at (gains)")
      ->capture_default_str();
  train->add_flag("--lsf-only", lsfOnly, "train and write only the LSF tables");

  CLI::App* split = app.add_subcommand("split", "print the held-out tenth of the corpus");
  // split has a root option of its own because it takes none of the other shared options: it
  // always scans the corpus and ignores any existing validation list.
  std::string splitRoot = kDefaultCorpusRoot;
  split
      ->add_option("--corpus-root", splitRoot,
                   "directory holding the en_US, es_MX and it_IT voices")
      ->capture_default_str();

  CLI::App* report =
      app.add_subcommand("report", "LSF distortion and segmental SNR of both flavors");
  AddCommon(report, common);
  CLI::App* check =
      app.add_subcommand("check", "training's frame step must code as the reference EncodeFrame");
  AddCommon(check, common);

  // The macro returns from main on a parse error and also after --help, so the code below sees
  // only a valid command line.
  CLI11_PARSE(app, argc, argv);
  try {
    // A subcommand converts to true when it was the one given on the command line.
    if (*train) {
      return Train(common, outDir, seed, lsfPasses, gainRuns, gainInner, levels, lsfOnly,
                   CommandLine(argc, argv));
    }
    if (*split) {
      const std::vector<std::string> files = ScanCorpus(splitRoot, kCorpusVoices);
      const std::vector<std::string> held = SelectValidation(files);
      // The names go to standard output under two lines starting with #, so the output can be
      // redirected into a list file.
      std::printf(
          "# Held-out validation files (%zu of %zu), relative to %s: per voice the tenth\n"
          "# with the smallest FNV-1a hash of the path. Made by `lowvox_trainer split`.\n",
          held.size(), files.size(), splitRoot.c_str());
      for (const std::string& f : held) std::printf("%s\n", f.c_str());
      return 0;
    }
    if (*report) {
      const std::vector<Recording> recordings = EvaluationSet(common);
      std::fputs(
          FormatQualityReport(MeasureQuality(recordings, common.threads, common.quiet)).c_str(),
          stdout);
      return 0;
    }
    if (*check) {
      const std::vector<Recording> recordings = EvaluationSet(common);
      // An empty string means every file matched; otherwise the text describes the mismatch, and
      // status 1 lets a script notice it.
      const std::string failure = CheckTrainingEncoder(recordings, common.threads);
      if (!failure.empty()) {
        std::fprintf(stderr, "mismatch: %s\n", failure.c_str());
        return 1;
      }
      std::printf("the trainer's encoder codes all %zu files as EncodeFrame does\n",
                  recordings.size());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lowvox_trainer: %s\n", e.what());
    return 1;
  }
  // Not reached after a successful parse: one of the four subcommands was chosen, and each branch
  // returns.
  return 0;
}
