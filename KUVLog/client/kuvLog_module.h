/* KUVLog/client/kuvLog_module.h: the folder of the file that holds some code
 * of this process, as the kernel records the mapping (/proc/self/maps).
 *
 * Header-only, shared by the client binding and the tool library's loadKuvLib;
 * not an interface of its own: each file that includes it gets a static copy.
 */
#ifndef KUVLOG_CLIENT_KUVLOG_MODULE_H
#define KUVLOG_CLIENT_KUVLOG_MODULE_H

#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* A line of the record: two addresses, four fields, a path of at most 4095
 * bytes (the kernel forms it in one page). */
#define KUVLOG_MAPS_LINE_SIZE (4096 + 128)

/* Copies the folder of the file mapped at `address`, up to and with its last
 * '/', into `folder` (`size` bytes, NUL included) and returns its length; 0
 * when no file is mapped there, the record names none by an absolute path, or
 * the folder does not fit.
 *
 * The loader's own name of a module cannot serve: for a program started
 * through PATH it is argv[0], for a module opened by a relative name that
 * name, and resolved against the working directory either names a folder of
 * whoever started the program. The kernel's record is the file's absolute
 * path. It writes a newline as the four characters "\012", so a path holding
 * them is refused (the two cannot be told apart), and appends " (deleted)"
 * to a file removed since, which changes only the file name. */
static size_t kuvLogModuleFolder(uintptr_t address, char *folder, size_t size) {
  char line[KUVLOG_MAPS_LINE_SIZE];
  size_t found = 0;
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == NULL) return 0;
  while (fgets(line, sizeof line, maps) != NULL) {
    size_t length = strlen(line);
    uintptr_t start = 0, end = 0;
    int at = -1;
    const char *path, *slash;
    if (length == 0 || line[length - 1] != '\n') {
      /* Longer than any path the kernel writes: not a line to use. */
      int c;
      while ((c = fgetc(maps)) != EOF && c != '\n') {
      }
      continue;
    }
    line[length - 1] = '\0';
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &at) != 2 ||
        at < 0)
      continue;
    if (address < start || address >= end) continue;
    path = line + at;
    slash = strrchr(path, '/');
    if (path[0] == '/' && strstr(path, "\\012") == NULL && (size_t)(slash + 1 - path) < size) {
      found = (size_t)(slash + 1 - path);
      memcpy(folder, path, found);
      folder[found] = '\0';
    }
    break;
  }
  fclose(maps);
  return found;
}

#endif /* KUVLOG_CLIENT_KUVLOG_MODULE_H */
