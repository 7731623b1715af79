// bench/suite/main.cc: kuvbench, the suite's program.
//
//   kuvbench head                          the table's head
//   kuvbench SECTION [--rounds N] [--calls N]
//   kuvbench rollover MAX_FILE_SIZE [--calls N]
//   kuvbench fold SECTION REPORT.json [--goal LIMIT] LABEL OURS BESIDE ...
// prints the section's rows of the results table (Markdown). scripts/bench.sh
// runs every section in a process of its own and gathers the rows.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/suite/sections.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(
        stderr,
        "usage: kuvbench head | floor | own | peers | offpath | scaling | sealed | load | mapped\n"
        "       | rollover SIZE\n"
        "       | fold SECTION REPORT.json [--goal LIMIT] LABEL OURS BESIDE ...\n"
        "       [--rounds N] [--calls N]\n");
    return 2;
  }
  const std::string section = argv[1];
  // A reader that stops early (| head) must not keep the section from
  // removing its folder: a failed print is harmless, a killed process is not.
  signal(SIGPIPE, SIG_IGN);
  if (section == "fold") {
    if (argc < 4) return 2;
    return sectionFold(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  HarnessOptions options;
  int size = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      options.rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
      options.callsPerBatch = atoi(argv[++i]);
    else
      size = atoi(argv[i]);
  }
  if (options.rounds < 1 || options.callsPerBatch < 1) {
    fprintf(stderr, "kuvbench: rounds and calls must be positive\n");
    return 2;
  }
  if (section == "head") {
    harnessPrintHead();
    return 0;
  }
  if (section == "floor") return sectionFloor(options);
  if (section == "own") return sectionOwn(options);
  if (section == "peers") return sectionPeers(options);
  if (section == "offpath") return sectionOffPath(options);
  if (section == "scaling") return sectionScaling(options);
  if (section == "sealed") return sectionSealed(options);
  if (section == "rollover") return sectionRollover(options, size);
  if (section == "load") return sectionLoadOff(options);
  if (section == "mapped") return sectionMapped(options);
#ifdef KUVBENCH_LTTNG
  if (section == "lttng") return sectionLttng(options);
#endif
  fprintf(stderr, "kuvbench: no section %s\n", section.c_str());
  return 2;
}
