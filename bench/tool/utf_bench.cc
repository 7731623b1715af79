// Character set conversion beside the C library's iconv on the same text:
// UTF-8 to UTF-16LE (the common direction for wide interfaces), back again,
// and Windows-1252 to UTF-8. Texts of 64 KiB, mostly Latin or mostly CJK.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "TOOL/Tool.h"

namespace {

// Repeats a short word list until the text reaches the wanted size, so the last word may
// overshoot; the cut then brings it to that size or slightly under.
std::string makeUtf8(bool cjk, size_t bytes) {
  const char *const latin[] = {"Signature ",
                               "cl\xC3\xA9 ",
                               "jeton ",
                               "PIN ",
                               "\xC3\xA9tat ",
                               "Gr\xC3\xB6\xC3\x9F"
                               "e ",
                               "slot 3 ",
                               "\xE2\x82\xAC "};
  // The last entry is a four-byte character, which becomes a surrogate pair in UTF-16, so the CJK
  // text covers that path too.
  const char *const asian[] = {"\xE7\xBD\xB2\xE5\x90\x8D", "\xE9\x8D\xB5 ",
                               "\xE3\x82\xAB\xE3\x83\xBC\xE3\x83\x89", "PIN ", "\xF0\x9F\x94\x91"};
  std::string text;
  size_t i = 0;
  while (text.size() < bytes) {
    // The moduli 5 and 8 are the lengths of the two lists and must change with them.
    text += cjk ? asian[i % 5] : latin[i % 8];
    i++;
  }
  // Cut at a character boundary so that both sides convert the whole text.
  text.resize(static_cast<size_t>(
      cut_utf8(text.data(), static_cast<int32_t>(text.size()), static_cast<int32_t>(bytes))));
  return text;
}

std::string makeAnsi(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; i++) {
    // Letters, accented letters and the 0x80-0x9F punctuation, no gaps.
    static const char sample[] = "Cl\xE9 de session \x80 \x93OK\x94 \xC4\xD6\xDC ";
    // The `- 1` keeps the literal's closing NUL out of the text. One byte is one character here,
    // so the size comes out exact without a cut.
    text += sample[i % (sizeof sample - 1)];
  }
  return text;
}

void convertWithIconv(benchmark::State &state, const char *to, const char *from,
                      const std::string &in) {
  iconv_t cd = iconv_open(to, from);
  // Four times the input is ample: an ASCII byte grows to 2 bytes in UTF-16, and a Windows-1252
  // byte such as 0x80 to 3 in UTF-8.
  std::vector<char> out(in.size() * 4);
  for (auto _ : state) {
    // Null buffers put the descriptor back in its initial state, so each pass starts alike.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv advances both pointers and lowers both counts, so they are set anew in every pass.
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = out.data();
    size_t dstLeft = out.size();
    benchmark::DoNotOptimize(iconv(cd, &src, &srcLeft, &dst, &dstLeft));
    if (srcLeft != 0) state.SkipWithError("iconv did not convert the whole text");
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void convertWithTool(benchmark::State &state, uint32_t index, const std::string &in) {
  std::vector<char> out(in.size() * 4);
  for (auto _ : state) {
    int32_t n = utf_convert(index, out.data(), static_cast<int32_t>(out.size()), in.data(),
                            static_cast<int32_t>(in.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Two output bytes per input byte suffice: ASCII goes from 1 to 2, a three-byte character shrinks
// to 2, a four-byte one stays at 4. The returned length then trims the string.
std::string utf16Of(const std::string &utf8) {
  std::string out(utf8.size() * 2 + 2, '\0');
  out.resize(static_cast<size_t>(utf_convert(0x201, out.data(), static_cast<int32_t>(out.size()),
                                             utf8.data(), static_cast<int32_t>(utf8.size()))));
  return out;
}

const std::string kLatin = makeUtf8(false, 65536);
const std::string kCjk = makeUtf8(true, 65536);
const std::string kAnsi = makeAnsi(65536);

void BM_utf8ToUtf16_tool(benchmark::State &s, const std::string *t) {
  convertWithTool(s, 0x201, *t);
}
void BM_utf8ToUtf16_iconv(benchmark::State &s, const std::string *t) {
  convertWithIconv(s, "UTF-16LE", "UTF-8", *t);
}
void BM_utf16ToUtf8_tool(benchmark::State &s, const std::string *t) {
  // The UTF-16 input is made before the timed loop starts, and throughput counts its bytes, not
  // those of the UTF-8 text.
  convertWithTool(s, 0x102, utf16Of(*t));
}
void BM_utf16ToUtf8_iconv(benchmark::State &s, const std::string *t) {
  convertWithIconv(s, "UTF-8", "UTF-16LE", utf16Of(*t));
}
void BM_ansiToUtf8_tool(benchmark::State &s) {
  convertWithTool(s, 0x103, kAnsi);
}
void BM_ansiToUtf8_iconv(benchmark::State &s) {
  convertWithIconv(s, "UTF-8", "CP1252", kAnsi);
}

// The capture holds only a pointer, so the text must outlive the run, as the namespace-scope
// constants do.
BENCHMARK_CAPTURE(BM_utf8ToUtf16_tool, latin, &kLatin);
BENCHMARK_CAPTURE(BM_utf8ToUtf16_iconv, latin, &kLatin);
BENCHMARK_CAPTURE(BM_utf8ToUtf16_tool, cjk, &kCjk);
BENCHMARK_CAPTURE(BM_utf8ToUtf16_iconv, cjk, &kCjk);
BENCHMARK_CAPTURE(BM_utf16ToUtf8_tool, latin, &kLatin);
BENCHMARK_CAPTURE(BM_utf16ToUtf8_iconv, latin, &kLatin);
BENCHMARK(BM_ansiToUtf8_tool);
BENCHMARK(BM_ansiToUtf8_iconv);

}  // namespace
