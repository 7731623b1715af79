// tools/kuvtrace/cli_doc.h: kuvtrace's version text, manual page and bash
// completion, written from the same command line definitions as its --help.
//
// The build runs the hidden flags --man-page and --bash-completion to make
// kuvtrace.1 and the completion script; nothing else calls them.
#ifndef KUVTRACE_CLI_DOC_H
#define KUVTRACE_CLI_DOC_H

#include <CLI/CLI.hpp>
#include <string>

// "kuvtrace <project version>" and the trace format it reads.
std::string cliVersionText();
// The kuvtrace(1) page in roff: every command with its options, from `app`.
std::string cliManPage(CLI::App &app);
// A bash completion script for the commands and options of `app`.
std::string cliBashCompletion(CLI::App &app);
// Adds --version and the two hidden flags that print the page and the script.
// Call after every command is defined: they describe `app` as it is then.
void cliAddDocFlags(CLI::App &app);

#endif  // KUVTRACE_CLI_DOC_H
