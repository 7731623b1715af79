// tools/kuvtrace/admin/admin.h: kuvtrace's commands for administrators.
//
// `status`, `enable` and `disable` act on the settings files and the trace
// root of the library build that kuvtrace_admin (installed folders) or
// kuvtrace_admin_sandbox (the sandbox's "etc" and "trace") was linked with.
#ifndef KUVTRACE_ADMIN_H
#define KUVTRACE_ADMIN_H

#include <CLI/CLI.hpp>

// Adds the subcommands "status", "enable" and "disable" to `app`. They run in
// their callbacks, during app.parse(); one that ends with an exit status other
// than 0 throws CLI::RuntimeError carrying it (3: `status` found that a process
// started now would not trace; 2: a command refused or failed, changing
// nothing), which the program's main returns as its own status.
void kuvtraceAddAdminCommands(CLI::App &app);

#endif  // KUVTRACE_ADMIN_H
