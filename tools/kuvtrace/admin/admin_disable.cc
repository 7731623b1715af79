// tools/kuvtrace/admin/admin_disable.cc: `kuvtrace disable`, tracing off for
// the processes started from now on.
//
// Writes "Enabled=0" into the machine file's "[Log]" section, which wins over
// the shared file; the marker and the traces are left as they are.
#include <iostream>
#include <memory>

#include "tools/kuvtrace/admin/admin.h"
#include "tools/kuvtrace/admin/admin_internal.h"

void adminAddDisable(CLI::App &app) {
  CLI::App *command =
      app.add_subcommand("disable", "switch tracing off for processes started from now on");
  auto dryRun = std::make_shared<bool>(false);
  command->add_flag("--dry-run", *dryRun, "show the resulting settings file, write nothing");
  command->callback([dryRun]() {
    int code = adminApply({{ADMIN_ENABLED, 0}}, *dryRun);
    if (code != 0) throw CLI::RuntimeError(code);
    if (!*dryRun)
      std::cout << "processes started from now on do not trace; running processes go on "
                   "tracing until they end\n";
  });
}
