// KUVLog/build_paths.cc: the folders that a build of the library uses.
//
// Compiled once per build (installed, sandbox) with its own settings; relative
// folders are resolved against the working directory at load time.
#include "KUVLog/log_internal.h"

extern "C" {
const char kuvSettingsDir[] = KUVLOG_SETTINGS_DIR;
const char kuvTraceRoot[] = KUVLOG_TRACE_ROOT;
}
