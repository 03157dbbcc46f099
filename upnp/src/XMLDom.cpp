// The node tree and the reader cursor over it.
#include <new>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/upnp/XMLReader.h>

#include "XMLWalk.h"

// Builds, links and frees the node tree and moves a reader's cursor over it. The nodes come from
// NewNode, which copies their text and counts them against a limit per reader; InsertBeforeDomNode
// then hangs them into the tree. An element's attributes form a chain of their own, in which each
// attribute's firstAttribute points to the next one. The cursor functions need
// VXLXmlParserGetFirstNode first, then work on the reader's current and saved nodes and hand out
// XMLNodeInfo records, which are copies the caller frees with XMLReaderFreeNodeInfo.
bool upnp_detail::CopyRange(XMLReader* reader, VXLString* to, const VXLChar* from, int count) {
  if (to == nullptr || from == nullptr || count <= 0) return false;
  const auto length = static_cast<std::size_t>(count);
  // Assign stops at the first zero character, so a range with one inside would be cut short
  // silently; it is refused instead.
  if (std::char_traits<VXLChar>::find(from, length, 0) != nullptr) return false;
  // The copy ends at its own terminator, so the assignment measures only these characters.
  const std::u16string copy(from, length);
  if (reader != nullptr) reader->charactersRead += 3 * count;  // the search, the copy, the assignment
  return to->Assign(copy.c_str()) == 1;
}

namespace {

// Makes a node that hangs nowhere yet; the caller must insert or free it. Null stands for a
// missing owner, the node limit, lack of memory or a text CopyRange refuses.
XMLNode* NewNode(XMLNode* owner, int type, const VXLChar* name, int nameLength, const VXLChar* value, int valueLength) {
  if (owner == nullptr) return nullptr;
  // The count only grows, so freeing nodes gives nothing back to the limit. An owner without a
  // reader is not counted at all.
  if (owner->reader != nullptr && ++owner->reader->nodes > kXmlMaxNodes) {
    VXLDebugPrint(2, u"[XML] more than %d nodes: document refused\n", kXmlMaxNodes);
    return nullptr;
  }
  auto* node = new (std::nothrow) XMLNode();
  if (node == nullptr) {
    VXLDebugPrint(2, u"Not Enough Momory !!!\n");
    return nullptr;
  }
  node->type = type;
  node->ownerDocument = owner;
  node->reader = owner->reader;
  node->name.reset(new (std::nothrow) VXLString());
  node->value.reset(new (std::nothrow) VXLString());
  bool ok = node->name != nullptr && node->value != nullptr;
  // A length of zero or less is no error here and leaves the string empty, while CopyRange itself
  // would return false for it.
  if (ok && name != nullptr)
    ok = nameLength <= 0 || upnp_detail::CopyRange(node->reader, node->name.get(), name, nameLength);
  if (ok && value != nullptr)
    ok = valueLength <= 0 || upnp_detail::CopyRange(node->reader, node->value.get(), value, valueLength);
  if (!ok) {
    VXLDebugPrint(2, u"Not Enough Momory !!!\n");
    delete node;
    return nullptr;
  }
  return node;
}

// Frees the node and its attribute chain but not its children; FreeDomSubtree has to deal with
// those first.
void FreeOneNode(XMLNode* node) {
  XMLNode* attribute = node->type == VXL_XML_ELEMENT_NODE ? node->firstAttribute : nullptr;
  while (attribute != nullptr) {
    XMLNode* next = attribute->firstAttribute;
    delete attribute;
    attribute = next;
  }
  delete node;
}

// A raw copy for the XMLNodeInfo record of the C interface.
VXLString* TrimmedCopy(const VXLString* s) {
  auto* copy = new (std::nothrow) VXLString(s);
  if (copy == nullptr) return nullptr;
  copy->TrimLeft();
  copy->TrimRight();
  return copy;
}

// The record of one element; null for none, a text node or no memory.
XMLNodeInfo* MakeInfo(XMLNode* node) {
  if (node == nullptr || node->name == nullptr || node->name->Compare(u"#text") == 0) return nullptr;
  auto* info = new (std::nothrow) XMLNodeInfo();
  if (info == nullptr) return nullptr;
  info->name = TrimmedCopy(node->name.get());
  if (node->attributeCount > 0) {
    // Name and value alternate, with a null at the end: two attributes need 5 slots, and the
    // value-initialised array supplies the last null.
    const int slots = 2 * node->attributeCount + 1;
    info->attributes = new (std::nothrow) VXLString*[slots]();
    if (info->attributes != nullptr) {
      int i = 0;
      for (XMLNode* a = node->firstAttribute; a != nullptr && i + 1 < slots; a = a->firstAttribute) {
        info->attributes[i++] = TrimmedCopy(a->name.get());
        info->attributes[i++] = TrimmedCopy(a->value.get());
      }
    }
  }
  // Only a text node that comes first counts as the element's text; text after a child element
  // does not get into the record.
  XMLNode* first = node->firstChild;
  if (first != nullptr && first->name != nullptr && first->name->Compare(u"#text") == 0 && first->value != nullptr &&
      first->value->GetBuffer() != nullptr) {
    info->text = new (std::nothrow) VXLString(first->value.get());
  }
  return info;
}

}  // namespace

XMLNode* CreateDomDocument(XMLReader* reader) {
  if (reader == nullptr) return nullptr;
  // NewNode takes the reader from an owner, and a document has none yet, so a temporary node on
  // the stack stands in.
  XMLNode fake;
  fake.reader = reader;
  XMLNode* doc = NewNode(&fake, VXL_XML_DOCUMENT_NODE, u"#document", 9, nullptr, 0);
  if (doc == nullptr) return nullptr;
  // Replaces the pointer to the temporary node, which is gone after the return. It also lets
  // InsertBeforeDomNode, which compares owner documents, accept children directly under the
  // document.
  doc->ownerDocument = doc;
  // The reader owns the first document and frees it in XMLReaderDestroy; a further one stays with
  // the caller.
  if (reader->document == nullptr) reader->document = doc;
  return doc;
}

XMLNode* CreateDomElement(XMLNode* owner, const VXLChar* name, int length) {
  if (name == nullptr) return nullptr;
  return NewNode(owner, VXL_XML_ELEMENT_NODE, name, length, nullptr, 0);
}

XMLNode* CreateDomText(XMLNode* owner, const VXLChar* text, int length) {
  if (text == nullptr) return nullptr;
  return NewNode(owner, VXL_XML_TEXT_NODE, u"#text", 5, text, length);
}

XMLNode* CreateDomAttribute(XMLNode* owner, const VXLChar* name, int length) {
  if (name == nullptr) return nullptr;
  return NewNode(owner, VXL_XML_ATTRIBUTE_NODE, name, length, nullptr, 0);
}

// Unlinks without freeing. Taking B out of A, B, C joins A and C and lowers childCount from 3 to
// 2; null comes back when the child is not under this parent.
XMLNode* RemoveDomNode(XMLNode* parent, XMLNode* child) {
  if (parent == nullptr || child == nullptr || child->parent != parent) return nullptr;
  if (child->previousSibling != nullptr) child->previousSibling->nextSibling = child->nextSibling;
  if (child->nextSibling != nullptr) child->nextSibling->previousSibling = child->previousSibling;
  if (parent->firstChild == child) parent->firstChild = child->nextSibling;
  if (parent->lastChild == child) parent->lastChild = child->previousSibling;
  parent->childCount--;
  return child;
}

// Puts the child before the reference, or at the end when that is null. Both nodes must belong to
// the same document. On null nothing was inserted and the caller still has to care for the child.
XMLNode* InsertBeforeDomNode(XMLNode* parent, XMLNode* child, XMLNode* reference) {
  if (parent == nullptr || child == nullptr || parent->ownerDocument != child->ownerDocument) return nullptr;
  if (reference != nullptr && reference->parent != parent) return nullptr;
  // Leaving the old parent first keeps a moved node from being in two child lists at once.
  if (child->parent != nullptr && RemoveDomNode(child->parent, child) == nullptr) return nullptr;
  child->parent = parent;
  if (reference == nullptr) {
    child->previousSibling = parent->lastChild;
    child->nextSibling = nullptr;
    if (parent->lastChild != nullptr) parent->lastChild->nextSibling = child;
    parent->lastChild = child;
    if (parent->firstChild == nullptr) parent->firstChild = child;
  } else {
    child->nextSibling = reference;
    // The reference's old neighbour must be read before previousSibling is overwritten below.
    child->previousSibling = reference->previousSibling;
    if (reference->previousSibling != nullptr) reference->previousSibling->nextSibling = child;
    reference->previousSibling = child;
    if (parent->firstChild == reference) parent->firstChild = child;
  }
  parent->childCount++;
  return child;
}

// An existing name, compared exactly, gets the new value and keeps its place and the count; a new
// one goes to the end of the chain. With a null value an existing attribute stays as it is and a
// new one is empty.
void SetDomAttribute(XMLNode* element, const VXLString* name, const VXLString* value) {
  if (element == nullptr || name == nullptr) return;
  XMLNode* last = nullptr;
  for (XMLNode* a = element->firstAttribute; a != nullptr; a = a->firstAttribute) {
    if (a->name->Compare(name) == 0) {
      if (value != nullptr) a->value->Assign(value);
      return;
    }
    last = a;
  }
  XMLNode* attribute = CreateDomAttribute(element->ownerDocument, name->GetBuffer(), name->GetLength());
  if (attribute == nullptr) return;
  if (value != nullptr) attribute->value->Assign(value);
  if (last == nullptr) {
    element->firstAttribute = attribute;
  } else {
    last->firstAttribute = attribute;
  }
  element->attributeCount++;
}

// Frees the node with all that hangs below it, after taking it out of its parent. For a start with
// children A and B, where A holds A1, the order is A1, A, B, start.
void FreeDomSubtree(XMLNode* start) {
  if (start == nullptr) return;
  if (start->parent != nullptr) RemoveDomNode(start->parent, start);
  // Post order without recursion: down through first children, free on the way up.
  XMLNode* node = start;
  while (node->firstChild != nullptr) node = node->firstChild;
  while (node != start) {
    // Both links must be read before the node is freed.
    XMLNode* next = node->nextSibling;
    XMLNode* up = node->parent;
    FreeOneNode(node);
    if (next != nullptr) {
      node = next;
      while (node->firstChild != nullptr) node = node->firstChild;
    } else {
      up->firstChild = nullptr;  // every child of `up` is gone
      node = up;
    }
  }
  FreeOneNode(start);
}

// Any node other than a document is ignored, so this cannot free part of a tree.
void VXLXmlFreeDocument(XMLNode* node) {
  if (node != nullptr && node->type == VXL_XML_DOCUMENT_NODE) FreeDomSubtree(node);
}

// ---- reader ----

XMLNodeInfo* VXLXmlParserGetFirstNode(XMLReader* reader) {
  if (reader == nullptr || reader->document == nullptr) return nullptr;
  XMLNode* first = reader->document->firstChild;
  while (first != nullptr && first->type != VXL_XML_ELEMENT_NODE) first = first->nextSibling;
  if (first == nullptr) return nullptr;
  reader->current = first;
  // With nothing saved, a step to the parent straight after this leaves the cursor on no node.
  reader->saved = nullptr;
  return MakeInfo(first);
}

// The cursor moves even when null is returned, so a step down needs its XMLReaderGoToParent in
// either case.
XMLNodeInfo* VXLXmlParserGetChildNode(XMLReader* reader) {
  if (reader == nullptr || reader->current == nullptr) return nullptr;
  reader->saved = reader->current;
  reader->current = reader->current->firstChild;
  return MakeInfo(reader->current);
}

// Null means the end of the siblings, but also a text node, on which the cursor then stands.
XMLNodeInfo* XMLReaderGetNextSibling(XMLReader* reader) {
  if (reader == nullptr || reader->current == nullptr) return nullptr;
  reader->current = reader->current->nextSibling;
  return MakeInfo(reader->current);
}

// Goes back to the node saved on the way down and saves that node's parent in turn, so nested
// descents can be undone one by one.
void XMLReaderGoToParent(XMLReader* reader) {
  if (reader == nullptr) return;
  reader->current = reader->saved;
  reader->saved = reader->saved != nullptr ? reader->saved->parent : nullptr;
}

// Text nodes count as children too; -1 means there is no current node.
int XMLReaderGetChildCount(XMLReader* reader) {
  if (reader == nullptr || reader->current == nullptr) return -1;
  return reader->current->childCount;
}

int XMLReaderGetFirstChildType(XMLReader* reader) {
  if (reader == nullptr || reader->current == nullptr || reader->current->firstChild == nullptr) return -1;
  return reader->current->firstChild->type;
}

// Returns the attribute's name, not its value, and the string still belongs to the record. A hit
// at any position will do, so a longer name that contains the text matches as well.
VXLString* VXLXmlGetAttributeName(XMLNodeInfo* info, const VXLString* text) {
  if (info == nullptr || text == nullptr || info->attributes == nullptr) return nullptr;
  for (int i = 0; info->attributes[i] != nullptr; i += 2) {
    if (info->attributes[i]->FindNoCase(text) >= 0) return info->attributes[i];
  }
  return nullptr;
}

void XMLReaderFreeNodeInfo(XMLNodeInfo* info) {
  if (info == nullptr) return;
  delete info->name;
  delete info->text;
  if (info->attributes != nullptr) {
    // A null in an odd slot is a missing value and must not end the loop; a null in an even slot
    // is the end of the array.
    for (int i = 0; info->attributes[i] != nullptr || (i % 2 == 1); ++i) delete info->attributes[i];
    delete[] info->attributes;
  }
  delete info;
}

// Frees the tree, the buffer and the reader, so node and token pointers die here; XMLNodeInfo
// records hold copies and are freed separately.
void XMLReaderDestroy(XMLReader* reader) {
  if (reader == nullptr) return;
  VXLXmlFreeDocument(reader->document);
  delete[] reader->buffer;
  delete reader;
}
