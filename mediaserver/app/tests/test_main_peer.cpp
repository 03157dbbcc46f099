// The installed descriptions, checked by the real XML checker (xmllint).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dmsapp/DMSAppMain.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DMSAppDescriptions, InstalledOnceValidAndNeverOverwritten) {
  char tmpl[] = "/tmp/dmsapp_descXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/xml/DMS";
  std::u16string wide(dir.begin(), dir.end());
  ASSERT_EQ(DMSAppInstallDescriptions(wide.c_str()), 0);
  for (const char* name : {"DeviceDescription.xml", "ContentDirectory_1.xml", "ConnectionManager_1.xml"}) {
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
  EXPECT_NE(cms.find("<name>SourceProtocolInfo</name>\n      <dataType>string</dataType>\n    </stateVariable>"),
            std::string::npos);

  {
    std::ofstream edited(dir + "/DeviceDescription.xml", std::ios::trunc);
    edited << "<root>edited</root>";
  }
  ASSERT_EQ(DMSAppInstallDescriptions(wide.c_str()), 0);
  EXPECT_EQ(ReadAll(dir + "/DeviceDescription.xml"), "<root>edited</root>");
  EXPECT_EQ(DMSAppInstallDescriptions(nullptr), 1);
  std::string rm = std::string("rm -rf '") + tmpl + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
