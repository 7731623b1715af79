// tests/platform/platform_library_test.cc: loadKuvLib and checkLibVersion with
// small companion libraries. The program's run path holds search/; beside the
// program lie others of the same names (see CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TOOL/Tool.h"

namespace {

const std::string kSearch = COMPANION_SEARCH_DIR;
const std::string kBeside = COMPANION_BESIDE_DIR;
const std::string kModule = COMPANION_MODULE_DIR;
const std::string kPlanted = COMPANION_PLANTED_DIR;

// Where the loaded companion was built to lie: 1 search path, 2 beside the
// program; 0 for no library.
int whereOf(void *library) {
  if (library == nullptr) return 0;
  auto where = reinterpret_cast<int (*)(void)>(dlsym(library, "companionWhere"));
  return where == nullptr ? -1 : where();
}

bool loaded(const std::string &path) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

struct LoadRow {
  const char *baseName;
  int where;  // whereOf the result
};

void PrintTo(const LoadRow &row, std::ostream *out) {
  *out << row.baseName;
}

class LoadKuvLibTest : public ::testing::TestWithParam<LoadRow> {};

TEST_P(LoadKuvLibTest, SearchFirstThenBesideTheCaller) {
  const LoadRow &row = GetParam();
  std::string file = std::string("lib") + row.baseName + ".so";
  void *library = loadKuvLib(row.baseName);
  EXPECT_EQ(whereOf(library), row.where);
  // A copy without the marker never stays loaded, wherever it was found.
  EXPECT_EQ(loaded(kSearch + "/" + file), row.where == 1);
  EXPECT_EQ(loaded(kBeside + "/" + file), row.where == 2);
  if (library != nullptr) dlclose(library);
}

INSTANTIATE_TEST_SUITE_P(
    Companions, LoadKuvLibTest,
    ::testing::Values(LoadRow{"kuvfound", 1},      // marked, on the search path
                      LoadRow{"kuvcompanion", 2},  // unmarked on the search path, marked beside
                      LoadRow{"kuvbeside", 2},     // only beside the program
                      LoadRow{"kuvnomark", 0},     // unmarked in both places
                      LoadRow{"kuvmissing", 0}),   // nowhere
    [](const ::testing::TestParamInfo<LoadRow> &info) { return std::string(info.param.baseName); });

TEST(LoadKuvLibNameTest, NoNameGivesNone) {
  EXPECT_EQ(loadKuvLib(nullptr), nullptr);
}

TEST(CheckLibVersionTest, KeepsMarkedAndUnloadsUnmarked) {
  EXPECT_EQ(checkLibVersion(nullptr), nullptr);
  std::string marked = kSearch + "/libkuvfound.so";
  void *library = dlopen(marked.c_str(), RTLD_NOW);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(checkLibVersion(library), library);
  EXPECT_TRUE(loaded(marked));
  dlclose(library);

  std::string unmarked = kSearch + "/libkuvnomark.so";
  library = dlopen(unmarked.c_str(), RTLD_NOW);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(checkLibVersion(library), nullptr);
  EXPECT_FALSE(loaded(unmarked));
}

// A folder of someone else's that a program is started from: a file of the
// caller's name and marked companions of every name the tests load, which
// announce themselves when loaded.
class ForeignFolder {
 public:
  explicit ForeignFolder(const std::string &callerName) {
    char pattern[] = "/tmp/kuvlog-platform-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    std::ofstream(path_ + "/" + callerName) << "not the caller\n";
    for (const auto &entry : std::filesystem::directory_iterator(kPlanted))
      std::filesystem::copy_file(entry.path(), path_ + "/" + entry.path().filename().string());
  }
  ~ForeignFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// This program started again through PATH, from the foreign folder: it knows
// itself as its bare name, and still finds the companions beside its own file.
TEST(LoadKuvLibCallerTest, AProgramStartedThroughPathLooksBesideItsOwnFile) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::filesystem::path program(std::string(self, static_cast<size_t>(length)));
  ForeignFolder foreign(program.filename().string());
  ASSERT_FALSE(foreign.path().empty());
  // The output goes to a file beside the planted libraries, read back whole.
  const std::string output = foreign.path() + "/output";
  const std::string command = "cd '" + foreign.path() + "' && PATH='" +
                              program.parent_path().string() + "' " + program.filename().string() +
                              " --gtest_filter='Companions/LoadKuvLibTest.*' > output 2>&1";
  const int status = system(command.c_str());
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(text.find("planted library ran"), std::string::npos) << text;
}

// A module opened by a relative name, the working directory changed before it
// loads: it finds the companion beside its own file, never the planted one.
TEST(LoadKuvLibCallerTest, AModuleOpenedByARelativeNameLooksBesideItsOwnFile) {
  ForeignFolder foreign("loader.so");
  ASSERT_FALSE(foreign.path().empty());
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 10;
    if (chdir(kModule.c_str()) == 0) {
      void *module = dlopen("./loader.so", RTLD_NOW | RTLD_LOCAL);
      auto load = module == nullptr
                      ? nullptr
                      : reinterpret_cast<void *(*)(const char *)>(dlsym(module, "loaderLoad"));
      code = load == nullptr ? 11 : chdir(foreign.path().c_str()) != 0 ? 12 : 0;
      if (code == 0) code = whereOf(load("kuvmodule")) == 2 ? 0 : 13;
      if (code == 0 && loaded(foreign.path() + "/libkuvmodule.so")) code = 14;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 13: not the companion beside the module; 14: the planted one was loaded.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
