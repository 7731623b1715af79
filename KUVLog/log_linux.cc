// KUVLog/log_linux.cc: the engine's one Linux-only query, the process's short name.
//
// The kernel keeps a command name of at most 15 characters for every process
// (the executable's base name, or what the process set with prctl). The name
// becomes part of trace file names, so a '/' in it must not name a folder.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "KUVLog/log_internal.h"

extern "C" void getCurrentProcessName(char *name) {
  int file = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  ssize_t length = -1;
  if (file >= 0) {
    length = read(file, name, LOG_PATH_SIZE - 1);
    close(file);
  }
  while (length > 0 && name[length - 1] == '\n') length--;
  if (length <= 0) {
    strcpy(name, "unknown");
    return;
  }
  name[length] = '\0';
  for (char *c = name; *c != '\0'; c++) {
    if (*c == '/') *c = '_';
  }
}
