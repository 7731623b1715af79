/* tests/KUVLog/crypto_old/crypto_old_standin.c: a libcrypto of the old
 * interface, without RSA_set0_key, BN_free or the EVP cipher calls. Never
 * called: the loader must refuse it before any entry point is used. */
void *BN_bin2bn(const unsigned char *s, int len, void *ret) {
  (void)s;
  (void)len;
  return ret;
}
void *RSA_new(void) {
  return 0;
}
void RSA_free(void *rsa) {
  (void)rsa;
}
int RSA_public_encrypt(int flen, const unsigned char *from, unsigned char *to, void *rsa,
                       int padding) {
  (void)flen;
  (void)from;
  (void)to;
  (void)rsa;
  (void)padding;
  return -1;
}
int AES_set_encrypt_key(const unsigned char *key, int bits, void *schedule) {
  (void)key;
  (void)bits;
  (void)schedule;
  return -1;
}
void AES_encrypt(const unsigned char *in, unsigned char *out, const void *key) {
  (void)in;
  (void)out;
  (void)key;
}
