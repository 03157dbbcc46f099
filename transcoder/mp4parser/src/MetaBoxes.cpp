#include "MetaBoxes.h"

#include "MovieBoxes.h"

namespace {

// Must be the last read of a box, since it leaves nothing behind. The length comes from the
// reader, not from a terminator, so zero bytes inside the data stay in the string, though a log
// line printing it with %s stops at the first one.
std::string ReadRest(CBitStreamReader& r) {
  std::string s;
  const uint64_t n = r.HeldBytes();  // a zero tail past the end of the file adds nothing
  if (n && r.CurrentByte()) s.assign(reinterpret_cast<const char*>(r.CurrentByte()), size_t(n));
  // The copy above goes through a pointer, so the reader still has to be moved past these bytes
  // and any zero tail.
  r.SkipBytes();
  return s;
}

// A string up to and with its terminating zero byte; running out of data first fails.
int ReadZeroTerminated(CBitStreamReader& r, std::string& out, bool keepZero) {
  out.clear();
  for (;;) {
    uint32_t b = 0;
    // On failure the output keeps the characters read so far, so callers must look at the result
    // before using it.
    if (r.ReadBits(b, 8) != 0) return -1;
    if (b == 0) {
      // With keepZero the terminator counts in the length: the bytes 'a', 'b', 0 give a string of
      // size 3, and of size 2 without it.
      if (keepZero) out += '\0';
      return 0;
    }
    out += char(b);
  }
}

// A field of n bytes: 8 means two 32-bit reads, 0 reads nothing.
int ReadSized(CBitStreamReader& r, uint32_t n, uint64_t& out) {
  out = 0;
  if (n == 8) return r.Read64(out);
  if (n == 0) return 0;
  if (n > 4) {
    // Sizes 5 to 7 are not allowed by ISO/IEC 14496-12; read them whole all the same.
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t b = 0;
      if (r.ReadBits(b, 8) != 0) return -1;
      // Most significant byte first. The 4-bit sizes of iloc can reach 15; for sizes above 8 the
      // early bytes shift out and the last eight remain, yet all n bytes are consumed, so the next
      // field still starts in the right place.
      out = (out << 8) | b;
    }
    return 0;
  }
  uint32_t v = 0;
  // Here n is 1 to 4, so at most 32 bits are asked for, which is what v can hold. A size of 3
  // reads 24 bits, and the bytes 12 34 56 become 0x123456.
  int res = r.ReadBits(v, n * 8);
  out = v;
  return res;
}
}  // namespace

// ---- meta ----

namespace {
// The SkipChild rows are known types without a parser here, kept apart from unknown types, which
// get the fallback of kMetaTable. To parse one of them, give its row MakeChild with the new class.
const ChildRule kMetaChildren[] = {
    {FourCC("bxml"), &MakeChild<CBinaryXMLBox>, nullptr},
    {FourCC("dinf"), &MakeChild<CDataInformationBox>, nullptr},
    {FourCC("hdlr"), &MakeChild<CHandlerBox>, nullptr},
    {FourCC("iinf"), &MakeChild<CItemInfoBox>, nullptr},
    {FourCC("iloc"), &MakeChild<CItemLocationBox>, nullptr},
    {FourCC("ilst"), &MakeChild<CIlstBox>, nullptr},
    {FourCC("xml "), &MakeChild<CXMLBox>, nullptr},
    {FourCC("fiin"), &SkipChild, "[CMetaBox::ParseBox] not implemented  Box Type - %s"},
    {FourCC("idat"), &SkipChild, "[CMetaBox::ParseBox] not implemented  Box Type - %s"},
    {FourCC("ipmc"), &SkipChild, "[CMetaBox::ParseBox] not implemented  Box Type - %s"},
    {FourCC("ipro"), &SkipChild, "[CMetaBox::ParseBox] not implemented  Box Type - %s"},
    {FourCC("iref"), &SkipChild, "[CMetaBox::ParseBox] not implemented  Box Type - %s"},
    {FourCC("pitm"), &SkipChild, "[CMetaBox::ParseBox] not implemented  Box Type - %s"},
};
constexpr ChildTable kMetaTable =
    MakeChildTable(kMetaChildren, {0, &KeepChild, "[CMetaBox::ParseBox] Unknown Box Type - %s"});
}  // namespace

int CMetaBox::ParseBox(CBitStreamReader& r) {
  // Version and flags take four bytes ahead of the first child. Starting the table without this
  // call would read them as a child's size.
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  ChildTexts texts{"[CMetaBox::ParseBox] Box parsing error", nullptr, nullptr};
  return RunChildTable(*this, r, texts, kMetaTable);
}

// ---- udta ----

namespace {
// A hint information box is read as the movie's or the track's, after the box that holds udta.
ChildAction MakeHintInformation(const CBox& h, CBox& parent) {
  // The cast is unchecked, so this function may only stand in a table that is run on a
  // CUserDataBox. It also needs parentType to be set before the children are parsed.
  const uint32_t holder = static_cast<CUserDataBox&>(parent).parentType;
  if (holder == FourCC("moov")) return ChildAction::Make(std::make_unique<CMovieHintInformation>(h));
  if (holder == FourCC("trak")) return ChildAction::Make(std::make_unique<CTrackHintInformation>(h));
  // With another holder there is no way to tell which of the two layouts applies, so no typed
  // child is made.
  return ChildAction::Keep();
}

const ChildRule kUserDataChildren[] = {
    {FourCC("cprt"), &MakeChild<CCopyrightBox>, nullptr},
    {FourCC("hnti"), &MakeHintInformation, nullptr},
    {FourCC("meta"), &MakeChild<CMetaBox>, nullptr},
    {FourCC("strk"), &KeepChild, "[CUserDataBox::ParseBox] not implemented ... - %s"},
    {FourCC("tsel"), &MakeChild<CTrackSelectionBox>, nullptr},
};
constexpr ChildTable kUserDataTable =
    MakeChildTable(kUserDataChildren, {0, &KeepChild, "[CUserDataBox::ParseBox] Unknown Box Type - %s"});

const ChildRule kMecoChildren[] = {
    {FourCC("mere"), &MakeChild<CMetaboxRelationBox>, "   ##### Metabox Relation Box('mere')"},
};
// An unlisted type is refused here, while the meta, udta and iinf tables keep it.
constexpr ChildTable kMecoTable =
    MakeChildTable(kMecoChildren, {0, &RefuseChild, "[CMecoBox::ParseBox] Unknown Box Type - %s"});

const ChildRule kItemInfoChildren[] = {
    {FourCC("infe"), &MakeChild<CItemInfoEntry>, "       ##### Item Info Entry Box('infe')"},
};
constexpr ChildTable kItemInfoTable =
    MakeChildTable(kItemInfoChildren, {0, &KeepChild, "[CItemInfoBox::ParseBox] unknow box type ... - %s"});
}  // namespace

// Unlike meta, udta has no version and flags, so the children start at once and there is no
// CFullBox::ParseBox call.
int CUserDataBox::ParseBox(CBitStreamReader& r) {
  if (type != FourCC("udta")) {
    ParserDebugPrint("[CUserDataBox::ParseBox] box_type is not 'udta' but %s", TypeText(type).c_str());
    return -1;
  }
  ChildTexts texts{"[CUserDataBox::ParseBox] Box parsing error", nullptr, nullptr};
  return RunChildTable(*this, r, texts, kUserDataTable);
}

// ---- meco, mere ----

int CMecoBox::ParseBox(CBitStreamReader& r) { return RunChildTable(*this, r, ChildTexts{}, kMecoTable); }

int CMetaboxRelationBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(firstMetaboxHandlerType, 32) != 0) return -1;
  ParserDebugPrint("[CMetaboxRelationBox::ParseBox] first_metabox_handler_type: %ld", long(firstMetaboxHandlerType));
  if (r.ReadBits(secondMetaboxHandlerType, 32) != 0) return -1;
  ParserDebugPrint("[CMetaboxRelationBox::ParseBox] second_metabox_handler_type: %ld", long(secondMetaboxHandlerType));
  if (r.ReadBits(metaboxRelation, 8) != 0) return -1;
  ParserDebugPrint("[CMetaboxRelationBox::ParseBox] metabox_relation: %ld", long(metaboxRelation));
  return 0;
}

// ---- hnti, rtp, sdp ----

namespace {
// Reads exactly one child box, without a child table, because the layout of the body depends on
// whether the movie or a track holds it. The class comes from the template argument, not from the
// type in the header.
template <class Child>
int ParseHintInformation(CBox& hnti, CBitStreamReader& r) {
  CBox header;
  // The child's offset is the parent's offset plus the reader's position: a parent at 1000 with
  // the reader at 8 gives 1008.
  if (ParseHeader(header, r, hnti.offset + int64_t(r.BytePosition())) != 0) return -1;
  auto child = std::make_unique<Child>(header);
  if (child->ParseBox(r) != 0) return -1;
  // Attached only after it has parsed. On an earlier return the unique_ptr frees the child and
  // hnti stays unchanged.
  hnti.AddChild(std::move(child));
  return 0;
}
}  // namespace

int CMovieHintInformation::ParseBox(CBitStreamReader& r) {
  return ParseHintInformation<CRtpMovieHintInformation>(*this, r);
}
int CTrackHintInformation::ParseBox(CBitStreamReader& r) {
  return ParseHintInformation<CRtpTrackSdpHintInformation>(*this, r);
}

int CRtpMovieHintInformation::ParseBox(CBitStreamReader& r) {
  // The movie form has this 32-bit format code ahead of the text; the track form below starts with
  // the text itself.
  if (r.ReadBits(descriptionformat, 32) != 0) return -1;
  ParserDebugPrint("[CRtpMovieHintInformation::ParseBox] descriptionformat: %s", TypeText(descriptionformat).c_str());
  sdptext = ReadRest(r);
  ParserDebugPrint("[CRtpMovieHintInformation::ParseBox] sdptext: %s", sdptext.c_str());
  return 0;
}

int CRtpTrackSdpHintInformation::ParseBox(CBitStreamReader& r) {
  sdptext = ReadRest(r);
  ParserDebugPrint("[CRtpTrackSdpHintInformation::ParseBox] sdptext: %s", sdptext.c_str());
  return 0;
}

// ---- cprt (udta), auth/cprt/dscp/titl (moov), XMP ----

int CCopyrightBox::ParseBox(CBitStreamReader& r) {
  if (type != FourCC("cprt")) return -1;
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // One pad bit and three 5-bit letters make 16 bits, which brings the reader back to a byte
  // boundary. ReadRest copies whole bytes, so none of these reads can be dropped.
  if (r.ReadBits(pad, 1) != 0) return -1;
  ParserDebugPrint("[CCopyrightBox::ParseBox] pad(1): %ld", long(pad));
  for (int i = 0; i < 3; ++i) {
    // The letters stay as raw 5-bit numbers, so "eng" is held as 5, 14, 7. CTagBox stores the same
    // code as characters, so the two cannot be compared directly.
    if (r.ReadBits(language[i], 5) != 0) return -1;
    ParserDebugPrint("[CCopyrightBox::ParseBox] language[%d]: %ld", i, long(language[i]));
  }
  notice = ReadRest(r);
  ParserDebugPrint("[CCopyrightBox::ParseBox] notice: %s", notice.c_str());
  return 0;
}

int CTagBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(Pad, 1) != 0) return -1;
  ParserDebugPrint("[CTagBox::ParseBox] Pad: %ld", long(Pad));
  for (int i = 0; i < 3; ++i) {
    if (r.ReadBits(Language[i], 5) != 0) return -1;
    // Turns the packed letter into lower-case ASCII: 5, 14, 7 become 0x65, 0x6E, 0x67, which is
    // "eng".
    Language[i] += 0x60;
    ParserDebugPrint("[CTagBox::ParseBox] Language[%d]: %ld", i, long(Language[i]));
  }
  TagString = ReadRest(r);
  ParserDebugPrint("[CTagBox::ParseBox] TagString: %s", TagString.c_str());
  return 0;
}

int CXMPMetadataBox::ParseBox(CBitStreamReader& r) {
  XMPMetadata = ReadRest(r);
  ParserDebugPrint("[CXMPMetadataBox::ParseBox] XMPMetadata: %s", XMPMetadata.c_str());
  return 0;
}

// ---- iloc ----

int CItemLocationBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // Four 4-bit widths, counted in bytes, that decide how each item and extent below is read. The
  // bytes 0x44 0x00 mean 4-byte offsets, 4-byte lengths and no base offset or index.
  if (r.ReadBits(offsetSize, 4) != 0) return -1;
  ParserDebugPrint("[Item Location Box] offset_size: %ld", long(offsetSize));
  if (r.ReadBits(lengthSize, 4) != 0) return -1;
  ParserDebugPrint("[Item Location Box] length_size: %ld", long(lengthSize));
  if (r.ReadBits(baseOffsetSize, 4) != 0) return -1;
  ParserDebugPrint("[Item Location Box] base_offset_size: %ld", long(baseOffsetSize));
  // Read in every version to keep the reader in step, but the value has a meaning only in version
  // 1, so later uses test the version as well.
  if (r.ReadBits(indexSize, 4) != 0) return -1;
  if (version == 1)
    ParserDebugPrint("[Item Location Box] index_size: %ld", long(indexSize));
  else
    ParserDebugPrint("[Item Location Box] reserved: %ld", long(indexSize));
  if (r.ReadBits(itemCount, 16) != 0) return -1;
  ParserDebugPrint("[Item Location Box] item_count: %ld", long(itemCount));
  // An extent whose fields are all 0 bits wide reads nothing: each one still claims a bit of
  // the bytes held, so a count alone cannot make the box grow without bound.
  uint64_t emptyExtentBudget = r.HeldBytes() * 8;
  // This condition has to mirror the extent reads in the loop below. A field added there must be
  // added here too, or extents that do consume data would be charged to the budget.
  const bool emptyExtents = offsetSize == 0 && lengthSize == 0 && (version != 1 || indexSize == 0);
  for (uint32_t i = 0; i < itemCount; ++i) {
    Item item;
    if (r.ReadBits(item.itemId, 16) != 0) return -1;
    // The || operator runs the reads from left to right and stops at the first failure, so the
    // order of the operands is the order in the file. The 12 and 4 bits together fill one 16-bit
    // word.
    if (version == 1 && (r.ReadBits(item.reserved, 12) != 0 || r.ReadBits(item.constructionMethod, 4) != 0)) return -1;
    if (r.ReadBits(item.dataReferenceIndex, 16) != 0 || ReadSized(r, baseOffsetSize, item.baseOffset) != 0 ||
        r.ReadBits(item.extentCount, 16) != 0)
      return -1;
    if (emptyExtents) {
      // Tested before the subtraction so the unsigned budget cannot wrap. With 10 bytes held the
      // budget is 80: an item with 50 extents leaves 30, and a following one with 40 fails.
      if (item.extentCount > emptyExtentBudget) return -1;
      emptyExtentBudget -= item.extentCount;
    }
    for (uint32_t e = 0; e < item.extentCount; ++e) {
      Extent x{0, 0, 0};
      if (version == 1 && indexSize > 0 && ReadSized(r, indexSize, x.index) != 0) return -1;
      if (ReadSized(r, offsetSize, x.offset) != 0 || ReadSized(r, lengthSize, x.length) != 0) return -1;
      item.extents.push_back(x);
    }
    // An item is stored only once all its extents are read, so a failure leaves just the complete
    // items before it. The move empties the local item, which is why the log line reads
    // items.back().
    items.push_back(std::move(item));
    ParserDebugPrint("[Item Location Box] [%ld] item_ID: %ld", long(i + 1), long(items.back().itemId));
  }
  return 0;
}

// ---- iinf, infe, fdel ----

int CItemInfoBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // The count sits between the flags and the first infe, so it must be taken off before the
  // children are run.
  if (r.ReadBits(entryCount, 16) != 0) return -1;
  return RunChildTable(*this, r, ChildTexts{}, kItemInfoTable);
}

int CItemInfoEntry::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (version == 0 || version == 1) {
    if (r.ReadBits(itemId, 16) != 0 || r.ReadBits(itemProtectionIndex, 16) != 0 ||
        ReadZeroTerminated(r, itemName, false) != 0 || ReadZeroTerminated(r, contentType, false) != 0 ||
        ReadZeroTerminated(r, contentEncoding, false) != 0)
      return -1;
    if (version == 1) {
      if (r.ReadBits(extensionType, 32) != 0) return -1;
      // The extension after extension_type is stepped over without being kept: a box header
      // must follow, and its body is left to a reader of its own.
      CBitStreamReader look = r;
      CBox header;
      // Only checks that a header can be read. It works on a copy of the reader, so r stays right
      // behind extensionType, and the header is thrown away.
      if (ParseHeader(header, look, offset + int64_t(r.BytePosition())) != 0) return -1;
    }
    return 0;
  }
  // In version 2 the item type selects the strings after the name: "mime" brings a content type
  // and an encoding, "uri " brings a URI type, and other types bring nothing more.
  if (version == 2) {
    if (r.ReadBits(itemId, 16) != 0 || r.ReadBits(itemProtectionIndex, 16) != 0 || r.ReadBits(itemType, 32) != 0 ||
        ReadZeroTerminated(r, itemName, false) != 0)
      return -1;
    if (itemType == FourCC("mime")) {
      if (ReadZeroTerminated(r, contentType, false) != 0 || ReadZeroTerminated(r, contentEncoding, false) != 0)
        return -1;
    } else if (itemType == FourCC("uri ")) {
      if (ReadZeroTerminated(r, itemUriType, false) != 0) return -1;
    }
  }
  // A version above 2 also ends here, with success and with only version and flags read, so the
  // item fields keep their initial values.
  return 0;
}

int CFDItemInfoExtension::ParseBox(CBitStreamReader& r) {
  // These two strings keep their terminating zero, unlike those of infe, so their sizes are one
  // larger than the visible text. Allow for that when comparing them.
  if (ReadZeroTerminated(r, contentLocation, true) != 0 || ReadZeroTerminated(r, contentMd5, true) != 0 ||
      r.Read64(contentLength) != 0 || r.Read64(transferLength) != 0 || r.ReadBits(entryCount, 8) != 0)
    return -1;
  // The count is 8 bits wide, so at most 255 group numbers are read.
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint32_t g = 0;
    if (r.ReadBits(g, 32) != 0) return -1;
    groupIds.push_back(g);
  }
  return 0;
}

// ---- xml, bxml, ilst, tsel ----

int CXMLBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // Here the terminator is required and kept. Text that reaches the end of the data without a zero
  // byte makes the box fail, and xml.size() counts the zero.
  return ReadZeroTerminated(r, xml, true);
}

int CBinaryXMLBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // Binary data has no terminator, so everything held is taken, zero bytes included.
  std::string s = ReadRest(r);
  data.assign(s.begin(), s.end());
  return 0;
}

int CIlstBox::ParseBox(CBitStreamReader& r) {
  while (r.HasBits()) {
    Tag t{};
    // Expects each item to hold one data block, whose four words follow the item's own size and
    // type. dataSize is stored but does not set the value's length; that comes from itemSize, so
    // anything after the first block's header up to the item's end lands in the value.
    if (r.ReadBits(t.itemSize, 32) != 0 || r.ReadBits(t.itemType, 32) != 0 || r.ReadBits(t.dataSize, 32) != 0 ||
        r.ReadBits(t.dataType, 32) != 0 || r.ReadBits(t.typeIndicator, 32) != 0 || r.ReadBits(t.locale, 32) != 0)
      return -1;
    // An item smaller than its own six header words has no value to hold, and one larger
    // than what the box has left cannot be read: both fail before any buffer is sized.
    if (t.itemSize < 24 || uint64_t(t.itemSize - 24) > r.RemainingBytes()) return -1;
    // Cannot wrap, because sizes under 24 were rejected above; a size of 20 would otherwise give
    // 4294967292. An itemSize of 29 leaves 5 value bytes.
    const uint32_t n = t.itemSize - 24;
    // The extra zero byte lets a text value be used as a C string. The real length is therefore
    // value.size() - 1, and an empty value still has one element.
    t.value.assign(size_t(n) + 1, 0);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t b = 0;
      if (r.ReadBits(b, 8) != 0) return -1;
      t.value[i] = uint8_t(b);
    }
    tags.push_back(std::move(t));
  }
  // Set only when the whole list has parsed. After a failure tags can hold items while this count
  // was never updated, so check the result first.
  TagCount = uint32_t(tags.size());
  ParserDebugPrint("[CIlstBox::ParseBox] TagCount: %ld", long(TagCount));
  return 0;
}

int CTrackSelectionBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(switchGroup, 32) != 0) return -1;
  // There is no stored count: attributes run to the end of the box in 32-bit units, and none at
  // all is valid. A remainder shorter than four bytes fails the read and with it the box.
  while (r.HasBits()) {
    uint32_t a = 0;
    if (r.ReadBits(a, 32) != 0) return -1;
    attributeList.push_back(a);
  }
  return 0;
}
