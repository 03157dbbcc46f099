/*
 * Checks the ConnectionManager answers and how the router treats requests that it cannot pass on.
 * Call routes one request and reads its answer from g_sent, which RecordResponse fills through the
 * profile seam; ReadVariable serves the state variables from g_variables, which a test may change
 * between calls. The answer must be sent before DMSAppRouteAction returns, because Call looks for
 * it right away and nothing here is locked. The last test needs no fixture and checks the
 * accessors of the action request list.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <vxl/VXLPlatform.h>
#include <vxl/VXLString.h>

#include "DMSAppRouting.h"
#include "DMSStrings.h"
#include "UPnPCMS.h"

namespace {

constexpr const char16_t* kCmsType = u"urn:schemas-upnp-org:service:ConnectionManager:1";

std::string Narrow(const VXLChar* t) {
  std::string s;
  for (; t != nullptr && *t != 0; ++t) {
    s.push_back(static_cast<char>(*t));
  }
  return s;
}

struct Recorded {
  int profileId;
  int actionId;
  std::string body;
};
// Every answer since SetUp, in sending order; Call tells its own by comparing the size before and
// after.
std::vector<Recorded> g_sent;
std::map<std::u16string, std::u16string> g_variables;

int RecordResponse(int profileId, int actionId, int, VXLList* response) {
  g_sent.push_back({profileId, actionId, Narrow(static_cast<VXLChar*>(VXLListGetData(response)))});
  return 0;
}

// A variable that is not in the map leaves *value untouched and still returns 0, which is how a
// test shows the service an unset variable. The service name arrives without the version that the
// request's type carries.
int ReadVariable(int, const VXLChar* service, const VXLChar* variable, VXLChar** value) {
  EXPECT_EQ(std::u16string(service), u"urn:schemas-upnp-org:service:ConnectionManager");
  auto it = g_variables.find(variable);
  if (it == g_variables.end()) {
    return 0;
  }
  *value = GPDupText(it->second.c_str());
  return 0;
}

int g_cdsCalls = 0;
// Takes the place of the ContentDirectory handler; it releases the request list, as the router
// does not get it back.
int CountCds(int, int, VXLList* list) {
  ++g_cdsCalls;
  return DMSAppDestroyActionList(list);
}

class CmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    // SourceProtocolInfo is left out on purpose, so that the built-in list is used until a test
    // sets the variable.
    g_variables = {{u"SinkProtocolInfo", u""}, {u"CurrentConnectionIDs", u"0"}, {u"A_ARG_TYPE_Direction", u"Output"}};
    DMSAppSetProfileSeam(RecordResponse, ReadVariable);
  }
  void TearDown() override {
    UPnPCMS::DestroyInstance();
    DMSAppSetProfileSeam(nullptr, nullptr);
    // Without this reset, the last row of the unrouted actions would reach a handler left by
    // another test and not get its 501.
    DMSAppSetCDSActionHandler(nullptr);
  }
  // Routes one request and gives the one body sent for it ("" when none).
  std::string Call(const char16_t* action, std::vector<std::pair<std::u16string, std::u16string>> args = {},
                   const char16_t* service = kCmsType) {
    VXLList* list = nullptr;
    if (!args.empty()) {
      list = GPCreateParamList();
      for (auto& a : args) {
        GPAppendParam(list, GPCreateNameValue(a.first.c_str(), a.second.c_str()));
      }
    }
    size_t before = g_sent.size();
    DMSAppRouteAction(3, 17, service, action, u"10.0.0.2", list);
    // An unchanged size means that no answer was sent, which is what the test expects when another
    // handler takes the request.
    if (g_sent.size() == before) {
      return "";
    }
    // More than one answer to a single request is a failure too, and the ids must come back as
    // they were passed in.
    EXPECT_EQ(g_sent.size(), before + 1);
    EXPECT_EQ(g_sent.back().profileId, 3);
    EXPECT_EQ(g_sent.back().actionId, 17);
    return g_sent.back().body;
  }
  // Unlike the ContentDirectory faults, these have a line break before each closing tag, as in
  // <errorCode>402 followed by the break and then </errorCode>.
  static std::string Fault(int code, const std::string& description) {
    return "<errorCode>" + std::to_string(code) + "\r\n</errorCode>\r\n<errorDescription>" + description +
           "\r\n</errorDescription>";
  }
};

TEST_F(CmsTest, ProtocolInfoFallsBackToTheBuiltInList) {
  std::string body = Call(u"GetProtocolInfo");
  // The expected text is read from the same string table that the service falls back to, so a
  // change to the list does not break the test.
  std::string list = Narrow(DMSStrings::GetInstance()->DefaultSourceProtocolInfo->GetBuffer());
  EXPECT_EQ(body,
            "<u:GetProtocolInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">\r\n"
            "<Source>" +
                list + "</Source>\r\n<Sink></Sink>\r\n</u:GetProtocolInfoResponse>");
  // Once the variable has a value, it replaces the built-in list.
  g_variables[u"SourceProtocolInfo"] = u"http-get:*:video/mp4:*";
  EXPECT_NE(Call(u"getprotocolinfo").find("<u:getprotocolinfoResponse"), std::string::npos);
  EXPECT_NE(g_sent.back().body.find("<Source>http-get:*:video/mp4:*</Source>"), std::string::npos);
}

TEST_F(CmsTest, ArgumentRulesAndFaults) {
  // The two actions without arguments refuse even one, and GetCurrentConnectionInfo takes exactly
  // one, so both none and two fail. ConnectionID 1 fails because the current value is 0. The
  // optional actions give 602 with or without arguments, and Browse is not an action of this
  // service.
  const struct {
    const char16_t* action;
    std::vector<std::pair<std::u16string, std::u16string>> args;
    int code;
    const char* description;
  } cases[] = {
      {u"GetProtocolInfo", {{u"x", u"1"}}, 402, "Invalid Arguments"},
      {u"GetCurrentConnectionIDs", {{u"x", u"1"}}, 402, "Invalid Arguments"},
      {u"GetCurrentConnectionInfo", {}, 402, "Invalid Arguments"},
      {u"GetCurrentConnectionInfo", {{u"ConnectionID", u"0"}, {u"b", u"1"}}, 402, "Invalid Arguments"},
      {u"GetCurrentConnectionInfo", {{u"ConnectionID", u"1"}}, 402, "Invalid Arguments"},
      {u"PrepareForConnection", {{u"a", u"1"}}, 602, "Optional Action Not implemented"},
      {u"ConnectionComplete", {}, 602, "Optional Action Not implemented"},
      {u"Browse", {}, 401, "Invalid Action"},
  };
  for (const auto& c : cases) {
    std::string body = Call(c.action, c.args);
    EXPECT_NE(body.find(Fault(c.code, c.description)), std::string::npos) << body;
    EXPECT_NE(body.find("UPnPError"), std::string::npos);
  }
}

TEST_F(CmsTest, ConnectionInfoComparesTheWholeCurrentValue) {
  // The argument name is matched in any case. Variables that the map does not hold come out as
  // empty elements, and only Direction has a value.
  std::string body = Call(u"GetCurrentConnectionInfo", {{u"connectionid", u"0"}});
  EXPECT_NE(body.find("<RcsID></RcsID>\r\n<AVTransportID></AVTransportID>\r\n<ProtocolInfo></ProtocolInfo>\r\n"
                      "<PeerConnectionManager></PeerConnectionManager>\r\n<PeerConnectionID></PeerConnectionID>\r\n"
                      "<Direction>Output</Direction>\r\n<Status></Status>\r\n"),
            std::string::npos)
      << body;
  // A single argument with another name is answered and not refused, although its value 5 is not
  // the current one.
  EXPECT_NE(Call(u"GetCurrentConnectionInfo", {{u"Other", u"5"}}).find("<Status>"), std::string::npos);
  // The value is not treated as a list: 0 is one of the ids in 0,1 but does not equal the whole
  // text.
  g_variables[u"CurrentConnectionIDs"] = u"0,1";
  EXPECT_NE(Call(u"GetCurrentConnectionInfo", {{u"ConnectionID", u"0"}}).find(Fault(402, "Invalid Arguments")),
            std::string::npos);
  // With the variable unset, even an empty ConnectionID is refused, while GetCurrentConnectionIDs
  // still answers with an empty element.
  g_variables.erase(u"CurrentConnectionIDs");
  EXPECT_NE(Call(u"GetCurrentConnectionInfo", {{u"ConnectionID", u""}}).find(Fault(402, "Invalid Arguments")),
            std::string::npos);
  EXPECT_EQ(Call(u"GetCurrentConnectionIDs"),
            "<u:GetCurrentConnectionIDsResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">\r\n"
            "<ConnectionIDs></ConnectionIDs>\r\n</u:GetCurrentConnectionIDsResponse>");
}

TEST_F(CmsTest, RouterDispatchesByServiceType) {
  // With a handler set, the request goes to it and the router sends nothing itself, so Call gives
  // an empty string.
  DMSAppSetCDSActionHandler(CountCds);
  EXPECT_EQ(Call(u"Browse", {}, u"urn:schemas-upnp-org:service:ContentDirectory:1"), "");
  EXPECT_EQ(g_cdsCalls, 1);
  EXPECT_TRUE(g_sent.empty());
}

// A request no service here takes still gets its answer, a UPnP fault.
TEST_F(CmsTest, UnroutedActionsAreAnsweredWithAFault) {
  // An unknown service or a null action gives 401. A null address gives 501 even for a valid
  // action, and so does ContentDirectory while it has no handler.
  const struct {
    const char16_t* service;
    const char16_t* action;
    const char16_t* address;
    int code;
    const char* text;
  } cases[] = {
      {u"urn:schemas-upnp-org:service:AVTransport:1", u"Play", u"10.0.0.2", 401, "Invalid Action"},
      {u"urn:example:garbage", u"Browse", u"10.0.0.2", 401, "Invalid Action"},
      {kCmsType, nullptr, u"10.0.0.2", 401, "Invalid Action"},
      {kCmsType, u"GetProtocolInfo", nullptr, 501, "Action Failed"},
      {u"urn:schemas-upnp-org:service:ContentDirectory:1", u"Browse", u"10.0.0.2", 501, "Action Failed"},
  };
  for (const auto& c : cases) {
    g_sent.clear();
    // Routed directly and not through Call, which always passes an address.
    DMSAppRouteAction(3, 17, c.service, c.action, c.address, nullptr);
    // Stops the test here, since the lines below index the first answer.
    ASSERT_EQ(g_sent.size(), 1u) << Narrow(c.service);
    EXPECT_EQ(g_sent[0].actionId, 17);
    EXPECT_NE(g_sent[0].body.find("<s:Fault>"), std::string::npos) << g_sent[0].body;
    EXPECT_NE(g_sent[0].body.find(Fault(c.code, c.text)), std::string::npos) << g_sent[0].body;
  }
}

// The action name and the client address are the first two entries of a request list, and the
// arguments follow them. With only those two the argument lookup returns 2; after ObjectID is
// appended it returns 0 and gives that node. The node belongs to the list, so it is read before
// the list is destroyed.
TEST(ActionRequestList, Accessors) {
  VXLList* list = GPCreateParamList();
  GPAppendParam(list, GPCreateNameValue(u"VXLDMS_ActionName", u"Browse"));
  GPAppendParam(list, GPCreateNameValue(u"VXLDMS_CPIPAddress", u"10.0.0.9"));
  VXLChar* text = nullptr;
  VXLList* node = nullptr;
  EXPECT_EQ(DMSAppGetActionName(list, &text), 0);
  EXPECT_EQ(std::u16string(text), u"Browse");
  EXPECT_EQ(DMSAppGetCPIPAddress(list, &text), 0);
  EXPECT_EQ(std::u16string(text), u"10.0.0.9");
  EXPECT_EQ(DMSAppGetArgumentNodes(list, &node), 2);
  GPAppendParam(list, GPCreateNameValue(u"ObjectID", u"0"));
  EXPECT_EQ(DMSAppGetArgumentNodes(list, &node), 0);
  EXPECT_EQ(std::u16string(static_cast<GPNameValue*>(VXLListGetData(node))->name), u"ObjectID");
  EXPECT_EQ(DMSAppGetActionName(nullptr, &text), 2);
  EXPECT_EQ(DMSAppDestroyActionList(list), 0);
  EXPECT_EQ(DMSAppDestroyActionList(nullptr), 1);
  EXPECT_EQ(DMSAppSendResponseText(1, 1, nullptr), 2);
}

}  // namespace
