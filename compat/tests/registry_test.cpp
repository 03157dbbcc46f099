/*
 * Checks that the registry keeps typed values in files, finds them without regard to case and
 * copes with bad lines, then checks a few system helpers. The fixture gives each registry test an
 * empty folder through VXL_REGISTRY_DIR and deletes it afterwards, so no test sees another's
 * values. The restart test uses forked children whose exit codes carry the result to the parent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compat/registry.h"
#include "compat/system.h"

using namespace compat;

namespace {
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vxlreg-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VXL_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    unsetenv("VXL_REGISTRY_DIR");
  }
  std::string dir_;
};
const char* kKey = "Software\\Corvane\\Vesk\\Setting";
}  // namespace

TEST_F(Registry, RoundTripIgnoringCase) {
  std::string v;
  EXPECT_FALSE(RegGetString(RegRoot::CurrentUser, kKey, "DeviceID", &v));
  // Tabs and line breaks separate fields and entries in the file, so the value holds both, along
  // with a literal %25 that must come back undecoded and a two-byte UTF-8 character.
  const std::string odd = "uuid:1\twith\ttabs\nand%25 lines\r\xC3\xA9";
  EXPECT_TRUE(RegSetString(RegRoot::CurrentUser, kKey, "DeviceID", odd));
  EXPECT_TRUE(RegGetString(RegRoot::CurrentUser, "SOFTWARE\\corvane\\VESK\\setting", "deviceid", &v));
  EXPECT_EQ(v, odd);
  EXPECT_FALSE(RegGetString(RegRoot::LocalMachine, kKey, "DeviceID", &v));  // roots are apart
  uint32_t n = 0;
  EXPECT_FALSE(RegGetDword(RegRoot::CurrentUser, kKey, "DeviceID", &n));  // wrong type
  EXPECT_TRUE(RegSetDword(RegRoot::LocalMachine, "SOFTWARE\\CORVANE\\ORBELUNE\\DMS", "Language", 1033));
  EXPECT_TRUE(RegGetDword(RegRoot::LocalMachine, "Software\\Corvane\\Orbelune\\DMS", "Language", &n));
  EXPECT_EQ(n, 1033u);
  EXPECT_TRUE(RegSetString(RegRoot::CurrentUser, kKey, "DeviceID", "second"));
  EXPECT_TRUE(RegGetString(RegRoot::CurrentUser, kKey, "DeviceID", &v));
  EXPECT_EQ(v, "second");
  EXPECT_TRUE(RegDeleteValue(RegRoot::CurrentUser, kKey, "DeviceID"));
  EXPECT_FALSE(RegDeleteValue(RegRoot::CurrentUser, kKey, "DeviceID"));
  EXPECT_FALSE(RegGetString(RegRoot::CurrentUser, kKey, "DeviceID", &v));
  EXPECT_EQ(RegistryDir(), dir_);
}

TEST_F(Registry, SurvivesAProcessRestart) {
  // One process writes and ends; a later one reads what it left.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    bool ok = RegSetString(RegRoot::CurrentUser, kKey, "DeviceID", "uuid:abc") &&
              RegSetDword(RegRoot::CurrentUser, kKey, "Port", 8643);
    // _exit ends the child at once, so the test framework and the fixture's clean-up run only in
    // the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Forked from the parent, which has not touched the values, so the reader can get them only from
  // disk.
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    std::string v;
    uint32_t port = 0;
    bool ok = RegGetString(RegRoot::CurrentUser, kKey, "DeviceID", &v) && v == "uuid:abc" &&
              RegGetDword(RegRoot::CurrentUser, kKey, "Port", &port) && port == 8643;
    _exit(ok ? 0 : 1);
  }
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
}

TEST_F(Registry, DamagedLinesAreSkipped) {
  FILE* f = fopen((dir_ + "/HKCU.reg").c_str(), "wb");
  // Of the four lines, one has no tabs, one an unknown type z and one only empty fields; the s
  // line must still be found.
  fputs("garbage without tabs\nk\tn\tz\tbadtype\nk\tn\ts\tgood\n\t\t\t\n", f);
  fclose(f);
  std::string v;
  EXPECT_TRUE(RegGetString(RegRoot::CurrentUser, "k", "n", &v));
  EXPECT_EQ(v, "good");
}

TEST(System, ModuleNameAndPrivateFolder) {
  EXPECT_NE(GetModuleFileName().find("vxl_compat_tests"), std::string::npos);
  EXPECT_FALSE(GetComputerName().empty());
  char tmpl[] = "/tmp/vxlpriv-XXXXXX";
  std::string base = mkdtemp(tmpl);
  std::string priv = base + "/p";
  setenv("VXL_PRIVATE_DIR", priv.c_str(), 1);
  EXPECT_EQ(PrivateDir(), priv);
  struct stat st;
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int fd = CreatePrivateFile("x.txt");
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(CreatePrivateFile("x.txt"), -1);  // exclusive create
  // A name with a slash is refused before anything is opened.
  EXPECT_EQ(CreatePrivateFile("../escape"), -1);
  chmod(priv.c_str(), 0755);  // opened up by someone: closed again before use
  EXPECT_EQ(PrivateDir(), priv);
  stat(priv.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("VXL_PRIVATE_DIR");
  std::system(("rm -rf '" + base + "'").c_str());
}
