// The walking discipline over the XML reader: descend, visit each element child, climb back.
#pragma once

#include <vxl/upnp/XMLReader.h>

namespace upnp_detail {

// Sets `to` to exactly `count` characters at `from` (none may be NUL), reading only those: the
// plain assignment measures the whole rest of the document, which made parsing quadratic. The
// characters read are added to the reader's count when there is a reader.
bool CopyRange(XMLReader* reader, VXLString* to, const VXLChar* from, int count);

// Calls visit(info) for each element child of the reader's current element, in document
// order, with that child current; stops at the first non-zero result, which it returns. The
// cursor always ends on the element again (also when it has no children).
template <class Visit>
int ForEachChild(XMLReader* reader, Visit&& visit) {
  int result = 0;
  for (XMLNodeInfo* info = VXLXmlParserGetChildNode(reader); info != nullptr; info = XMLReaderGetNextSibling(reader)) {
    result = visit(info);
    XMLReaderFreeNodeInfo(info);
    if (result != 0) break;
  }
  XMLReaderGoToParent(reader);
  return result;
}

}  // namespace upnp_detail
