// tests/KUVLog/log_param_test.cc: the records of vdLogNumber, vdLogNumber64,
// vdLogStruct and vdLogBuffer, byte for byte, and their gates.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "engine_fixture.h"

namespace {

constexpr intptr_t kGate = 1;

class ParamTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    c = context();
    ASSERT_NE(c, nullptr);
  }

  // The pending records, which are then dropped so the next case starts empty.
  Bytes takePending() {
    Bytes bytes(c->pending, c->pending + c->pendingSize);
    logDropPending(c);
    return bytes;
  }

  // The name id the operation must have used (registered already, so this
  // only looks it up).
  Bytes nameId(const char *name, uint32_t tag = 0) {
    return le(registerString(c, 0, name, tag), 2);
  }

  LogThread *c = nullptr;
};

TEST_F(ParamTest, NumbersTakeTheirShortestLength) {
  struct Row {
    uint32_t type;
    uint32_t value;
    Bytes record;  // head byte and value bytes; the name id goes between them
  } rows[] = {
      {LOG_TYPE_DEC, 0, {0x10}},
      {LOG_TYPE_DEC, 127, {0x11, 0x7F}},
      {LOG_TYPE_DEC, 128, {0x12, 0x80, 0x00}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-1), {0x11, 0xFF}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-126), {0x11, 0x82}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-127), {0x12, 0x81, 0xFF}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-128), {0x12, 0x80, 0xFF}},
      {LOG_TYPE_DEC, 32767, {0x12, 0xFF, 0x7F}},
      {LOG_TYPE_DEC, 32768, {0x14, 0x00, 0x80, 0x00, 0x00}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-32766), {0x12, 0x02, 0x80}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-32767), {0x14, 0x01, 0x80, 0xFF, 0xFF}},
      {LOG_TYPE_DEC, static_cast<uint32_t>(-32768), {0x14, 0x00, 0x80, 0xFF, 0xFF}},
      {LOG_TYPE_DEC, 0x80000000u, {0x14, 0x00, 0x00, 0x00, 0x80}},
      {LOG_TYPE_HEX, 0, {0x30}},
      {LOG_TYPE_HEX, 1, {0x31, 0x01}},
      {LOG_TYPE_HEX, 0xFF, {0x31, 0xFF}},
      {LOG_TYPE_HEX, 0x100, {0x32, 0x00, 0x01}},
      {LOG_TYPE_HEX, 0xFFFF, {0x32, 0xFF, 0xFF}},
      {LOG_TYPE_HEX, 0x10000, {0x34, 0x00, 0x00, 0x01, 0x00}},
      {LOG_TYPE_HEX, 0xFFFFFFFFu, {0x34, 0xFF, 0xFF, 0xFF, 0xFF}},
      {LOG_TYPE_PTR, 0, {0x00}},
      {LOG_TYPE_PTR, 0x1234, {0x32, 0x34, 0x12}},
      {LOG_TYPE_PTR, 0x80, {0x31, 0x80}},
      // A caller's own code passes through, read unsigned.
      {2, 0xFFFFFF80u, {0x24, 0x80, 0xFF, 0xFF, 0xFF}},
      {LOG_TYPE_NONE, 5, {0x00}},
      // Flags and tag bits never change the value type or the length rule.
      {LOG_TYPE_HEX | LOG_TYPE_SECURE | LOG_TYPE_WIDE_ITEMS, 0x100, {0x32, 0x00, 0x01}},
      {LOG_TYPE_DEC | (7u << 16), static_cast<uint32_t>(-127), {0x12, 0x81, 0xFF}},
      {LOG_TYPE_DEC | 0x100u, static_cast<uint32_t>(-2), {0x11, 0xFE}},
      {LOG_TYPE_PTR | (7u << 16), 0, {0x00}},
      {LOG_TYPE_PTR | LOG_TYPE_SECURE, 0x10000, {0x34, 0x00, 0x00, 0x01, 0x00}},
      // Codes beyond the four bits a record head holds are written as the
      // type the head says: 0x10 is a type-0 record (never value bytes), 0x11
      // is a DEC number and takes the signed length rule.
      {0x10, 5, {0x00}},
      {0xF0, 0xFFFFFFFFu, {0x00}},
      {0x11, 200, {0x12, 0xC8, 0x00}},
      {0x13, 0x100, {0x32, 0x00, 0x01}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "type " << row.type << " value " << row.value);
    EXPECT_EQ(vdLogNumber(kGate, "n", row.type, row.value), 0);
    Bytes expected = row.record;
    Bytes id = nameId("n", (row.type >> 16) & 0xFF);
    expected.insert(expected.begin() + 1, id.begin(), id.end());
    EXPECT_EQ(takePending(), expected);
  }
}

TEST_F(ParamTest, Numbers64AreAlwaysEightBytes) {
  struct Row {
    uint32_t type;
    uint64_t value;
    Bytes record;
  } rows[] = {
      {LOG_TYPE_DEC, 0, cat({{0x18}, le(0, 8)})},
      {LOG_TYPE_HEX, 0, cat({{0x38}, le(0, 8)})},
      {LOG_TYPE_DEC, static_cast<uint64_t>(-2), cat({{0x18}, le(static_cast<uint64_t>(-2), 8)})},
      {LOG_TYPE_HEX, 0x0102030405060708ull, {0x38, 8, 7, 6, 5, 4, 3, 2, 1}},
      {LOG_TYPE_PTR, 0, {0x00}},
      // The pointer test looks at all 64 bits.
      {LOG_TYPE_PTR, 0x100000000ull, cat({{0x38}, le(0x100000000ull, 8)})},
      {LOG_TYPE_NONE, 9, {0x00}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "type " << row.type << " value " << row.value);
    EXPECT_EQ(vdLogNumber64(kGate, "n64", row.type, row.value), 0);
    Bytes expected = row.record;
    Bytes id = nameId("n64");
    expected.insert(expected.begin() + 1, id.begin(), id.end());
    EXPECT_EQ(takePending(), expected);
  }
}

TEST_F(ParamTest, NumberTagGoesIntoTheStoredNameButNotForBuffers) {
  const uint8_t byte = 0x42;
  vdLogNumber(kGate, "count", LOG_TYPE_DEC | (5u << 16), 3);
  vdLogNumber64(kGate, "wide", LOG_TYPE_HEX | (0xABu << 16), 3);
  vdLogBuffer(kGate, "data", LOG_TYPE_BYTES | (5u << 16), &byte, 1);
  EXPECT_EQ(
      takePending(),
      cat({{0x11, 0x01, 0x00, 0x03}, {0x38, 0x02, 0x00}, le(3, 8), {0x91, 0x03, 0x00, 0x42}}));
  EXPECT_EQ(afterLabel(), cat({{0x11, 0x01, 0x00, 0x08},
                               textBytes("$05count"),
                               {0x11, 0x02, 0x00, 0x07},
                               textBytes("$abwide"),
                               {0x11, 0x03, 0x00, 0x04},
                               textBytes("data")}));
}

struct Pair {
  uint32_t first;
  uint32_t second;
};

intptr_t seenGate;
const void *seenStructure;
uint32_t seenSize;

void innerMembers(intptr_t gate, const void *structure, uint32_t) {
  vdLogNumber(gate, "second", LOG_TYPE_HEX, static_cast<const Pair *>(structure)->second);
}

void outerMembers(intptr_t gate, const void *structure, uint32_t size) {
  seenGate = gate;
  seenStructure = structure;
  seenSize = size;
  const Pair *pair = static_cast<const Pair *>(structure);
  vdLogNumber(gate, "first", LOG_TYPE_DEC, pair->first);
  vdLogStruct(gate, "inner", innerMembers, pair, sizeof *pair);
  errno = EPIPE;
}

TEST_F(ParamTest, StructuresWrapWhatTheirCallbackTraces) {
  const Pair pair = {7, 0x1234};
  errno = EDOM;
  vdLogStruct(0x55, "outer", outerMembers, &pair, 99);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(seenGate, 0x55);
  EXPECT_EQ(seenStructure, &pair);
  EXPECT_EQ(seenSize, 99u);
  // Ids: outer 1, first 2, inner 3, second 4.
  EXPECT_EQ(takePending(), cat({{0x60, 0x01, 0x00},
                                {0x11, 0x02, 0x00, 0x07},
                                {0x60, 0x03, 0x00},
                                {0x32, 0x04, 0x00, 0x34, 0x12},
                                {0x70, 0x03, 0x00},
                                {0x70, 0x01, 0x00}}));

  vdLogStruct(kGate, "outer", nullptr, &pair, 0);
  EXPECT_EQ(takePending(), cat({{0x60, 0x01, 0x00}, {0x70, 0x01, 0x00}}));

  vdLogStruct(kGate, "null", outerMembers, nullptr, 8);
  EXPECT_EQ(takePending(), cat({{0x00}, nameId("null")}));
}

TEST_F(ParamTest, PlainBuffersAndUnitArrays) {
  const char text[] = "abc";
  uint8_t bytes[300];
  for (int i = 0; i < 300; i++) bytes[i] = static_cast<uint8_t>(i);
  const uint16_t units[3] = {0x0041, 0x20AC, 0xD83D};
  const uint32_t longs[2] = {0x11223344, 0x55667788};
  const uint64_t items[2] = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
  struct Row {
    const char *what;
    uint32_t type;
    const void *buffer;
    int32_t count;
    Bytes headByte;  // the head byte and any length bytes
    Bytes value;
  } rows[] = {
      {"chars", LOG_TYPE_CHARS, text, 3, {0x83}, textBytes("abc")},
      {"13 bytes", LOG_TYPE_BYTES, bytes, 13, {0x9D}, Bytes(bytes, bytes + 13)},
      {"14 bytes", LOG_TYPE_BYTES, bytes, 14, {0x9E, 0x0E}, Bytes(bytes, bytes + 14)},
      {"255 bytes", LOG_TYPE_BYTES, bytes, 255, {0x9E, 0xFF}, Bytes(bytes, bytes + 255)},
      {"256 bytes", LOG_TYPE_BYTES, bytes, 256, {0x9F, 0x00, 0x01}, Bytes(bytes, bytes + 256)},
      {"count 0", LOG_TYPE_BYTES, bytes, 0, {0x90}, {}},
      {"negative count", LOG_TYPE_BYTES, bytes, -5, {0x90}, {}},
      {"caller's code", 5, bytes, 2, {0x52}, {0x00, 0x01}},
      {"null buffer", LOG_TYPE_BYTES, nullptr, 5, {0x00}, {}},
      {"null secure buffer", LOG_TYPE_BYTES | LOG_TYPE_SECURE, nullptr, 5, {0x00}, {}},
      {"type 0", LOG_TYPE_NONE, bytes, 5, {0x00}, {}},
      {"type 0 secure", LOG_TYPE_NONE | LOG_TYPE_SECURE, bytes, 5, {0x00}, {}},
      {"wchars", LOG_TYPE_WCHARS, units, 3, {0xA6}, {0x41, 0x00, 0xAC, 0x20, 0x3D, 0xD8}},
      {"wchars count 0", LOG_TYPE_WCHARS, units, 0, {0xA0}, {}},
      {"ulongs", LOG_TYPE_ULONGS, longs, 2, {0xB8}, cat({le(0x11223344, 4), le(0x55667788, 4)})},
      {"wide items",
       LOG_TYPE_ULONGS | LOG_TYPE_WIDE_ITEMS,
       items,
       2,
       {0xB8},
       cat({le(0x55667788, 4), le(0xDDEEFF00, 4)})},
      {"wide flag on bytes", LOG_TYPE_BYTES | LOG_TYPE_WIDE_ITEMS, bytes, 2, {0x92}, {0x00, 0x01}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(vdLogBuffer(kGate, row.what, row.type, row.buffer, row.count), 0);
    EXPECT_EQ(takePending(), cat({{row.headByte[0]},
                                  nameId(row.what),
                                  Bytes(row.headByte.begin() + 1, row.headByte.end()),
                                  row.value}));
  }
  // No secure row above needed a key: none was made.
  EXPECT_EQ(c->hasKey, 0);
}

// Longer values are cut to what the two length bytes can say, so the length
// always matches the bytes that follow.
// Whatever code a caller passes, a record is what its head says: type 0
// carries no value bytes, and a buffer typed as a pointer is a HEX value, not
// the structure begin that its low four bits would name.
TEST_F(ParamTest, BufferCodesBeyondTheRecordTypesStayReadable) {
  const uint8_t buffer[4] = {1, 2, 3, 4};
  struct Row {
    uint32_t type;
    int32_t count;
    Bytes record;  // head byte and value bytes; the name id goes between them
  } rows[] = {
      {0x20, 3, {0x00}},
      {0xF0 | LOG_TYPE_SECURE, 4, {0x00}},
      {LOG_TYPE_PTR, 4, {0x34, 0x01, 0x02, 0x03, 0x04}},
      {0x19, 2, {0x92, 0x01, 0x02}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "type " << row.type);
    EXPECT_EQ(vdLogBuffer(kGate, "b", row.type, buffer, row.count), 0);
    Bytes expected = row.record;
    Bytes id = nameId("b");
    expected.insert(expected.begin() + 1, id.begin(), id.end());
    EXPECT_EQ(takePending(), expected);
  }
  EXPECT_EQ(vdLogNumber64(kGate, "n", 0xF0, 7), 0);
  Bytes expected = {0x00};
  Bytes id = nameId("n");
  expected.insert(expected.end(), id.begin(), id.end());
  EXPECT_EQ(takePending(), expected);
}

// Every low byte of a type code, with and without the secure and wide-items
// flags, on a buffer whose last byte lies right before a page the process may
// not read: only the codes 10 and 11 take the count as units, so nothing is
// read past the bytes given, the record holds exactly the value length the
// count gives, and no byte of a buffer marked secure reaches the file.
TEST_F(ParamTest, EveryTypeCodeReadsOnlyTheBytesGiven) {
  ASSERT_EQ(init_openssl_crypto(), 1);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uint8_t *pages = static_cast<uint8_t *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  constexpr int32_t kBytes = 64;
  uint8_t *buffer = pages + page - kBytes;  // its last byte ends the readable page
  const Bytes secret = [] {
    Bytes bytes(kBytes);
    for (int32_t i = 0; i < kBytes; i++) bytes[i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
    return bytes;
  }();
  const uint32_t flagSets[] = {0, LOG_TYPE_SECURE, LOG_TYPE_WIDE_ITEMS,
                               LOG_TYPE_SECURE | LOG_TYPE_WIDE_ITEMS};
  for (uint32_t flags : flagSets) {
    for (uint32_t low = 0; low < 256; low++) {
      const uint32_t type = flags | low;
      SCOPED_TRACE(testing::Message() << std::hex << "type 0x" << type);
      const bool secure = (flags & LOG_TYPE_SECURE) != 0;
      const bool wideItems = (flags & LOG_TYPE_WIDE_ITEMS) != 0;
      // The count the caller's bytes hold: units for 10 and 11 only.
      int32_t unit = 1, stride = 1;
      if (low == LOG_TYPE_WCHARS) unit = stride = 2;
      if (low == LOG_TYPE_ULONGS) unit = 4, stride = wideItems ? 8 : 4;
      const int32_t count = kBytes / stride;
      memcpy(buffer, secret.data(), kBytes);
      for (int32_t i = 0; !secure && i < kBytes; i++) buffer[i] ^= 0x5A;  // plain: other bytes
      vdLogBuffer(kGate, "b", type, buffer, count);

      const Bytes record(c->pending, c->pending + c->pendingSize);
      ASSERT_GE(record.size(), 3u);
      const uint32_t recordType = low == LOG_TYPE_PTR ? LOG_TYPE_HEX : (low & 0x0F);
      const int32_t valueLength = recordType == LOG_TYPE_NONE ? 0 : count * unit + (secure ? 4 : 0);
      const size_t head = valueLength < 14 ? 3 : valueLength < 256 ? 4 : 5;
      ASSERT_EQ(record.size(), head + static_cast<size_t>(valueLength));
      const Bytes value(record.begin() + static_cast<ptrdiff_t>(head), record.end());
      if (secure && recordType != LOG_TYPE_NONE) {
        const bool units = recordType == LOG_TYPE_WCHARS || recordType == LOG_TYPE_ULONGS;
        const int sealedType = recordType == LOG_TYPE_CHARS            ? LOG_TYPE_SEALED_CHARS
                               : recordType == LOG_TYPE_BYTES || units ? LOG_TYPE_SEALED_BYTES
                                                                       : recordType;
        EXPECT_EQ(record[0] >> 4, sealedType);
        EXPECT_FALSE(std::search(value.begin(), value.end(), secret.begin(), secret.begin() + 8) !=
                     value.end());
      } else if (recordType != LOG_TYPE_NONE) {
        EXPECT_EQ(record[0] >> 4, static_cast<int>(recordType));
        Bytes expected;
        for (int32_t i = 0; i < count; i++)
          expected.insert(expected.end(), buffer + stride * i, buffer + stride * i + unit);
        EXPECT_EQ(value, expected);
      }
      vdLogOutput_Execute(kGate, "m");
    }
  }
  const Bytes file = fileBytes();
  for (int32_t at = 0; at + 8 <= kBytes; at++) {
    EXPECT_FALSE(std::search(file.begin(), file.end(), secret.begin() + at,
                             secret.begin() + at + 8) != file.end())
        << "secure bytes readable from offset " << at;
  }
  munmap(pages, 2 * page);
}

TEST_F(ParamTest, OverlongValuesAreCutToTheLimit) {
  Bytes source(8 * 70000);
  for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i * 7);
  struct Row {
    uint32_t type;
    int32_t count;
    int32_t valueLength;
  } rows[] = {
      {LOG_TYPE_BYTES, 65535, 65535},  {LOG_TYPE_BYTES, 65536, 65535},
      {LOG_TYPE_CHARS, 70000, 65535},  {LOG_TYPE_WCHARS, 32767, 65534},
      {LOG_TYPE_WCHARS, 32768, 65534}, {LOG_TYPE_ULONGS, 16383, 65532},
      {LOG_TYPE_ULONGS, 16384, 65532}, {LOG_TYPE_ULONGS | LOG_TYPE_WIDE_ITEMS, 70000, 65532},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.type << std::dec << " count " << row.count);
    vdLogBuffer(kGate, "big", row.type, source.data(), row.count);
    Bytes record = takePending();
    ASSERT_EQ(record.size(), 5u + static_cast<size_t>(row.valueLength));
    EXPECT_EQ(record[0], static_cast<uint8_t>(((row.type & 0xF) << 4) | 0x0F));
    EXPECT_EQ(record[3] | record[4] << 8, row.valueLength);
    const size_t stride = (row.type & LOG_TYPE_WIDE_ITEMS) != 0 ? 8 : 4;
    if ((row.type & 0xFF) == LOG_TYPE_ULONGS) {
      const size_t last = static_cast<size_t>(row.valueLength / 4 - 1);
      EXPECT_TRUE(memcmp(&record[5 + 4 * last], &source[stride * last], 4) == 0);
    } else {
      EXPECT_TRUE(memcmp(&record[5], source.data(), static_cast<size_t>(row.valueLength)) == 0);
    }
  }
}

TEST_F(ParamTest, GatesRecordNothingAndKeepErrno) {
  const uint8_t byte = 1;
  const int before = c->fileSize;
  const auto everyOperation = [&](intptr_t gate) {
    vdLogNumber(gate, "a", LOG_TYPE_HEX, 1);
    vdLogNumber64(gate, "b", LOG_TYPE_HEX, 1);
    vdLogStruct(gate, "c", nullptr, &byte, 1);
    vdLogStruct(gate, "d", nullptr, nullptr, 1);
    vdLogBuffer(gate, "e", LOG_TYPE_BYTES, &byte, 1);
    vdLogBuffer(gate, "f", LOG_TYPE_BYTES | LOG_TYPE_SECURE, &byte, 1);
    vdLogBuffer(gate, "g", LOG_TYPE_BYTES, nullptr, 1);
  };
  struct Row {
    const char *what;
    intptr_t gate;
    int32_t tracing;
    int32_t threadSwitch;
  } rows[] = {
      {"zero gate", 0, 1, 1},
      {"tracing off", kGate, 0, 1},
      {"thread switched off", kGate, 1, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    logEnabled.store(row.tracing);
    c->enabled = row.threadSwitch;
    errno = ERANGE;
    everyOperation(row.gate);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(c->pendingSize, 0);
    EXPECT_EQ(c->fileSize, before);
    EXPECT_EQ(c->hasKey, 0);
  }
  logEnabled.store(1);
  c->enabled = 1;
  errno = ERANGE;
  everyOperation(kGate);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_GT(c->pendingSize, 0);
}

}  // namespace
