/* tests/platform/companion.c: a companion library for loadKuvLib's tests,
 * built several times: with or without the version marker, and telling where
 * it was built to lie (COMPANION_WHERE: 1 on the loader's search path, 2 beside
 * the test program or module, 3 planted where neither should look). */
#ifdef COMPANION_MARKED
int KUV_VERSION_10_2 = 1;
#endif

int companionWhere(void) {
  return COMPANION_WHERE;
}

#if COMPANION_WHERE == 3
/* Planted in a folder the program is started from: says so when loaded. */
#include <unistd.h>

__attribute__((constructor)) static void companionPlanted(void) {
  static const char text[] = "planted library ran\n";
  ssize_t ignored = write(1, text, sizeof text - 1);
  (void)ignored;
}
#endif
