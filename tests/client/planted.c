/* tests/client/planted.c: a libKUVLog.so that someone else left in a folder a
 * program is started from. It says so from its constructor, the first code of
 * it that would run; it needs nothing else to prove it was loaded. */
#include <unistd.h>

__attribute__((constructor)) static void plantedRan(void) {
  static const char text[] = "planted library ran\n";
  ssize_t ignored = write(1, text, sizeof text - 1);
  (void)ignored;
}
