// The XML reader: the table of accepted and refused texts, the element records, the cursor,
// and the parser at every split of a document.
#include <gtest/gtest.h>

#include <vector>

#include <vxl/upnp/XMLReader.h>

#include "upnp_test_util.h"

using upnptest::N;
using upnptest::W;

namespace {

struct Case {
  const char* text;
  bool ok;
};

XMLReader* Parse(const std::string& text) { return VXLXmlParserGetDomMA(W(text).get()); }

bool Parses(const std::string& text) {
  XMLReader* r = Parse(text);
  XMLReaderDestroy(r);
  return r != nullptr;
}

// Name, attributes and text of the root as "name[a=v,...]:text".
std::string Root(const std::string& text) {
  XMLReader* r = Parse(text);
  if (r == nullptr) return "<fail>";
  XMLNodeInfo* info = VXLXmlParserGetFirstNode(r);
  std::string out = "<none>";
  if (info != nullptr) {
    out = N(info->name) + "[";
    for (int i = 0; info->attributes != nullptr && info->attributes[i] != nullptr; i += 2) {
      out += N(info->attributes[i]) + "=" + N(info->attributes[i + 1]) + (info->attributes[i + 2] ? "," : "");
    }
    out += "]";
    if (info->text != nullptr) out += ":" + N(info->text);
  }
  XMLReaderFreeNodeInfo(info);
  XMLReaderDestroy(r);
  return out;
}

}  // namespace

TEST(XmlReader, AcceptsAndRefusesTexts) {
  const Case cases[] = {
      {"<a/>", true},
      {"<a></a>", true},
      {"<?xml version=\"1.0\"?><!-- c --><a/>", true},
      {"<a><b><c>x</c></b></a>", true},
      {"<a></A>", false},                  // end tag differs in case
      {"<a x=1/>", false},                 // unquoted attribute value
      {"<a x = \"1\" />", true},           // blanks around the equals sign
      {"<!DOCTYPE a><a/>", false},         // no document type declarations
      {"< a/>", false},                    // blank right after "<"
      {"<a></ a >", true},                 // blanks inside an end tag
      {"<a><b/>", false},                  // an element left open
      {"<a><b/>tail", false},              // text cut off by the end
      {"text<a/>", false},                 // text before the first element
      {"<a/>text", false},                 // text after the last element
      {"<a><b/>\"q</a>", false},           // text after a child that begins with a quote
      {"<a><![CDATA[x < y]]></a>", true},  // CDATA is skipped
      {"\xEF\xBB\xBF<a/>", true},          // a byte-order mark in front
      {"<a/><b/>", true},                  // several top-level elements
      {"", false},
      {"<?xml version=\"1.0\"?>", true},
      {"<a x='1' x='2'/>", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Parses(c.text), c.ok) << c.text;
}

TEST(XmlReader, RecordsKeepTextRawAndTrimAttributes) {
  EXPECT_EQ(Root("<a x=\" 1 \"/>"), "a[x=1]");
  EXPECT_EQ(Root("<a> b </a>"), "a[]: b ");
  EXPECT_EQ(Root("<a>&amp;</a>"), "a[]:&amp;");
  EXPECT_EQ(Root("<a x='1' x='2'/>"), "a[x=2]");
  EXPECT_EQ(Root("<a>\n  </a>"), "a[]");
  EXPECT_EQ(Root("<a><![CDATA[x]]></a>"), "a[]");
  EXPECT_EQ(Root("<a x=\"a\\\"q\"/>"), "a[x=a\\\"q]");
  EXPECT_EQ(Root("<?xml version=\"1.0\"?>"), "<none>");
  EXPECT_EQ(Root("\xEF\xBB\xBF<r k=\"v\">t</r>"), "r[k=v]:t");
}

TEST(XmlReader, CursorWalksChildrenAndReturnsToParent) {
  XMLReader* r = Parse("<root><a>1</a><b><c/></b>text<d/></root>");
  ASSERT_NE(r, nullptr);
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(r);
  EXPECT_EQ(XMLReaderGetChildCount(r), 4);
  std::vector<std::string> names;
  for (XMLNodeInfo* i = VXLXmlParserGetChildNode(r); i != nullptr; i = XMLReaderGetNextSibling(r)) {
    names.push_back(N(i->name));
    if (names.back() == "b") {
      XMLNodeInfo* c = VXLXmlParserGetChildNode(r);
      EXPECT_EQ(N(c->name), "c");
      XMLReaderFreeNodeInfo(c);
      XMLReaderGoToParent(r);
    }
    XMLReaderFreeNodeInfo(i);
  }
  XMLReaderGoToParent(r);
  // The text child ends the walk: d is not visited.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(XMLReaderGetChildCount(r), 4);  // back on root
  XMLReaderFreeNodeInfo(root);
  XMLReaderDestroy(r);
}

TEST(XmlReader, ContentDirectorySideAcceptsATruncatedEnd) {
  for (const char* text : {"<a><b/>", "<a><b/>tail"}) {
    XMLReader* r = VXLXmlParserGetDomMACds(W(text).get());
    EXPECT_NE(r, nullptr) << text;
    XMLReaderDestroy(r);
  }
}

TEST(XmlReader, EveryPrefixOfADocumentParsesOrFailsCleanly) {
  const std::string doc =
      "<?xml version=\"1.0\"?><root xmlns=\"u\"><!-- x --><a k='v'>t&amp;</a><b/><![CDATA[z]]></root>";
  for (size_t i = 0; i <= doc.size(); ++i) {
    XMLReader* r = Parse(doc.substr(0, i));
    XMLReaderDestroy(r);
  }
  EXPECT_TRUE(Parses(doc));
}

TEST(XmlReader, DomInsertRemoveAndAttributes) {
  XMLReader reader;
  XMLNode* doc = CreateDomDocument(&reader);
  XMLNode* a = CreateDomElement(doc, u"a", 1);
  XMLNode* b = CreateDomElement(doc, u"b", 1);
  XMLNode* c = CreateDomElement(doc, u"c", 1);
  ASSERT_EQ(InsertBeforeDomNode(doc, a, nullptr), a);
  ASSERT_EQ(InsertBeforeDomNode(a, c, nullptr), c);
  ASSERT_EQ(InsertBeforeDomNode(a, b, c), b);
  EXPECT_EQ(a->firstChild, b);
  EXPECT_EQ(a->childCount, 2);
  EXPECT_EQ(InsertBeforeDomNode(doc, b, c), nullptr);  // c is not doc's child
  EXPECT_EQ(RemoveDomNode(a, b), b);
  EXPECT_EQ(a->firstChild, c);
  FreeDomSubtree(b);
  SetDomAttribute(a, W("k").get(), W("1").get());
  SetDomAttribute(a, W("k").get(), W("2").get());
  SetDomAttribute(a, W("K").get(), W("3").get());
  EXPECT_EQ(a->attributeCount, 2);
  EXPECT_EQ(N(a->firstAttribute->value), "2");
  VXLXmlFreeDocument(doc);
}

namespace {

std::string Nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  doc += "t";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

std::string Siblings(int count, const std::string& element) {
  std::string doc = "<r>";
  for (int i = 0; i < count; ++i) doc += element;
  return doc + "</r>";
}

std::string WithAttributes(int count) {
  std::string doc = "<a";
  for (int i = 0; i < count; ++i) doc += " k" + std::to_string(i) + "=\"v\"";
  return doc + "/>";
}

}  // namespace

// A hostile body of nested or repeated elements is refused at a bound instead of costing time
// and memory in proportion to its size; the largest accepted shapes still parse.
TEST(XmlReader, DepthElementAndAttributeCountsAreBounded) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kXmlMaxDepth), true},
      {Nested(kXmlMaxDepth + 1), false},
      {Nested(200000), false},
      // Each sibling is an element and its text: two nodes; the document and <r> take two more.
      {Siblings(kXmlMaxNodes / 2 - 2, "<b>x</b>"), true},
      {Siblings(kXmlMaxNodes / 2, "<b>x</b>"), false},
      {Siblings(200000, "<b/>"), false},
      {WithAttributes(kXmlMaxAttributes), true},
      {WithAttributes(kXmlMaxAttributes + 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Parses(c.text), c.ok) << c.text.size() << " characters";
}

// The node builder reads each character of the document a fixed number of times: counted, so the
// proof holds on any machine. Before, every node measured the whole rest of the document.
TEST(XmlReader, ParsingReadsEachCharacterAFixedNumberOfTimes) {
  for (const std::string& doc : {Nested(kXmlMaxDepth), Siblings(2000, "<b k='v'>text</b>"),
                                 Siblings(20000, "<b k='v'>text</b>"), Siblings(30000, "<b/>")}) {
    XMLReader* r = Parse(doc);
    ASSERT_NE(r, nullptr) << doc.size();
    EXPECT_GT(r->charactersRead, 0);
    EXPECT_LE(r->charactersRead, 3LL * static_cast<long long>(doc.size())) << doc.size();
    XMLReaderDestroy(r);
  }
}
