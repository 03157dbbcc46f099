// Tokenizer and one-pass parser of the stack's XML reader.
#include <cstring>
#include <new>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/upnp/XMLReader.h>

#include "XMLWalk.h"

namespace {

// Turns XML text into the node tree in one forward pass over a private copy. Parse asks
// VXLXmlNextToken for tokens and passes tags to ParseStartTag and ParseEndTag, which move the
// current parent down and up; VXLXmlScanTo reads attribute values and text in one piece. These
// share the reader's cursor and token fields, so each call overwrites the previous token.
// VXLXmlParserInit must run before parsing. Comments, processing instructions and CDATA sections
// are dropped, and any error gives up the whole document.
bool IsWhite(VXLChar c) { return c == u' ' || c == u'\n' || c == u'\t' || c == u'\r' || c == u'\f'; }

// The character `i` places after the cursor, or 0 beyond the end of the buffer.
VXLChar At(const XMLReader* r, const VXLChar* p, int i) { return p + i < r->end ? p[i] : 0; }

// Past the end At gives 0, which matches no marker character, so a marker cut off by the end
// simply fails.
bool StartsWith(const XMLReader* r, const VXLChar* p, const char16_t* s) {
  for (int i = 0; s[i] != 0; ++i) {
    if (At(r, p, i) != s[i]) return false;
  }
  return true;
}

// Whether a text token ends before the character at p.
bool EndsText(const XMLReader* r, const VXLChar* p) {
  const VXLChar c = *p;
  switch (c) {
    case u'<':
    case u'"':
    case u'\'':
    case u'>':
    case u'=':
    case u'!':
    case u'[':
      return true;
    // A lone dash belongs to the text, so "a-b" stays one token; only a complete "-->" ends it.
    case u'-':
      return StartsWith(r, p, u"-->");
    case u'/':
    case u'?':
      // A slash or question mark ends the text only before ">", so "a/b" is not split.
      return At(r, p, 1) == u'>';
    case u']':
      return StartsWith(r, p, u"]]>");
    default:
      return IsWhite(c);
  }
}

struct Fixed {
  const char16_t* text;
  int code;
};
// Tried in order: longer markers first so that "<!--" wins over "<!" and "<".
constexpr Fixed kMarkers[] = {
    {u"<!--", VXL_XML_TOKEN_COMMENT_OPEN}, {u"<![CDATA[", VXL_XML_TOKEN_CDATA_OPEN},
    {u"</", VXL_XML_TOKEN_END_TAG},        {u"<?", VXL_XML_TOKEN_PI_OPEN},
    {u"?>", VXL_XML_TOKEN_PI_CLOSE},       {u"/>", VXL_XML_TOKEN_EMPTY_CLOSE},
    {u"-->", VXL_XML_TOKEN_COMMENT_CLOSE}, {u"]]>", VXL_XML_TOKEN_CDATA_CLOSE},
    {u"\"", VXL_XML_TOKEN_DOUBLE_QUOTE},   {u"'", VXL_XML_TOKEN_SINGLE_QUOTE},
    {u"=", VXL_XML_TOKEN_EQUALS},          {u">", VXL_XML_TOKEN_TAG_CLOSE},
};

int NextNonWhite(XMLReader* r) {
  int t;
  do {
    t = VXLXmlNextToken(r);
  } while (t == VXL_XML_TOKEN_WHITE);
  return t;
}

// Drops tokens up to the closer of a comment, processing instruction or CDATA section.
bool SkipTo(XMLReader* r, int closer) {
  for (;;) {
    const int t = VXLXmlNextToken(r);
    if (t == -1) return false;
    if (t == closer) return true;
  }
}

// Uses the token fields as the last scan left them, so no other token may be read in between.
bool AppendText(XMLReader* r, XMLNode* parent) {
  XMLNode* text = CreateDomText(r->document, r->tokenStart, r->tokenLength);
  if (text == nullptr) return false;
  if (InsertBeforeDomNode(parent, text, nullptr) == nullptr) {
    // The text node is in no tree yet, so nobody else would free it.
    FreeDomSubtree(text);
    return false;
  }
  return true;
}

// A start tag after its "<": name, attributes, then ">" (content follows) or "/>".
bool ParseStartTag(XMLReader* r, XMLNode** parent, int* open) {
  // Counted before anything else is read; ParseEndTag or the "/>" branch takes the level back.
  if (++r->depth > kXmlMaxDepth) {
    VXLDebugPrint(2, u"[XML] nesting deeper than %d: document refused\n", kXmlMaxDepth);
    return false;
  }
  // The name must follow "<" directly; white space here refuses the document.
  if (VXLXmlNextToken(r) != VXL_XML_TOKEN_TEXT) return false;
  // Start and length are saved because the next token overwrites the fields; the characters
  // themselves stay put in the buffer.
  const VXLChar* name = r->tokenStart;
  const int nameLength = r->tokenLength;
  int t = NextNonWhite(r);
  XMLNode* element = CreateDomElement(r->document, name, nameLength);
  if (element == nullptr) return false;
  if (InsertBeforeDomNode(*parent, element, nullptr) == nullptr) {
    FreeDomSubtree(element);
    return false;
  }
  *parent = element;
  (*open)++;
  for (;;) {
    if (t == VXL_XML_TOKEN_TEXT) {
      // Checked before adding, so an element at the limit refuses one more attribute even if its
      // name is a repeat.
      if (element->attributeCount >= kXmlMaxAttributes) return false;
      VXLString attrName;
      upnp_detail::CopyRange(r, &attrName, r->tokenStart, r->tokenLength);
      if (NextNonWhite(r) != VXL_XML_TOKEN_EQUALS) return false;
      const int quote = NextNonWhite(r);
      if (quote != VXL_XML_TOKEN_SINGLE_QUOTE && quote != VXL_XML_TOKEN_DOUBLE_QUOTE) return false;
      // Scans for the same kind of quote that opened the value, so the other kind may appear
      // inside it.
      if (VXLXmlScanTo(r, quote == VXL_XML_TOKEN_SINGLE_QUOTE ? u'\'' : u'"') == -1) return false;
      VXLString value;
      // An empty value such as b="" has length 0, which CopyRange would refuse; the string just
      // stays empty.
      if (r->tokenLength > 0) upnp_detail::CopyRange(r, &value, r->tokenStart, r->tokenLength);
      if (VXLXmlNextToken(r) != quote) return false;
      SetDomAttribute(element, &attrName, &value);
      t = NextNonWhite(r);
      continue;
    }
    if (t == VXL_XML_TOKEN_TAG_CLOSE) {
      // Text is scanned raw up to "<", since the tokenizer would split it at spaces, quotes and
      // equals signs. Text made up only of white space adds no node.
      const int kind = VXLXmlScanTo(r, u'<');
      if (kind == -1) return false;
      return kind != VXL_XML_TOKEN_TEXT || AppendText(r, element);
    }
    if (t == VXL_XML_TOKEN_EMPTY_CLOSE) {
      r->depth--;
      (*open)--;
      *parent = element->parent;
      return true;
    }
    return false;
  }
}

// Closes the current parent. The name must equal the start tag's exactly, case included, so
// wrongly nested tags refuse the document.
bool ParseEndTag(XMLReader* r, XMLNode** parent, int* open) {
  (*open)--;
  if (NextNonWhite(r) != VXL_XML_TOKEN_TEXT) return false;
  const VXLChar* name = r->tokenStart;
  const int nameLength = r->tokenLength;
  if (NextNonWhite(r) != VXL_XML_TOKEN_TAG_CLOSE) return false;
  r->depth--;
  XMLNode* element = *parent;
  // An end tag too many finds the document node here, not an element, and is refused.
  if (element == nullptr || element->type != VXL_XML_ELEMENT_NODE) return false;
  // Comparing the lengths first keeps memcmp within both names.
  if (element->name->GetLength() != nameLength ||
      std::memcmp(element->name->GetBuffer(), name, sizeof(VXLChar) * static_cast<size_t>(nameLength)) != 0) {
    return false;
  }
  *parent = element->parent;
  return true;
}

// Returns 0 or -1. After an error the partial tree stays with the reader, and XMLReaderDestroy
// frees it.
int Parse(XMLReader* r, bool lenientEnd) {
  XMLNode* doc = CreateDomDocument(r);
  if (doc == nullptr) return -1;
  XMLNode* parent = doc;
  int open = 0;
  for (;;) {
    const int t = NextNonWhite(r);
    switch (t) {
      case VXL_XML_TOKEN_PI_OPEN:
        if (!SkipTo(r, VXL_XML_TOKEN_PI_CLOSE)) return -1;
        break;
      case VXL_XML_TOKEN_COMMENT_OPEN:
        if (!SkipTo(r, VXL_XML_TOKEN_COMMENT_CLOSE)) return -1;
        break;
      case VXL_XML_TOKEN_CDATA_OPEN:
        if (!SkipTo(r, VXL_XML_TOKEN_CDATA_CLOSE)) return -1;
        break;
      case VXL_XML_TOKEN_START_TAG:
        if (!ParseStartTag(r, &parent, &open)) return -1;
        break;
      case VXL_XML_TOKEN_END_TAG:
        if (!ParseEndTag(r, &parent, &open)) return -1;
        break;
      case VXL_XML_TOKEN_TEXT: {
        // Text outside the root element is not allowed.
        if (r->depth <= 0) return -1;
        // Goes back to the start of the token, which ended at the first space or delimiter, to
        // take all text up to the next tag. In "<a><b/> hi there</a>" the token is "hi" and the
        // node becomes "hi there".
        r->cursor = r->tokenStart;
        const int kind = VXLXmlScanTo(r, u'<');
        if (kind == -1) return -1;
        if (r->tokenLength > 0 && !AppendText(r, parent)) return -1;
        break;
      }
      case -1:
        // Only a cursor on the terminating zero is an orderly end.
        if (r->cursor < r->end && *r->cursor == 0) {
          if (lenientEnd) return 0;
          // The strict mode refuses trailing text and unclosed elements. For "<a><b/>" one element
          // is still open, so this returns -1, while the lenient mode above keeps the tree.
          return (r->textCutByEnd && r->tokenLength >= 1) || open != 0 ? -1 : 0;
        }
        return -1;
      default:
        return -1;
    }
  }
}

// Gives back a parsed reader that the caller frees with XMLReaderDestroy, or null for empty text,
// lack of memory or a parse error.
XMLReader* GetDom(const VXLString* text, bool lenientEnd) {
  if (text == nullptr || text->GetBuffer() == nullptr || text->GetLength() == 0) return nullptr;
  auto* reader = new (std::nothrow) XMLReader();
  if (reader == nullptr) return nullptr;
  reader->text.reset(new (std::nothrow) VXLString(text));
  reader->textLength = text->GetLength();
  const int parsed = reader->text == nullptr || VXLXmlParserInit(reader, text->GetBuffer(), text->GetLength()) != 0 ? -1
                     : lenientEnd ? VXLXmlParseDocumentCds(reader)
                                  : VXLXmlParseDocument(reader);
  if (parsed != 0) {
    XMLReaderDestroy(reader);
    return nullptr;
  }
  return reader;
}

}  // namespace

// Returns the next token's code and moves the cursor past it, or -1 at the end. tokenStart points
// into the reader's buffer and is valid only as long as that buffer.
int VXLXmlNextToken(XMLReader* r) {
  VXLChar* p = r->cursor;
  if (p == nullptr || p >= r->end || *p == 0) return -1;
  r->tokenStart = p;
  r->textCutByEnd = false;
  if (IsWhite(*p)) {
    while (p < r->end && IsWhite(*p)) ++p;
    r->cursor = p;
    // A whole run of white space is one token, with length 1 however long the run is.
    r->tokenLength = 1;
    return VXL_XML_TOKEN_WHITE;
  }
  for (const Fixed& m : kMarkers) {
    if (StartsWith(r, p, m.text)) {
      const int n = static_cast<int>(std::char_traits<char16_t>::length(m.text));
      r->cursor = p + n;
      r->tokenLength = n;
      return m.code;
    }
  }
  if (*p == u'<') {
    if (At(r, p, 1) == u'!') {  // a document type declaration or other markup we do not read
      r->cursor = p + 1;
      r->tokenLength = 0;
      // Parse has no case for this code and refuses the document, whereas SkipTo passes over it
      // inside a comment.
      return VXL_XML_TOKEN_UNSUPPORTED;
    }
    r->cursor = p + 1;
    r->tokenLength = 1;
    return VXL_XML_TOKEN_START_TAG;
  }
  // Text: the first character whatever it is, then up to a delimiter.
  ++p;
  while (p < r->end && *p != 0 && !EndsText(r, p)) ++p;
  r->cursor = p;
  r->tokenLength = static_cast<int>(p - r->tokenStart);
  if (p >= r->end || *p == 0) {
    // Text that runs into the end is reported as -1 too; this flag lets Parse tell it from a plain
    // end.
    r->textCutByEnd = true;
    return -1;
  }
  return VXL_XML_TOKEN_TEXT;
}

// Leaves the cursor on the wanted character, not behind it. Returns 0 when it stands there
// already, the white or text code for what was passed over, and -1 when it never comes.
int VXLXmlScanTo(XMLReader* r, VXLChar wanted) {
  VXLChar* p = r->cursor;
  if (p == nullptr || p >= r->end || *p == 0) return -1;
  r->tokenStart = p;
  for (;;) {
    if (p >= r->end) return -1;
    // A wanted character right after a backslash is escaped, unless that backslash opened the scan.
    if (*p == wanted && !(p - r->tokenStart >= 2 && p[-1] == u'\\')) break;
    ++p;
  }
  r->cursor = p;
  r->tokenLength = static_cast<int>(p - r->tokenStart);
  if (r->tokenLength == 0) return 0;
  for (const VXLChar* q = r->tokenStart; q < p; ++q) {
    if (!IsWhite(*q)) return VXL_XML_TOKEN_TEXT;
  }
  return VXL_XML_TOKEN_WHITE;
}

// Must come before any parsing. It drops the document pointer without freeing the tree, so an
// earlier tree has to be freed first.
int VXLXmlParserInit(XMLReader* r, const VXLChar* text, int length) {
  if (r == nullptr || text == nullptr || length <= 0) return -1;
  // A byte-order mark in front of the text is no character of the document.
  if (text[0] == 0xFEFF) {
    ++text;
    --length;
  }
  auto* buffer = new (std::nothrow) VXLChar[static_cast<size_t>(length) + 1];
  if (buffer == nullptr) return -1;
  std::memcpy(buffer, text, sizeof(VXLChar) * static_cast<size_t>(length));
  buffer[length] = 0;
  // The old buffer goes only after the new one exists, so a failed allocation leaves the reader as
  // it was.
  delete[] r->buffer;
  r->buffer = buffer;
  r->cursor = buffer;
  // The end lies behind the terminator: 4 characters take 5 units, and the zero at index 4 can
  // still be read as the end mark.
  r->end = buffer + length + 1;
  r->tokenStart = nullptr;
  r->tokenLength = 0;
  r->textCutByEnd = false;
  r->depth = 0;
  r->document = nullptr;
  return 0;
}

int VXLXmlParseDocument(XMLReader* reader) { return reader == nullptr ? -1 : Parse(reader, false); }
int VXLXmlParseDocumentCds(XMLReader* reader) { return reader == nullptr ? -1 : Parse(reader, true); }

XMLReader* VXLXmlParserGetDomMA(const VXLString* text) { return GetDom(text, false); }
XMLReader* VXLXmlParserGetDomMACds(const VXLString* text) { return GetDom(text, true); }
