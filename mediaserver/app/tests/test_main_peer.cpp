// The installed descriptions, checked by the real XML checker (xmllint).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dmsapp/DMSAppMain.h"

namespace {

// A file that cannot be opened gives an empty text, so a missing description shows up as a failed
// find or comparison in the test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" in "aaa" gives 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "codec,width,height" of the picture's first stream, as ffprobe reads it.
std::string Probe(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of "
      "csv=p=0 '" +
      path + "'";
  std::string out;
  // If the command cannot be started or prints nothing, the result stays empty and equals none of
  // the expected "codec,width,height" texts.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(DMSAppDescriptions, InstalledOnceValidAndNeverOverwritten) {
  char tmpl[] = "/tmp/dmsapp_descXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // mkdtemp creates only the outer folder, so the install call has to create xml and DMS itself.
  std::string dir = std::string(tmpl) + "/xml/DMS";
  // Widening char by char is right only because this path is plain ASCII.
  std::u16string wide(dir.begin(), dir.end());
  ASSERT_EQ(DMSAppInstallDescriptions(wide.c_str()), 0);
  for (const char* name : {"DeviceDescription.xml", "ContentDirectory_1.xml", "ConnectionManager_1.xml"}) {
    // xmllint checks that the file is well formed, not that it follows a schema; a missing file
    // also gives a nonzero exit.
    std::string cmd = "xmllint --noout '" + dir + "/" + name + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
  }
  std::string device = ReadAll(dir + "/DeviceDescription.xml");
  EXPECT_NE(device.find("<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"), std::string::npos);
  EXPECT_NE(device.find("<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"), std::string::npos);
  std::string cds = ReadAll(dir + "/ContentDirectory_1.xml");
  for (const char* action : {"Browse", "Search", "GetSearchCapabilities", "GetSortCapabilities", "GetSystemUpdateID",
                             "DestroyObject", "UpdateObject", "X_GetSemanticList"}) {
    EXPECT_NE(cds.find(std::string("<name>") + action + "</name>"), std::string::npos) << action;
  }
  // The ConnectionManager leaves SourceProtocolInfo without a value: the built-in list answers.
  std::string cms = ReadAll(dir + "/ConnectionManager_1.xml");
  // The match runs from the name to the closing stateVariable tag, line breaks and indentation
  // included, so a default value placed between them would make it fail.
  EXPECT_NE(cms.find("<name>SourceProtocolInfo</name>\n      <dataType>string</dataType>\n    </stateVariable>"),
            std::string::npos);

  // Four device icons, PNG and JPEG at 48 and 120 pixels, as ffprobe reads them.
  EXPECT_EQ(Count(device, "<icon>"), 4u);
  for (const char* icon : {"icon_48x48.png", "icon_120x120.png", "icon_48x48.jpg", "icon_120x120.jpg"}) {
    const std::string name(icon);
    EXPECT_NE(device.find("<url>/" + name + "</url>"), std::string::npos) << name;
    // The digits between "icon_" and the first 'x': for icon_120x120.png the 'x' is at 8, so 8 - 5
    // = 3 characters give "120".
    const std::string size = name.substr(5, name.find('x') - 5);
    // ffprobe reports a JPEG picture as mjpeg, so icon_48x48.jpg is expected as "mjpeg,48,48".
    const std::string codec = name.substr(name.size() - 3) == "png" ? "png" : "mjpeg";
    EXPECT_EQ(Probe(dir + "/" + name), codec + "," + size + "," + size) << name;
  }
  {
    // The enclosing block closes the stream, so the edit is on disk before the second install
    // looks at the folder.
    std::ofstream edited(dir + "/DeviceDescription.xml", std::ios::trunc);
    edited << "<root>edited</root>";
  }
  // Installing over existing files still reports success; the edited text must survive it.
  ASSERT_EQ(DMSAppInstallDescriptions(wide.c_str()), 0);
  EXPECT_EQ(ReadAll(dir + "/DeviceDescription.xml"), "<root>edited</root>");
  EXPECT_EQ(DMSAppInstallDescriptions(nullptr), 1);
  std::string rm = std::string("rm -rf '") + tmpl + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
