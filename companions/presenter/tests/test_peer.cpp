// Checks against outside programs: a strict XML 1.0 parser (expat through python3) reads the
// DIDL-Lite, and the sqlite3 command-line program finds the database file sound.
#include <cstdio>
#include <fstream>

#include "Fixture.h"

static std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST_F(PresenterTest, ExpatAcceptsDidlWithHostileTitles) {
  const char* titles[] = {"A & B <c> \"d\" 'e'", "ctl\x01\x02\x1b\x7f end", "bad \xc3\x28 utf8",
                          "astral \xF0\x9F\x8E\xB5 \xF0\x90\x8D\x88", "]]> <!-- -->"};
  for (int i = 0; i < 5; ++i)
    ASSERT_GT(AddItem(("1_" + std::to_string(i)).c_str(), "1", titles[i], "object.item.audioItem",
                      ("/m/" + std::to_string(i) + ".mp3").c_str()),
              0);
  BrowseDirectChildrenArgIN in("1", "*", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  ASSERT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
  std::string wrapped;
  ASSERT_TRUE(Unwrap(std::string(out->GetRetXML()->buffer), wrapped));
  out->freeThis();
  std::string file = dir_ + "/didl.xml";
  std::ofstream(file) << wrapped;
  std::string r = Shell(
      "python3 -c 'import sys, xml.etree.ElementTree as E; "
      "t = E.parse(sys.argv[1]); print(len(t.getroot()))' " +
      file + " 2>&1");
  EXPECT_EQ(r, "5\n");
}

TEST_F(PresenterTest, Sqlite3ProgramFindsTheDatabaseSound) {
  for (int i = 0; i < 50; ++i)
    ASSERT_GT(AddItem(("1_" + std::to_string(i)).c_str(), "1", "t", "object.item.audioItem",
                      ("/m/" + std::to_string(i) + ".mp3").c_str()),
              0);
  ASSERT_EQ(v->BeginWrite(), 0);
  int orid = 0;
  ASSERT_EQ(v->GetORIDByOID("1_7", &orid), 0);
  ASSERT_EQ(v->DelObjByORID(orid), 0);
  ASSERT_EQ(v->EndWrite(), 0);
  Veltroy::DestroyInstance();
  EXPECT_EQ(Shell("sqlite3 '" + DbPath() + "' 'PRAGMA integrity_check;'"), "ok\n");
  EXPECT_EQ(Shell("sqlite3 '" + DbPath() + "' \"SELECT COUNT(*) FROM objects WHERE parent = 2;\""), "49\n");
  v = Veltroy::GetInstance();
}
