// lowvox command-line tool: code audio to lowvox streams and back, the way sox and
// opusenc/opusdec are used. See `lowvox --help`; the parsing of arguments lives here, the work
// in commands.cpp.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio_output.h"
#include "commands.h"
#include "errors.h"
#include "library_errors.h"
#include "lowvox/lowvox.hpp"
#include "messages.h"
#include "safe_output.h"
#include "stream_formats.h"

namespace {

using namespace lowvox::cli;

// The closing text of `lowvox --help`. The exit codes, the complexity of 1 and the rate limits are
// typed in here by hand, so a change to the kExit constants in errors.h, to kDefaultComplexity or
// to the accepted rates has to be repeated in this text.
const char* const kFooter =
    R"(Files: "-" is standard input or output. encode writes Ogg (.ogg) unless --raw;
decode reads Ogg lowvox streams and legacy .lvx files, and writes the format the output's
extension names (wav, flac, ...; --type to choose; WAV on a pipe or device). Only data goes to
standard output; the progress line (on a terminal), the summary and warnings go to stderr.

Exit status:
  0  success
  1  usage error: unknown command or option, bad option value, missing argument
       lowvox: unknown command 'bogus'
       lowvox: --bitrate must be 6.5 or 8.5
  2  input, output or data error: missing or unreadable input, not a lowvox stream, damaged
     stream header, unsupported stream version, unusable audio (no channels, sample rate
     outside 1000..768000 Hz), output that cannot be written or is the input file; in batch
     mode, any file that failed
       lowvox: cannot open 'x.wav': No such file or directory
       lowvox: 'x.ogg': not a lowvox stream
  3  lockstep: encoder and decoder memories differ
Damaged streams decode with the missing frames concealed and a warning on stderr.

Defaults: encode searches at --complexity 1 and decode runs the adaptive postfilter, for the
best sound at a speed far beyond real time. The library's own defaults (complexity 0, no
postfilter) are the reference output that hosts and test vectors rely on: --complexity 0 and
--exact give it. Each command's --help says more.)";

// Shared by encode, decode, transcode and info. Lockstep writes its own footer because it can also
// end with 3.
const std::string kShortFooter =
    "Exit status: 0 success, 1 usage error, 2 input, output or data error (lowvox --help has "
    "the details).";

// Takes the default and the fast level from the constants the encoder options use, so those
// numbers in the help follow a change of either constant.
const std::string kSearchNote =
    "Search: --complexity " + std::to_string(kDefaultComplexity) +
    " by default, a deeper search than the library's default (0, the reference search) that "
    "writes the same bitstream format and codes over 100 times faster than real time; "
    "--complexity 0 gives the reference encoder's blocks, --complexity " +
    std::to_string(lowvox::kComplexityFast) +
    " the fast search (for batch work: the same format, a little more coding error).";

const std::string kPostfilterNote =
    "Postfilter: on by default, for listening; the library's decoder leaves it off by default "
    "(the reference output, which hosts and test vectors rely on) and --exact gives that.";

// Parses a whole number and accepts it only if stoll consumed the entire text: "12abc" stops after
// 2 of 5 characters and is refused. `what` completes the message "<option> must be <what>", so
// callers pass a noun phrase or a range.
int64_t ParseInt64(const std::string& text, const std::string& option, int64_t lo, int64_t hi,
                   const std::string& what) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    // No digits, or a number too large for long long, lands here. A count of 0 cannot equal the
    // length of a non-empty text, so the test below refuses it.
    used = 0;
  }
  // Empty text needs its own test: its length is 0, which equals the count left after the failed
  // parse.
  if (used != text.size() || text.empty() || value < lo || value > hi) {
    throw UsageError(option + " must be " + what);
  }
  return value;
}

// The narrowing cast loses nothing, because lo and hi are ints and the value has already been held
// between them.
int ParseInt(const std::string& text, const std::string& option, int lo, int hi,
             const std::string& what) {
  return static_cast<int>(ParseInt64(text, option, lo, hi, what));
}

// The fractional counterpart of ParseInt64, with the same whole-text rule: "5%" is refused because
// stod stops before the percent sign.
double ParseDouble(const std::string& text, const std::string& option, double lo, double hi,
                   const std::string& what) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The range test is written as a negated "inside" rather than as two "outside" comparisons
  // because stod accepts "nan". Each comparison with NaN is false, so this form refuses it, where
  // value < lo || value > hi would let it through.
  if (used != text.size() || text.empty() || !(value >= lo && value <= hi)) {
    throw UsageError(option + " must be " + what);
  }
  return value;
}

// Wording for the limits kMinInputRate and kMaxInputRate that the --rate checks pass to ParseInt;
// keep the text and those constants in step.
const std::string kRateRange = "a sample rate in Hz from 1000 to 768000";

// What the parser collects, before checking. One object serves all the subcommands, which works
// because at most one of them runs; the same field can therefore mean different things, as `raw`
// is bare coded blocks for encode and headerless PCM for decode. Numbers stay as text so that an
// empty string can mean "not given" and the functions below can word their own errors.
struct Arguments {
  std::string bitrate, flavor, complexity, rate, channels, type, loss, burst, seed, jobs, outDir,
      title, artist, serial;
  std::vector<std::string> comments, files;
  bool raw = false, rawInput = false, exact = false, quiet = false;
  int postfilter = 1;  // --postfilter off|classic|learned
};

// For the commands that write an output file. Info declares --quiet itself, since there it means
// one line per file, and lockstep has no such option.
void AddCommon(CLI::App* sub, Arguments& a) {
  sub->add_flag("-q,--quiet", a.quiet, "no progress line and no summary");
}

// The decoder's output stage; --exact overrides it.
void AddPostfilterOption(CLI::App* sub, Arguments& a) {
  // The transformer swaps the name for its number before the value is stored in the int, so
  // "Learned" arrives as 2. The numbers must match the meaning of DecodeSettings::postfilter.
  const std::map<std::string, int> stages = {{"off", 0}, {"classic", 1}, {"learned", 2}};
  sub->add_option("--postfilter", a.postfilter,
                  "output stage: classic (default), learned (the learned enhancement) or off")
      ->transform(CLI::CheckedTransformer(stages, CLI::ignore_case))
      ->type_name("STAGE");
}

// Shared by encode, transcode and lockstep. The values are only stored here; FlavorFrom and
// EncodeSettingsFrom check them after parsing. Decode declares --bitrate and --flavor separately,
// because there they describe raw input.
void AddEncoderOptions(CLI::App* sub, Arguments& a) {
  sub->add_option("-b,--bitrate", a.bitrate, "6.5 or 8.5 (kbit/s); default 6.5")->type_name("KBPS");
  sub->add_option("-f,--flavor", a.flavor, "0 (6.5 kbit/s) or 1 (8.5 kbit/s), as --bitrate")
      ->type_name("0|1");
  sub->add_option("--complexity", a.complexity,
                  "encoder search depth " + std::to_string(lowvox::kComplexityMin) + ".." +
                      std::to_string(lowvox::kComplexityMax) + ", default " +
                      std::to_string(kDefaultComplexity) + " (0 = the reference search, " +
                      std::to_string(lowvox::kComplexityFast) + " = the fast search)")
      ->type_name("N");
}

// The flavor --bitrate or --flavor names (they must agree), if either is given.
std::optional<lowvox::Flavor> FlavorFrom(const Arguments& a) {
  // Stays empty when neither option is given. Callers rely on that difference: the encoder keeps
  // its default flavor, while decode has to know whether the user named one at all.
  std::optional<lowvox::Flavor> flavor;
  // Compared as text, not as a number, so only these four spellings pass and "6.50" is refused.
  if (!a.bitrate.empty()) {
    if (a.bitrate == "6.5" || a.bitrate == "6500") {
      flavor = lowvox::Flavor::k6500;
    } else if (a.bitrate == "8.5" || a.bitrate == "8500") {
      flavor = lowvox::Flavor::k8500;
    } else {
      throw UsageError("--bitrate must be 6.5 or 8.5");
    }
  }
  if (!a.flavor.empty()) {
    // The range 0 to 1 is enforced before the cast, so no other number becomes a Flavor. With
    // --bitrate 8.5 and --flavor 0 the two values differ and the command is refused; with --flavor
    // 1 they agree.
    const auto f = static_cast<lowvox::Flavor>(ParseInt(a.flavor, "--flavor", 0, 1, "0 or 1"));
    if (flavor && f != *flavor) throw UsageError("--flavor and --bitrate disagree");
    flavor = f;
  }
  return flavor;
}

// Turns the collected text into encoder settings and throws UsageError on the first bad value,
// before any job starts. Only encode passes rawInputAllowed as true; transcode and lockstep do not
// declare --raw-input, --rate or --channels.
EncodeSettings EncodeSettingsFrom(const Arguments& a, bool rawInputAllowed) {
  EncodeSettings s;
  if (const std::optional<lowvox::Flavor> flavor = FlavorFrom(a)) s.flavor = *flavor;
  if (!a.complexity.empty()) {
    s.complexity =
        ParseInt(a.complexity, "--complexity", lowvox::kComplexityMin, lowvox::kComplexityMax,
                 "from " + std::to_string(lowvox::kComplexityMin) + " to " +
                     std::to_string(lowvox::kComplexityMax));
  }
  // The --comment tags come first, then TITLE and ARTIST, in the order they are appended.
  s.comments = a.comments;
  if (!a.title.empty()) s.comments.push_back("TITLE=" + a.title);
  if (!a.artist.empty()) s.comments.push_back("ARTIST=" + a.artist);
  // Runs after the title and artist have been added, so those go through the same check as the
  // --comment tags.
  for (const std::string& c : s.comments) CheckComment(c);
  if (!a.serial.empty()) {
    // Parsed in 64 bits because the upper half of the serial range, up to 4294967295, does not fit
    // a 32-bit int. After the range check the cast to uint32_t is exact.
    s.serial = static_cast<uint32_t>(
        ParseInt64(a.serial, "--serial", 0, 0xFFFFFFFFll, "a whole number from 0 to 4294967295"));
  }
  s.rawBlocks = a.raw;
  // Headerless PCM carries neither rate nor channel count, so both must come from the command
  // line. In the other direction, giving either one without --raw-input is an error rather than
  // being silently ignored.
  if (rawInputAllowed && a.rawInput) {
    if (a.rate.empty() || a.channels.empty()) {
      throw UsageError("--raw-input needs --rate HZ and --channels N");
    }
    RawFormat raw;
    raw.rate = ParseInt(a.rate, "--rate", kMinInputRate, kMaxInputRate, kRateRange);
    raw.channels = ParseInt(a.channels, "--channels", 1, 1024, "from 1 to 1024");
    s.rawInput = raw;
  } else if (rawInputAllowed && (!a.rate.empty() || !a.channels.empty())) {
    throw UsageError("--rate and --channels describe --raw-input; other inputs say their own");
  }
  s.quiet = a.quiet;
  return s;
}

// Turns the collected text into decoder settings. rateAllowed is true for decode and false for
// transcode, and it governs more than --rate: it also decides whether --bitrate and --flavor are
// read here as a description of raw coded blocks.
DecodeSettings DecodeSettingsFrom(const Arguments& a, bool rateAllowed) {
  DecodeSettings s;
  if (rateAllowed) {  // decode (transcode takes --bitrate for its encoder)
    const std::optional<lowvox::Flavor> flavor = FlavorFrom(a);
    // Bare blocks do not say their flavor, so the user must name it. For a real stream a named
    // flavor is refused, since the stream carries its own.
    if (a.rawInput) {
      if (!flavor) throw UsageError("--raw-input needs --bitrate 6.5|8.5 (or --flavor 0|1)");
      s.rawBlocksFlavor = flavor;
    } else if (flavor) {
      throw UsageError("--bitrate and --flavor describe --raw-input; a stream says its own");
    }
  }
  s.exact = a.exact;
  s.postfilter = a.postfilter;
  if (rateAllowed && !a.rate.empty())
    s.rate = ParseInt(a.rate, "--rate", kMinInputRate, kMaxInputRate, kRateRange);
  s.type = a.type;
  s.rawPcm = a.raw;
  if (!a.type.empty() && a.raw) throw UsageError("--type and --raw exclude each other");
  // s.loss stays empty unless --packet-loss is given, and is filled only after the percentage,
  // burst and seed have passed their checks. Without --burst the default of 1 from PacketLoss
  // applies.
  if (!a.loss.empty()) {
    PacketLoss loss;
    loss.percent = ParseDouble(a.loss, "--packet-loss", 0.0, 100.0, "a percentage from 0 to 100");
    if (!a.burst.empty())
      loss.burst = ParseInt(a.burst, "--burst", 1, 1000000, "a whole number of blocks from 1");
    if (a.seed.empty())
      throw UsageError("--packet-loss needs --seed S, so that the run can be repeated");
    std::size_t used = 0;
    try {
      loss.seed = std::stoull(a.seed, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoull accepts a minus sign and wraps the result, so "-1" would become 18446744073709551615;
    // the test of the first character refuses it.
    if (used != a.seed.size() || a.seed.empty() || a.seed[0] == '-') {
      throw UsageError("--seed must be a non-negative whole number");
    }
    s.loss = loss;
  } else if (!a.burst.empty() || !a.seed.empty()) {
    throw UsageError("--burst and --seed go with --packet-loss");
  }
  s.quiet = a.quiet;
  return s;
}

// One thread unless -j is given. Batch has already refused -j without -o by the time this is
// called.
int Threads(const Arguments& a) {
  if (a.jobs.empty()) return 1;
  return ParseInt(a.jobs, "-j", 1, 1024, "a thread count from 1 to 1024");
}

// Two files IN OUT, or with -o DIR any number of inputs.
bool Batch(const Arguments& a, const std::string& command) {
  // Returning false guarantees exactly two files, which is what lets the callers index files[0]
  // and files[1] directly. With -o, every positional argument is an input.
  if (!a.outDir.empty()) {
    if (a.files.empty()) throw UsageError(command + " -o DIR needs at least one input file");
    return true;
  }
  if (!a.jobs.empty()) throw UsageError("-j goes with -o DIR");
  if (a.files.size() != 2) {
    throw UsageError(command + " needs an input and an output (or FILES... -o DIR); see lowvox " +
                     command + " --help");
  }
  return false;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table. After step i, row[j] is the distance between the first i characters
// of a and the first j of b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Row zero: reaching j characters from an empty text takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the loop below overwrites before it is
    // needed. It has to be saved before row[0] changes.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The three candidates are a deletion, an insertion, and a match or replacement. For "ab"
      // against "b" the row starts as 0 1, becomes 1 1 after 'a' and 2 1 after 'b', so the result
      // is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// "; did you mean --bitrate?" for the command's option nearest to the first unknown one (at most
// two edits away, or a prefix of it), else "".
std::string Suggestion(const std::string& extra, CLI::App* command) {
  // command is null when the line starts with an option instead of a command; there is then no
  // option list to search.
  if (command == nullptr || !extra.starts_with("--")) return "";
  // Cuts the name out of the text: "--bitrat=8.5" has its "=" at index 8, so 6 characters are
  // taken and "bitrat" remains. With no space or "=" the count is huge and substr simply stops at
  // the end.
  std::string unknown = extra.substr(2, extra.find_first_of(" =") - 2);
  std::string best;
  // One more than the largest accepted distance, as the comparison below is strict. On a tie the
  // option declared first stays.
  std::size_t bestDistance = 3;
  for (const CLI::Option* option : command->get_options()) {
    for (const std::string& name : option->get_lnames()) {
      // A prefix of three or more letters counts as one edit, so "comp" finds "complexity"
      // although six letters are missing. Shorter prefixes would match too many names and go
      // through the plain distance.
      const std::size_t d =
          name.starts_with(unknown) && unknown.size() >= 3 ? 1 : EditDistance(unknown, name);
      if (d < bestDistance) {
        bestDistance = d;
        best = name;
      }
    }
  }
  return best.empty() ? "" : "; did you mean --" + best + "?";
}

// The subcommand of that name, or null: the commands are the ones the parser was given.
CLI::App* Subcommand(CLI::App& app, const std::string& name) {
  // The overload with a filter searches all declared subcommands. The one without it lists only
  // those already parsed, and this runs before parsing.
  const std::vector<CLI::App*> found =
      app.get_subcommands([&name](CLI::App* c) { return c->check_name(name); });
  return found.empty() ? nullptr : found.front();
}

// Declares the commands, checks the first word, parses, then builds the settings and runs the
// chosen command. Returns the exit code; failures it does not handle itself leave as exceptions
// for main to report.
int Run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given; try 'lowvox --help'");
  const std::string first = argv[1];

  CLI::App app{"lowvox: narrowband speech codec (8 kHz mono, 6.5 or 8.5 kbit/s)", "lowvox"};
  app.set_version_flag("-V,--version", lowvox::VersionString());
  // Zero commands is allowed here so that the last branch of the dispatch can report it in the
  // tool's own words.
  app.require_subcommand(0, 1);
  Arguments a;

  auto* encode = app.add_subcommand("encode", "Code audio into a lowvox stream (Ogg by default)");
  AddEncoderOptions(encode, a);
  // A vector option would otherwise go on taking values, and "--comment A=1 in.wav out.ogg" would
  // swallow both file names. With extra arguments off, each --comment takes one value and the
  // option is repeated for more.
  encode->add_option("--comment", a.comments, "KEY=VALUE tag for the stream, repeatable")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  encode->add_option("--title", a.title, "the TITLE tag (as --comment TITLE=...)")
      ->type_name("TEXT");
  encode->add_option("--artist", a.artist, "the ARTIST tag (as --comment ARTIST=...)")
      ->type_name("TEXT");
  encode->add_option("--serial", a.serial, "Ogg stream serial number (default: random)")
      ->type_name("N");
  encode->add_flag("--raw", a.raw, "write bare coded blocks instead of Ogg");
  encode->add_flag("--raw-input", a.rawInput, "input is headerless 16-bit little-endian PCM");
  encode->add_option("--rate", a.rate, "sample rate of --raw-input")->type_name("HZ");
  encode->add_option("--channels", a.channels, "channel count of --raw-input")->type_name("N");
  encode->add_option("-j,--jobs", a.jobs, "threads for several files (with -o)")->type_name("N");
  encode->add_option("-o,--output-dir", a.outDir, "write FILES... as DIR/NAME.ogg")
      ->type_name("DIR");
  encode->add_option("files", a.files, "IN OUT, or FILES... with -o DIR")->type_name("FILE");
  encode->footer(
      "Any input libsndfile reads, any rate and channel count: converted to 8 kHz mono. The "
      "input's tags (TITLE, ARTIST, ALBUM, DATE, ...) are carried into the stream's comments; "
      "--comment, --title and --artist replace a tag of the same name.\n" +
      kSearchNote + "\n" + kShortFooter);
  AddCommon(encode, a);

  auto* decode = app.add_subcommand("decode", "Decode a lowvox stream (Ogg or .lvx) to audio");
  decode->add_flag("--exact", a.exact,
                   "the reference output: no postfilter (default: postfilter on)");
  AddPostfilterOption(decode, a);
  decode->add_option("--rate", a.rate, "resample the output to HZ (default 8000)")->type_name("HZ");
  decode->add_option("--type", a.type, "output format: " + KnownOutputTypes())->type_name("NAME");
  // Writes the same field as encode's --raw, but DecodeSettingsFrom reads it as headerless PCM
  // output.
  decode->add_flag("--raw", a.raw, "write headerless 16-bit little-endian PCM");
  decode->add_flag("--raw-input", a.rawInput,
                   "input is bare coded blocks (what encode --raw writes); needs --bitrate");
  decode->add_option("-b,--bitrate", a.bitrate, "6.5 or 8.5: the bit rate of --raw-input")
      ->type_name("KBPS");
  decode->add_option("-f,--flavor", a.flavor, "0 or 1: the flavor of --raw-input, as --bitrate")
      ->type_name("0|1");
  decode->add_option("--packet-loss", a.loss, "drop PERCENT of the coded blocks (needs --seed)")
      ->type_name("PERCENT");
  decode->add_option("--burst", a.burst, "lose blocks in bursts of N on average (with --packet-loss)")
      ->type_name("N");
  decode->add_option("--seed", a.seed, "seed of the --packet-loss pattern")->type_name("S");
  decode->add_option("-j,--jobs", a.jobs, "threads for several files (with -o)")->type_name("N");
  decode->add_option("-o,--output-dir", a.outDir, "write FILES... as DIR/NAME.wav (or --type)")
      ->type_name("DIR");
  decode->add_option("files", a.files, "IN OUT, or FILES... with -o DIR")->type_name("FILE");
  decode->footer(
      std::string(
          "Damaged streams decode to the length their blocks account for: lost frames after audio "
          "are concealed, lost frames before any audio are dropped (silence keeps the timing); a "
          "stream with no audio at all is an error (exit 2).\n") +
      kPostfilterNote + "\n" + kShortFooter);
  AddCommon(decode, a);

  auto* transcode =
      app.add_subcommand("transcode", "Encode and decode in one go (what a listener hears)");
  AddEncoderOptions(transcode, a);
  transcode->add_flag("--exact", a.exact, "the reference output: no postfilter");
  AddPostfilterOption(transcode, a);
  transcode->add_option("--type", a.type, "output format, as for decode")->type_name("NAME");
  transcode->add_option("files", a.files, "IN OUT")->type_name("FILE");
  transcode->footer(kSearchNote + "\n" + kPostfilterNote + "\n" + kShortFooter);
  AddCommon(transcode, a);

  auto* info = app.add_subcommand("info", "Show what streams hold (or, with no file, the codec)");
  info->add_option("files", a.files, "FILE...")->type_name("FILE");
  info->add_flag("-q,--quiet", a.quiet, "one line per file");
  info->footer(kShortFooter);

  auto* lockstep = app.add_subcommand(
      "lockstep", "Check block by block that encoder and decoder memories agree");
  AddEncoderOptions(lockstep, a);
  lockstep->add_option("files", a.files, "IN")->type_name("FILE");
  lockstep->footer(
      std::string("Exit status: 0 the memories agree, 3 they differ, 1 and 2 as "
                  "for the other commands (lowvox --help)."));
  // Set last: a subcommand starts with its parent's footer.
  app.footer(kFooter);

  // Left to the parser, a word that names no command would be an "extra argument".
  CLI::App* const command = first.empty() || first[0] == '-' ? nullptr : Subcommand(app, first);
  // Checked before parsing, so a mistyped command is reported ahead of any complaint about the
  // options that follow it.
  if (!first.empty() && first[0] != '-' && command == nullptr)
    throw UsageError("unknown command '" + first + "'");

  // The order of the handlers matters: help and version requests are also ParseErrors in CLI11,
  // and the general handler at the end would turn them into usage errors. app.exit prints the
  // requested text and returns 0 for them.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    const std::string what = e.what();
    // The parser's message is a sentence, then ": ", then the arguments. Only the part after the
    // colon is kept, so that Suggestion sees text starting with the option itself; without a colon
    // the whole message is used.
    const std::size_t colon = what.find(": ");
    const std::string extra = colon != std::string::npos ? what.substr(colon + 2) : what;
    throw UsageError("unknown option or extra argument: " + extra +
                     Suggestion(extra, command));
  } catch (const CLI::ArgumentMismatch& e) {
    throw UsageError(e.what());
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }

  if (encode->parsed()) {
    // Settings are built before the files are counted, so a bad option value is reported ahead of
    // a wrong number of files.
    const EncodeSettings s = EncodeSettingsFrom(a, true);
    if (Batch(a, "encode")) {
      // The lambda holds its own copy of the settings and each job copies it again, so threads
      // share nothing they modify. Jobs are silenced, while RunBatch still gets the user's own
      // quiet flag.
      return RunBatch(a.files, a.outDir, s.rawBlocks ? "lvxb" : "ogg", Threads(a), s.quiet,
                      [s](const std::string& in, const std::string& out) {
                        EncodeSettings one = s;
                        one.quiet = true;
                        Encode(in, out, one);
                      });
    }
    Encode(a.files[0], a.files[1], s);
  } else if (decode->parsed()) {
    const DecodeSettings s = DecodeSettingsFrom(a, true);
    if (Batch(a, "decode")) {
      // --type serves as the extension as well as the format, so "--type flac" gives outputs
      // ending in flac. Since --type and --raw together were already refused, the order of the
      // tests hides no conflict.
      const std::string extension = s.rawPcm ? "raw" : (s.type.empty() ? "wav" : s.type);
      return RunBatch(a.files, a.outDir, extension, Threads(a), s.quiet,
                      [s](const std::string& in, const std::string& out) {
                        DecodeSettings one = s;
                        one.quiet = true;
                        Decode(in, out, one);
                      });
    }
    Decode(a.files[0], a.files[1], s);
  } else if (transcode->parsed()) {
    if (a.files.size() != 2) throw UsageError("transcode needs an input and an output");
    // Both settings come from the same Arguments. The false flags keep the decoder side from
    // reading --bitrate, which here belongs to the encoder, as a description of raw blocks.
    Transcode(a.files[0], a.files[1], EncodeSettingsFrom(a, false), DecodeSettingsFrom(a, false));
  } else if (info->parsed()) {
    if (a.files.empty()) {
      Info();
      return 0;
    }
    // One unreadable file does not stop the rest: its error is printed, the loop goes on, and the
    // status stays 2 even if later files succeed. Only DataError is handled this way; other
    // exceptions end the loop and reach main.
    int status = 0;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
      if (i > 0 && !a.quiet) std::printf("\n");
      try {
        InfoFile(a.files[i], a.quiet);
      } catch (const DataError& e) {
        // Pushes out the buffered text of earlier files first, so that the error appears in its
        // place when both outputs go to the same terminal.
        std::fflush(stdout);
        std::fprintf(MessageFile(), "lowvox: %s\n", e.what());
        status = kExitData;
      }
    }
    return status;
  } else if (lockstep->parsed()) {
    if (a.files.size() != 1) throw UsageError("lockstep needs one input file");
    // The result is passed on as the exit code, which is how differing memories reach the shell as
    // 3.
    return Lockstep(a.files[0], EncodeSettingsFrom(a, false));
  } else {
    throw UsageError("no command given; try 'lowvox --help'");
  }
  // Encode, Decode and Transcode return nothing and signal failure by throwing, so getting here
  // means success.
  return 0;
}

}  // namespace

// The handlers are installed before Run can start any work. The catch clauses map failures to exit
// codes, and their order counts: UsageError is also a std::exception, so the last clause placed
// first would turn exit 1 into 2.
int main(int argc, char** argv) {
  InstallSignalHandlers();
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(MessageFile(), "lowvox: %s\n", e.what());
    return kExitUsage;
  } catch (const DataError& e) {
    std::fprintf(MessageFile(), "lowvox: %s\n", e.what());
    return kExitData;
  } catch (const lowvox::Error& e) {
    std::fprintf(MessageFile(), "lowvox: %s\n", e.what());
    // A library error that no command turned into one of the tool's own still gets the right code:
    // 1 for a refused argument, 2 for anything else.
    return ExitCode(e);
  } catch (const std::exception& e) {
    std::fprintf(MessageFile(), "lowvox: %s\n", e.what());
    // Whatever else the standard library throws, such as running out of memory, counts as a data
    // error.
    return kExitData;
  }
}
