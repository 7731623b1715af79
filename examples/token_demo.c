/* examples/token_demo.c: a sample security-token module that traces through
 * the client binding, as the middleware's modules do.
 *
 * Four threads each open a session on a simulated token, log in with a PIN
 * (traced as a protected buffer), read the token's information (a structure
 * with a nested structure), list mechanisms (32-bit units), sign data (byte
 * buffers) and close the session, with messages at every level. One thread
 * mistypes its PIN first, so one call returns CKR_PIN_INCORRECT. Nothing here
 * talks to a real card.
 *
 * Run it in a folder whose etc/Vandor.conf enables tracing, with the sandbox
 * libKUVLog.so beside this program (scripts/demo.sh does both).
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "KUVLog/client/kuvLog.h"

#define MODULE "demotoken"

#define CKR_OK 0x000u
#define CKR_PIN_INCORRECT 0x0A0u
#define CKR_MECHANISM_INVALID 0x070u

typedef struct Version {
  uint8_t major;
  uint8_t minor;
} Version;

typedef struct TokenInfo {
  char label[32];
  char serial[16];
  uint32_t flags;
  uint32_t maxPinLen;
  Version hardware;
} TokenInfo;

static void traceVersion(intptr_t gate, const void *structure, uint32_t size) {
  const Version *v = structure;
  (void)size;
  kuvLogNum_dec(gate, "major", v->major);
  kuvLogNum_dec(gate, "minor", v->minor);
}

static void traceTokenInfo(intptr_t gate, const void *structure, uint32_t size) {
  const TokenInfo *t = structure;
  (void)size;
  kuvLogBuf_strn(gate, "label", t->label, (int32_t)sizeof t->label);
  kuvLogBuf_strn(gate, "serialNumber", t->serial, (int32_t)sizeof t->serial);
  kuvLogNum_hex(gate, "flags", t->flags);
  kuvLogNum_dec(gate, "maxPinLen", t->maxPinLen);
  kuvLogStruct(gate, "hardwareVersion", traceVersion, &t->hardware, sizeof t->hardware);
}

/* The card's answer to one command: a nested call with byte buffers. */
static uint32_t transmitApdu(int slot, const uint8_t *apdu, int32_t length, uint8_t *answer,
                             int32_t *answerLength) {
  int64_t h = kuvLogEnter_Pre_Info(MODULE, "transmitApdu", 0);
  kuvLogNum_dec(h, "slot", (uint32_t)slot);
  kuvLogBuf_bytes(h, "command", apdu, length);
  kuvLogEnter_Exec(h);
  answer[0] = 0x90;
  answer[1] = 0x00;
  *answerLength = 2;
  kuvLogBuf_bytes(h, "response", answer, *answerLength);
  return kuvLogLeave(h, 0);
}

static uint32_t openSession(int slot, uint32_t *session) {
  int64_t h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_OpenSession");
  kuvLogNum_dec(h, "slotID", (uint32_t)slot);
  kuvLogNum_hex(h, "flags", 0x6);
  kuvLogNum_ptr(h, "pApplication", NULL);
  kuvLogEnter_Exec(h);
  *session = 0x1000u + (uint32_t)slot;
  kuvLog_Exec_Info(1, "session opened");
  kuvLogNum_hex(h, "hSession", *session);
  return kuvLogLeave(h, CKR_OK);
}

static uint32_t login(int slot, uint32_t session, const char *pin) {
  static const uint8_t verify[] = {0x00, 0x20, 0x00, 0x81, 0x08};
  uint8_t answer[2];
  int32_t answerLength = 0;
  uint32_t rv;
  int64_t h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_Login");
  kuvLogNum_hex(h, "hSession", session);
  kuvLogNum_dec(h, "userType", 1);
  /* The PIN goes into the trace enciphered: only the deployment's private
   * key reads it back. */
  kuvLogBuf(h, "pPin", LOG_TYPE_CHARS | LOG_TYPE_SECURE, pin, (int32_t)strlen(pin));
  kuvLogEnter_Exec(h);
  transmitApdu(slot, verify, (int32_t)sizeof verify, answer, &answerLength);
  rv = strcmp(pin, "123456") == 0 ? CKR_OK : CKR_PIN_INCORRECT;
  if (rv != CKR_OK) {
    /* A message carries the parameters traced just before it. */
    kuvLogNum_dec(1, "triesLeft", 2);
    kuvLog_Exec_Warn(1, "wrong PIN: retry counter decremented");
  }
  return kuvLogLeave(h, rv);
}

static uint32_t getTokenInfo(int slot, TokenInfo *info) {
  int64_t h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_GetTokenInfo");
  kuvLogNum_dec(h, "slotID", (uint32_t)slot);
  kuvLogEnter_Exec(h);
  memset(info, 0, sizeof *info);
  snprintf(info->label, sizeof info->label, "Demo token %d", slot);
  snprintf(info->serial, sizeof info->serial, "00A1B2C3%04d", slot);
  info->flags = 0x40D;
  info->maxPinLen = 8;
  info->hardware.major = 2;
  info->hardware.minor = slot;
  kuvLogStruct(h, "pInfo", traceTokenInfo, info, sizeof *info);
  return kuvLogLeave(h, CKR_OK);
}

static uint32_t getMechanisms(int slot) {
  static const uint32_t mechanisms[] = {0x0001, 0x0040, 0x1082, 0x1087};
  /* The reader's name as UTF-16, the way the PC/SC layer hands it over. */
  static const uint16_t reader[] = {'D', 'e', 'm', 'o', ' ', 'R',   'e',
                                    'a', 'd', 'e', 'r', ' ', 0x2116};
  int64_t h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_GetMechanismList");
  kuvLogNum_dec(h, "slotID", (uint32_t)slot);
  kuvLogBuf(h, "reader", LOG_TYPE_WCHARS, reader, (int32_t)(sizeof reader / 2));
  kuvLogEnter_Exec(h);
  kuvLogBuf(h, "pMechanismList", LOG_TYPE_ULONGS, mechanisms, 4);
  kuvLogNum_dec(h, "ulCount", 4);
  return kuvLogLeave(h, CKR_OK);
}

static uint32_t sign(int slot, uint32_t session, uint32_t mechanism) {
  uint8_t data[48], signature[64];
  int i;
  int64_t h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_Sign");
  for (i = 0; i < (int)sizeof data; i++) data[i] = (uint8_t)(i * 7 + slot);
  kuvLogNum_hex(h, "hSession", session);
  kuvLogNum_hex(h, "mechanism", mechanism);
  kuvLogBuf_bytes(h, "pData", data, (int32_t)sizeof data);
  kuvLogEnter_Exec(h);
  if (mechanism == 0xFFFF) {
    kuvLog_Exec_Err(1, "mechanism not supported by the card");
    return kuvLogLeave(h, CKR_MECHANISM_INVALID);
  }
  for (i = 0; i < (int)sizeof signature; i++) signature[i] = (uint8_t)(data[i % 48] ^ 0x5A);
  kuvLogBuf_bytes(h, "pSignature", signature, (int32_t)sizeof signature);
  kuvLogNum_dec(h, "ulSignatureLen", (uint32_t)sizeof signature);
  return kuvLogLeave(h, CKR_OK);
}

static void *slotThread(void *arg) {
  const int slot = (int)(intptr_t)arg;
  uint32_t session = 0;
  TokenInfo info;
  /* Verbose messages pass only with Level -1; the demo runs at level 0. */
  kuvLog_Exec_Verb(1, "worker thread started");
  kuvLog_Exec_Info(1, "worker thread started");
  openSession(slot, &session);
  if (slot == 2) login(slot, session, "654321");
  login(slot, session, "123456");
  getTokenInfo(slot, &info);
  getMechanisms(slot);
  sign(slot, session, 0x0040);
  if (slot == 3) sign(slot, session, 0xFFFF);
  kuvLog_Exec_Info(1, "session closed");
  return NULL;
}

int main(void) {
  pthread_t threads[4];
  int i;
  int64_t h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_Initialize");
  kuvLogNum_ptr(h, "pInitArgs", NULL);
  kuvLogEnter_Exec(h);
  kuvLogLeave(h, CKR_OK);
  if (kuvLog_ver() != KUVLOG_STATE_BOUND) {
    fprintf(stderr, "token_demo: libKUVLog.so was not found; nothing is traced\n");
    return 1;
  }
  for (i = 0; i < 4; i++) pthread_create(&threads[i], NULL, slotThread, (void *)(intptr_t)i);
  for (i = 0; i < 4; i++) pthread_join(threads[i], NULL);
  h = kuvLogEnter_Pre_Info_CKR(MODULE, "C_Finalize");
  kuvLogEnter_Exec(h);
  kuvLogLeave(h, CKR_OK);
  printf("token_demo: 4 threads traced their sessions (tracing level %d)\n", (int)kuvLogLevel());
  return 0;
}
