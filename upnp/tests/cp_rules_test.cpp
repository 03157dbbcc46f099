// The control point's message rules: SSDP headers, expiry, subscription replies, event header
// checks, SOAP replies and faults, handler ids; each parser also at every truncation point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include <vxl/http/CnC.h>
#include <vxl/http/HTTPClient.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPTCP.h>
#include <vxl/VXLTimer.h>
#include "CPRules.h"
#include "Generic.h"
#include "UPnPControlDevice.h"
#include <vxl/upnp/UPnPModel.h>

#include "CPHandlers.h"
#include "DeviceQueries.h"
#include "GenericCPProfile.h"
#include "upnp_test_util.h"
#include "UPnPCPDevice.h"
#include "UPnPSubscription.h"

using namespace cprules;
using upnptest::ClearOwned;
using upnptest::N16;

namespace {

// Widens byte by byte, one char16_t unit for one char, without decoding UTF-8, so it suits the
// ASCII literals used here and nothing beyond them.
Text U(const std::string& s) { return Text(s.begin(), s.end()); }

// A control point's own description is read with the SCPD of each service beside it
// (<service name><version>.xml); a small one is enough where the test reads none of it.
constexpr const char* kSmallScpd =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><serviceStateTable>"
    "<stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>"
    "</serviceStateTable></scpd>";

// The own description of a control point looking for media servers, without services; its path.
std::string WriteServerSeeker(const upnptest::TempDir& dir) {
  // Returns the path of the written file. Because the description names no service,
  // InitUPnPCPDevice needs no SCPD beside it; a description with a service whose SCPD is absent
  // makes that call return 1 instead of 302.
  return dir.Write("cp.xml",
                   "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1"
                   "</deviceType><UDN>uuid:cp</UDN></device></root>");
}

// Base packet for the table rows, which change one detail of it through Replace. The search texts
// in those rows must match this literal exactly, so an edit here has to be carried into them.
// X-EXTRA stays last because LocationAndExtraHeaders reads its value with back().
const std::string kAlive =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=900\r\n"
    "LOCATION: http://10.0.0.5:8200/rootDesc.xml\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "NTS: ssdp:alive\r\nSERVER: Linux UPnP/1.0 X/1\r\n"
    "USN: uuid:4d696e69-444c-164e-9d41-b827eb000001::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "X-EXTRA: yes\r\n\r\n";
// A reply to a search carries ST where an announcement carries NT, and it has the empty EXT
// header, which ClassifySsdp insists on. The maximum age differs from the 900 of kAlive, but
// equals the default.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: http://10.0.0.5/desc.xml\r\n"
    "SERVER: Linux UPnP/1.0 X/1\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "USN: uuid:abc::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
// The target has no version, while the packets name MediaServer:1; the classification has to match
// the type without its version.
const Text kTarget = u"urn:schemas-upnp-org:device:MediaServer";

// Changes the first match alone and returns the text unaltered when there is none. A row whose
// search text no longer occurs would therefore run on the unmodified base packet.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  // The npos check is needed because std::string::replace throws out_of_range for a position past
  // the end.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// ClassifySsdp reads kind, UDN and maximum age in one pass over the packet. The rows pin down how
// they combine: a UDN is still reported for a packet that is ignored or unusable, as long as a USN
// is there.
TEST(CPSsdp, HeaderTable) {
  struct Case {
    const char* name;
    std::string header;
    SsdpKind kind;
    const char* udn;
    int maxAge;
  };
  // The UDN is the USN up to the first "::", or the whole value without one: uuid:abc::urn:... and
  // uuid:abc both give uuid:abc. Ignored means a well-formed packet about something else, such as
  // upnp:rootdevice; Unusable means a required part is absent or wrong, such as LOCATION, SERVER,
  // EXT, USN or a known NTS. An age of 99999999999999 does not fit an int and falls back to 1800.
  const Case cases[] = {
      {"alive", kAlive, SsdpKind::Alive, "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"search response", kResponse, SsdpKind::SearchResponse, "uuid:abc", 1800},
      {"lower-case names", Replace(Replace(Replace(kAlive, "USN:", "usn:"), "NTS:", "nts:"), "NT:", "nt:"),
       SsdpKind::Alive, "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"no blank after colon", Replace(kAlive, "USN: ", "USN:"), SsdpKind::Alive,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"max-age with blanks", Replace(kAlive, "max-age=900", "max-age = 1800"), SsdpKind::Alive,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 1800},
      {"max-age with other directives", Replace(kAlive, "max-age=900", "no-cache, max-age=60"), SsdpKind::Alive,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 60},
      {"no cache-control: UPnP default", Replace(kAlive, "CACHE-CONTROL: max-age=900\r\n", ""), SsdpKind::Alive,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 1800},
      {"max-age without number", Replace(kAlive, "max-age=900", "max-age="), SsdpKind::Alive,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 1800},
      {"max-age huge", Replace(kAlive, "max-age=900", "max-age=99999999999999"), SsdpKind::Alive,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 1800},
      {"byebye", Replace(kAlive, "ssdp:alive", "ssdp:byebye"), SsdpKind::ByeBye,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"other device type", Replace(kAlive, "NT: urn:schemas-upnp-org:device:MediaServer:1", "NT: upnp:rootdevice"),
       SsdpKind::Ignored, "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"alive without location", Replace(kAlive, "LOCATION: http://10.0.0.5:8200/rootDesc.xml\r\n", ""),
       SsdpKind::Unusable, "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"alive without server", Replace(kAlive, "SERVER: Linux UPnP/1.0 X/1\r\n", ""), SsdpKind::Unusable,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"neither alive nor byebye", Replace(kAlive, "ssdp:alive", "ssdp:update"), SsdpKind::Unusable,
       "uuid:4d696e69-444c-164e-9d41-b827eb000001", 900},
      {"response without EXT", Replace(kResponse, "EXT:\r\n", ""), SsdpKind::Unusable, "uuid:abc", 1800},
      {"response naming a serviceType", Replace(kResponse, "ST: urn", "ST: serviceType urn"), SsdpKind::Ignored,
       "uuid:abc", 1800},
      {"response for a service URN",
       Replace(kResponse, "device:MediaServer:1\r\nUSN", "service:ContentDirectory:1\r\nUSN"), SsdpKind::SearchResponse,
       "uuid:abc", 1800},
      {"no USN", Replace(kResponse, "USN: uuid:abc::urn:schemas-upnp-org:device:MediaServer:1\r\n", ""),
       SsdpKind::Unusable, "", 1800},
      {"USN without ::", Replace(kResponse, "uuid:abc::urn:schemas-upnp-org:device:MediaServer:1", "uuid:abc"),
       SsdpKind::SearchResponse, "uuid:abc", 1800},
      {"not HTTP", "M-SEARCH * HTTP/1.1\r\nUSN: uuid:x\r\n\r\n", SsdpKind::Unusable, "uuid:x", 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SsdpPacket p = ClassifySsdp(U(c.header), kTarget);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(N16(p.udn), c.udn);
    // The age of an unusable packet has no meaning to the caller, so the number in those rows is
    // not compared.
    if (c.kind != SsdpKind::Unusable) {
      EXPECT_EQ(p.maxAge, c.maxAge);
    }
  }
}

// Two helpers that work on a packet already received: SplitLocation breaks the LOCATION into host,
// port and path, and UnknownHeaders collects the headers passed on as name and value pairs.
TEST(CPSsdp, LocationAndExtraHeaders) {
  LocationParts parts;
  ASSERT_TRUE(SplitLocation(u"http://10.0.0.5/desc.xml", &parts));
  // No port in the URL means the HTTP default, 80; kResponse carries a LOCATION of this form.
  EXPECT_EQ(parts.port, 80);
  EXPECT_EQ(N16(parts.path), "/desc.xml");
  ASSERT_TRUE(SplitLocation(u"http://10.0.0.5:8200/rootDesc.xml", &parts));
  EXPECT_EQ(parts.port, 8200);
  // 99999 is above 65535, the highest TCP port, so the whole location is refused rather than cut
  // down to 16 bits. Another scheme and an empty host are refused too.
  EXPECT_FALSE(SplitLocation(u"http://10.0.0.5:99999/x", &parts));
  EXPECT_FALSE(SplitLocation(u"ftp://10.0.0.5/x", &parts));
  EXPECT_FALSE(SplitLocation(u"http:///x", &parts));

  Pairs extra;
  ASSERT_TRUE(UnknownHeaders(U(kAlive), &extra));
  std::vector<std::string> names;
  for (const auto& [name, value] : extra) names.push_back(N16(name));
  // Of the headers in kAlive, HOST, NT, NTS and USN are left out; CACHE-CONTROL, LOCATION and
  // SERVER are returned although the control point reads them itself. The order is that of the
  // packet.
  EXPECT_EQ(names, (std::vector<std::string>{"CACHE-CONTROL", "LOCATION", "SERVER", "X-EXTRA"}));
  EXPECT_EQ(N16(extra.back().second), "yes");
}

// Expiry: the announced max-age in seconds, or the UPnP default when it cannot be read.
TEST(CPSsdp, ExpiryTable) {
  // Header names match in either case, and blanks around the equals sign are allowed. Only a
  // positive number counts: "max-age = 30" gives 30, while 0, -5, no-cache or no such header give
  // 1800. Taking 0 as it stands would make a device expire the moment it is announced.
  const std::pair<const char*, int> cases[] = {
      {"CACHE-CONTROL: max-age=1800", 1800},
      {"Cache-Control: max-age = 30", 30},
      {"cache-control:max-age=5", 5},
      {"CACHE-CONTROL: no-cache", 1800},
      {"CACHE-CONTROL: max-age=-5", 1800},
      {"CACHE-CONTROL: max-age=0", 1800},
      {"X: y", 1800},
      {"CACHE-CONTROL: max-age=86400", 86400},
  };
  for (const auto& [line, seconds] : cases) {
    SCOPED_TRACE(line);
    // MaxAgeSeconds takes a complete header, so the line under test is set between a status line
    // and the blank line that ends the header.
    EXPECT_EQ(MaxAgeSeconds(U(std::string("HTTP/1.1 200 OK\r\n") + line + "\r\n\r\n")), seconds);
  }
}

// Feeds both packets cut after 0, 1, 2 and so on up to size - 1 characters. The uncut packet is
// classified once beforehand and serves as the yardstick.
TEST(CPSsdp, EveryTruncationIsSafe) {
  for (const std::string& whole : {kAlive, kResponse}) {
    const SsdpPacket full = ClassifySsdp(U(whole), kTarget);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      const SsdpPacket p = ClassifySsdp(U(whole.substr(0, cut)), kTarget);
      // A cut packet is never taken for a different device or kind.
      if (p.kind == SsdpKind::Alive || p.kind == SsdpKind::SearchResponse) {
        // A cut packet may turn out Unusable, Ignored or ByeBye without a check here; the rule
        // covers packets that would bring a device into the list.
        EXPECT_EQ(p.kind, full.kind) << cut;
        // A cut inside the USN, for instance after uuid:4d69, may not come back as an Alive packet
        // for that shorter id, since it would be listed as a device that does not exist.
        EXPECT_EQ(p.udn, full.udn) << cut;
      }
      Pairs extra;
      // The result is not looked at: the call just has to return without reading past the end of
      // the cut text.
      UnknownHeaders(U(whole.substr(0, cut)), &extra);
    }
  }
}

// ApplySubscribeReply turns the state of a subscription, the reply header and the SID held so far
// into the next step. By the rows, state 1 awaits a first grant, 2 a renewal, 3 the answer to an
// unsubscribe, and 0 awaits nothing.
TEST(CPSubscription, ReplyStateTable) {
  // The SID arrives with its uuid: prefix but is held and returned without it: uuid:s-1 becomes
  // s-1.
  const std::string ok = "HTTP/1.1 200 OK\r\nSID: uuid:s-1\r\nTIMEOUT: Second-1800\r\n\r\n";
  struct Case {
    const char* name;
    int state;
    std::string header;
    // The SID already held, empty before the first grant. A renewal is compared with it, and a
    // different SID in the reply gives SidMismatch instead of replacing it.
    const char* held;
    SubscribeStep step;
    int timeout;
    long long renewal;
  };
  // The renewal is due after three quarters of the granted time: 1800 s gives 1800 * 1000 * 3 / 4
  // = 1350000 ms, and 300 s gives 225000 ms, which leaves the last quarter for the request itself.
  // Second-infinite counts as 300 s, so such a subscription is still renewed; a grant without
  // TIMEOUT counts as 1800 s. In state 3 a refusal ends the subscription just as a 200 does, since
  // there is nothing left to keep.
  const Case cases[] = {
      {"first grant", 1, ok, "", SubscribeStep::Attach, 1800, 1350000},
      {"renewal granted 300", 2, Replace(ok, "1800", "300"), "s-1", SubscribeStep::Update, 300, 225000},
      {"renewal with another SID", 2, Replace(ok, "s-1", "s-2"), "s-1", SubscribeStep::SidMismatch, 300, 0},
      {"infinite", 1, Replace(ok, "Second-1800", "Second-infinite"), "", SubscribeStep::Attach, 300, 225000},
      {"no TIMEOUT", 1, Replace(ok, "TIMEOUT: Second-1800\r\n", ""), "", SubscribeStep::Attach, 1800, 1350000},
      {"no SID", 1, Replace(ok, "SID: uuid:s-1\r\n", ""), "", SubscribeStep::Ignore, 0, 0},
      {"refused", 1, "HTTP/1.1 412 Precondition Failed\r\n\r\n", "", SubscribeStep::Ignore, 0, 0},
      {"unsubscribed", 3, "HTTP/1.1 200 OK\r\n\r\n", "s-1", SubscribeStep::Unsubscribed, 0, 0},
      {"unsubscribe refused ends too", 3, "HTTP/1.1 412 Precondition Failed\r\n\r\n", "s-1",
       SubscribeStep::Unsubscribed, 0, 0},
      {"idle", 0, ok, "", SubscribeStep::Ignore, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SubscribeOutcome o = ApplySubscribeReply(c.state, U(c.header), U(c.held));
    EXPECT_EQ(o.step, c.step);
    // Timeout, renewal and SID belong to the two steps that store a grant. The numbers in the
    // other rows are not compared.
    if (c.step == SubscribeStep::Attach || c.step == SubscribeStep::Update) {
      EXPECT_EQ(o.timeout, c.timeout);
      EXPECT_EQ(o.renewalMs, c.renewal);
      EXPECT_EQ(N16(o.sid), "s-1");
    }
  }
}

// Unsubscribe checks its device before it looks for the service, and the two failures have their
// own codes: 6 for a device that cannot be identified, 16 for a service without a subscription.
TEST(CPSubscription, UnsubscribingAnUnknownServiceGives16) {
  SubscriptionManager manager(nullptr);
  ExternalUPnPDevice device;
  VXLString udn(u"uuid:d");
  device.SetUDN(&udn);
  VXLString id(u"urn:upnp-org:serviceId:ContentDirectory");
  // The device has a UDN but no description was parsed into it, so the service id finds nothing.
  EXPECT_EQ(manager.Unsubscribe(&device, &id), 16);
  EXPECT_EQ(manager.Unsubscribe(nullptr, &id), 6);
  ExternalUPnPDevice anonymous;
  // Without a UDN the device cannot be identified: the result is 6 although the service id, looked
  // up on its own, would have led to 16.
  EXPECT_EQ(manager.Unsubscribe(&anonymous, &id), 6);
}

// ValidateEventHeader returns the HTTP status to refuse with, 0 to accept, or 1 when the message
// is to be dropped without a reply.
TEST(CPEvents, UnicastHeaderTable) {
  const std::string ok =
      "NOTIFY /cb HTTP/1.1\r\nHOST: 10.0.0.1:52235\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:s-1\r\n"
      "SEQ: 0\r\n\r\n";
  // An absent NT or NTS is a malformed request, 400. One that is there with a wrong value is a
  // failed precondition, 412, and so are an absent or unknown SID and a SEQ that is absent or not
  // a number. The values are compared with case: upnp:Event is not upnp:event.
  const std::pair<std::string, int> cases[] = {
      {ok, 0},
      {Replace(ok, "SID: uuid:s-1\r\n", ""), 412},
      {Replace(ok, "uuid:s-1", "uuid:other"), 412},
      {Replace(ok, "NT: upnp:event\r\n", ""), 400},
      {Replace(ok, "upnp:event", "upnp:Event"), 412},
      {Replace(ok, "NTS: upnp:propchange\r\n", ""), 400},
      {Replace(ok, "upnp:propchange", "upnp:propChange"), 412},
      {Replace(ok, "SEQ: 0\r\n", ""), 412},
      {Replace(ok, "SEQ: 0", "SEQ: x"), 412},
  };
  // The lookup receives the SID without its uuid: prefix, the form in which subscriptions hold it.
  auto known = [](View sid) { return sid == u"s-1"; };
  for (const auto& [header, verdict] : cases) {
    SCOPED_TRACE(header);
    // The second argument says whether the control point holds any subscription at all; it decides
    // between a refusal and silence before the SID is looked up.
    EXPECT_EQ(ValidateEventHeader(U(header), true, known), verdict);
  }
  EXPECT_EQ(ValidateEventHeader(U(ok), false, known), 1);  // no subscription at all: no reply
  // No verdict is compared for the cut headers; the loop makes sure that the checks end for each
  // length, the empty header included.
  for (std::size_t cut = 0; cut < ok.size(); ++cut) ValidateEventHeader(U(ok.substr(0, cut)), true, known);
}

// Holds an argument whose value is escaped XML and one that is empty, the two forms of value that
// the checks after ResponseTable look at.
const std::string kBrowse =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>&lt;DIDL-Lite/&gt;"
    "</Result><NumberReturned>0</NumberReturned><TotalMatches></TotalMatches></u:BrowseResponse></s:Body>"
    "</s:Envelope>";
// The UPnP error sits in the detail element of an ordinary SOAP fault; ParseFault returns this
// errorCode and errorDescription, not the faultcode and faultstring above them.
const std::string kFault =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
    "<errorDescription>No such object</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";

// ParseActionResponse finds the action by the element inside Body: the name loses its Response
// ending, and the namespace declared for its prefix gives the service.
TEST(CPSoap, ResponseTable) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    const char* action;
    const char* service;
    std::size_t arguments;
  };
  // From urn:schemas-upnp-org:service:ContentDirectory:1 the service is ContentDirectory, without
  // the version; the control namespace of QueryStateVariable gives control-1-0. The prefix is free
  // as long as its namespace is declared: without xmlns:u the reply is refused. An action without
  // output arguments is a success with a count of 0, not a failure. In the row with the m prefix
  // the closing tag needs its own Replace, since the first one stops at the opening tag.
  const Case cases[] = {
      {"browse", kBrowse, true, "Browse", "ContentDirectory", 3},
      {"m prefix",
       Replace(Replace(Replace(kBrowse, "u:Browse", "m:Browse"), "/u:Browse", "/m:Browse"), "xmlns:u", "xmlns:m"), true,
       "Browse", "ContentDirectory", 3},
      {"query state variable",
       "<s:Envelope><s:Body><u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
       "<return>5</return></u:QueryStateVariableResponse></s:Body></s:Envelope>",
       true, "QueryStateVariable", "control-1-0", 1},
      {"no out arguments",
       "<s:Envelope><s:Body><u:StopResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"
       "</s:Body></s:Envelope>",
       true, "Stop", "AVTransport", 0},
      {"no namespace", Replace(kBrowse, " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"", ""), false, "",
       "", 0},
      {"no Body", "<s:Envelope><x/></s:Envelope>", false, "", "", 0},
      {"not xml", "garbage", false, "", "", 0},
      {"empty", "", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionReply reply;
    EXPECT_EQ(ParseActionResponse(U(c.body), &reply), c.ok);
    // After a refusal the content of reply is left unspecified, so it is not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(N16(reply.action), c.action);
    EXPECT_EQ(N16(reply.serviceType), c.service);
    EXPECT_EQ(reply.arguments.size(), c.arguments);
  }
  ActionReply reply;
  ASSERT_TRUE(ParseActionResponse(U(kBrowse), &reply));
  // The value comes back still escaped; turning &lt; into a bracket is left to whoever reads the
  // DIDL-Lite text.
  EXPECT_EQ(N16(reply.arguments[0].second), "&lt;DIDL-Lite/&gt;");
  // The empty TotalMatches keeps its place as the third argument. Dropping it would shift the
  // arguments behind it for a caller that reads by position.
  EXPECT_EQ(N16(reply.arguments[2].second), "");
}

// ParseFault has no return value: the two texts carry the outcome, and a body that holds no fault
// yields a code and a description of its own.
TEST(CPSoap, FaultTable) {
  struct Case {
    const char* name;
    std::string body;
    const char* code;
    const char* description;
  };
  // An element that is there but empty takes a default, 500 or Internal Server Error, each
  // independent of the other. With both elements gone the two texts stay empty. A body without a
  // recognisable fault gives code 8, and the blank at the end of its description is part of the
  // text. The Body prefix is matched with case, so S:Body counts as no fault.
  const Case cases[] = {
      {"fault", kFault, "701", "No such object"},
      {"empty code", Replace(kFault, "<errorCode>701</errorCode>", "<errorCode></errorCode>"), "500", "No such object"},
      {"empty description",
       Replace(kFault, "<errorDescription>No such object</errorDescription>", "<errorDescription/>"), "701",
       "Internal Server Error"},
      {"no error code element",
       Replace(kFault,
               "<errorCode>701</errorCode><errorDescription>No such object"
               "</errorDescription>",
               ""),
       "", ""},
      {"no body", "", "8", "Xml not found in Control request "},
      {"not a fault", kBrowse, "8", "Xml not found in Control request "},
      {"other Body prefix", Replace(Replace(kFault, "<s:Body>", "<S:Body>"), "</s:Body>", "</S:Body>"), "8",
       "Xml not found in Control request "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared anew for each row, so that a text which ParseFault leaves alone shows up as empty
    // and not as the value of the row before.
    Text code, description;
    ParseFault(U(c.body), &code, &description);
    EXPECT_EQ(N16(code), c.code);
    EXPECT_EQ(N16(description), c.description);
  }
}

// Every read stays in bounds (the unit label runs this under ASan), and a cut answer never
// gains arguments or turns into another fault than the whole one or the parse failures.
TEST(CPSoap, EveryTruncationIsSafe) {
  // Both bodies go through both parsers, so each parser also meets cut messages of the other kind.
  for (const std::string& whole : {kBrowse, kFault}) {
    ActionReply full;
    const bool fullParsed = ParseActionResponse(U(whole), &full);
    Text fullCode, fullDescription;
    ParseFault(U(whole), &fullCode, &fullDescription);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      ActionReply reply;
      if (ParseActionResponse(U(whole.substr(0, cut)), &reply)) {
        // A cut text may parse as a response only if the whole one does; otherwise the cut would
        // have turned a refusal into an answer.
        EXPECT_TRUE(fullParsed) << cut;
        // Fewer arguments than in the whole reply are accepted, since a cut can fall between two
        // of them.
        EXPECT_LE(reply.arguments.size(), full.arguments.size()) << cut;
      }
      Text code, description;
      ParseFault(U(whole.substr(0, cut)), &code, &description);
      const std::string got = N16(code);
      // For kFault a cut inside the number may not surface as 7 or 70, which would be different
      // errors. What may come back is the whole text's code, 500 for an empty code, 8 for no fault
      // found, or nothing.
      EXPECT_TRUE(got == N16(fullCode) || got == "500" || got == "8" || got.empty()) << cut << ": " << got;
    }
  }
}

// Accept keeps the last sequence number of each source and takes a message only when its number
// goes on from there, so a multicast event that arrives twice is handled once.
TEST(CPEvents, MulticastSequenceTable) {
  MulticastSeqTable table;
  // Traced in order: 5 is new and taken, the second 5 is a repeat, and UUID:A::SVC with 6 is the
  // same source in capitals and goes on from 5. Then 1 is old for source a but new for source b,
  // and 7 goes on from 6.
  const std::pair<const char*, long long> steps[] = {{"uuid:a::svc", 5}, {"uuid:a::svc", 5}, {"UUID:A::SVC", 6},
                                                     {"uuid:a::svc", 1}, {"uuid:b::svc", 1}, {"uuid:a::svc", 7}};
  const bool expected[] = {true, false, true, false, true, true};
  for (std::size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(table.Accept(U(steps[i].first), steps[i].second), expected[i]) << i;
  // The key wraps from 4294967295 to 1 and the sequence goes on.
  EXPECT_TRUE(table.Accept(u"uuid:b::svc", 4294967295LL));
  // Without the rule for the wrap, 1 would look older than 4294967295 and the source would stay
  // silent from then on. UPnP goes back to 1 and not to 0, because 0 marks the initial event.
  EXPECT_TRUE(table.Accept(u"uuid:b::svc", 1));
  EXPECT_TRUE(table.Accept(u"uuid:b::svc", 2));
  EXPECT_FALSE(table.Accept(u"uuid:b::svc", 1));  // after 2: an old sequence
  // Forget takes the UDN alone and drops the entries of that device whatever the service part is:
  // uuid:a removes uuid:a::svc, and uuid:b::svc is the one that stays.
  table.Forget(u"uuid:a");
  EXPECT_EQ(table.Size(), 1u);
  // Uses 7, the very number last taken from this source, so it is accepted just because the entry
  // is gone.
  EXPECT_TRUE(table.Accept(u"uuid:a::svc", 7));  // forgotten: new again
  // Sources come from the network, so their number has to be bounded. With 300 further UDNs the
  // table stops at kMaxSources instead of holding all 302.
  for (int i = 0; i < 300; ++i) table.Accept(U("uuid:" + std::to_string(i)), 1);
  EXPECT_EQ(table.Size(), MulticastSeqTable::kMaxSources);
}

// HandlerIds hands out ids from a block that belongs to one profile. With profile id 2 the block
// starts at 1020000 and runs to 1029997, which makes 9998 ids before it wraps.
TEST(CPHandlerIds, WrapSkipsIdsInUse) {
  HandlerIds ids;
  ids.Reset(2);
  EXPECT_EQ(ids.First(), 1020000);
  std::vector<int> seen;
  // With a null predicate no id counts as taken, so this run shows the plain sequence: 9999 calls,
  // one more than the block holds.
  for (int i = 0; i < 9999; ++i) seen.push_back(ids.Next(nullptr));
  EXPECT_EQ(seen.front(), 1020000);
  EXPECT_EQ(seen[9997], 1020000 + 9997);
  EXPECT_EQ(seen[9998], 1020000);  // wrapped
  // With the first ids still held by live handlers, the wrap skips them.
  ids.Reset(2);
  // Uses up the block once, so the next call starts again at 1020000. The predicate then calls
  // 1020000 to 1020002 taken, and the first free id is 1020003.
  for (int i = 0; i < 9998; ++i) ids.Next(nullptr);
  EXPECT_EQ(ids.Next([](int id) { return id < 1020003; }), 1020003);
  // Every id in use: none left.
  EXPECT_EQ(ids.Next([](int) { return true; }), -1);
}

// Relative URLs against a device's URLBase (when it has one) or its LOCATION.
TEST(CPDescription, RelativeUrlsAndEmbeddedDevices) {
  // The word URLBASE marks the place where each row puts its URLBase element, or nothing at all.
  // The root is a Basic device, so the media server can be found only as an embedded device.
  const std::string desc =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion>URLBASE<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
      "<friendlyName>Box</friendlyName><UDN>uuid:root</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:"
      "service:Dummy:1</serviceType><serviceId>urn:upnp-org:serviceId:Dummy</serviceId><SCPDURL>dummy.xml</SCPDURL>"
      "<controlURL>/ctl/dummy</controlURL><eventSubURL>/evt/dummy</eventSubURL></service></serviceList>"
      "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Inner"
      "</friendlyName><UDN>uuid:inner</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
      "ContentDirectory:1</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>"
      "/cds.xml</SCPDURL><controlURL>ctl/cds</controlURL><eventSubURL>/evt/cds</eventSubURL></service></serviceList>"
      "</device></deviceList></device></root>";
  struct Case {
    const char* urlBase;
    const char* url;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"", "dummy.xml", "10.0.0.7:8200", "/dev/dummy.xml"},
      {"", "/ctl/dummy", "10.0.0.7:8200", "/ctl/dummy"},
      {"<URLBase>http://10.0.0.9:52235/</URLBase>", "dummy.xml", "10.0.0.9:52235", "/dummy.xml"},
      {"<URLBase>http://10.0.0.9:52235/</URLBase>", "/ctl/dummy", "10.0.0.9:52235", "/ctl/dummy"},
      {"", "http://10.0.0.8:1/x", "10.0.0.8:1", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.urlBase) + " " + c.url);
    ExternalUPnPDevice device;
    auto text = upnptest::W(Replace(desc, "URLBASE", c.urlBase));
    ASSERT_EQ(device.ParseDeviceDescFile(text.get(), 0), 0);
    auto location = upnptest::W("http://10.0.0.7:8200/dev/desc.xml");
    device.SetLocation(location.get());
    ASSERT_NE(device.GetEmbeddedDeviceList(), nullptr);
    ASSERT_EQ(device.GetEmbeddedDeviceList()->GetCount(), 1);
    auto target = upnptest::W("urn:schemas-upnp-org:device:MediaServer");
    // The query has no version, the description says MediaServer:1, and the root is of another
    // type: the match has to come from the embedded list.
    EXPECT_TRUE(device.HasEmbeddedDeviceOfType(target.get()));
    Text host, path;
    auto url = upnptest::W(c.url);
    // HostAndPath receives the URL and the device; the base is chosen from what the device holds,
    // so the location has to be set before this call.
    ASSERT_TRUE(cpdetail::HostAndPath(&device, url.get(), &host, &path));
    EXPECT_EQ(N16(host), c.host);
    EXPECT_EQ(N16(path), c.path);
  }
}

}  // namespace

namespace {

// Queries on the control point's own description: argument prefixes, state variables.
TEST(CPQueries, OwnDescriptionDetails) {
  // The file name joins service name and version, RenderingControl and 2. It has to lie beside
  // cp.xml before InitUPnPCPDevice runs, since that call reads it.
  upnptest::TempDir dir;
  // The own services' SCPDs are read with the description: their actions and variables answer.
  dir.Write(
      "RenderingControl2.xml",
      "<scpd><actionList><action><name>GetVolume</name><argumentList><argument><name>InstanceID</name><direction>in"
      "</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument><argument><name>"
      "CurrentVolume</name><direction>out</direction><relatedStateVariable>Volume</relatedStateVariable><retval/>"
      "</argument></argumentList></action></actionList><serviceStateTable><stateVariable sendEvents=\"no\"><name>"
      "Volume</name><dataType>ui2</dataType><allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1"
      "</step></allowedValueRange></stateVariable><stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_InstanceID"
      "</name><dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>");
  const std::string path = dir.Write(
      "cp.xml",
      "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<friendlyName>CP</friendlyName><UDN>uuid:cp</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:"
      "service:RenderingControl:2</serviceType><serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
      "</service></serviceList></device></root>");
  UPnPCPDevice cp(upnptest::W(path).get());
  // 302 is the success code of this call, not 0.
  ASSERT_EQ(cp.InitUPnPCPDevice(nullptr, upnptest::W(path).get()), 302);
  // The type to look for comes from the control point's own description, with the version taken
  // off.
  EXPECT_EQ(N16(cp.TargetType()), "urn:schemas-upnp-org:device:MediaRenderer");
  auto type = upnptest::W("RenderingControl");
  auto action = upnptest::W("GetVolume");
  // The first parameter picks the own description, in which case no UDN is needed; false would
  // pick a discovered device by its UDN. The argument name matches as a prefix and without regard
  // to case, so inst finds InstanceID.
  auto argument = cp.GetArgumentInfo(true, nullptr, type.get(), action.get(), upnptest::W("inst").get());
  ASSERT_NE(argument, nullptr);
  EXPECT_EQ(N16(argument->name), "InstanceID");
  // Direction 1 stands for in.
  EXPECT_EQ(argument->direction, 1);
  auto retval = cp.GetArgumentInfo(true, nullptr, type.get(), action.get(), upnptest::W("Current").get());
  ASSERT_NE(retval, nullptr);
  EXPECT_EQ(retval->retval, 1);
  // Volumes is not the beginning of InstanceID or CurrentVolume, so there is no match. That Volume
  // occurs at the end of CurrentVolume does not count.
  EXPECT_EQ(cp.GetArgumentInfo(true, nullptr, type.get(), action.get(), upnptest::W("Volumes").get()), nullptr);
  auto variables = cp.GetStateVariableList(true, nullptr, type.get());
  ASSERT_NE(variables, nullptr);
  EXPECT_EQ(variables->size(), 2u);
  // State variables are found without regard to case as well: volume gives the record of Volume,
  // with its range and data type.
  auto volume = cp.GetStateVariableDetail(true, nullptr, type.get(), upnptest::W("volume").get());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->maximum, 100);
  EXPECT_EQ(N16(volume->dataType), "ui2");
  auto actions = cp.GetActionList(true, nullptr, type.get());
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->size(), 1u);
  // A discovered-device query for an unknown device gives nothing.
  EXPECT_EQ(cp.GetActionList(false, upnptest::W("uuid:none").get(), type.get()), nullptr);
  // A service whose SCPD is missing: the parser's error, and no control point.
  upnptest::TempDir bare;
  // Copies the same description into a directory of its own, without the SCPD. The file beside it
  // is then the one difference from the successful start above.
  const std::string alone = bare.Write("cp.xml", upnptest::ReadFile(path));
  UPnPCPDevice without(upnptest::W(alone).get());
  EXPECT_EQ(without.InitUPnPCPDevice(nullptr, upnptest::W(alone).get()), 1);
}

}  // namespace

namespace {

// The callbacks are plain functions without an object to write to, so they share this list. It
// lives as long as the process, which is why the test clears it before the notices it wants to
// compare.
std::vector<std::tuple<int, int, int>> g_notices;  // entry, code, detail
// Stands behind commandResponse and marks its notices with 3. The receiver of a notice owns the
// list and has to free it with GCPFreeNoticeList.
void Record3(int, int, int code, int detail, VXLList* list) {
  g_notices.emplace_back(3, code, detail);
  GCPFreeNoticeList(list);
}
// Stands behind deviceInfo and marks its notices with 1, so the shared list shows which of the two
// callbacks ran. It frees the list in the same way.
void Record1(int, int, int code, int detail, VXLList* list) {
  g_notices.emplace_back(1, code, detail);
  GCPFreeNoticeList(list);
}

// The profile's command table and notices, without a network.
TEST(CPProfile, CommandsAndNotices) {
  upnptest::TempDir dir;
  dir.Write("ContentDirectory1.xml", kSmallScpd);
  const std::string path = dir.Write(
      "cp.xml",
      "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<friendlyName>CP</friendlyName><UDN>uuid:cp</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:"
      "service:ContentDirectory:1</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
      "</service></serviceList></device></root>");
  GenericCPProfile profile;
  // The braces set the entries to null, so the two callbacks assigned next are the only ones the
  // profile can call.
  UICallbackInit table{};
  table.commandResponse = Record3;
  table.deviceInfo = Record1;
  ASSERT_EQ(profile.InitGenericCPProfile(upnptest::W(path).get(), &table), 302);
  auto w = [](const char* t) { return upnptest::W(t); };
  VXLList* response = nullptr;
  struct Case {
    const char* type;
    const char* action;
    int result;
  };
  // The service type chooses the route: GetDeviceInfo under DeviceService is answered by the
  // profile and gives 6 for the unknown uuid:x, whereas under ContentDirectory it is a SOAP action
  // and gives 2 for want of a body. An empty type goes the SOAP way too.
  const Case cases[] = {
      {"urn:x:DeviceService", "GetDeviceInfo", 6},         // no such device
      {"urn:x:DeviceService", "GetDeviceList", 6},         // none described yet
      {"urn:x:DeviceService", "Rescan", 0},                // not the scan command
      {"urn:x:DeviceService", "GetDMPrStateVariable", 2},  // printer variable of an unknown device
      {"urn:x:DeviceService", "GetUserAgent", 400},
      {"urn:x:DeviceService", "Unknown", 400},
      {"urn:schemas-upnp-org:service:ContentDirectory", "GetDeviceInfo", 2},  // a SOAP action: no body
      {"", "Browse", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.action);
    EXPECT_EQ(
        profile.HandleActionInvoke(w("uuid:x").get(), w(c.type).get(), w(c.action).get(), nullptr, nullptr, &response),
        c.result);
    // None of these commands builds an answer, and the out pointer has to stay null, or the caller
    // would take it for a list to free.
    EXPECT_EQ(response, nullptr);
  }
  g_notices.clear();
  // A device of another type gives 4 and no notice; ours gives notice 0.
  EXPECT_EQ(profile.HandleDeviceNotification(w("uuid:r").get(), w("R").get(), CP_DEVICE_ADDED,
                                             w("urn:schemas-upnp-org:device:MediaRenderer:1").get(), nullptr),
            4);
  EXPECT_EQ(profile.HandleDeviceNotification(w("uuid:s").get(), w("S").get(), CP_DEVICE_ADDED,
                                             w("urn:schemas-upnp-org:device:MediaServer:1").get(), nullptr),
            0);
  // An error answer with an empty description: detail 402; with both texts: the code.
  int context = 0;
  // The return value 2 does not mean silence: a notice with detail 402 goes out all the same, so
  // the command still gets its answer.
  EXPECT_EQ(profile.HandleActionErrorResponse(&context, w("Browse").get(), w("701").get(), w("").get(), 0), 2);
  EXPECT_EQ(profile.HandleActionErrorResponse(&context, w("Browse").get(), w("701").get(), w("No such").get(), 0), 0);
  // An error for a socket with no pending action.
  EXPECT_EQ(profile.HandleActionErrorResponse(12345, w("801").get(), w("Action Timeout").get(), 0), 1);
  // Five calls, three notices: the renderer and the unknown socket leave no trace, the media
  // server gives {1, 0, 0}, and the two errors share code 51 and differ in the detail.
  const std::vector<std::tuple<int, int, int>> expected = {{1, 0, 0}, {3, 51, 402}, {3, 51, 701}};
  EXPECT_EQ(g_notices, expected);
}

}  // namespace

namespace {

// The unicast event path: SEQ bookkeeping on the subscription and the event list it builds.
TEST(CPEvents, UnicastSequenceAndList) {
  // One control point, one listed device, and subscriptions on its single service. The events are
  // handed straight to CPReceiveUnicastEvent, so no socket takes part.
  upnptest::TempDir dir;
  dir.Write("ContentDirectory1.xml", kSmallScpd);
  const std::string path = dir.Write(
      "cp.xml",
      "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<UDN>uuid:cp</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
      "</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId></service></serviceList>"
      "</device></root>");
  UPnPCPDevice cp(upnptest::W(path).get());
  ASSERT_EQ(cp.InitUPnPCPDevice(nullptr, upnptest::W(path).get()), 302);
  // Allocated with new and not freed by the test, because AddDevice hands it to the control point
  // below.
  auto* device = new ExternalUPnPDevice();
  auto text = upnptest::W(
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:d</UDN>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><serviceId>"
      "urn:upnp-org:serviceId:ContentDirectory</serviceId><eventSubURL>/evt</eventSubURL></service></serviceList>"
      "</device></root>");
  ASSERT_EQ(device->ParseDeviceDescFile(text.get(), 0), 0);
  auto* service = static_cast<UPnPService*>(device->GetServiceList()->GetFirst());
  auto scpd = upnptest::W(
      "<scpd><serviceStateTable><stateVariable><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>"
      "</serviceStateTable></scpd>");
  // The service needs its state table before the first event, since the value of an event is
  // stored in the variable of that name.
  ASSERT_EQ(service->ParseServiceDescFile(scpd.get()), 0);
  auto* subscription = new UPnPSubscription();
  subscription->SetSID(upnptest::W("s-1").get());
  // As an unsigned number -1 is 4294967295, the highest SEQ, which lets the first event below test
  // the wrap.
  subscription->SetEventKey(0xffffffffu);  // K = -1
  service->AddSubscription(subscription);
  ASSERT_EQ(cp.AddDevice(device), 0);

  // Builds a complete NOTIFY with the given SEQ and SID and returns the verdict of
  // CPReceiveUnicastEvent. The prefix uuid: is added here, so the callers pass the SID as the
  // subscription holds it.
  auto event = [&](const std::string& seq, const std::string& sid, VXLLinkedList** list) {
    HTTPInfo message;
    message.SetPort(-1);  // no reply is sent
    message.SetHeader(upnptest::W("NOTIFY /cb HTTP/1.1\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:" + sid +
                                  "\r\nSEQ: " + seq + "\r\n\r\n")
                          .get());
    message.SetBody(upnptest::W("<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
                                "<SystemUpdateID>7</SystemUpdateID></e:property></e:propertyset>")
                        .get());
    return CPReceiveUnicastEvent(&cp, &message, list);
  };
  // The list holds three items in a fixed order: the SID with its prefix, the event key as text,
  // and the list of changed variables. MoveFirst followed by MoveNext lands on the second.
  auto keyOf = [](VXLLinkedList* list) {
    list->MoveFirst();
    return upnptest::N(static_cast<VXLString*>(list->MoveNext()));
  };
  // Frees the three items by their own kinds, two strings and one argument list, then the list
  // itself. The casts depend on the order in which the list was built.
  auto release = [](VXLLinkedList* list) {
    if (list == nullptr) return;
    list->MoveFirst();
    delete static_cast<VXLString*>(list->GetCurrent());
    delete static_cast<VXLString*>(list->MoveNext());
    FreeArgumentListList(static_cast<VXLLinkedList*>(list->MoveNext()));
    list->Clear();
    delete list;
  };
  // SEQ equal to K = -1: key 1 reported and stored; the variable takes the value.
  VXLLinkedList* list = nullptr;
  // SEQ 4294967295 equals the stored key, so the key moves on; past the highest number that is 1
  // and not 0. The reported key is the new one.
  ASSERT_EQ(event("4294967295", "s-1", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(upnptest::N(static_cast<VXLString*>(list->GetFirst())), "uuid:s-1");
  EXPECT_EQ(keyOf(list), "1");
  EXPECT_EQ(subscription->GetEventKey(), 1u);
  EXPECT_EQ(upnptest::N(service->FindStateVariable(upnptest::W("SystemUpdateID").get())->ValueRef()), "7");
  release(list);
  // Another SEQ: accepted, key unchanged.
  ASSERT_EQ(event("9", "s-1", &list), 0);
  EXPECT_EQ(keyOf(list), "1");
  EXPECT_EQ(subscription->GetEventKey(), 1u);
  release(list);
  // Unknown SID: 412 (no grant awaited), nothing built.
  EXPECT_EQ(event("1", "s-2", &list), 412);
  // release got the pointer by value, so list still held the old address; null here means that the
  // refused call reset it.
  EXPECT_EQ(list, nullptr);
  // A second subscription of the service (a new SUBSCRIBE beside an older one) is found by its
  // own SID, not only the first of the list.
  auto* second = new UPnPSubscription();
  second->SetSID(upnptest::W("s-2").get());
  service->AddSubscription(second);
  // SEQ 0 moves the key of the new subscription to 1, just as an expected number does, so a fresh
  // subscription starts out waiting for 0.
  ASSERT_EQ(event("0", "s-2", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(upnptest::N(static_cast<VXLString*>(list->GetFirst())), "uuid:s-2");
  EXPECT_EQ(second->GetEventKey(), 1u);
  EXPECT_EQ(subscription->GetEventKey(), 1u);  // the first one's key untouched
  release(list);
  // Once the first is removed, its SID is refused and the second's still taken.
  service->RemoveSubscription(subscription);
  EXPECT_EQ(event("1", "s-1", &list), 412);
  ASSERT_EQ(event("1", "s-2", &list), 0);
  // SEQ 1 equals the key left by the event before, so it moves on to 2. Removing the first
  // subscription has not disturbed that count.
  EXPECT_EQ(second->GetEventKey(), 2u);
  release(list);
}

}  // namespace

namespace {

// What a receiver reports to its owner; a device handed over for its description is freed.
class ReceiverReports : public StatusNotifier {
 public:
  // Stores the event and the code inside its data, or -1 when it comes without data. GetData is
  // treated as a device for EVENT_GET_DESCRIPTION alone; with other events it may hold something
  // else and is left alone.
  void NotifyServiceStatus(int code, int, ProfileEventData* data) override {
    codes.push_back({code, data != nullptr ? data->GetCode() : -1});
    if (code == EVENT_GET_DESCRIPTION && data != nullptr) delete static_cast<ExternalUPnPDevice*>(data->GetData());
  }
  // In the order of arrival, so a test can compare the whole course of events and not just the
  // last one.
  std::vector<std::pair<int, int>> codes;
};

// Once a receiver has asked for its device's description, a packet it cannot use is dropped:
// the device leaves only by byebye (with its notice) or expiry.
TEST(CPSsdp, MalformedPacketDoesNotEndTheDevice) {
  upnptest::TempDir dir;
  const std::string path = dir.Write(
      "cp.xml",
      "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<UDN>uuid:cp</UDN></device></root>");
  UPnPCPDevice cp(upnptest::W(path).get());
  ASSERT_EQ(cp.InitUPnPCPDevice(nullptr, upnptest::W(path).get()), 302);
  ReceiverReports owner;
  SSDPCPReceiver receiver(&owner, &cp);
  // Hands a header to the receiver as if it had been read from a socket; -1 takes the place of the
  // descriptor, as there is none.
  auto feed = [&](const std::string& header) {
    HTTPInfo message;
    message.SetHeader(upnptest::W(header).get());
    receiver.ProcessSocketReadEvent(-1, &message);
  };
  // The first usable announcement makes the receiver ask for the description, exactly once.
  feed(kAlive);
  ASSERT_EQ(owner.codes, (std::vector<std::pair<int, int>>{{EVENT_GET_DESCRIPTION, 0}}));
  // Carries the UDN from the USN of kAlive, so that the later packets concern a device that is
  // already listed.
  auto* device = new ExternalUPnPDevice();
  auto text = upnptest::W(
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<UDN>uuid:4d696e69-444c-164e-9d41-b827eb000001</UDN></device></root>");
  ASSERT_EQ(device->ParseDeviceDescFile(text.get(), 0), 0);
  ASSERT_EQ(cp.AddDevice(device), 0);
  // Forgets the request for the description, so the loop can demand that nothing at all is
  // reported.
  owner.codes.clear();
  // An announcement without LOCATION, one with an unknown NTS, and a byebye whose first line is
  // not HTTP/1.1. The third matters most: it names the right device and asks for its removal, yet
  // may not be obeyed.
  for (const std::string& bad :
       {Replace(kAlive, "LOCATION: http://10.0.0.5:8200/rootDesc.xml\r\n", ""), Replace(kAlive, "ssdp:alive", "x"),
        Replace(Replace(kAlive, "ssdp:alive", "ssdp:byebye"), "HTTP/1.1", "HTTP/9")}) {
    feed(bad);
    EXPECT_TRUE(owner.codes.empty()) << bad;
  }
  EXPECT_EQ(cp.Devices().size(), 1u);
  // The same byebye with an intact first line is obeyed, which shows that the silence above came
  // from the defects and not from a receiver that had stopped listening.
  feed(Replace(kAlive, "ssdp:alive", "ssdp:byebye"));
  EXPECT_EQ(owner.codes, (std::vector<std::pair<int, int>>{{EVENT_SSDP_RECEIVER_DONE, CP_DEVICE_REMOVED}}));
}

}  // namespace

namespace {

// The action record: setters copy, a missing text leaves the field empty, and the control URL is
// made absolute against URLBase, the location or, without both, the device's address.
TEST(CPSoap, RequestRecordBuildsTheAbsoluteControlURL) {
  struct Case {
    const char* location;
    const char* urlBase;
    const char* control;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080/dev/desc.xml", nullptr, "ctl/x", "10.0.0.5:8080", "/dev/ctl/x"},
      {"http://10.0.0.5:8080/dev/desc.xml", nullptr, "/ctl/x", "10.0.0.5:8080", "/ctl/x"},
      {"http://10.0.0.5:8080/dev/desc.xml", "http://10.0.0.6:9/", "ctl/x", "10.0.0.6:9", "/ctl/x"},
      {"http://10.0.0.5:8080/dev/desc.xml", nullptr, "http://10.0.0.7:1/c", "10.0.0.7:1", "/c"},
      {nullptr, nullptr, "/ctl/x", "10.0.0.9:49152", "/ctl/x"},  // from the device's IP and port
      {"http://10.0.0.5:8080/dev/desc.xml", nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.location ? c.location : "-") + " " + (c.control ? c.control : "-"));
    UPnPSOAPRequest r;
    // The address is set for each row, so the rows with a location also show that it is not used
    // while something better is there.
    r.setUPnPDeviceIP(upnptest::W("10.0.0.9").get());
    r.setUPnPDevicePort(49152);
    // Keeps a null text null, so that setAbsolutePath sees an absent value and not an empty
    // string.
    auto w = [](const char* t) { return t != nullptr ? upnptest::W(t) : nullptr; };
    r.setAbsolutePath(w(c.location).get(), w(c.urlBase).get(), w(c.control).get());
    EXPECT_EQ(N16(r.getHost()), c.host);
    EXPECT_EQ(N16(r.getRelativePath()), c.path);
  }
  UPnPSOAPRequest r;
  r.setAbsolutePath(nullptr, nullptr, upnptest::W("/ctl").get());  // neither location nor address
  EXPECT_TRUE(r.getHost().empty());
  r.setServiceType(upnptest::W("urn:schemas-upnp-org:service:ContentDirectory").get());
  r.setServiceVersion(upnptest::W("1").get());
  r.setSoapActionName(upnptest::W("Browse").get());
  r.setSoapBody(upnptest::W("<ObjectID>0</ObjectID>").get());
  EXPECT_EQ(N16(r.getServiceType()), "urn:schemas-upnp-org:service:ContentDirectory");
  EXPECT_EQ(N16(r.getServiceVersion()), "1");
  EXPECT_EQ(N16(r.getSoapActionName()), "Browse");
  EXPECT_EQ(N16(r.getSoapBody()), "<ObjectID>0</ObjectID>");
  // Null clears the body set before; a record that is used again cannot send the old text by
  // accident.
  r.setSoapBody(nullptr);
  EXPECT_TRUE(r.getSoapBody().empty());
  EXPECT_EQ(r.getUPnPDevicePort(), 0);
  // A request without a device address or control URL is refused before anything is sent.
  UPnPCPDevice cp(nullptr);
  // Passes a copy of r, which has a control URL but neither host nor port. The control point was
  // never initialised, so a request that got past the check would have nothing to work with.
  EXPECT_EQ(cp.VXLSendSOAPRequestPacket(std::make_unique<UPnPSOAPRequest>(r)), -1);
}

// A listed device's services as short records; the own description's too; the device list and
// the user agent as the profile reads them.
TEST(CPQueries, ServiceInfoListsDeviceListAndUserAgent) {
  // The descriptions here are read in two ways: as the control point's own services and as those
  // of a listed device. Both give the type without its version and the version as a text of its
  // own.
  upnptest::TempDir dir;
  dir.Write("ContentDirectory1.xml", kSmallScpd);
  dir.Write("ConnectionManager2.xml", kSmallScpd);
  const std::string path = dir.Write(
      "cp.xml",
      "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<UDN>uuid:cp</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
      "</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId></service><service>"
      "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:2</serviceType><serviceId>urn:upnp-org:"
      "serviceId:ConnectionManager</serviceId></service></serviceList></device></root>");
  UPnPCPDevice cp(upnptest::W(path).get());
  // Before InitUPnPCPDevice there is no list, hence null; afterwards there is one and it is empty.
  // A caller has to handle both.
  EXPECT_EQ(cp.GetDeviceList(), nullptr);  // not set up yet
  EXPECT_EQ(cp.GetUserAgent(), nullptr);
  ASSERT_EQ(cp.InitUPnPCPDevice(nullptr, upnptest::W(path).get()), 302);
  std::unique_ptr<VXLString> agent = cp.GetUserAgent();
  EXPECT_EQ(upnptest::N(agent.get()), "Corvane User-Agent DLNADOC/1.50");
  ASSERT_NE(cp.GetDeviceList(), nullptr);
  EXPECT_TRUE(cp.GetDeviceList()->empty());

  // Read from the control point's own description, in the order of its service list, so index 1 is
  // ConnectionManager.
  auto own = cp.VXLGetDeviceServiceInfoListMA();
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ(N16((*own)[1].serviceType), "urn:schemas-upnp-org:service:ConnectionManager");
  EXPECT_EQ(N16((*own)[1].serviceId), "urn:upnp-org:serviceId:ConnectionManager");
  EXPECT_EQ(N16((*own)[1].version), "2");

  auto* device = new ExternalUPnPDevice();
  auto text = upnptest::W(
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:d</UDN>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:3</serviceType><serviceId>"
      "urn:upnp-org:serviceId:CDS</serviceId></service></serviceList><deviceList><device><deviceType>urn:schemas-"
      "upnp-org:device:Basic:1</deviceType><UDN>uuid:e</UDN></device></deviceList></device></root>");
  ASSERT_EQ(device->ParseDeviceDescFile(text.get(), 0), 0);
  // The query answers for available devices only, so the flag has to be set before the services
  // can be read.
  device->SetAvailable(1);
  ASSERT_EQ(cp.AddDevice(device), 0);
  auto services = cp.VXLGetExternalDeviceServiceInfoListMA(upnptest::W("uuid:d").get());
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(services->size(), 1u);  // the root's own: the embedded device's are not included
  EXPECT_EQ(N16((*services)[0].serviceType), "urn:schemas-upnp-org:service:ContentDirectory");
  EXPECT_EQ(N16((*services)[0].serviceId), "urn:upnp-org:serviceId:CDS");
  EXPECT_EQ(N16((*services)[0].version), "3");
  // The embedded device has no services, and the answer is null rather than an empty list, the
  // same as for an unknown UDN.
  EXPECT_EQ(cp.VXLGetExternalDeviceServiceInfoListMA(upnptest::W("uuid:e").get()), nullptr);  // none
  EXPECT_EQ(cp.VXLGetExternalDeviceServiceInfoListMA(upnptest::W("uuid:none").get()), nullptr);
  // Taking the flag away hides the services but does not remove the device: the list still has one
  // entry, which can become available again.
  device->SetAvailable(0);
  EXPECT_EQ(cp.VXLGetExternalDeviceServiceInfoListMA(upnptest::W("uuid:d").get()), nullptr);
  ASSERT_EQ(cp.GetDeviceList()->size(), 1u);
  EXPECT_EQ(upnptest::N(cp.GetDeviceList()->front()->UDNRef()), "uuid:d");
  HTTPInfo icon;
  cp.GetIconRequestReceived(&icon);  // a control point serves no icons: nothing changes
  EXPECT_EQ(cp.GetDeviceList()->size(), 1u);
}

// The profile's Start runs the control point's start: handler ids from the profile id.
TEST(CPProfile, StartTakesHandlerIdsFromTheProfileId) {
  upnptest::TempDir dir;
  const std::string path = WriteServerSeeker(dir);
  GenericCPProfile profile;
  UICallbackInit table{};
  ASSERT_EQ(profile.InitGenericCPProfile(upnptest::W(path).get(), &table), 302);
  // The id has to be set before Start, which derives the first handler id from it: profile 2 gives
  // 1020000.
  profile.SetId(2);
  EXPECT_EQ(profile.Start(), 0);
  // NextServiceId hands the id out, so the call after Stop gives the one behind it. Had Stop reset
  // the counter, 1020000 would come a second time.
  EXPECT_EQ(profile.ControlPoint()->NextServiceId(), 1020000);
  EXPECT_EQ(profile.Stop(), 0);
  EXPECT_EQ(profile.ControlPoint()->NextServiceId(), 1020001);  // stopping changes nothing
}

// A CPProfile that records the sockets it is told were closed and the device notices.
class ClosedSockets : public CPProfile {
 public:
  std::vector<int> closed;
  std::vector<std::pair<int, std::string>> devices;  // {16 or 17, UDN}
  int Start() override { return 0; }
  int Stop() override { return 0; }
  std::unique_ptr<VXLString> GetName() override { return std::make_unique<VXLString>(u"test"); }
  int GetType() override { return 0; }
  void SetId(int) override {}
  int GetId() override { return 1; }
  void SocketClosed(int, int socket) override { closed.push_back(socket); }
  void HandleNICNotification(int, VXLString*) override {}
  // Returns 0, the value for a notice that was accepted, and keeps type and UDN; the other details
  // are not recorded.
  int HandleDeviceNotification(const VXLString* udn, const VXLString*, int type, const VXLString*,
                               VXLLinkedList*) override {
    devices.emplace_back(type, upnptest::N(udn));
    return 0;
  }
  int HandleEventNotification(const VXLString*, const VXLString*, VXLLinkedList*) override { return 0; }
  int HandleEventNotification(VXLLinkedList*, const VXLString*, const VXLString*) override { return 0; }
  int HandleActionResponse(SOAPResponseInfo*) override { return 0; }
  int HandleActionErrorResponse(int, const VXLString*, const VXLString*, int) override { return 0; }
};

// The transport forwarders: a text body sent chunked on a connection, its end reported to the
// profile, the connection closed; requests without a target or a header are refused.
TEST(CPTransport, FileRequestIsSentItsEndReportedAndTheConnectionClosed) {
  upnptest::TempDir dir;
  // Points the private directory at the temporary one. The 1 overwrites a value that is already
  // set, and the variable stays set for the rest of the process.
  setenv("VXL_PRIVATE_DIR", dir.path().c_str(), 1);
  const std::string path = WriteServerSeeker(dir);
  // Declared before cp and so destroyed after it; the control point keeps reporting to the profile
  // for as long as it exists.
  ClosedSockets profile;
  UPnPCPDevice cp(upnptest::W(path).get());
  ASSERT_EQ(cp.InitUPnPCPDevice(&profile, upnptest::W(path).get()), 302);
  VXLString header(u"NOTIFY /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  VXLString text(u"body");
  VXLString peer(u"10.0.0.5");
  // Four refusals with -1, one absent part in each: the socket, the header, the host, the header
  // again. They come before the socket pair, so nothing can have been sent.
  EXPECT_EQ(cp.SendFileRequest(0, nullptr, &text, 0, 0, 4, 0, -1, &header), -1);
  EXPECT_EQ(cp.SendFileRequest(0, nullptr, &text, 0, 0, 4, 0, 5, nullptr), -1);
  EXPECT_EQ(cp.SendChunkedRequest(0, nullptr, &text, 0, 0, 4, 0, &header, nullptr, 80), -1);
  EXPECT_EQ(cp.SendChunkedRequest(0, nullptr, &text, 0, 0, 4, 0, nullptr, &peer, 80), -1);

  int fds[2];
  // The control point writes to fds[0] and the test reads from fds[1]. Both are set to
  // non-blocking, since one thread plays both sides and a blocking read would wait for data that
  // nobody else could send.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ASSERT_EQ(cp.SendFileRequest(0, nullptr, &text, 0, 0, 4, 0, fds[0], &header), fds[0]);
  std::string got;
  char buffer[4096];
  // Does the work of the network loop by hand: it calls the send handler until the handler is
  // gone, which marks the end of the transfer. The limit of 100 rounds keeps a transfer that never
  // ends from hanging the test.
  for (int i = 0; i < 100 && HTTPTClientManager::GetInstance()->FindHandler(fds[0]) != nullptr; ++i) {
    HTTPTClientManager::GetInstance()->CallSendHandler(fds[0]);
    // Reads until nothing is left; on the non-blocking socket that shows as -1, which ends the
    // inner loop and not the transfer.
    for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  }
  // After the header comes one chunk, its length 4 and the four letters, and then the chunk of
  // length 0 that ends a chunked body.
  EXPECT_EQ(got, "NOTIFY /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
  EXPECT_EQ(profile.closed, std::vector<int>{fds[0]});  // the end reached the control point
  EXPECT_EQ(cp.CloseClientConnection(fds[0]), 0);
  char c = 0;
  // A read of 0 is the end of the stream, so fds[0] has really been closed; an open but idle
  // connection would give -1. That is why the test closes only fds[1].
  EXPECT_EQ(read(fds[1], &c, 1), 0);  // closed by its owner
  close(fds[1]);
  // The singletons outlive the control point. Destroying them here keeps handlers of this test
  // from reaching the next one in the same process.
  HTTPTClientManager::DestroyInstance();
  HTTPTClient::DestroyInstance();
  HTTPManager::DestroyInstance();
}

// The record helpers: cleared frees, pair copies and the detail-record freers.
TEST(GPInterface, ClearedFreesPairCopiesAndDetailFreers) {
  // The freeing functions report 2 for null and 0 for a record that was freed, the same convention
  // as GPFreeDeviceInfo and GPFreeServiceInfo below.
  EXPECT_EQ(GPFreeParamCleared(nullptr), 2);
  EXPECT_EQ(GPFreeParamWithTextCleared(nullptr), 2);
  const int one = 1;
  // A number is passed by address and a text directly; the type tag tells GPCreateParam which of
  // the two the pointer means, so tag and pointer have to agree.
  EXPECT_EQ(GPFreeParamCleared(GPCreateParam(u"ID", &one, GP_PARAM_INT)), 0);
  EXPECT_EQ(GPFreeParamWithTextCleared(GPCreateParam(u"Command", u"Browse", GP_PARAM_TEXT)), 0);

  VXLLinkedList headers;
  headers.Append(new ArgumentList(upnptest::W("X-EXTRA").get(), upnptest::W("yes").get()));
  // A header without a value becomes an empty text in the copy, so readers of the copied pairs
  // need no check for null.
  headers.Append(new ArgumentList(upnptest::W("X-EMPTY").get(), nullptr));
  VXLList* copied = GPCopyNameValuePairs(&headers);
  ASSERT_NE(copied, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Stops at a node without data as well as at the end of the chain, so an empty head node is not
  // taken for a pair.
  for (VXLList* n = copied; n != nullptr && n->data != nullptr; n = n->next) {
    auto* p = static_cast<GPNameValue*>(n->data);
    pairs.emplace_back(N16(p->name), N16(p->value));
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"X-EXTRA", "yes"}, {"X-EMPTY", ""}}));
  GPFreeParamList(copied);
  // The originals are freed after the copies, each by its own function: the two lists share no
  // memory, so the caller of GPCopyNameValuePairs has to free both.
  ClearOwned<ArgumentList>(headers);
  EXPECT_EQ(GPCopyNameValuePairs(&headers), nullptr);  // nothing to copy

  EXPECT_EQ(GPFreeDeviceInfo(nullptr), 2);
  EXPECT_EQ(GPFreeServiceInfo(nullptr), 2);
  auto info = std::make_unique<CPDeviceDetailInfo>();
  info->icons.push_back(CPIconInfo{u"image/png", u"http://a/i.png", u"1", u"1", u"8"});
  // release gives up the ownership, so the record is freed once, by GPFreeDeviceInfo, together
  // with the icon put into it.
  EXPECT_EQ(GPFreeDeviceInfo(info.release()), 0);
  EXPECT_EQ(GPFreeServiceInfo(new CPServiceDetailInfo{}), 0);
}

}  // namespace

namespace {

// Builds a device as it looks once its description has been fetched: parsed, with its location
// set. The caller owns it and hands it to AcceptDescribedDevice. The check is an EXPECT because
// the ASSERT macros need a function without a return value.
ExternalUPnPDevice* Described(const std::string& xml) {
  auto* device = new ExternalUPnPDevice();
  auto text = upnptest::W(xml);
  EXPECT_EQ(device->ParseDeviceDescFile(text.get(), 0), 0);
  auto location = upnptest::W("http://10.0.0.5:8200/desc.xml");
  device->SetLocation(location.get());
  return device;
}

// Writes one device element, with the UDN as the friendly name too. Devices nest through inner,
// which may hold several elements in a row; when it is empty, the deviceList is left out
// altogether.
std::string Device(const char* type, const char* udn, const std::string& inner = "") {
  return std::string("<device><deviceType>urn:schemas-upnp-org:device:") + type + "</deviceType><friendlyName>" + udn +
         "</friendlyName><UDN>" + udn + "</UDN>" +
         (inner.empty() ? std::string() : "<deviceList>" + inner + "</deviceList>") + "</device>";
}

// Devices enter the list described and leave one by one, embedded ones too, each with its
// notice; a UDN described twice keeps the listed device and is announced again.
TEST(CPDevices, DescribedDevicesAndTheirEmbeddedDevicesComeAndGoWithNotices) {
  upnptest::TempDir dir;
  const std::string path = WriteServerSeeker(dir);
  ClosedSockets profile;
  UPnPCPDevice cp(upnptest::W(path).get());
  ASSERT_EQ(cp.InitUPnPCPDevice(&profile, upnptest::W(path).get()), 302);
  using Notices = std::vector<std::pair<int, std::string>>;
  auto find = [&](const char* udn) { return cp.FindDevice(upnptest::W(udn).get()); };

  // A root of another type: listed silently; its embedded server announced, its printer dropped.
  const std::string box =
      "<root>" +
      Device("Basic:1", "uuid:box", Device("MediaServer:1", "uuid:box-ms") + Device("Printer:1", "uuid:box-pr")) +
      "</root>";
  cp.AcceptDescribedDevice(Described(box));
  EXPECT_EQ(profile.devices, (Notices{{16, "uuid:box-ms"}}));
  EXPECT_NE(find("uuid:box"), nullptr);
  EXPECT_NE(find("uuid:box-ms"), nullptr);
  EXPECT_EQ(find("uuid:box-pr"), nullptr);
  // Described again (already listed): nothing is added, the notice is sent all the same.
  cp.AcceptDescribedDevice(Described(box));
  EXPECT_EQ(profile.devices, (Notices{{16, "uuid:box-ms"}, {16, "uuid:box-ms"}}));
  // DeviceCount counts the roots: uuid:box-ms can be found by its UDN but does not add to the
  // number.
  EXPECT_EQ(cp.DeviceCount(), 1);
  // A root of the target type with an embedded one: both announced.
  cp.AcceptDescribedDevice(
      Described("<root>" + Device("MediaServer:1", "uuid:top", Device("MediaServer:1", "uuid:sub")) + "</root>"));
  // The root is announced before its embedded device, so a listener knows the outer one first.
  EXPECT_EQ(profile.devices, (Notices{{16, "uuid:box-ms"}, {16, "uuid:box-ms"}, {16, "uuid:top"}, {16, "uuid:sub"}}));
  profile.devices.clear();

  // The embedded server's own byebye: it leaves with its notice, its root stays.
  auto* receiver = new SSDPCPReceiver(&cp, &cp);
  receiver->SetUniqueId(upnptest::W("uuid:sub").get());
  ASSERT_TRUE(cp.Start(receiver, [](SSDPCPReceiver*) {}));
  ProfileEventData byebye(CP_DEVICE_REMOVED, nullptr);
  cp.NotifyServiceStatus(EVENT_SSDP_RECEIVER_DONE, receiver->GetServiceId(), &byebye);
  EXPECT_EQ(profile.devices, (Notices{{17, "uuid:sub"}}));
  EXPECT_EQ(find("uuid:sub"), nullptr);
  EXPECT_NE(find("uuid:top"), nullptr);

  // A search that the box's embedded server did not answer: it leaves, the box stays.
  profile.devices.clear();
  // Clearing the flag plays the part of a search without an answer; RemoveUnRespondedDevices then
  // takes out what is still unavailable. An embedded device is judged by its own flag and not by
  // that of its root.
  find("uuid:box-ms")->SetAvailable(0);
  cp.RemoveUnRespondedDevices();
  EXPECT_EQ(profile.devices, (Notices{{17, "uuid:box-ms"}}));
  EXPECT_EQ(find("uuid:box-ms"), nullptr);
  EXPECT_NE(find("uuid:box"), nullptr);
  // Both roots are left, uuid:box and uuid:top, though each has lost its embedded server.
  EXPECT_EQ(cp.DeviceCount(), 2);
}

}  // namespace

namespace {

// The control device is driven through the device interface, the control point through the
// shared one; a slot a side has no use for does nothing there.
TEST(GenericInterfaces, DevicesAreDrivenThroughTheirInterfaces) {
  upnptest::TempDir dir;
  // The device runs on a copy of its data directory, so the source tree is not what it works in.
  const std::string copy = "cp -r '" + std::string(VXL_UPNP_SOURCE_DIR) + "/data/MediaServer' '" + dir.path() + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  // Held from before the device is created until after it is deleted; the calls in between run
  // under the same lock.
  VXLGlobalLock::GetInstance()->Lock();
  auto* device = new UPnPControlDevice(nullptr, upnptest::W(dir.path() + "/MediaServer").get());
  ASSERT_EQ(device->InitUPnPControlDevice(), 0);
  // Calls through the base reference reach the overrides by virtual dispatch, which is the way the
  // rest of the stack uses a device.
  GenericDevice& slots = *device;
  auto service = upnptest::W("ContentDirectory");
  auto variable = upnptest::W("SystemUpdateID");
  EXPECT_EQ(slots.VXLSetStateVariableValueWithoutEvent(service.get(), variable.get(), upnptest::W("7").get()), 0);
  // The getter returns a value that the caller has to free, hence the unique_ptr around it.
  std::unique_ptr<VXLString> value(slots.VXLGetStateVariableValue(service.get(), variable.get()));
  EXPECT_EQ(upnptest::N(value.get()), "7");
  VXLActionInfoRecord* browse = slots.VXLGetDeviceActionInfoMA(service.get(), upnptest::W("Browse").get());
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(upnptest::N(browse->name), "Browse");
  // Name and record come from different allocators: the string goes back through delete, the
  // record through VXLMemFree. The name has to go first, while the record that points to it still
  // exists.
  delete browse->name;
  VXLMemFree(browse);
  Generic& shared = slots;
  // Null is allowed here just because the slot does nothing with its argument.
  shared.SearchResponseReceived(nullptr);  // a control point's slot: nothing on a device
  shared.CPProfileHTTPReceived(nullptr);
  delete device;
  VXLGlobalLock::GetInstance()->Unlock();

  const std::string path = WriteServerSeeker(dir);
  UPnPCPDevice cp(upnptest::W(path).get());
  ASSERT_EQ(cp.InitUPnPCPDevice(nullptr, upnptest::W(path).get()), 302);
  Generic& point = cp;
  EXPECT_EQ(point.Initialize(), 0);
  point.DescriptionRequestReceived(nullptr);  // a device's slot: nothing on a control point
  point.SendByeBye();
  point.GetIconRequestReceived(nullptr);
  // After the calls through the unused slots the control point is as it was, with no device
  // listed.
  EXPECT_EQ(cp.DeviceCount(), 0);
}

}  // namespace
