/* tests/scenario/fake_crypto.c: a library that answers to libcrypto's names.
 *
 * Loaded before the trace library, it takes the place of libcrypto in the
 * dynamic loader's search, yet exports none of its entry points. */
int kuvlogFakeCrypto(void) {
  return 0;
}
