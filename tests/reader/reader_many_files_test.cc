// tests/reader/reader_many_files_test.cc: a trace root of thousands of files
// that the sandbox library wrote (one process: thousands of short-lived
// threads beside a few long-lived ones), read by the kuvtrace program under a
// limit of 256 descriptors with every command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/scenario/scenario.h"

namespace {

// Runs the kuvtrace program's commands on one shared trace root of 3004 files, far more than the
// 256 descriptors it may hold open. The suite setup writes the trace once, and each test then
// rebuilds the expected file paths and messages from the constants. Each test starts the program
// in a limited child process, reads its captured output, and compares files, call counts or
// messages with those expectations.
const int kShortThreads = 3000;
const int kLongThreads = 4;
const int kLongCalls = 300;  // each long-lived thread's, about 70 KB
const rlim_t kLimit = 256;

std::string readWhole(const std::string &path) {
  // A file that can't be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Output {
  // Stays -1 when the fork or wait fails or a signal ends the child, so a check for 0 can't pass
  // by accident.
  int status = -1;
  std::string out, err;
};

// Runs the kuvtrace program with `args` in a child whose soft and hard
// descriptor limits are both `limit`, so that raising the soft one gains
// nothing.
Output kuvtrace(const std::vector<std::string> &args, const std::filesystem::path &folder) {
  // Output goes to files rather than pipes, so the parent can wait for the child's end before it
  // reads without a full pipe blocking both.
  const std::string out = (folder / "kuvtrace.out").string();
  const std::string err = (folder / "kuvtrace.err").string();
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit rl = {kLimit, kLimit};
    // The limit is set in the child only, and it survives execv. The test process keeps its own
    // limit.
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the test process. Status 126
    // means the setup failed, 127 that execv did.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    std::vector<char *> argv{const_cast<char *>(KUVTRACE_PROGRAM)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Output r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = readWhole(out);
  r.err = readWhole(err);
  return r;
}

// The text of a message line of the text output ("...T12 * short 5"), or "".
std::string textMessage(const std::string &line) {
  const size_t star = line.find(" * ");
  if (star == std::string::npos) return "";
  std::string m = line.substr(star + 3);
  // Drops a suffix that starts with " (". Without one, find gives npos and substr keeps the whole
  // message.
  return m.substr(0, m.find(" ("));
}

class ReaderManyFiles : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one trace and must not change it.
  static void SetUpTestSuite() {
    scenario::Settings s;
    s.machine = "[Log]\nEnabled=1\nLevel=0\n";
    result_ = new scenario::Result(scenario::run(s, [] {
      scenario::Library lib;
      const scenario::Api &a = lib.api;
      // The long-lived threads hold this by reference, so they must be joined before the lambda
      // returns.
      std::atomic<int> joined{0};  // short-lived threads done
      std::vector<std::thread> longs;
      // Long-lived threads trace all along, paced by the short ones, so that
      // their files are read in many pieces between the short files' reads.
      for (int k = 0; k < kLongThreads; k++)
        longs.emplace_back([&, k] {
          const std::string filler(200, static_cast<char>('a' + k));
          for (int n = 0; n < kLongCalls; n++) {
            while (joined.load() < n * (kShortThreads / kLongCalls)) usleep(100);
            // The handle ties enter and leave together, giving one "mod!Long" call per round.
            int64_t h = a.vdLogEnterFunction_PrepareEx(0, "mod", "Long", 0);
            a.vdLogEnterFunction_Execute(h);
            a.vdLogBuffer(1, "filler", LOG_TYPE_CHARS, filler.data(), 200);
            const std::string m = "long " + std::to_string(k) + " " + std::to_string(n);
            a.vdLogOutput_Execute(1, m.c_str());
            a.vdLogLeaveFunction_Execute(h, 0);
          }
        });
      // Each short-lived thread's first operation makes its file.
      for (int i = 0; i < kShortThreads; i++) {
        // Joined at once, so short-lived threads run one after another. Each join lets the long
        // ones advance: call n waits for 10 * n joins (3000 / 300), so the last, n = 299, waits
        // for 2990.
        std::thread([&a, i] {
          int64_t h = a.vdLogEnterFunction_PrepareEx(0, "mod", "Work", 0);
          a.vdLogEnterFunction_Execute(h);
          a.vdLogOutput_Execute(1, ("short " + std::to_string(i)).c_str());
          a.vdLogLeaveFunction_Execute(h, 0);
        }).join();
        joined++;
      }
      for (std::thread &t : longs) t.join();
    }));
  }
  static void TearDownTestSuite() {
    delete result_;
    result_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(result_->ok()) << result_->failure;
    for (const auto &p : result_->traceFiles()) files_.insert(p.string());
    // One file per thread: 3000 + 4 = 3004 distinct paths. A fatal failure here keeps the test
    // body from running.
    ASSERT_EQ(files_.size(), static_cast<size_t>(kShortThreads + kLongThreads));
    for (int i = 0; i < kShortThreads; i++) messages_.push_back("short " + std::to_string(i));
    for (int k = 0; k < kLongThreads; k++)
      for (int n = 0; n < kLongCalls; n++)
        messages_.push_back("long " + std::to_string(k) + " " + std::to_string(n));
    // Text order, so "long 0 10" comes before "long 0 2". The received messages must be sorted the
    // same way before comparing.
    std::sort(messages_.begin(), messages_.end());
  }
  std::string root() const { return result_->root().string(); }

  // Every expected message exactly once, each long thread's in its order.
  void expectEachMessageOnce(std::vector<std::string> got) const {
    std::map<int, int64_t> lastOfThread;
    bool ordered = true;
    for (const std::string &m : got) {
      int k;
      long long n;
      if (sscanf(m.c_str(), "long %d %lld", &k, &n) == 2) {
        // A thread's first message passes with any number, and each later one must be one higher.
        // A missing start or end is left to the comparison below.
        ordered = ordered && (!lastOfThread.count(k) || lastOfThread[k] + 1 == n);
        lastOfThread[k] = n;
      }
    }
    EXPECT_TRUE(ordered);
    std::sort(got.begin(), got.end());
    // Comparing sorted lists with duplicates kept catches both lost and repeated messages. A
    // failure prints the two counts, not 4200 strings.
    EXPECT_TRUE(got == messages_) << got.size() << " messages beside " << messages_.size();
  }

  static scenario::Result *result_;
  std::set<std::string> files_;
  std::vector<std::string> messages_;  // sorted
};

scenario::Result *ReaderManyFiles::result_ = nullptr;

TEST_F(ReaderManyFiles, CheckFindsEveryFileSound) {
  Output r = kuvtrace({"check", root()}, result_->folder);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> sound;
  for (const std::string &l : lines(r.out)) {
    // Searches from the end, so the same words inside a path don't cut it short.
    const size_t at = l.rfind(": sound, ");
    ASSERT_NE(at, std::string::npos) << l;
    sound.insert(l.substr(0, at));
  }
  EXPECT_EQ(sound, files_);
}

TEST_F(ReaderManyFiles, InfoAndStatsCoverEveryFile) {
  Output info = kuvtrace({"info", root()}, result_->folder);
  ASSERT_EQ(info.status, 0) << info.err;
  std::set<std::string> described;
  size_t undamaged = 0;
  for (const std::string &l : lines(info.out)) {
    if (l.size() > 1 && l[0] == 'T' && isdigit(static_cast<unsigned char>(l[1])))
      described.insert(l.substr(l.find(' ') + 1));
    // The comparison adds 1 or 0, and the line must match exactly, spaces included.
    undamaged += l == "  damage         none";
  }
  EXPECT_EQ(described, files_);
  EXPECT_EQ(undamaged, files_.size());

  Output stats = kuvtrace({"stats", root()}, result_->folder);
  ASSERT_EQ(stats.status, 0) << stats.err;
  std::map<std::string, long long> calls;
  for (const std::string &l : lines(stats.out)) {
    // a row is the call count first and the call's name last
    long long count;
    // Lines that don't begin with a number, such as headings, are skipped.
    const size_t last = l.find_last_of(' ');
    if (last != std::string::npos && sscanf(l.c_str(), "%lld", &count) == 1)
      calls[l.substr(last + 1)] = count;
  }
  // Expects 4 * 300 = 1200 long calls and 3000 short ones, and no other name.
  EXPECT_EQ(calls, (std::map<std::string, long long>{{"mod!Long", kLongThreads * kLongCalls},
                                                     {"mod!Work", kShortThreads}}));
}

TEST_F(ReaderManyFiles, TextAndJsonHoldEveryMessageOnceInTimeOrder) {
  Output json = kuvtrace({"--json", root()}, result_->folder);
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> jsonMessages;
  std::set<std::string> labelled;
  int64_t lastMs = INT64_MIN;
  bool inTimeOrder = true;
  for (const std::string &l : lines(json.out)) {
    const nlohmann::json j = nlohmann::json::parse(l);
    const int64_t ms = j.at("ms").get<int64_t>();
    // Equal times are allowed, since many records can fall in one millisecond.
    inTimeOrder = inTimeOrder && ms >= lastMs;
    lastMs = ms;
    if (j.at("kind") == "message") jsonMessages.push_back(j.at("text").get<std::string>());
    if (j.at("kind") == "label") labelled.insert(j.at("path").get<std::string>());
    ASSERT_NE(j.at("kind"), "damage") << l;
  }
  EXPECT_TRUE(inTimeOrder);
  EXPECT_EQ(labelled, files_);
  // Takes a copy to sort, so jsonMessages keeps its output order for the comparison with the text
  // form.
  expectEachMessageOnce(jsonMessages);

  // The text output is the same merge: its messages come in the same order.
  Output text = kuvtrace({root()}, result_->folder);
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> textMessages;
  size_t legends = 0;
  for (const std::string &l : lines(text.out)) {
    // rfind from position 0 matches only at the start of the line.
    legends += l.rfind("# T", 0) == 0;
    if (std::string m = textMessage(l); !m.empty()) textMessages.push_back(m);
  }
  EXPECT_EQ(legends, files_.size());
  EXPECT_TRUE(textMessages == jsonMessages);
}

TEST_F(ReaderManyFiles, ChromeTraceHoldsEveryMessageOnce) {
  const std::string out = (result_->folder / "chrome.json").string();
  Output r = kuvtrace({"--chrome", out, root()}, result_->folder);
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(readWhole(out));
  std::vector<std::string> messages;
  std::set<int> tracks;
  for (const nlohmann::json &e : j.at("traceEvents")) {
    if (e.value("cat", "") == "message") messages.push_back(e.at("name").get<std::string>());
    // at() throws if an event has no tid. Two files sharing a tid would leave the set below too
    // small.
    tracks.insert(e.at("tid").get<int>());
  }
  EXPECT_EQ(tracks.size(), files_.size());
  expectEachMessageOnce(messages);
}

}  // namespace
