// tools/kuvtrace/main.cc: the kuvtrace command line (CLI11).
//
// `kuvtrace FILE|FOLDER...` prints the trace as text (or --json, --chrome,
// --follow); `info`, `stats` and `check` are subcommands. The administrators'
// commands (status, enable, disable) are registered by kuvtraceAddAdminCommands
// when the admin library is built in; they run from their own callbacks and
// report a non-zero status by throwing CLI::RuntimeError(status).
#include <stdio.h>

#include <CLI/CLI.hpp>

#include "cli_doc.h"
#include "reader.h"

#ifdef KUVTRACE_HAVE_ADMIN
#include "admin/admin.h"
#endif

namespace {

// Builds one CLI11 parser whose options write straight into a ReaderOptions, then hands that
// structure to a single run function and returns its status as the exit status. Parsing must
// finish before the choice is made: it fills the options, runs the callbacks, and ends in a normal
// return, a command's own status or a parse error. A subcommand is looked for first, then the
// output modes in a fixed order, with text as the default. Paths are gathered in two places and
// joined only for the subcommands.
const char kAbout[] =
    "kuvtrace reads KUVLog trace files (.trc) and run folders: calls as an indented tree with\n"
    "durations and parameters, messages, protected values unsealed with --key, JSON for\n"
    "scripts, Chrome/Perfetto timelines, per-call statistics and damage checks.";

// A whole number of 0 or more, with a message that says so (CLI11's own
// range check prints the largest double in full).
CLI::Validator wholeNumber() {
  // CLI11 takes a returned text as the error message and an empty one as acceptance. The check
  // reads characters, not a value, so "-5", "+5" and "1.5" are all refused.
  return CLI::Validator(
      [](std::string &text) -> std::string {
        // The empty text needs its own test: find_first_not_of finds nothing in it and would let
        // it pass.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
          return "takes a whole number of 0 or more, not " + text;
        // The length serves as the range check before CLI11 converts the text: nine digits reach
        // 999999999, which fits a signed 32-bit integer.
        if (text.size() > 9) return "takes a number below 1000000000, not " + text;
        return {};
      },
      "N");
}

// Options that may be repeated take one value each time, so that the paths
// behind them stay paths.
void addReadOptions(CLI::App &app, ReaderOptions &o) {
  // CLI11 keeps references to the fields of `o`, so `o` must outlive the parse. With extra
  // arguments off, `--key k.pem run/` takes k.pem as the key and leaves run/ to the paths.
  app.add_option("--key", o.keyFiles,
                 "RSA private key (PEM) that unseals protected values; may be repeated: the key "
                 "that unwraps a file's key-info block is used")
      ->type_name("PEM")
      ->allow_extra_args(false);
  app.add_option("--thread", o.threads,
                 "only these files: an alias (T2 or 2) or a thread id, exactly; or part of a "
                 "file's path when it holds a / (\"Dec_25/\", \"/P4321 \"); may be repeated")
      ->type_name("T")
      ->allow_extra_args(false);
  app.add_option("--call", o.calls,
                 "only calls with this name (outer!call, call, or a shell pattern) and what "
                 "happens inside them; may be repeated")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--not-call", o.notCalls,
                 "leave out calls with this name (as --call) and what happens inside them; may be "
                 "repeated")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_flag("--failed", o.failed,
               "only calls whose result is not 0, each with everything inside it");
  // 0 is accepted and counts as given, because main tests aroundMs >= 0. Refusing negative numbers
  // keeps them free to mean that the option is absent.
  app.add_option("--around", o.aroundMs,
                 "what every thread did from MS milliseconds before each selected call (by "
                 "--call, --failed, --thread, ...) to MS after it")
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--from", o.from,
                 "only blocks at or after this time (the writer's local time, UTC with --utc)")
      ->type_name("TIME");
  app.add_option("--to", o.to,
                 "only blocks at or before this time (the writer's local time, UTC with --utc)")
      ->type_name("TIME");
  app.add_flag("--utc", o.utc,
               "every time in UTC (marked Z) instead of the writer's local time, --from and --to "
               "too; a rewritten file, whose label does not give its writer's UTC offset, stays "
               "in local time and says so");
  app.add_option("--min-duration", o.minDurationMs,
                 "only calls that took at least MS milliseconds, one line each at its end")
      ->type_name("MS")
      ->check(wholeNumber());
  app.add_option("--depth", o.maxDepth, "only blocks with fewer than N calls open around them")
      ->type_name("N")
      ->check(wholeNumber());
  app.add_option("--bytes", o.maxBytes, "bytes of a text or byte buffer shown (default 32)")
      ->type_name("N");
  app.add_flag("--whole", o.whole, "show text and byte buffers whole");
  // The callback runs during the parse and holds `o` by reference, as the bound options do.
  app.add_flag_callback(
      "--quiet,-q", [&o] { o.progress = ReaderProgressMode::Never; },
      "no progress line (otherwise shown on a terminal when reading takes over a second)");
}

}  // namespace

int main(int argc, char **argv) {
  ReaderOptions options;
  CLI::App app{kAbout, "kuvtrace"};
  app.footer(
      "TIME is YYYY-MM-DD HH:MM:SS.mmm or HH:MM:SS (the day of the first file), local or UTC\n"
      "as the output's times are.\n"
      "Exit status: 0 done, 1 damage found (check) or shown (text, JSON, stats), 2 the command\n"
      "could not run, 3 a process started now would not trace (status).");
  // Zero allows the plain `kuvtrace FILE` form; at most one command lets the tests after the parse
  // stop at the first match.
  app.require_subcommand(0, 1);
  addReadOptions(app, options);
  app.add_flag("--json", options.json, "one JSON object per block, one per line");
  app.add_option("--chrome", options.chrome,
                 "write a Chrome Trace Event file (opens in Perfetto UI), - for standard output; "
                 "protected values stay sealed in it")
      ->type_name("OUT.json");
  app.add_option("--otlp", options.otlp,
                 "export the calls as OpenTelemetry spans: POST OTLP/HTTP JSON to DEST/v1/traces "
                 "(http://HOST:PORT or https://...), or write the requests to the file DEST, one a "
                 "line; protected values stay sealed")
      ->type_name("DEST");
  app.add_option("--host", options.otlpHost, "--otlp: the host.name of the traced machine")
      ->type_name("NAME");
  app.add_option("--cacert", options.otlpCaFile,
                 "--otlp https: certificates (PEM) to trust besides the system's")
      ->type_name("PEM");
  app.add_option("--batch", options.otlpBatch, "--otlp: at most N spans per request (default 512)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  app.add_flag("--follow,-f", options.follow,
               "keep reading files that still grow, as tail -f does; a file rewritten in place "
               "is read again from its new label block");
  // CLI11 looks for a command name before it takes a word as a path, so a folder called stats has
  // to be written ./stats.
  app.add_option("paths", options.paths, "trace files and run folders")->type_name("FILE|FOLDER");

  // Kept apart from options.paths because CLI11 replaces a vector when it stores an option's
  // values: with one shared vector, `kuvtrace A stats B` would lose A or B.
  ReaderOptions sub;  // the subcommands' own paths
  CLI::App *info = app.add_subcommand("info",
                                      "per file: process, thread, times, blocks, "
                                      "rewritten, protected values");
  info->add_option("paths", sub.paths, "trace files and run folders");
  // Lets options that the command does not know go up to the main parser, so `kuvtrace info --utc
  // DIR` sets options.utc.
  info->fallthrough();
  CLI::App *stats = app.add_subcommand(
      "stats",
      "per call name: count, total, self, mean, p50, p99 and longest duration, non-zero results");
  stats->add_option("paths", sub.paths, "trace files and run folders");
  // Stored in `options`, not `sub`: withPaths copies `options` and takes nothing but the paths
  // from `sub`.
  stats->add_flag("--by-thread", options.byThread, "the rows of each thread file apart");
  stats->fallthrough();
  CLI::App *check = app.add_subcommand(
      "check", "walk every block; status 0 when sound, 1 with the offset of the first damage");
  check->add_option("paths", sub.paths, "trace files and run folders");
  check->fallthrough();
#ifdef KUVTRACE_HAVE_ADMIN
  kuvtraceAddAdminCommands(app);
#endif
  cliAddDocFlags(app);

  // RuntimeError derives from ParseError, so its handler has to stand first; otherwise a command's
  // status 3 would come out as 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError &e) {
    return e.get_exit_code();  // an administrators' command's own status (status: 3 = off)
  } catch (const CLI::ParseError &e) {
    // exit() prints the help or the error message and gives 0 for help. CLI11's separate error
    // codes are folded into 2, as the footer promises.
    return app.exit(e) == 0 ? 0 : 2;  // --help, or a command line that does not parse
  }

  // The paths may stand before the command (kuvtrace DIR stats) or after it.
  auto withPaths = [&] {
    // Works on a copy and keeps the command line's order: `kuvtrace A stats B` reads A, then B.
    ReaderOptions o = options;
    o.paths.insert(o.paths.end(), sub.paths.begin(), sub.paths.end());
    return o;
  };
  for (CLI::App *command : {info, stats, check}) {
    // A command converts to true when it was given. The paths cannot be marked as required on
    // either parser, since one of the two places is enough.
    if (*command && options.paths.empty() && sub.paths.empty()) {
      fprintf(stderr, "kuvtrace: %s needs trace files or run folders: kuvtrace %s PATH...\n",
              command->get_name().c_str(), command->get_name().c_str());
      return 2;
    }
  }
  // Commands come before the output modes, so `kuvtrace stats --follow DIR` goes to runStats and
  // does not reach the tests on --follow.
  if (*info) return runInfo(withPaths(), stdout, stderr);
  if (*stats) return runStats(withPaths(), stdout, stderr);
  if (*check) return runCheck(withPaths(), stdout, stderr);
  // The three reading commands have returned by now, and this one did its work during the parse.
  // Without this line it would fall into the missing-paths case and end with 2.
  if (!app.get_subcommands().empty()) return 0;  // an administrators' command ran
  if (options.paths.empty()) {
    // Goes to stderr, so a pipe reading standard output gets no help text as data.
    fputs(app.help().c_str(), stderr);
    return 2;
  }
  if (options.follow && (options.failed || options.aroundMs >= 0)) {
    fputs("kuvtrace: --failed and --around look at a call's end before showing it, so they do not "
          "follow growing files\n",
          stderr);
    return 2;
  }
  // The order decides when several modes are given: --follow wins over --chrome, then --otlp, then
  // --json. `--chrome out.json --json` therefore calls runChrome alone.
  if (options.follow) return runFollow(options, stdout, stderr);
  if (!options.chrome.empty()) return runChrome(options, stdout, stderr);
  if (!options.otlp.empty()) return runOtlp(options, stdout, stderr);
  if (options.json) return runJson(options, stdout, stderr);
  return runText(options, stdout, stderr);
}
