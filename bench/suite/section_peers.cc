// bench/suite/section_peers.cc: the traced call beside spdlog.
//
// The same call sequence (an enter line with the two numbers, a leave line
// with the result) through spdlog with the default pattern: flushed on every
// line (durable like a trace file, with one logger shared by all threads or
// one per thread), and spdlog's buffered and async modes, which are not.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench/suite/sections.h"
#include "bench/suite/sides.h"

namespace {

enum class SpdlogMode { FlushShared, FlushPerThread, Buffered, Async };

const char *modeName(SpdlogMode mode) {
  switch (mode) {
    case SpdlogMode::FlushShared:
      return "spdlog, flush per line, one shared logger";
    case SpdlogMode::FlushPerThread:
      return "spdlog, flush per line, one logger per thread";
    case SpdlogMode::Buffered:
      return "spdlog buffered (not durable)";
    case SpdlogMode::Async:
      return "spdlog async (not durable)";
  }
  return "";
}

std::shared_ptr<spdlog::logger> makeLogger(SpdlogMode mode, const std::string &path) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  std::shared_ptr<spdlog::logger> logger;
  if (mode == SpdlogMode::Async)
    logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
  else
    logger = std::make_shared<spdlog::logger>("bench", sink);
  if (mode == SpdlogMode::FlushShared || mode == SpdlogMode::FlushPerThread)
    logger->flush_on(spdlog::level::info);
  return logger;
}

struct SpdlogSide {
  SpdlogMode mode;
  std::string folder;
  std::shared_ptr<spdlog::logger> shared;
  std::vector<std::shared_ptr<spdlog::logger>> perThread{KUVBENCH_MAX_THREADS};
  std::vector<std::string> paths;
  long calls = 0;
  std::vector<int64_t> startWrites = std::vector<int64_t>(KUVBENCH_MAX_THREADS);
  std::atomic<int64_t> writes{0}, lines{0};  // over the measured rounds
  int callsPerBatch = 0;

  SpdlogSide(SpdlogMode m, const std::string &f, const std::string &tag) : mode(m), folder(f) {
    if (mode != SpdlogMode::FlushPerThread) {
      paths.push_back(folder + "/spdlog-" + tag + ".log");
      shared = makeLogger(mode, paths.back());
    }
  }
  void begin(int t, int) {
    if (mode == SpdlogMode::FlushPerThread && !perThread[t]) {
      const std::string path = folder + "/spdlog-" + std::to_string(t) + ".log";
      perThread[t] = makeLogger(mode, path);
    }
    startWrites[t] = sandboxWriteCalls();
  }
  void call(int t, int i) {
    spdlog::logger &log = mode == SpdlogMode::FlushPerThread ? *perThread[t] : *shared;
    log.info("> {} {} hSession=0x{:x} ulDataLen={}", "bench", "C_Sign",
             0x2a000u + (uint32_t(i) & 0xffu), 256);
    log.info("< {} {} result=0x{:x}", "bench", "C_Sign", 0x150);
  }
  // Write system calls made by the calling threads (an async logger's
  // writes are its worker's, and do not show here).
  void end(int t, int round) {
    if (round < 0) return;
    writes += sandboxWriteCalls() - startWrites[t];
    lines += 2 * callsPerBatch;
  }

  // Bytes on disk per call, once everything is flushed (an async logger's
  // flush is queued: wait until the file stops growing).
  double bytesPerCall() {
    std::vector<std::string> all = paths;
    if (shared) shared->flush();
    for (int t = 0; t < KUVBENCH_MAX_THREADS; t++) {
      if (!perThread[t]) continue;
      perThread[t]->flush();
      all.push_back(folder + "/spdlog-" + std::to_string(t) + ".log");
    }
    int64_t bytes = -1;
    for (int wait = 0; wait < 100; wait++) {
      int64_t now = 0;
      for (const auto &path : all) now += sandboxFileSize(path);
      if (now == bytes) break;
      bytes = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return calls > 0 ? double(bytes) / double(calls) : 0;
  }
};

struct PeerCase {
  SpdlogMode mode;
  int threads;
  const char *goal;
  double limit;  // ours / spdlog at most; 0: no goal
};

}  // namespace

int sectionPeers(const HarnessOptions &options) {
  TraceApi api;
  if (!sectionLoad("peers", SandboxSettings{}, &api)) return 1;
  const std::string folder = sandboxFolder();
  spdlog::init_thread_pool(8192, 1);
  TracedSide traced;
  traced.api = &api;
  traced.callsPerBatch = options.callsPerBatch;

  const PeerCase cases[] = {
      {SpdlogMode::FlushShared, 1, "≤ 0.80 (1.25× faster)", 0.80},
      {SpdlogMode::FlushShared, 8, "≤ 0.125 (8× faster)", 0.125},
      {SpdlogMode::FlushPerThread, 8, "", 0},
      {SpdlogMode::Buffered, 1, "", 0},
      {SpdlogMode::Buffered, 8, "", 0},
      {SpdlogMode::Async, 1, "", 0},
      {SpdlogMode::Async, 8, "", 0},
  };
  double spdlogBytes = 0;
  int caseNumber = 0;
  for (const PeerCase &pc : cases) {
    SpdlogSide peer(pc.mode, folder, std::to_string(caseNumber++));
    // A shared logger's sink mutex makes every call wait for the others:
    // fewer calls per batch keep the run short and still give 10,000s of samples.
    HarnessOptions o = options;
    if (pc.mode == SpdlogMode::FlushShared && pc.threads > 1)
      o.callsPerBatch = std::max(1000, options.callsPerBatch / 4);
    traced.callsPerBatch = o.callsPerBatch;
    peer.callsPerBatch = o.callsPerBatch;
    const Comparison c = harnessCompare(o, pc.threads, traced, pc.threads, peer);
    peer.calls = long(o.callsPerBatch) * pc.threads * (o.rounds + 1);
    const double bytes = peer.bytesPerCall();
    if (pc.mode == SpdlogMode::FlushShared && pc.threads == 1) spdlogBytes = bytes;
    const double ratio = harnessRoundRatio(c);
    char notes[256];
    snprintf(notes, sizeof notes,
             "%s beside %s per call at full load; spdlog %.1f B and %.2f writes per line",
             harnessTime(harnessMedian(c.ours.roundNs)).c_str(),
             harnessTime(harnessMedian(c.beside.roundNs)).c_str(), bytes / 2,
             peer.lines > 0 ? double(peer.writes) / double(peer.lines) : 0.0);
    harnessPrint(
        HarnessRow{"peers", std::to_string(pc.threads) + (pc.threads == 1 ? " thread" : " threads"),
                   "traced call, own file per thread", modeName(pc.mode), pc.goal,
                   pc.limit > 0 ? ratio <= pc.limit : -1, notes},
        c);
  }
  if (traced.failed) sectionFailed("peers", "the traced call made no trace file");
  const double ours = traced.bytesPerCall();
  const double share = spdlogBytes > 0 ? ours / spdlogBytes : 0;
  harnessPrintText(
      HarnessRow{"peers", "bytes on disk per call", "trace file", "spdlog text, default pattern",
                 "≤ 0.30", share <= 0.30,
                 harnessFixed(ours, 1) + " B beside " + harnessFixed(spdlogBytes, 1) + " B"},
      harnessFixed(share, 3), "", "");
  spdlog::shutdown();
  sandboxRemove();
  return traced.failed ? 1 : 0;
}
