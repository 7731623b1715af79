// tests/platform/platform_library_test.cc: loadKuvLib and checkLibVersion with
// small companion libraries. The program's run path holds search/; beside the
// program lie others of the same names (see CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "TOOL/Tool.h"

namespace {

const std::string kSearch = COMPANION_SEARCH_DIR;
const std::string kBeside = COMPANION_BESIDE_DIR;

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

}  // namespace
