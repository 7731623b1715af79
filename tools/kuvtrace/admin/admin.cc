// tools/kuvtrace/admin/admin.cc: registers the administrator commands on the
// kuvtrace command line.
//
// Each command lives in its own file; this one only gathers them.
#include "tools/kuvtrace/admin/admin.h"

#include "tools/kuvtrace/admin/admin_internal.h"

void kuvtraceAddAdminCommands(CLI::App &app) {
  adminAddStatus(app);
  adminAddEnable(app);
  adminAddDisable(app);
}
