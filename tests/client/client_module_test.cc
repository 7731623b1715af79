// tests/client/client_module_test.cc: a module (the C11 probe) that compiles
// the binding in and finds the library beside itself, or finds nothing. Each
// case lays out a fresh folder, loads a copy of the probe from it in a fresh
// process and asks the probe's binding. The search never finds the fake: it
// lies in no folder of this program's or the probe's search path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "KUVLog/client/kuvLog.h"
#include "client_fixture.h"

namespace {

namespace fs = std::filesystem;

const char kProbe[] = PROBE_PATH;
const char kFake[] = FAKE_PATH;
const char kPartialFake[] = PARTIAL_FAKE_PATH;
const char kProgram[] = PROGRAM_PATH;
const char kPlanted[] = PLANTED_PATH;

// The probe's exported functions (probe.c).
struct Probe {
  int32_t (*state)(void) = nullptr;
  int32_t (*version)(void) = nullptr;
  void *(*entry)(void) = nullptr;
  int64_t (*enter)(const char *, const char *) = nullptr;
};

// Loads the probe at `path`; false (with a failure) when it cannot.
bool loadProbe(const std::string &path, Probe *probe) {
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (module == nullptr) return false;
  probe->state = reinterpret_cast<int32_t (*)(void)>(dlsym(module, "probeState"));
  probe->version = reinterpret_cast<int32_t (*)(void)>(dlsym(module, "probeVersion"));
  probe->entry = reinterpret_cast<void *(*)(void)>(dlsym(module, "probeEntry"));
  probe->enter =
      reinterpret_cast<int64_t (*)(const char *, const char *)>(dlsym(module, "probeEnter"));
  EXPECT_TRUE(probe->state && probe->version && probe->entry && probe->enter);
  return probe->state && probe->version && probe->entry && probe->enter;
}

void copy(const std::string &from, const std::string &to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST(ClientModuleTest, BindsToTheLibraryBesideItself) {
  TempFolder folder;
  copy(kProbe, folder.path() + "/probe.so");
  copy(kFake, folder.path() + "/libKUVLog.so");
  inFreshProcess([&] {
    Probe probe;
    ASSERT_TRUE(loadProbe(folder.path() + "/probe.so", &probe));
    EXPECT_EQ(probe.state(), KUVLOG_STATE_UNBOUND);
    EXPECT_EQ(probe.version(), KUVLOG_STATE_BOUND);
    EXPECT_EQ(fileOf(probe.entry()), folder.path() + "/libKUVLog.so");
    FakeLogState *fake = loadedFake(folder.path() + "/libKUVLog.so");
    ASSERT_NE(fake, nullptr);
    fake->handle = 0x10002;
    static const char outer[] = "module", call[] = "Call";
    EXPECT_EQ(probe.enter(outer, call), 0x10002);
    ASSERT_EQ(fake->count, 1);
    EXPECT_STREQ(fake->calls[0].function, "vdLogEnterFunction_PrepareEx");
    EXPECT_EQ(fake->calls[0].arguments[0], 0);
    EXPECT_EQ(fake->calls[0].arguments[1], reinterpret_cast<intptr_t>(outer));
    EXPECT_EQ(fake->calls[0].arguments[2], reinterpret_cast<intptr_t>(call));
    EXPECT_EQ(fake->calls[0].arguments[3], 0xFF) << "the tag cut to 8 bits";
  });
}

// Loaded through a link in a folder without the library, the module still
// finds the library beside its real file.
TEST(ClientModuleTest, ResolvesLinksToTheModule) {
  TempFolder real, linked;
  copy(kProbe, real.path() + "/probe.so");
  copy(kFake, real.path() + "/libKUVLog.so");
  fs::create_symlink(real.path() + "/probe.so", linked.path() + "/probe.so");
  inFreshProcess([&] {
    Probe probe;
    ASSERT_TRUE(loadProbe(linked.path() + "/probe.so", &probe));
    EXPECT_EQ(probe.version(), KUVLOG_STATE_BOUND);
    EXPECT_EQ(fileOf(probe.entry()), real.path() + "/libKUVLog.so");
  });
}

// Someone else's folder holds a file of the module's name and a library of
// the binding's that announces itself when loaded; the module's own folder
// holds the library it should bind.
struct Folders {
  TempFolder own, foreign;
  Folders(const char *module, const char *name) {
    copy(module, own.path() + "/" + name);
    copy(kFake, own.path() + "/libKUVLog.so");
    copy(module, foreign.path() + "/" + name);
    copy(kPlanted, foreign.path() + "/libKUVLog.so");
  }
};

// Started through PATH, the program knows itself as "kuvprobe" alone: the
// library beside its own file is bound, the one in the working directory is
// never loaded.
TEST(ClientModuleTest, AProgramStartedThroughPathBindsBesideItsOwnFile) {
  Folders folders(kProgram, "kuvprobe");
  const std::string command = "cd '" + folders.foreign.path() + "' && PATH='" + folders.own.path() +
                              "' LD_LIBRARY_PATH= kuvprobe 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "bound " + folders.own.path() + "/libKUVLog.so\n");
}

// Opened by a relative name, and the working directory changed before it
// binds: the module still binds beside its own file.
TEST(ClientModuleTest, AModuleOpenedByARelativeNameBindsBesideItsOwnFile) {
  Folders folders(kProbe, "probe.so");
  inFreshProcess([&] {
    ASSERT_EQ(chdir(folders.own.path().c_str()), 0);
    Probe probe;
    ASSERT_TRUE(loadProbe("./probe.so", &probe));
    ASSERT_EQ(chdir(folders.foreign.path().c_str()), 0);
    EXPECT_EQ(probe.version(), KUVLOG_STATE_BOUND);
    EXPECT_EQ(fileOf(probe.entry()), folders.own.path() + "/libKUVLog.so");
    void *planted =
        dlopen((folders.foreign.path() + "/libKUVLog.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(planted, nullptr) << "the working directory's library was loaded";
  });
}

// No library: bound to nothing for good. A library that appears later is not
// looked for, so it is never loaded.
TEST(ClientModuleTest, WithoutTheLibraryNeverLooksAgain) {
  TempFolder folder;
  copy(kProbe, folder.path() + "/probe.so");
  inFreshProcess([&] {
    Probe probe;
    ASSERT_TRUE(loadProbe(folder.path() + "/probe.so", &probe));
    EXPECT_EQ(probe.version(), KUVLOG_STATE_ABSENT);
    EXPECT_EQ(probe.enter("module", "Call"), 0);
    copy(kFake, folder.path() + "/libKUVLog.so");
    EXPECT_EQ(probe.version(), KUVLOG_STATE_ABSENT);
    EXPECT_EQ(probe.enter("module", "Call"), 0);
    EXPECT_EQ(loadedFake(folder.path() + "/libKUVLog.so"), nullptr) << "looked for again";
  });
}

// A library without one of the nine operations counts as none: nothing of it
// is called, not even the operations it has.
TEST(ClientModuleTest, ALibraryMissingAnEntryIsNotBound) {
  TempFolder folder;
  copy(kProbe, folder.path() + "/probe.so");
  copy(kPartialFake, folder.path() + "/libKUVLog.so");
  inFreshProcess([&] {
    Probe probe;
    ASSERT_TRUE(loadProbe(folder.path() + "/probe.so", &probe));
    EXPECT_EQ(probe.version(), KUVLOG_STATE_ABSENT);
    EXPECT_EQ(probe.enter("module", "Call"), 0);
    FakeLogState *fake = loadedFake(folder.path() + "/libKUVLog.so");
    ASSERT_NE(fake, nullptr) << "opened, and kept open";
    EXPECT_EQ(fake->count, 0);
  });
}

// The library's path is composed in 1024 bytes: the folder, "/" and the 12
// characters of "libKUVLog.so" with its NUL. A folder of 1010 characters fits
// exactly; one more is not found (never cut to another name).
class ClientLongPathTest : public ::testing::TestWithParam<int> {};

TEST_P(ClientLongPathTest, APathThatDoesNotFitIsNotFound) {
  const size_t folderLength = GetParam();
  TempFolder base;
  std::string deep = base.path();
  while (deep.size() < folderLength) {
    size_t room = folderLength - deep.size() - 1;  // after the next "/"
    // Leave no 1-character stub for the last step: each part needs a name.
    size_t part = room > 200 ? (room - 200 < 2 ? 150 : 200) : room;
    deep += "/" + std::string(part, 'd');
    fs::create_directory(deep);
  }
  ASSERT_EQ(deep.size(), folderLength);
  copy(kProbe, deep + "/probe.so");
  copy(kFake, deep + "/libKUVLog.so");
  const int32_t expected = folderLength <= 1010 ? KUVLOG_STATE_BOUND : KUVLOG_STATE_ABSENT;
  inFreshProcess([&] {
    Probe probe;
    ASSERT_TRUE(loadProbe(deep + "/probe.so", &probe));
    EXPECT_EQ(probe.version(), expected) << folderLength;
  });
}

INSTANTIATE_TEST_SUITE_P(FolderLength, ClientLongPathTest, ::testing::Values(1010, 1011));

// The module that compiles the binding in exports its own functions and
// nothing of the binding.
TEST(ClientModuleTest, ExportsNothingOfTheBinding) {
  std::string command = std::string("nm -D --defined-only ") + kProbe;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    auto blank = text.find_last_of(' ');
    if (blank == std::string::npos) continue;
    names.insert(text.substr(blank + 1, text.find_last_not_of("\n") - blank));
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_TRUE(names.count("probeVersion")) << "nm gave no usable list";
  for (const std::string &name : names) {
    EXPECT_EQ(name.find("kuvLog"), std::string::npos) << name << " left the module";
    EXPECT_EQ(name.find("vdLog"), std::string::npos) << name << " left the module";
  }
}

}  // namespace
