/*
 * Checks the settings file and the folder that holds it: reading and changing single elements, the
 * access rights of file and folder, the choice of folder from the environment, and the lock that
 * marks a running host. The fixture gives each test its own temporary folder, and its write and
 * read helpers bypass the library so that the exact bytes can be compared. Tests that change
 * environment variables put them back, because the whole process shares them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vxlipc/Settings.h"

using namespace vxlipc;

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X letters, so this must be a writable array.
    char tmpl[] = "/tmp/vxlipc-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only empty folders, so the file goes first. Paths a test never made just fail,
    // and the results are ignored.
    std::remove((dir_ + "/" + kSettingsFileName).c_str());
    ::rmdir((dir_ + "/vesk").c_str());
    ::rmdir(dir_.c_str());
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // library opens the file.
  void write(const std::string& text) { std::ofstream(dir_ + "/" + kSettingsFileName, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(dir_ + "/" + kSettingsFileName, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

}  // namespace

TEST_F(SettingsFile, WriteChangesOnlyTheValue) {
  // Element names match without regard to case and keep their letters in the file. A missing
  // element leaves the text as it was, a leading byte order mark is dropped, and & is stored as an
  // entity.
  struct Case {
    const char* before;
    const char* element;
    const char* value;
    const char* after;
  } cases[] = {
      {"x<DMS_DATAPORT>8643</DMS_DATAPORT>y", "DMS_DATAPORT", "8644", "x<DMS_DATAPORT>8644</DMS_DATAPORT>y"},
      {"<DMS_DATAPORT>8643</DMS_DATAPORT>", "DMS_DATAPORT", "0", "<DMS_DATAPORT>0</DMS_DATAPORT>"},
      {"<dms_dataport>1</dms_dataport>", "DMS_DATAPORT", "2", "<dms_dataport>2</dms_dataport>"},
      {"<DMS_DATAPORT>1</DMS_DATAPORT>", "DMS_EVENTPORT", "2", "<DMS_DATAPORT>1</DMS_DATAPORT>"},
      {"\xEF\xBB\xBF<A>1</A>", "A", "a&b", "<A>a&amp;b</A>"},
  };
  for (const Case& c : cases) {
    write(c.before);
    setConfigValue(dir_, c.element, c.value);
    EXPECT_EQ(read(), c.after) << c.before;
  }
}

TEST_F(SettingsFile, ReadDecodesAndMissesCleanly) {
  write("\xEF\xBB\xBF<DMS_DATAPORT>8643</DMS_DATAPORT><V>a&amp;b&#65;&#x42;</V><E></E>");
  EXPECT_EQ(getConfigValue(dir_, "dms_dataport").value_or(""), "8643");
  EXPECT_EQ(getConfigValue(dir_, "V").value_or(""), "a&bAB");
  // An element without text counts as having no value, just like a missing one.
  EXPECT_FALSE(getConfigValue(dir_, "E"));
  EXPECT_FALSE(getConfigValue(dir_, "DMS_EVENTPORT"));
  EXPECT_FALSE(getConfigValue(dir_ + "/missing", "DMS_DATAPORT"));
}

TEST_F(SettingsFile, MissingFileIsCreatedEmptyAndPrivate) {
  EXPECT_EQ(setConfigValue(dir_, "DMS_DATAPORT", "1"), SettingsResult::NoElement);
  EXPECT_EQ(read(), "");
  struct stat st {};
  // read() returns an empty text for a missing file too, so stat has to prove that the file was
  // made.
  ASSERT_EQ(::stat((dir_ + "/" + kSettingsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SettingsFile, FolderIsTheDataFolderAndPrivate) {
  const char* old = std::getenv("VXL_DATA_DIR");
  // The value is copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("VXL_DATA_DIR", (dir_ + "/one").c_str(), 1);
  auto folder = settingsFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir_ + "/one");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(settingsFolder());  // a folder others can read is refused
  ::rmdir(folder->c_str());
  if (old)
    ::setenv("VXL_DATA_DIR", saved.c_str(), 1);
  else
    ::unsetenv("VXL_DATA_DIR");
}

// One host per data folder: the lock names its holder, and its end frees the folder.
TEST_F(SettingsFile, HostLockIsOnePerFolder) {
  EXPECT_FALSE(folderHost(dir_));
  write("<DMS_DATAPORT>8643</DMS_DATAPORT>");  // published by a host that did not end in order
  const int fd = lockHostFolder(dir_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(folderHost(dir_), std::optional<long>(::getpid()));
  // Taking the lock also clears the port left behind, so no client reads the port of a host that
  // is gone.
  EXPECT_FALSE(getConfigValue(dir_, kDataPortElement));
  EXPECT_EQ(lockHostFolder(dir_), -1);
  ::close(fd);
  EXPECT_FALSE(folderHost(dir_));
  const int again = lockHostFolder(dir_);
  EXPECT_GE(again, 0);
  ::close(again);
  // TearDown does not know the lock file, and its rmdir would fail while the file is there.
  std::remove((dir_ + "/" + kHostLockFileName).c_str());
  EXPECT_NE(endSemaphoreName(dir_), endSemaphoreName(dir_ + "/other"));
}

TEST_F(SettingsFile, FolderUnderAHomeWithoutLocalShareIsMade) {
  // root on a fresh machine: no runtime or data folder in the environment, no ~/.local yet.
  const char* names[] = {"VXL_DATA_DIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
  }
  ::unsetenv("VXL_DATA_DIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", dir_.c_str(), 1);
  const auto folder = settingsFolder();
  // The environment is restored before the first assertion, so a failure cannot leave HOME on the
  // temporary folder. Variables that were unset before stay unset.
  for (const char* n : names) ::unsetenv(n);
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir_ + "/.local/share/vesk");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::rmdir(folder->c_str());
  ::rmdir((dir_ + "/.local/share").c_str());
  ::rmdir((dir_ + "/.local").c_str());
}
