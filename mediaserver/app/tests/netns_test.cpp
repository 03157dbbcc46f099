// The media server's network application inside a namespace pair: started through
// DMSAppInitialize/DMSAppStart on its own descriptions, it answers curl's SOAP posts from the
// peer namespace with responses (200) and UPnP faults (500).
#include <gtest/gtest.h>

#include <vxl/upnp/GenericDeviceProfile.h>

#include "dmsapp/DMSAppMain.h"
#include "stack_fixture.h"

using namespace upnptest;

namespace {

// The action name forms both the opening and the closing tag, and arguments goes between them
// unescaped, so callers must pass well-formed XML; an empty string gives an action element with no
// children.
std::string Envelope(const std::string& service, const std::string& action, const std::string& arguments) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + arguments + "</u:" + action +
         "></s:Body></s:Envelope>";
}

class DmsAppNetns : public StackNetns {
 protected:
  void Start() {
    StartStack();
    // The config holds only a pointer into this string's buffer, so folder has to stay alive
    // across the DMSAppInitialize call.
    auto folder = W(dir.path() + "/xml/DMS");
    DMSAppConfig config{folder->GetBuffer(), 52237};
    ASSERT_EQ(DMSAppInitialize(&profileId, &config), 1);
    // Set between the two assertions so that a failed DMSAppInitialize skips the shutdown calls in
    // TearDown, while a failed DMSAppStart still gets them.
    initialised = true;
    ASSERT_EQ(DMSAppStart(), 1);
  }
  void TearDown() override {
    // The application is shut down before the stack it runs on, the reverse of the order in Start.
    if (initialised) {
      DMSAppStop();
      DMSAppTerminate();
    }
    StackNetns::TearDown();
  }
  // Needs the profileId that Start fills in. The control URL is appended straight after the port,
  // so it has to begin with a slash. The lock object lives until the returned string has been
  // built from the device's data.
  std::string ControlUrl(const char* service) {
    Locked lock;
    UPnPControlDevice* device = GDPFindProfileUI(profileId)->Profile()->Device();
    VXLString type(W(service).get());
    return "http://" + std::string(kDevAddress) + ":52235" + N(device->FindServiceByType(&type)->ControlURLRef());
  }
  std::string Post(const char* service, const std::string& action, const std::string& arguments) {
    const std::string body = dir.Write("post-" + action + ".xml", Envelope(service, action, arguments));
    std::string out;
    // Headers (-D -) and body (-o -) both go to standard output, headers first, so one string
    // carries the status line at position 0 and the XML after it. Without curl's fail option, the
    // body of a 500 reply is kept too. The result of Exec is not checked here; callers judge by
    // the text.
    peer->Exec({"curl", "-s", "--max-time", "20", "-D", "-", "-o", "-", "-H",
                std::string("SOAPACTION: \"urn:schemas-upnp-org:service:") + service + ":1#" + action + "\"", "-H",
                "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + body, ControlUrl(service)},
               &out);
    return out;
  }
  int profileId = -1;
  bool initialised = false;
};

}  // namespace

TEST_F(DmsAppNetns, AnswersConnectionManagerAndContentDirectoryActions) {
  Start();
  std::string reply = Post("ConnectionManager", "GetProtocolInfo", "");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // on the status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // Together with the </Source> check below, this pins the first and last entries of the list, not
  // just their presence.
  EXPECT_NE(reply.find("<Source>http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1,"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(",http-get:*:video/MP4V-ES:*,http-get:*:video/x-ms-wmv:*</Source>"), std::string::npos);

  reply = Post("ContentDirectory", "GetSearchCapabilities", "");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("<SearchCaps>dc:title,"), std::string::npos) << reply;

  const struct {
    const char* service;
    const char* action;
    const char* arguments;
    const char* fault;
  } faults[] = {
      {"ContentDirectory", "NoSuchAction", "", "<errorCode>401</errorCode>"},
      {"ContentDirectory", "GetSortCapabilities", "<X>1</X>", "<errorCode>402</errorCode>"},
      {"ContentDirectory", "CreateReference", "", "<errorCode>602</errorCode>"},
      {"ConnectionManager", "PrepareForConnection", "", "<errorCode>602\r\n</errorCode>"},
      {"ConnectionManager", "GetCurrentConnectionInfo", "", "<errorCode>402\r\n</errorCode>"},
  };
  for (const auto& f : faults) {
    reply = Post(f.service, f.action, f.arguments);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << f.action << "\n" << reply;
    EXPECT_NE(reply.find(f.fault), std::string::npos) << f.action << "\n" << reply;
  }
}

// An idle server answers on the socket thread that read the request; many clients at once go to
// the workers. Either way every request gets its whole answer, also while the two alternate.
TEST_F(DmsAppNetns, EveryActionIsAnsweredWhetherOneOrManyClientsAsk) {
  Start();
  // The name differs from the post-GetSearchCapabilities.xml that Post writes, so the single
  // requests in the loop leave this file alone.
  const std::string body = dir.Write("post-caps.xml", Envelope("ContentDirectory", "GetSearchCapabilities", ""));
  const std::string url = ControlUrl("ContentDirectory");
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_NE(Post("ContentDirectory", "GetSearchCapabilities", "").find("<SearchCaps>dc:title,"), std::string::npos);
    constexpr int kRequests = 64;
    std::vector<std::string> call = {
        "curl",
        "-s",
        "-Z",
        "--parallel-immediate",
        "--parallel-max",
        "16",
        "--max-time",
        "20",
        "-H",
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#GetSearchCapabilities\"",
        "-H",
        "Content-Type: text/xml; charset=\"utf-8\"",
        "--data-binary",
        "@" + body};
    // One curl process gets the URL 64 times and runs up to 16 transfers at once, all sharing the
    // header and body options above.
    for (int i = 0; i < kRequests; ++i) call.push_back(url);
    std::string out;
    peer->Exec(call, &out);
    EXPECT_EQ(count(out, "<SearchCaps>dc:title,"), static_cast<std::size_t>(kRequests)) << "round " << round;
  }
}
