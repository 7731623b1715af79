/* bench/suite/load_probe.c: kuvbench_load_probe LIBRARY, a whole process that
 * only loads one shared library.
 *
 * Exit status 0 when the library loaded, 2 when it did not, 3 when libcrypto
 * is mapped into the process afterwards (a library that should not need it). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2 || dlopen(argv[1], RTLD_NOW) == NULL) return 2;
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == NULL) return 2;
  char line[4096];
  int crypto = 0;
  while (fgets(line, sizeof line, maps) != NULL) {
    const char *slash = strrchr(line, '/');
    if (slash != NULL && strncmp(slash + 1, "libcrypto.so", 12) == 0) crypto = 1;
  }
  fclose(maps);
  return crypto ? 3 : 0;
}
