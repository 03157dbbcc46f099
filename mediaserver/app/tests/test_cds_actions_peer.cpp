// A Browse answer checked by the real XML checker (xmllint) as one document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <vxl/testing/xml_text.h>

#include "cds_actions_fixture.h"

namespace {

using namespace cds_test;

// The test below also writes its result file into this environment's folder.
PresenterEnvironment* const g_env = RegisterPresenterEnvironment();

TEST_F(CdsActions, BrowseGivesDidlWithUrlsOnTheClientsInterface) {
  ASSERT_EQ(v->CreateBasicContainer("bf", "1", "Browse folder", "object.container.storageFolder", 0), 0);
  // The title has every character that needs care in XML text: an ampersand, quotes and angle
  // brackets.
  ASSERT_NE(AddItem("bf_a", "bf", "Alpha & \"Omega\" <1>", 1), 0);
  ASSERT_NE(AddItem("bf_b", "bf", "Beta", 1), 0);
  std::string reply = Call(u"Browse", Browse(u"bf", u"BrowseDirectChildren"));
  ASSERT_EQ(reply.rfind("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">", 0), 0u)
      << reply;
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "2");
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "2");
  const std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
  EXPECT_EQ(didl.rfind("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"", 0), 0u) << didl;
  EXPECT_NE(didl.find(">http://192.168.0.10:9000/FileProvider/"), std::string::npos) << didl;
  // One level of escaping is gone and the title's own must remain: its & is &amp; in the DIDL-Lite
  // and &amp;amp; in the answer.
  EXPECT_NE(didl.find("Alpha &amp; &quot;Omega&quot; &lt;1&gt;"), std::string::npos) << didl;
  // The real XML checker reads the unescaped Result as one document.
  const std::string path = g_env->dir + "/result.xml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(path) << didl;
  // A nonzero status means malformed XML, or that xmllint could not be run.
  EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);

  // The flag is accepted in lower case, and metadata is a single object, hence 1 and 1.
  reply = Call(u"Browse", Browse(u"bf", u"browsemetadata"));
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "1");
  EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "1");
  int suid = 0;
  v->GetSUID(&suid);
  EXPECT_EQ(vxl::testing::TagText(reply, "UpdateID"), std::to_string(suid));
  EXPECT_NE(vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result")).find("<container id=\"bf\""),
            std::string::npos);
}

}  // namespace
