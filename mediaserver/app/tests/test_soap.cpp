/*
 * Runs the SOAP generator singleton and compares the bodies it puts into a message, byte for byte,
 * with texts spelled out here. Return code 0 goes with a body and 1 with a refusal. Arguments come
 * either as a linked list of wide texts or as an array of UTF-8 views, and both forms must yield
 * the same bytes. Generator tests destroy the instance at their end, so GetInstance has to work
 * again after DestroyInstance.
 */
#include <gtest/gtest.h>

#include <string>

#include <vxl/VXLConversion.h>

#include "SOAPApp.h"

namespace {

constexpr const char16_t* kCds = u"urn:schemas-upnp-org:service:ContentDirectory";
constexpr const char16_t* kCms = u"urn:schemas-upnp-org:service:ConnectionManager";

// A null body becomes an empty text, because building a std::string from a null pointer is
// undefined.
std::string Body(const SOAPAppMessage& m) { return m.GetBody() == nullptr ? std::string() : m.GetBody(); }

// The expected fault, with CRLF between elements but none after the last tag: the message's tail
// begins with its own CRLF.
std::string Fault(int code, const std::string& description) {
  return "<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>" +
         std::to_string(code) + "</errorCode>\r\n<errorDescription>" + description +
         "</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>";
}

struct FaultCase {
  int code;
  // Null sends a null service pointer, while u"" sends an existing but empty string; both occur
  // with code 402.
  const char16_t* service;
  const char* description;  // null: no body
};

// The same code can mean different things by service, as 701 does for the two services here, while
// 402 gives one text even without a service. The service name has to match whole: with ":1"
// appended, 701 finds no description.
TEST(SOAPAppGenerator, FaultTableByCodeAndService) {
  const FaultCase cases[] = {
      {701, kCds, "No such object"},
      {701, kCms, "Incompatible protocol info"},
      {701, u"urn:schemas-upnp-org:service:ContentDirectory:1", nullptr},
      {402, u"", "Invalid Arguments"},
      {402, nullptr, "Invalid Arguments"},
      {402, u"urn:other", "Invalid Arguments"},
      {730, kCds, "Upload Cancelled"},
      {812, kCds, "Disk Full"},
      {730, u"urn:schemas-upnp-org:service:AVTransport", "Invalid Service Id"},
      {812, kCms, nullptr},
      {707, kCds, nullptr},
      {707, kCms, "Not in network"},
      {0, kCds, nullptr},
      {-1, kCds, nullptr},
      {404, kCds, nullptr},
      {501, kCds, "Action Failed"},
      {412, kCds, "precondition failed"},
  };
  for (const FaultCase& c : cases) {
    // A new message for each row, so a null body after a refusal shows that nothing was set and
    // cannot be confused with an earlier row's result.
    SOAPAppMessage message;
    VXLString service(c.service);
    int rc = SOAPAppGenerator::GetInstance()->GenerateErrorSOAPBody(c.code, c.service ? &service : nullptr, &message);
    if (c.description == nullptr) {
      EXPECT_EQ(rc, 1) << c.code;
      EXPECT_EQ(message.GetBody(), nullptr) << c.code;
    } else {
      EXPECT_EQ(rc, 0) << c.code;
      EXPECT_EQ(Body(message), Fault(c.code, c.description));
    }
  }
  SOAPAppGenerator::DestroyInstance();
}

// The values arrive already escaped and go into the body as they are; escaping again would turn
// "&lt;" into "&amp;lt;".
TEST(SOAPAppGenerator, ResponseBodyKeepsArgumentOrderUnescaped) {
  VXLString service(u"urn:schemas-upnp-org:service:ContentDirectory:1");
  VXLString action(u"Browse");
  VXLLinkedList outputs;
  SOAPAppMessage empty;
  // An empty list is valid and gives just the response element with a CRLF between its tags.
  ASSERT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, &action, &outputs, &empty), 0);
  EXPECT_EQ(Body(empty),
            "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n</u:BrowseResponse>");

  auto* list = new VXLLinkedList();
  list->Append(new CDSArgument(u"Result", u"&lt;DIDL-Lite/&gt;"));
  list->Append(new CDSArgument(u"NumberReturned", u"0"));
  // Two characters outside ASCII show the conversion to UTF-8: U+00E9 becomes the bytes C3 A9 and
  // U+4E2D becomes E4 B8 AD.
  list->Append(new CDSArgument(u"Title", u"\u00e9\u4e2d"));
  SOAPAppMessage message;
  ASSERT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, &action, list, &message), 0);
  EXPECT_EQ(Body(message),
            "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n"
            "<Result>&lt;DIDL-Lite/&gt;</Result>\r\n<NumberReturned>0</NumberReturned>\r\n"
            "<Title>\xc3\xa9\xe4\xb8\xad</Title>\r\n</u:BrowseResponse>");
  // The length counts UTF-8 bytes, not characters: the two characters of Title count as five.
  EXPECT_EQ(message.GetBodyLength(), static_cast<int>(Body(message).size()));
  EXPECT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, nullptr, list, &message), 1);
  FreeCDSArgumentList(list);
  SOAPAppGenerator::DestroyInstance();
}

// The UTF-8 outputs of a list answer give the body the wide list gives, byte for byte, with a
// Result far longer than any fixed scratch kept whole.
TEST(SOAPAppGenerator, Utf8OutputsGiveTheSameBody) {
  VXLString service(u"urn:schemas-upnp-org:service:ContentDirectory");
  VXLString action(u"Search");
  std::string result = "&lt;DIDL-Lite&gt;";
  // An item takes 46 bytes plus its digits, so the whole Result comes to nearly 249,000 bytes,
  // with a two-byte character in each item.
  for (int i = 0; i < 5000; ++i) {
    result += "&lt;item id=&quot;" + std::to_string(i) + "&quot;&gt;caf\xc3\xa9&lt;/item&gt;";
  }
  result += "&lt;/DIDL-Lite&gt;";
  const SOAPAppOutput outputs[] = {{"Result", result}, {"NumberReturned", "5000"}, {"TotalMatches", "7"}};
  SOAPAppMessage utf8;
  ASSERT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, &action, outputs, 3, &utf8), 0);
  const std::string expected =
      "<u:SearchResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory\">\r\n"
      "<Result>" +
      result +
      "</Result>\r\n<NumberReturned>5000</NumberReturned>\r\n"
      "<TotalMatches>7</TotalMatches>\r\n</u:SearchResponse>";
  EXPECT_EQ(Body(utf8), expected);
  EXPECT_EQ(utf8.GetBodyLength(), static_cast<int>(expected.size()));
  // The Result in three parts (as a list answer keeps the presenter's text) gives the same body.
  const std::string_view whole(result);
  // The first 17 bytes are exactly the escaped DIDL-Lite opening tag. The next 100 hold items 0
  // and 1 (47 bytes each) and the first 6 bytes of item 2, so a part may end in the middle of a
  // word. The views point into result, which must stay alive and unchanged during the call.
  const SOAPAppOutput parts[] = {{"Result", whole.substr(0, 17), {whole.substr(17, 100), whole.substr(117)}},
                                 {"NumberReturned", "5000"},
                                 {"TotalMatches", "7"}};
  SOAPAppMessage inParts;
  ASSERT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, &action, parts, 3, &inParts), 0);
  EXPECT_EQ(Body(inParts), expected);

  auto* list = new VXLLinkedList();
  VXLString* wideResult = VXLUtf8ToString(result.c_str());
  list->Append(new CDSArgument(u"Result", wideResult->GetBuffer()));
  // Deleted before the body is generated, so the argument must hold its own copy of the text.
  delete wideResult;
  list->Append(new CDSArgument(u"NumberReturned", u"5000"));
  list->Append(new CDSArgument(u"TotalMatches", u"7"));
  SOAPAppMessage wide;
  ASSERT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, &action, list, &wide), 0);
  EXPECT_EQ(Body(wide), expected);
  FreeCDSArgumentList(list);
  // A null array with a count of 1 is refused rather than read.
  EXPECT_EQ(SOAPAppGenerator::GetInstance()->GenerateSOAPBody(&service, &action, nullptr, 1, &utf8), 1);
  SOAPAppGenerator::DestroyInstance();
}

// The head ends and the tail begins with CRLF, so the body carries no line break of its own at
// either end.
TEST(SOAPAppMessage, EnvelopeAndSecondBodyWins) {
  SOAPAppMessage message;
  EXPECT_EQ(std::string(message.GetHead()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n");
  EXPECT_EQ(std::string(message.GetTail()), "\r\n</s:Body>\r\n</s:Envelope>");
  EXPECT_EQ(message.GetHeadLength(), static_cast<int>(std::string(message.GetHead()).size()));
  EXPECT_EQ(message.SetBody(nullptr), 1);
  VXLString first(u"first body");
  // Shorter than the first body, so leftover text or a stale length of 10 would show in the checks
  // below.
  VXLString second(u"2nd");
  EXPECT_EQ(message.SetBody(&first), 0);
  EXPECT_EQ(message.SetBody(&second), 0);
  EXPECT_EQ(Body(message), "2nd");
  EXPECT_EQ(message.GetBodyLength(), 3);
}

}  // namespace
