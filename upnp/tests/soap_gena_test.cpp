// SOAP and GENA rules: the SOAPACTION and body table, both fault tables, the envelope, the
// CALLBACK and TIMEOUT tables, SEQ numbering, the multicast de-duplication, id counters.
#include <gtest/gtest.h>

#include <cstring>

#include "GENAHandlers.h"
#include <vxl/upnp/GPInterface.h>
#include "GENARules.h"
#include <vxl/upnp/SOAP.h>
#include "UPnPControlDevice.h"

#include "upnp_test_util.h"

using upnptest::ClearOwned;
using upnptest::N;
using upnptest::N16;
using upnptest::Take;
using upnptest::W;

namespace {

// Parses the text itself, chosen by the 0, whereas the identity tests pass null and 1 to read a
// file. The device has a single service, so requests naming another one find no match. EXPECT is
// used because a fatal ASSERT cannot return from a function with a result.
std::unique_ptr<UPnPDevice> CdDevice() {
  auto d = std::make_unique<UPnPDevice>(nullptr);
  const char* text =
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:u-1</UDN>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service>"
      "</serviceList></device></root>";
  EXPECT_EQ(d->ParseDeviceDescFile(W(text).get(), 0), 0);
  return d;
}

// Flattens the list in its own order, so one string comparison covers names, values, sequence and
// empty values: an empty Filter shows as "Filter=;". The list and its entries are left untouched.
std::string Args(VXLLinkedList* list) {
  std::string out;
  for (VXLListNode* n = list->GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<ArgumentList*>(n->data);
    out += N(a->name) + "=" + N(a->value) + ";";
  }
  return out;
}

}  // namespace

TEST(SoapAction, HeaderAndBodyTable) {
  auto device = CdDevice();
  const std::string envelope =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse "
      "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID><Filter></Filter>"
      "</u:Browse></s:Body></s:Envelope>";
  // The expected type is the service type without its version: "...:ContentDirectory:1#Browse"
  // splits into "...:ContentDirectory" and "Browse".
  struct Row {
    const char* soapAction;
    std::string body;
    const char* type;
    const char* action;
    const char* arguments;
  };
  const Row rows[] = {
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", envelope,
       "urn:schemas-upnp-org:service:ContentDirectory", "Browse", "ObjectID=0;Filter=;"},
      // Unquoted: every character kept.
      {"urn:schemas-upnp-org:service:ContentDirectory:1#Browse", envelope,
       "urn:schemas-upnp-org:service:ContentDirectory", "Browse", "ObjectID=0;Filter=;"},
      // Another namespace prefix.
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"x\"><SOAP-ENV:Body><m:Browse><A>1</A></m:Browse></SOAP-ENV:Body>"
       "</SOAP-ENV:Envelope>",
       "urn:schemas-upnp-org:service:ContentDirectory", "Browse", "A=1;"},
      // A Header before the Body is skipped.
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
       "<s:Envelope xmlns:s=\"e\"><s:Header><t>1</t></s:Header><s:Body><u:Browse><A>2</A></u:Browse></s:Body>"
       "</s:Envelope>",
       "urn:schemas-upnp-org:service:ContentDirectory", "Browse", "A=2;"},
      // No namespace attribute at all: the body is "Body".
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#X\"", "<Envelope><Body><X><A>3</A></X></Body></Envelope>",
       "urn:schemas-upnp-org:service:ContentDirectory", "X", "A=3;"},
      // Something else than Header or Body first: arguments left empty, the action still named.
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
       "<s:Envelope xmlns:s=\"e\"><s:Other/><s:Body><u:Browse><A>2</A></u:Browse></s:Body></s:Envelope>",
       "urn:schemas-upnp-org:service:ContentDirectory", "Browse", ""},
      // A service the device does not have, and a SOAPACTION without ":service:".
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", envelope, "", "", ""},
      {"\"urn:schemas-upnp-org:ContentDirectory:1#Browse\"", envelope, "", "", ""},
      {"", envelope, "", "", ""},
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "<not xml",
       "urn:schemas-upnp-org:service:ContentDirectory", "Browse", ""},
  };
  for (const Row& row : rows) {
    VXLString type(u"");
    VXLString action(u"");
    VXLLinkedList arguments;
    // The call returns 0 for each row, even for an unknown service or a broken body. A caller must
    // therefore look at the type and action strings, not the result, to learn whether the request
    // was understood.
    EXPECT_EQ(UPnPControlDevice::ParseDAAction(W(row.soapAction).get(), W(row.body).get(), device.get(), &type, &action,
                                               &arguments),
              0);
    EXPECT_EQ(N(&type), row.type) << row.soapAction << " " << row.body;
    EXPECT_EQ(N(&action), row.action) << row.soapAction;
    EXPECT_EQ(Args(&arguments), row.arguments) << row.body;
    // The argument objects outlive the parse call and are released here per row, before the list
    // itself goes out of scope.
    ClearOwned<ArgumentList>(arguments);
  }
}

// The application takes an action's arguments out of the notice instead of copying them; the
// notice, freed after, keeps empty pairs (ASan sees a double free or a leak here).
TEST(SoapAction, ArgumentsTakenFromTheNotice) {
  VXLLinkedList arguments;
  arguments.Append(new ArgumentList(W("ObjectID").get(), W("0").get()));
  arguments.Append(new ArgumentList(W("Filter").get(), W("").get()));
  GPActionRequest* request = GPCreateActionRequest(u"10.0.0.2", u"urn:x", u"Browse", &arguments);
  // The originals are released before the notice is even made, and the names still read back
  // correctly below, so the request must hold its own copies.
  ClearOwned<ArgumentList>(arguments);
  ASSERT_NE(request, nullptr);
  VXLList* notice = GPCreateActionNotice(7, request);
  ASSERT_NE(notice, nullptr);
  // Taking pair 0 does not shift the others: index 1 still gives Filter afterwards. A taken slot
  // answers null, as does index 2, which lies past the end.
  for (int i = 0; i < 2; ++i) {
    GPNameValue* pair = GPTakeArgument(notice, i);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(N(std::make_unique<VXLString>(pair->name).get()), i == 0 ? "ObjectID" : "Filter");
    EXPECT_EQ(N(std::make_unique<VXLString>(pair->value).get()), i == 0 ? "0" : "");
    // A taken pair belongs to the caller and needs its own free, while the notice is freed
    // separately at the end.
    GPFreeNameValue(pair);
    EXPECT_EQ(GPTakeArgument(notice, i), nullptr) << "taken twice";
  }
  EXPECT_EQ(GPTakeArgument(notice, 2), nullptr);
  // The request is not freed separately: freeing the notice is the test's one release for both.
  EXPECT_EQ(GPFreeActionNotification(notice), 0);
}

// A notice made with its SOAP body unread parses it on the first argument call, on the thread
// that asks; a body that does not parse gives the arguments read before the fault, and a
// notice freed unread frees its body (ASan sees a leak or a double free here).
TEST(SoapAction, ArgumentsOfAnUnreadBodyAreReadWhenFirstAskedFor) {
  const std::string envelope =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:x\"><ObjectID>0</ObjectID><Filter></Filter></u:Browse></s:Body></s:Envelope>";
  // The ask flag separates the two lives of a body: read through the argument calls, or dropped
  // unread with the notice. The arguments of the row that does not ask are never compared.
  const struct {
    const char* body;  // null: no body at all
    std::vector<std::pair<std::string, std::string>> arguments;
    bool ask;
  } rows[] = {
      {envelope.c_str(), {{"ObjectID", "0"}, {"Filter", ""}}, true},
      {envelope.c_str(), {}, false},
      {"<not xml", {}, true},
      {"", {}, true},
      {nullptr, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body != nullptr ? row.body : "(none)");
    GPActionRequest* request =
        GPCreateActionRequestFromBody(u"10.0.0.2", u"urn:x", u"Browse", row.body != nullptr ? W(row.body) : nullptr);
    ASSERT_NE(request, nullptr);
    // An empty body is still a body and gives a non-null pointer; just the null row has none.
    EXPECT_EQ(request->soapBody != nullptr, row.body != nullptr);
    VXLList* notice = GPCreateActionNotice(7, request);
    ASSERT_NE(notice, nullptr);
    if (row.ask) {
      // Starting from -1 shows that the call really stores a count, since broken, empty and absent
      // bodies must all report 0.
      int count = -1;
      ASSERT_EQ(GPGetArgumentCount(notice, &count), 0);
      // The first count call parses the body and drops it, so later calls work from the parsed
      // arguments. The request pointer is still usable here because the notice has not been freed.
      EXPECT_EQ(request->soapBody, nullptr);
      std::vector<std::pair<std::string, std::string>> read;
      for (int i = 0; i < count; ++i) {
        VXLChar* name = nullptr;
        VXLChar* value = nullptr;
        // Name and value are copied into strings at once, and the pointers are not freed here.
        ASSERT_EQ(GPGetArgument(notice, i, &name, &value), 0);
        read.emplace_back(N(std::make_unique<VXLString>(name).get()), N(std::make_unique<VXLString>(value).get()));
      }
      EXPECT_EQ(read, row.arguments);
    }
    EXPECT_EQ(GPFreeActionNotification(notice), 0);
  }
}

TEST(SoapFaults, BothTablesAndTheEnvelope) {
  // This table is looked up by code alone and is not the one used below: 402 is "Invalid Args"
  // here but "Invalid Arguments" for a ContentDirectory action.
  EXPECT_EQ(std::u16string(SOAPDeviceErrorText(402)), u"Invalid Args");
  EXPECT_EQ(SOAPDeviceErrorText(999), nullptr);
  struct Row {
    int code;
    const char* service;
    const char* text;  // "" none
  };
  // Code 701 means something different for each service, so the type takes part in the lookup,
  // whereas 612 is found even for the type "anything". A known code with the wrong service, such
  // as 724 for ContentDirectory, has no text.
  const Row rows[] = {
      {402, "urn:schemas-upnp-org:service:ContentDirectory", "Invalid Arguments"},
      {701, "urn:schemas-upnp-org:service:ContentDirectory", "No such object"},
      {701, "urn:schemas-upnp-org:service:ConnectionManager", "Incompatible protocol info"},
      {701, "urn:schemas-upnp-org:service:AVTransport", "Transition not available"},
      {701, "urn:schemas-upnp-org:service:RenderingControl", ""},
      {701, "urn:schemas-upnp-org:service:ContentDirectory:1", ""},  // the type goes without version
      {612, "anything", "No such session"},
      {730, "urn:schemas-upnp-org:service:AVTransport", "Invalid Service Id"},
      {724, "urn:schemas-upnp-org:service:ContentDirectory", ""},
  };
  for (const Row& row : rows) {
    // Null means that no body can be made for this pair of code and service, so a caller must test
    // for it before use.
    VXLString* body = UPnPErrorSOAPBody(row.code, W(row.service).get());
    if (row.text[0] == 0) {
      EXPECT_EQ(body, nullptr) << row.code << row.service;
      continue;
    }
    ASSERT_NE(body, nullptr) << row.code << row.service;
    const std::string text = Take(body);
    // The line break sits inside the element, before the closing tag, so a reader of the code gets
    // "701" followed by CR LF unless it trims.
    EXPECT_NE(text.find("<errorCode>" + std::to_string(row.code) + "\r\n</errorCode>"), std::string::npos);
    EXPECT_NE(text.find(std::string("<errorDescription>") + row.text + "\r\n</errorDescription>"), std::string::npos);
  }
  SOAPMessage fault;
  // This path takes its text from the device table and fills a whole message, unlike
  // UPnPErrorSOAPBody(), which returns just the body.
  ASSERT_EQ(SOAPGenerator::GetInstance()->GenerateErrorSOAPBody(402, &fault), 0);
  const std::string faultText(fault.GetMessage(), static_cast<size_t>(fault.GetMessageLength()));
  EXPECT_EQ(faultText.rfind("<s:Envelope ", 0), 0u);  // a fault goes without declaration
  EXPECT_NE(faultText.find("<errorDescription>Invalid Args\r\n"), std::string::npos);
  EXPECT_TRUE(fault.IsFault());
  // Code 0 is no error and has no fault text, so the generator refuses it with 1.
  EXPECT_EQ(SOAPGenerator::GetInstance()->GenerateErrorSOAPBody(0, &fault), 1);
  // The generator is a shared instance; destroying it here leaves none behind for later tests.
  SOAPGenerator::DestroyInstance();

  SOAPMessage ok;
  VXLLinkedList none;
  // With no out arguments the response is still a complete element: the action name plus
  // "Response", bound to the service type given, with just a line break inside.
  const std::unique_ptr<VXLString> body(SOAPActionResponseBody(W("urn:x:service:S:1").get(), W("Get").get(), &none));
  EXPECT_EQ(N(body), "<u:GetResponse xmlns:u=\"urn:x:service:S:1\">\r\n</u:GetResponse>");
  ASSERT_EQ(ok.SetSOAPBody(body.get()), 0);
  const std::string okText(ok.GetMessage(), static_cast<size_t>(ok.GetMessageLength()));
  // The whole text is compared, so a change in spacing, attribute order or line ends fails here. A
  // normal response carries the XML declaration that the fault above goes without.
  EXPECT_EQ(okText,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n<u:GetResponse "
            "xmlns:u=\"urn:x:service:S:1\">\r\n</u:GetResponse>\r\n</s:Body>\r\n</s:Envelope>");
  EXPECT_FALSE(ok.IsFault());
  // The word alone does not make a fault.
  SOAPMessage mentions;
  mentions.SetSOAPBody(W("<u:XResponse><R>UPnPError</R></u:XResponse>").get());
  EXPECT_FALSE(mentions.IsFault());
  // A null body is refused with 1 even on a message that already holds an envelope.
  EXPECT_EQ(ok.SetSOAPBody(nullptr), 1);
}

// A UTF-8 body is enveloped exactly as the same body in wide text: the declaration left out for
// a body that names the control namespace in any letter case (wherever it stands), the fault
// flag from the first element only.
TEST(SoapEnvelope, Utf8BodyAsTheWideBody) {
  // Declaration and fault are separate outcomes. A bare "<Fault/>" is a fault that keeps its
  // declaration, while the namespace text alone drops the declaration without being a fault.
  struct Row {
    const char* body;
    bool declaration;
    bool fault;
  };
  // Near misses matter as much as hits: a missing first letter, a doubled hyphen or a cut-off end
  // must keep the declaration. The hit may follow other text directly, as in "xurn:...", or come
  // after false starts of "-1-0". "<s:Faults/>" shows that the element name must match whole.
  const Row rows[] = {
      {"<u:BrowseResponse xmlns:u=\"urn:x\"><Result>&lt;a/&gt;</Result></u:BrowseResponse>", true, false},
      {"<s:Fault><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"/></s:Fault>", false, true},
      {"<s:Fault><UPnPError xmlns=\"URN:Schemas-UPnP-org:CONTROL-1-0\"/></s:Fault>", false, true},
      {"urn:schemas-upnp-org:control-1-0", false, false},
      {"<R>-1-0 rn:schemas-upnp-org:control-1-0 -1-0</R>", true, false},
      {"<R>xurn:schemas-upnp-org:control-1-0-1-0</R>", false, false},
      {"<Fault/>", true, true},
      {"<s:Faults/>", true, false},
      {"<R>caf\xC3\xA9 \xE2\x82\xAC</R>", true, false},
      {"", true, false},
      {"-1-0", true, false},
      {"rn:schemas-upnp-org:control-1-0", true, false},
      {"<R>--1-0 urn:schemas-upnp-org:control--1-0 urn:schemas-upnp-org:control-1-</R>", true, false},
      {"<R>-1-0-1-0 Urn:Schemas-Upnp-Org:Control-1-0</R>", false, false},
  };
  for (const Row& row : rows) {
    const std::string body = row.body;
    SOAPMessage utf8;
    ASSERT_EQ(utf8.SetSOAPBodyUtf8(body.data(), body.size()), 0) << row.body;
    const std::string text(utf8.GetMessage(), static_cast<size_t>(utf8.GetMessageLength()));
    EXPECT_EQ(text.rfind("<?xml", 0) == 0, row.declaration) << row.body;
    EXPECT_EQ(utf8.IsFault(), row.fault) << row.body;
    // The body must appear byte for byte, without escaping or re-encoding, right before the
    // closing tags.
    EXPECT_NE(text.find(body + "\r\n</s:Body>\r\n</s:Envelope>"), std::string::npos) << row.body;
    // The reported length is in bytes and the buffer ends in a zero: the e-acute in the café row
    // counts as two, the euro sign as three. Sending by length or by terminator gives the same
    // text.
    EXPECT_EQ(text.size(), std::strlen(utf8.GetMessage()));

    // The same body goes through the wide-text entry point, whose output must equal the UTF-8
    // result exactly, so a change to one path has to be made in the other too.
    const std::unique_ptr<VXLString> wideBody(VXLUtf8ToString(row.body));
    SOAPMessage wide;
    ASSERT_EQ(wide.SetSOAPBody(wideBody.get()), 0);
    EXPECT_EQ(std::string(wide.GetMessage(), static_cast<size_t>(wide.GetMessageLength())), text) << row.body;
    EXPECT_EQ(wide.IsFault(), utf8.IsFault()) << row.body;

    // Taken over instead of copied: the same envelope, in the pieces a sender writes.
    SOAPMessage moved;
    // The temporary copy selects the overload that takes the string over and leaves body intact
    // for the comparisons that follow.
    ASSERT_EQ(moved.SetSOAPBodyUtf8(std::string(body)), 0) << row.body;
    EXPECT_EQ(std::string(moved.GetMessage(), static_cast<size_t>(moved.GetMessageLength())), text) << row.body;
    // The three pieces are read after GetMessage(), so asking for the joined text must not use
    // them up.
    EXPECT_EQ(std::string(moved.Head()) + moved.Body() + std::string(moved.Tail()), text) << row.body;
    EXPECT_EQ(moved.IsFault(), row.fault) << row.body;
  }
  SOAPMessage none;
  // What is refused is the null pointer, not the zero length: the empty row above passes size 0
  // with a valid pointer and gets an envelope. After the refusal the message stays unset, with
  // null text and length 0.
  EXPECT_EQ(none.SetSOAPBodyUtf8(nullptr, 0), 1);
  EXPECT_EQ(none.GetMessage(), nullptr);
  EXPECT_EQ(none.GetMessageLength(), 0);
}

TEST(Gena, CallbackTable) {
  // The result is 0 for acceptance or the HTTP status to answer with: 400 when the header is
  // malformed, 412 when it is well formed but no URL points to the subscriber's own host.
  struct Row {
    const char* value;
    int result;
    std::vector<std::string> urls;
  };
  // URLs are filtered one by one: with one foreign and one own address, the foreign one is dropped
  // and the subscription stands. It is refused with 412 just when none remains.
  const Row rows[] = {
      {"<http://10.0.0.2:5000/ev>", 0, {"http://10.0.0.2:5000/ev"}},
      {"<http://10.0.0.2:5000/a><http://10.0.0.2/b>", 0, {"http://10.0.0.2:5000/a", "http://10.0.0.2/b"}},
      {"<http://10.9.9.9/a><http://10.0.0.2/b>", 0, {"http://10.0.0.2/b"}},
      {"<http://10.9.9.9/a>", 412, {}},
      {"<http://10.0.0.20/a>", 412, {}},  // a longer address is another host
      {"http://10.0.0.2/a", 400, {}},
      {"<http://10.0.0.2/a", 400, {}},
      {"<ftp://10.0.0.2/a>", 400, {}},
      {"<http://10.0.0.2/a> tail", 400, {}},
      {"", 400, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::u16string> urls;
    const std::string value = row.value;
    // The address is the subscriber's and is compared with the host of each URL. Widening the
    // value character by character is enough because the rows are plain ASCII.
    EXPECT_EQ(gena::ParseCallback(std::u16string(value.begin(), value.end()), u"10.0.0.2", &urls), row.result)
        << row.value;
    std::vector<std::string> narrow;
    for (const auto& u : urls) narrow.push_back(N16(u));
    // The list is compared in refused rows as well, so a failed parse must leave no URLs behind.
    EXPECT_EQ(narrow, row.urls) << row.value;
  }
  // Without port and path the defaults are 80 and "/". The hasPort flag remembers that the port
  // was not written, which is why the HOST line below shows just the address.
  const gena::Url plain = gena::SplitUrl(u"http://10.0.0.2");
  EXPECT_EQ(N16(plain.host), "10.0.0.2");
  EXPECT_EQ(plain.port, 80);
  EXPECT_FALSE(plain.hasPort);
  EXPECT_EQ(N16(plain.path), "/");
  // The second argument becomes Content-Length and the last one SEQ. The header ends with the
  // blank line, so the body can be sent straight after it.
  EXPECT_EQ(N16(gena::NotifyHeader(plain, 3, u"uuid:s", 7)),
            "NOTIFY / HTTP/1.1\r\nHOST: 10.0.0.2\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: 3\r\n"
            "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:s\r\nSEQ: 7\r\nConnection: close\r\n"
            "User-Agent: SSDP CD Events\r\nCache-Control: no-cache\r\n\r\n");
  const gena::Url port = gena::SplitUrl(u"http://10.0.0.2:5000/a/b");
  EXPECT_EQ(port.port, 5000);
  EXPECT_EQ(N16(port.path), "/a/b");
}

TEST(Gena, TimeoutTable) {
  // The argument is a header block, not just the value, so a row can leave TIMEOUT out or carry
  // its value under another name.
  struct Row {
    const char* header;
    int seconds;
  };
  // Anything absent, malformed, zero, negative or too large falls back to 1800 seconds. The
  // ceiling of 2000000 is itself allowed and 2000001 is not. "infinite" is no endless subscription
  // but becomes 300, and the very long number must not overflow into a plausible value.
  const Row rows[] = {
      {"TIMEOUT: Second-300\r\n", 300},
      {"timeout: second-42\r\n", 42},
      {"TIMEOUT: Second-infinite\r\n", 300},
      {"\r\n", 1800},
      {"TIMEOUT: Second-0\r\n", 1800},
      {"TIMEOUT: Second--5\r\n", 1800},
      {"TIMEOUT: Second-99999999999999\r\n", 1800},
      {"TIMEOUT: Second-2000001\r\n", 1800},
      {"TIMEOUT: Second-2000000\r\n", 2000000},
      {"TIMEOUT: 300\r\n", 1800},
      {"X: Second-5\r\n", 1800},
  };
  for (const Row& row : rows) EXPECT_EQ(gena::TimeoutSeconds(W(row.header).get()), row.seconds) << row.header;
}

TEST(Gena, SeqStartsAtOneAfterTheInitialEventAndWrapsToOne) {
  // The key holds the number to hand out next, with 0 read as 1. That is why a key of 4294967295
  // is returned as it stands, and the step beyond it gives 1 instead of 0.
  std::uint32_t key = 0;
  EXPECT_EQ(gena::SeqForEvent(&key), 1u);
  EXPECT_EQ(gena::SeqForEvent(&key), 2u);
  key = 4294967295u;
  EXPECT_EQ(gena::SeqForEvent(&key), 4294967295u);
  EXPECT_EQ(gena::SeqForEvent(&key), 1u);  // never 0 again
  EXPECT_EQ(gena::SeqForEvent(&key), 2u);
}

TEST(Gena, PropertySetBody) {
  // A single CR follows the declaration, and the exact comparison depends on it. Values are
  // escaped, and an empty value still gets its element, so subscribers see that the variable was
  // cleared.
  EXPECT_EQ(N16(gena::PropertySet({{u"A", u"x<y"}, {u"B", u""}})),
            "<?xml version=\"1.0\"?>\r<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><A>x&lt;y</A></e:property><e:property><B></B></e:property></e:propertyset>");
  VXLLinkedList pairs;
  // Writing and parsing must undo each other: "x<y" goes out as an entity and comes back as the
  // plain character.
  ASSERT_EQ(ParsePropertySet(W(N16(gena::PropertySet({{u"A", u"x<y"}, {u"B", u"1"}}))).get(), &pairs), 0);
  ASSERT_EQ(pairs.GetCount(), 2);
  EXPECT_EQ(N(static_cast<ArgumentList*>(pairs.GetFirst())->value), "x<y");
  // The same list receives the next parse, so the old pairs are released and removed first;
  // otherwise they would be counted among the new results.
  ClearOwned<ArgumentList>(pairs);
  // Variables below an element of a property are visited too, in document order.
  ASSERT_EQ(ParsePropertySet(W("<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><A>1</A>"
                               "</e:property><e:property><G><B>2</B><H><C>3</C></H></G><D>4</D></e:property>"
                               "</e:propertyset>")
                                 .get(),
                             &pairs),
            0);
  std::vector<std::string> got;
  for (VXLListNode* n = pairs.GetHeadNode(); n != nullptr; n = n->next) {
    auto* pair = static_cast<ArgumentList*>(n->data);
    got.push_back(N(pair->name) + "=" + N(pair->value));
  }
  // G and H contain just other elements and yield no pair of their own. D follows C although it
  // lies higher in the tree, because a nested branch is finished before its next sibling is
  // visited.
  EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "C=3", "D=4"}));
  ClearOwned<ArgumentList>(pairs);
}

TEST(Gena, MulticastDedupTable) {
  // One table serves all rows and remembers the last number per USN, so the rows form a sequence
  // and cannot be reordered.
  gena::MulticastSeqTable table;
  struct Row {
    const char16_t* usn;
    long long seq;
    bool delivered;
  };
  // For uuid:a::s, 5, 6 and 7 pass in turn, the upper-case spelling counting as the same sender.
  // The late 1 is dropped without resetting the memory, so the repeated 7 is still refused.
  // uuid:b::s starts with its own count and may send 1 and 2.
  const Row rows[] = {
      {u"uuid:a::s", 5, true},  {u"uuid:a::s", 5, false},  // duplicate
      {u"UUID:A::S", 6, true},                             // the USN ignores case
      {u"uuid:a::s", 7, true},  {u"uuid:a::s", 1, false},  // 1 after 7: dropped, 7 kept
      {u"uuid:a::s", 7, false}, {u"uuid:b::s", 1, true},  {u"uuid:b::s", 1, false}, {u"uuid:b::s", 2, true},
  };
  for (const Row& row : rows) EXPECT_EQ(table.Accept(row.usn, row.seq), row.delivered) << N16(row.usn) << row.seq;
}

TEST(Gena, MulticastEventParse) {
  const char* header =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.246:7900\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSEQ: 3\r\n"
      "USN: uuid:a::urn:x:service:S:1\r\nSVCID: urn:x:serviceId:S\r\nLVL: upnp:/info\r\n\r\n";
  const char* body =
      "<?xml version=\"1.0\"?>\r<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><V>1&amp;2</V>"
      "</e:property></e:propertyset>";
  VXLLinkedList* list = nullptr;
  ASSERT_EQ(NOTIFY::ParseMulticastEvent(W(header).get(), W(body).get(), &list), 0);
  // The list is mixed: four name and value pairs from the header, then a nested list holding the
  // properties from the body.
  ASSERT_EQ(list->GetCount(), 5);
  std::string names;
  // The loop stops before the last node, since that one holds a list and must not be cast to
  // ArgumentList.
  for (VXLListNode* n = list->GetHeadNode(); n->next != nullptr; n = n->next) {
    names += N(static_cast<ArgumentList*>(n->data)->name) + ",";
  }
  // The order is fixed whatever the header order was: SEQ stood before USN there. The LVL header
  // is reported under the name eventLevel.
  EXPECT_EQ(names, "USN,SEQ,SVCID,eventLevel,");
  auto* properties = static_cast<VXLLinkedList*>(list->GetLast());
  EXPECT_EQ(N(static_cast<ArgumentList*>(properties->GetFirst())->value), "1&2");
  // The nested list is freed by itself and then unlinked from the outer one. Left in place, it
  // would be treated as a name and value pair when the outer list is freed.
  FreeArgumentListList(properties);
  list->Remove(properties);
  FreeArgumentListList(list);
  // SEQ is what this header lacks. USN is missing too, but the last call below also goes without
  // it and still gets as far as the body.
  EXPECT_EQ(NOTIFY::ParseMulticastEvent(W("NOTIFY * HTTP/1.1\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n").get(),
                                        W(body).get(), &list),
            400);
  // A wrong NT value is a failed precondition, 412, in contrast to the 400 for a missing SEQ.
  EXPECT_EQ(NOTIFY::ParseMulticastEvent(W("NOTIFY * HTTP/1.1\r\nNT: x\r\nNTS: upnp:propchange\r\nSEQ: 1\r\n").get(),
                                        W(body).get(), &list),
            412);
  // The header passes here, so the 8 comes from the body that does not parse. It is not an HTTP
  // status, and callers have to tell it apart from 400 and 412.
  EXPECT_EQ(
      NOTIFY::ParseMulticastEvent(W("NOTIFY * HTTP/1.1\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSEQ: 1\r\n").get(),
                                  W("<broken").get(), &list),
      8);
}

TEST(Ids, CountersRunTheirRangeAndWrap) {
  UPnPIdCounter c;
  // This gives 210000000. The range runs from the value passed to Reset() through 9997 above it,
  // 9998 values in all.
  const unsigned first = 10000000u + 10000u * 20000u;
  c.Reset(first);
  EXPECT_EQ(c.Take(), first);
  unsigned last = 0;
  // The take above used the first value, so these 9997 takes end exactly on the last one,
  // 210009997. One turn more would already wrap and break the check that follows.
  for (int i = 1; i < 9998; ++i) last = c.Take();
  EXPECT_EQ(last, first + 9997);
  EXPECT_EQ(c.Take(), first);  // the 9999th value
  EXPECT_EQ(c.Take(), first + 1);
}

TEST(Gena, SidsAreRandomVersionFour) {
  const std::u16string a = gena::RandomUuid();
  const std::u16string b = gena::RandomUuid();
  EXPECT_NE(a, b);
  // 32 hex digits and four hyphens. Index 14 is the first digit of the third group, the version;
  // index 19 starts the fourth group, where 8, 9, a or b encode the variant bits.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], u'4');
  EXPECT_NE(std::u16string(u"89ab").find(a[19]), std::u16string::npos);
}
