// tests/KUVLog/engine_fixture.h: a fresh run folder and trace state for the
// engine's unit tests, and ways to read back what a thread wrote.
//
// The tests link the engine directly, so no load-time settings apply: each
// test starts with tracing on at level 0, no enable window, the smallest
// maximum file size, and an empty run folder of its own.
#ifndef KUVLOG_TESTS_ENGINE_FIXTURE_H
#define KUVLOG_TESTS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "KUVLog/log_internal.h"
#include "tests/trace_blocks.h"

using Bytes = std::vector<uint8_t>;

// The bytes of a text, without its terminator.
Bytes textBytes(const std::string &text);
// The parts one after the other.
Bytes cat(std::initializer_list<Bytes> parts);
// `value` as `count` bytes, low byte first.
Bytes le(uint64_t value, int count);
// The whole file at `path`; empty when it cannot be read.
Bytes readFile(const std::string &path);
// Everything in the context's file right now (read through its descriptor).
Bytes contextBytes(const LogThread *context);
// The path the context's descriptor is open on.
std::string contextPath(const LogThread *context);
// True while some descriptor of this process is open on `path`.
bool isOpenInProcess(const std::string &path);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The calling thread's context, created (with its file) on first use.
  LogThread *context();
  // Releases the calling thread's context; its file stays on disk.
  static void releaseContext();
  // Makes `path` the run folder, as start-up does: logFolder names it and the
  // engine holds it open (trace files are made only through that).
  static void useRunFolder(const std::string &path);
  // The trace files in the run folder, full paths, sorted.
  std::vector<std::string> traceFiles() const;
  // The calling thread's file: all of it, and the part behind the label.
  Bytes fileBytes();
  Bytes afterLabel();
  // Makes timeLast lie 1000 ms before now, so that the delta of the next timed
  // block takes two bytes; returns the timeLast set.
  uint32_t ageClock();
  // Grows the calling thread's file to exactly `size` bytes with one string
  // definition, without a call start. REQUIRES: size >= current size + 70000.
  void growTo(int32_t size);

  std::string folder;
};

#endif  // KUVLOG_TESTS_ENGINE_FIXTURE_H
