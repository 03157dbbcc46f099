// The stack's small XML parser: one pass from UTF-16 text to a node tree, and a reader cursor
// that walks it element by element. No namespaces, DTD, entity decoding or validation: names,
// attribute values and character data come back exactly as they stand in the text.
#pragma once

#include <memory>

#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

struct XMLReader;

// W3C node-type numbers.
enum {
  VXL_XML_ELEMENT_NODE = 1,
  VXL_XML_ATTRIBUTE_NODE = 2,
  VXL_XML_TEXT_NODE = 3,
  VXL_XML_DOCUMENT_NODE = 9,
};

struct XMLNode {
  std::unique_ptr<VXLString> name;   // element or attribute name, "#text", "#document"
  std::unique_ptr<VXLString> value;  // text of a text node, value of an attribute
  int type = 0;
  XMLNode* parent = nullptr;
  int childCount = 0;
  XMLNode* firstChild = nullptr;
  XMLNode* lastChild = nullptr;
  XMLNode* previousSibling = nullptr;
  XMLNode* nextSibling = nullptr;
  int attributeCount = 0;
  XMLNode* firstAttribute = nullptr;  // in an attribute: the next attribute
  XMLNode* ownerDocument = nullptr;
  XMLReader* reader = nullptr;
};

// One element as the reader hands it out; free with XMLReaderFreeNodeInfo. The record and its
// raw owned texts are the C interface the application's XML helpers hand on (DMSAppXML...).
struct XMLNodeInfo {
  VXLString* name = nullptr;         // trimmed of U+0020
  VXLString** attributes = nullptr;  // name, value, ..., null (each trimmed); null when none
  VXLString* text = nullptr;         // raw first text child, or null
};

// Bounds on one document: a hostile body of nested or repeated elements is refused before it can
// cost memory or time in proportion to its element count.
constexpr int kXmlMaxDepth = 128;
constexpr int kXmlMaxNodes = 65536;     // elements, text nodes and attributes together
constexpr int kXmlMaxAttributes = 256;  // on one element: each new name is compared with the others

struct XMLReader {
  VXLChar* cursor = nullptr;
  VXLChar* buffer = nullptr;  // private NUL-terminated copy of the text
  VXLChar* end = nullptr;     // one past the terminator
  VXLChar* tokenStart = nullptr;
  int tokenLength = 0;
  bool textCutByEnd = false;  // the last text token ran into the end of the text
  int depth = 0;
  int nodes = 0;                 // nodes made so far, against kXmlMaxNodes
  long long charactersRead = 0;  // characters the node builder read; tests check it stays linear
  XMLNode* document = nullptr;
  std::unique_ptr<VXLString> text;
  int textLength = 0;
  XMLNode* current = nullptr;
  XMLNode* saved = nullptr;
};

// ---- reader ----
XMLReader* VXLXmlParserGetDomMA(const VXLString* text);
XMLNodeInfo* VXLXmlParserGetFirstNode(XMLReader* reader);
XMLNodeInfo* VXLXmlParserGetChildNode(XMLReader* reader);
XMLNodeInfo* XMLReaderGetNextSibling(XMLReader* reader);
void XMLReaderGoToParent(XMLReader* reader);
int XMLReaderGetChildCount(XMLReader* reader);
int XMLReaderGetFirstChildType(XMLReader* reader);
VXLString* VXLXmlGetAttributeName(XMLNodeInfo* info, const VXLString* text);
void XMLReaderFreeNodeInfo(XMLNodeInfo* info);
void XMLReaderDestroy(XMLReader* reader);

// ---- DOM ----
XMLNode* CreateDomDocument(XMLReader* reader);
XMLNode* CreateDomElement(XMLNode* ownerDocument, const VXLChar* name, int length);
XMLNode* CreateDomText(XMLNode* ownerDocument, const VXLChar* text, int length);
XMLNode* CreateDomAttribute(XMLNode* ownerDocument, const VXLChar* name, int length);
XMLNode* InsertBeforeDomNode(XMLNode* parent, XMLNode* child, XMLNode* referenceChild);
XMLNode* RemoveDomNode(XMLNode* parent, XMLNode* child);
void SetDomAttribute(XMLNode* element, const VXLString* name, const VXLString* value);
void FreeDomSubtree(XMLNode* node);
void VXLXmlFreeDocument(XMLNode* node);

// ---- parser ----
int VXLXmlParserInit(XMLReader* reader, const VXLChar* text, int length);
int VXLXmlParseDocument(XMLReader* reader);
// The ContentDirectory side's copy: the same rules, except that the end of the text ends the
// parse successfully even with elements open or a text run cut off.
int VXLXmlParseDocumentCds(XMLReader* reader);
XMLReader* VXLXmlParserGetDomMACds(const VXLString* text);

// Token codes of the tokenizer (exposed for tests).
enum {
  VXL_XML_TOKEN_UNSUPPORTED = 0,
  VXL_XML_TOKEN_PI_OPEN = 1,
  VXL_XML_TOKEN_PI_CLOSE = 2,
  VXL_XML_TOKEN_COMMENT_OPEN = 3,
  VXL_XML_TOKEN_COMMENT_CLOSE = 4,
  VXL_XML_TOKEN_SINGLE_QUOTE = 5,
  VXL_XML_TOKEN_DOUBLE_QUOTE = 6,
  VXL_XML_TOKEN_EQUALS = 7,
  VXL_XML_TOKEN_TEXT = 8,
  VXL_XML_TOKEN_START_TAG = 9,
  VXL_XML_TOKEN_END_TAG = 10,
  VXL_XML_TOKEN_TAG_CLOSE = 11,
  VXL_XML_TOKEN_EMPTY_CLOSE = 12,
  VXL_XML_TOKEN_WHITE = 13,
  VXL_XML_TOKEN_CDATA_OPEN = 14,
  VXL_XML_TOKEN_CDATA_CLOSE = 15,
};
int VXLXmlNextToken(XMLReader* reader);
int VXLXmlScanTo(XMLReader* reader, VXLChar wanted);
