// tools/kuvtrace/cli_doc.cc: the manual page and the bash completion of
// kuvtrace, walked from its CLI11 definitions, so that both say what --help
// says. Hidden options (an empty group) appear in neither.
#include "cli_doc.h"

#include <stdio.h>

#include <set>
#include <vector>

#include "KUVLog/format/kuv_format.h"

namespace {

// With a filter, CLI11 returns the defined subcommands it accepts; without one, only those parsed
// on the command line. The accept-all filter therefore matters, as the page and the script are
// made when no command has been parsed.
std::vector<CLI::App *> commandsOf(CLI::App &app) {
  return app.get_subcommands([](CLI::App *) { return true; });
}

// An option that has both a positional name and dashed names counts as positional here, so the two
// values of `positional` split the visible options with no overlap.
std::vector<const CLI::Option *> optionsOf(const CLI::App &app, bool positional) {
  return app.get_options([positional](const CLI::Option *option) {
    return !option->get_group().empty() && option->get_positional() == positional;
  });
}

// A flag has no value name.
bool takesValue(const CLI::Option *option) {
  return !option->get_type_name().empty();
}

// The option's value name without the checks CLI11 appends (MS:NONNEGATIVE).
std::string valueName(const CLI::Option *option) {
  // MS:NONNEGATIVE gives MS. Without a colon find() returns npos and the whole name stays; a
  // flag's empty name stays empty.
  std::string name = option->get_type_name();
  return name.substr(0, name.find(':'));
}

// Text as roff shows it: backslashes and hyphens escaped, no line starting
// with a control character.
std::string roff(const std::string &text) {
  std::string out;
  // Starts true because callers often put the result right after a newline: ".trc files" becomes
  // "\&.trc files", where \& prints nothing but keeps the dot from being read as a request.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A plain hyphen may be typeset as a typographic one; \- gives the minus sign that option
      // names are typed with.
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// The options of `app`; a command's own --help goes without saying.
void manOptions(std::string &page, const CLI::App &app, bool command) {
  for (const CLI::Option *option : optionsOf(app, false)) {
    if (command && option == app.get_help_ptr()) continue;
    std::string names;
    for (const std::string &name : option->get_snames())
      names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + roff(name) + "\\fR";
    for (const std::string &name : option->get_lnames())
      names += (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + roff(name) + "\\fR";
    if (takesValue(option)) names += " \\fI" + roff(valueName(option)) + "\\fR";
    // .TP takes the next line as the tag and what follows as the indented body, so names and value
    // must stay on one line, such as \fB\-k\fR, \fB\-\-key\fR \fIFILE\fR.
    page += ".TP\n" + names + "\n" + roff(option->get_description()) + "\n";
  }
}

std::string positionals(const CLI::App &app) {
  std::string text;
  for (const CLI::Option *option : optionsOf(app, true)) {
    std::string name = valueName(option);
    // TEXT is CLI11's type name for plain strings and tells the reader nothing, so the
    // positional's own name is shown instead.
    if (name.empty() || name == "TEXT") name = option->get_name();
    text += " \\fI" + roff(name) + "\\fR...";
  }
  return text;
}

// Words for bash: every long and short name of the options of `app`, its
// --help left out when `app` is the parent of a command that has its own.
std::string optionWords(const CLI::App &app, bool withHelp = true) {
  // Each word brings a leading space, which callers strip with substr(1) or use as the separator
  // when appending to another list.
  std::string words;
  for (const CLI::Option *option : optionsOf(app, false)) {
    if (!withHelp && option == app.get_help_ptr()) continue;
    for (const std::string &name : option->get_snames()) words += " -" + name;
    for (const std::string &name : option->get_lnames()) words += " --" + name;
  }
  return words;
}

// A value name that stands for a path: its value completes as a file name.
bool namesAPath(const std::string &name) {
  for (const char *word : {"FILE", "FOLDER", "PEM", "."})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// Alternatives of a bash case pattern.
std::string joined(const std::set<std::string> &words) {
  std::string pattern;
  // The set yields its words sorted and without duplicates, so an option shared by several
  // commands appears once in the pattern.
  for (const std::string &word : words) pattern += (pattern.empty() ? "" : "|") + word;
  return pattern;
}

}  // namespace

std::string cliVersionText() {
  const uint8_t *s = LOG_LABEL_SIGNATURE;
  char signature[16];
  // Four bytes take 11 characters and the terminating null, within the 16 available.
  snprintf(signature, sizeof signature, "%02x %02x %02x %02x", s[0], s[1], s[2], s[3]);
  return std::string("kuvtrace " KUVTRACE_VERSION
                     "\nreads KUVLog 10.2 trace files (.trc): blocks behind a label block with "
                     "the signature ") +
         signature +
         ",\nprotected values sealed with AES-192 in counter mode under an RSA-2048 wrapped key";
}

std::string cliManPage(CLI::App &app) {
  std::string page = ".TH KUVTRACE 1 \"\" \"KUVLog " KUVTRACE_VERSION "\" \"User Commands\"\n";
  page += ".SH NAME\nkuvtrace \\- read KUVLog trace files and run folders\n";
  // .B sets only its own line in bold, hence the break before the options.
  page += ".SH SYNOPSIS\n.B kuvtrace\n[\\fIOPTIONS\\fR]" + positionals(app) + "\n";
  for (CLI::App *command : commandsOf(app)) {
    page += ".br\n.B kuvtrace " + roff(command->get_name()) + "\n[\\fIOPTIONS\\fR]" +
            positionals(*command) + "\n";
  }
  page += ".SH DESCRIPTION\n" + roff(app.get_description()) + "\n";
  page += ".SH OPTIONS\n";
  manOptions(page, app, false);
  page += ".SH COMMANDS\n";
  for (CLI::App *command : commandsOf(app)) {
    page += ".SS " + roff(command->get_name()) + "\n" + roff(command->get_description()) + "\n";
    // With fallthrough, CLI11 hands options the command does not know to its parent, so the main
    // options are valid after the command's name too.
    if (command->get_fallthrough()) page += ".PP\nThe options above apply too.\n";
    manOptions(page, *command, true);
  }
  // .nf keeps the footer's own line breaks, which roff would otherwise fill into paragraphs; .fi
  // turns filling back on.
  page += ".SH NOTES\n.nf\n" + roff(app.get_footer()) + "\n.fi\n";
  page += ".SH VERSION\n.nf\n" + roff(cliVersionText()) + "\n.fi\n";
  return page;
}

std::string cliBashCompletion(CLI::App &app) {
  std::string names, cases;
  std::set<std::string> files, values;
  for (CLI::App *command : commandsOf(app)) {
    names += " " + command->get_name();
    std::string words = optionWords(*command);
    // The command's own words already hold its --help, so the parent's is left out.
    if (command->get_fallthrough()) words += optionWords(app, false);
    cases += "    " + command->get_name() + ") words=\"" + words.substr(1) + "\" ;;\n";
  }
  // Needs at least one command: substr(1) on an empty string throws.
  names = names.substr(1);
  std::string alternatives = names;
  // The same names serve twice: "check status" as a word list for compgen, "check|status" as a
  // case pattern.
  for (char &c : alternatives) c = c == ' ' ? '|' : c;

  // Options that take a value: a path completes as a file name, others not at all.
  std::vector<CLI::App *> all = commandsOf(app);
  all.insert(all.begin(), &app);
  for (const CLI::App *each : all) {
    for (const CLI::Option *option : optionsOf(*each, false)) {
      if (!takesValue(option)) continue;
      // A name can land in both sets when commands give it different value names. The script tests
      // the file pattern first, and bash takes the first match, so file completion wins.
      std::set<std::string> &list = namesAPath(valueName(option)) ? files : values;
      for (const std::string &name : option->get_lnames()) list.insert("--" + name);
    }
  }

  // The script looks for the first command name before the cursor: in "kuvtrace check --fo"
  // COMP_CWORD is 2, so the slice holds just "check". The word before the cursor is tested next
  // and returns early when it is an option awaiting a value.
  std::string script =
      "# bash completion for kuvtrace, made from its command line definitions\n"
      "_kuvtrace() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local command='' word words\n"
      "  for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      "    case $word in\n"
      "      " +
      alternatives +
      ") command=$word; break ;;\n"
      "    esac\n"
      "  done\n"
      "  case $prev in\n";
  // An empty set would leave a case arm without a pattern, a bash syntax error, so the arm is left
  // out.
  if (!files.empty())
    script += "    " + joined(files) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!values.empty()) script += "    " + joined(values) + ") COMPREPLY=(); return ;;\n";
  // With no command yet, the main options are offered after a dash, otherwise command names and
  // files together. After a command, it is that command's options or files.
  script +=
      "  esac\n"
      "  case $command in\n"
      "    '') words=\"" +
      optionWords(app).substr(1) + "\" ;;\n" + cases +
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  elif [[ -z $command ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      names +
      "\" -- \"$cur\") $(compgen -f -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -o filenames -F _kuvtrace kuvtrace\n";
  return script;
}

void cliAddDocFlags(CLI::App &app) {
  app.set_version_flag("--version", cliVersionText(), "print the version and the format read");
  // The page is built when the flag is parsed, from `app` held by reference, so `app` must outlive
  // the parse. The empty group hides the flag from --help and from optionsOf().
  app.add_flag_callback("--man-page",
                        [&app] {
                          fputs(cliManPage(app).c_str(), stdout);
                          // Success is a CLI11 exception with exit code 0: it ends the parse here,
                          // before any command runs.
                          throw CLI::Success();
                        })
      ->group("");
  app.add_flag_callback("--bash-completion",
                        [&app] {
                          fputs(cliBashCompletion(app).c_str(), stdout);
                          throw CLI::Success();
                        })
      ->group("");
}
