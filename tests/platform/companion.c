/* tests/platform/companion.c: a companion library for loadKuvLib's tests,
 * built several times: with or without the version marker, and telling where
 * it was built to lie (COMPANION_WHERE: 1 on the loader's search path, 2 beside
 * the test program). */
#ifdef COMPANION_MARKED
int KUV_VERSION_10_2 = 1;
#endif

int companionWhere(void) {
  return COMPANION_WHERE;
}
