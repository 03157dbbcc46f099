/*
 * Turns MPEG-4 descriptors from a bit reader into objects and logs the fields it reads. A
 * descriptor's tag and size are mostly read first with a plain CBaseDescriptor; those two values
 * then build the matching object, whose Parse continues with the body. An elementary stream
 * descriptor nests a decoder configuration and an SL configuration, and the decoder configuration
 * chooses an audio or a generic object for its specific info. Object descriptors walk tag-filtered
 * lists in a fixed order and pass the entries to SetDescriptor. Everything moves one shared read
 * position, so the calls must follow stream order. Zero means success.
 */
#include "Descriptors.h"

namespace {
// These tag tests are handed to ReadList as function pointers, one for each kind of list. InOci
// and InExtension are also called directly further down.
bool InEsIdInc(uint32_t t) { return t == 0x0e; }
bool InEsIdRef(uint32_t t) { return t == 0x0f; }
// Both ends belong to the range: 0x40 and 0x5f pass, while 0x60 is left to the tool list test.
bool InOci(uint32_t t) { return t >= 0x40 && t <= 0x5f; }
bool InIpmpPtr(uint32_t t) { return t == 0x0a; }
bool InIpmp(uint32_t t) { return t == 0x0b; }
bool InIpmpToolList(uint32_t t) { return t == 0x60; }
// 0x13 lies outside this range, which is why ReadExtensionHeader tests for it separately.
bool InExtension(uint32_t t) { return t >= 0x6a && t <= 0xfe; }

// Drops `bytes` whole bytes; fails when the reader holds fewer.
int SkipBody(CBitStreamReader& r, uint64_t bytes) {
  // The count comes from a size field in the stream, so it is compared before moving. A refused
  // skip leaves the reader where it was.
  if (bytes > r.RemainingBytes()) return -1;
  r.AdvanceBytes(bytes);
  return 0;
}

// Replaces `out` with n bytes taken as 8-bit reads. A count of 0 succeeds with an empty string; on
// failure `out` holds the bytes read before the data ran out.
int ReadBytes(CBitStreamReader& r, uint32_t n, std::string& out) {
  out.clear();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t b = 0;
    if (r.ReadBits(b, 8) != 0) return -1;
    out += char(b);
  }
  return 0;
}
}  // namespace

// Fills tag and size and leaves the reader on the first body byte. A reader error is passed back
// unchanged.
int CBaseDescriptor::Parse(CBitStreamReader& r) {
  int res = r.ReadBits(tag, 8);
  if (res != 0) return res;
  ParserDebugPrint("[CBaseDescriptor::Parse] Tag(8) - 0x%x", tag);
  // The loop below accumulates into size, and an object can be parsed more than once, as the
  // decoder configuration does with its profile level, so the old value has to go first.
  size = 0;
  // Each size byte carries seven value bits under a top bit that says whether another byte
  // follows. 0x81 0x05 gives 1 * 128 + 5 = 133, and the padded form 0x80 0x80 0x80 0x22 gives 34.
  for (;;) {
    uint32_t more = 0, bits = 0;
    if ((res = r.ReadBits(more, 1)) != 0 || (res = r.ReadBits(bits, 7)) != 0) return res;
    size = size * 128 + bits;
    if (!more) break;
  }
  ParserDebugPrint("[CBaseDescriptor::Parse] Tag Size(8) - %ld", long(size));
  return 0;
}

// ---- object descriptors ----

int CObjectDescriptorBase::ReadList(CBitStreamReader& r, bool (*inSet)(uint32_t), bool parseEsIdInc) {
  // Running out of data and meeting a tag of another list are both normal ends that return 0, so
  // an absent list is no error.
  for (;;) {
    if (!r.HasBits()) return 0;
    uint32_t next = 0;
    // Peeking leaves the tag unread for the next ReadList call. A 0x40 after some 0x0e entries,
    // for example, ends the first list here and is then picked up by the InOci call.
    if (r.PeekBits(8, next) != 0 || !inSet(next)) return 0;
    CBaseDescriptor head;
    int res = head.Parse(r);
    if (res != 0) return res;
    // Bodies are decoded only for the ES_ID_Inc list; entries of the other lists are recorded by
    // header alone.
    if (parseEsIdInc) {
      auto d = std::make_unique<CES_ID_Inc>(head.tag, head.size);
      if ((res = d->Parse(r)) != 0) return res;
      // Ownership passes to the derived class, which decides by tag whether to keep or drop the
      // entry.
      SetDescriptor(std::move(d), head.tag);
    } else {
      // Moving over the body by its stated size puts the reader on the next header. A size larger
      // than the remaining data fails the whole list.
      if ((res = SkipBody(r, head.size)) != 0) return res;
      SetDescriptor(std::make_unique<CListedDescriptor>(head.tag, head.size), head.tag);
    }
  }
}

// The length is a single byte, so the string has at most 255 bytes. If the string is cut short,
// URLlength still holds the announced count while URLstring has fewer bytes.
int CObjectDescriptorBase::ReadUrl(CBitStreamReader& r, const char* lengthText, const char* stringText) {
  if (r.ReadBits(URLlength, 8) != 0) return -1;
  ParserDebugPrint(lengthText, long(URLlength));
  if (ReadBytes(r, URLlength, URLstring) != 0) return -1;
  ParserDebugPrint(stringText, URLstring.c_str());
  return 0;
}

// Expects tag and size from the constructor and the reader on the first body byte.
int CIntialObjectDescriptor::Parse(CBitStreamReader& r) {
  // Three related tags get a log line to help find a wrong caller; other mismatches fail silently.
  if (tag != 0x10) {
    if (tag == 0x01 || tag == 0x02 || tag == 0x11)
      ParserDebugPrint("[CIntialObjectDescriptor::Parse] the tag should be MP4_IOD_Tag(0x%x) not 0x%x", 0x10u, tag);
    return -1;
  }
  uint32_t urlFlag = 0, inlineFlag = 0;
  // The first 16 bits split as 10 + 1 + 1 + 4. Bytes 0x00 0x4f give ID 1, both flags clear and
  // reserved 15.
  if (r.ReadBits(ObjectDescriptorID, 10) != 0) return -1;
  ParserDebugPrint("[CIntialObjectDescriptor::Parse] ObjectDescriptorID(10) - 0x%x", ObjectDescriptorID);
  if (r.ReadBits(urlFlag, 1) != 0) return -1;
  URL_Flag = urlFlag == 1;
  ParserDebugPrint("[CIntialObjectDescriptor::Parse] URL_Flag(1) - 0x%x", urlFlag);
  if (r.ReadBits(inlineFlag, 1) != 0) return -1;
  includeInlineProfileLevelFlag = inlineFlag == 1;
  ParserDebugPrint("[CIntialObjectDescriptor::Parse] includeInlineProfileLevelFlag(1) - 0x%x", inlineFlag);
  if (r.ReadBits(reserved, 4) != 0) return -1;
  ParserDebugPrint("[CIntialObjectDescriptor::Parse] reserved(4) - 0x%x", reserved);
  int res;
  // In the URL form the string takes the place of the level bytes and the stream lists, so only
  // the extension list can follow.
  if (URL_Flag) {
    if (ReadUrl(r, "[CIntialObjectDescriptor::Parse] URLlength(8) - %ld",
                "[CIntialObjectDescriptor::Parse] URLstring - %s") != 0)
      return -1;
    return ReadList(r, InExtension, false);
  }
  struct Level {
    uint32_t* dst;
    const char* text;
  } levels[] = {
      {&ODProfileLevelIndication, "[CIntialObjectDescriptor::Parse] ODProfileLevelIndication(8) - 0x%x"},
      {&sceneProfileLevelIndication, "[CIntialObjectDescriptor::Parse] sceneProfileLevelIndication(8) - 0x%x"},
      {&audioProfileLevelIndication, "[CIntialObjectDescriptor::Parse] audioProfileLevelIndication(8) - 0x%x"},
      {&visualProfileLevelIndication, "[CIntialObjectDescriptor::Parse] visualProfileLevelIndication(8) - 0x%x"},
      {&graphicsProfileLevelIndication, "[CIntialObjectDescriptor::Parse] graphicsProfileLevelIndication(8) - 0x%x"},
  };
  // Table order is stream order, one byte per entry. Moving a row would put values into the wrong
  // members without any error.
  for (auto& l : levels) {
    if (r.ReadBits(*l.dst, 8) != 0) return -1;
    ParserDebugPrint(l.text, *l.dst);
  }
  // The lists are tried once each, in this order. An entry that turns up after its own list has
  // ended matches none of the later tests, so reading stops there and the entry stays unread. The
  // first error ends the chain.
  if ((res = ReadList(r, InEsIdInc, true)) != 0 || (res = ReadList(r, InOci, false)) != 0 ||
      (res = ReadList(r, InIpmpPtr, false)) != 0 || (res = ReadList(r, InIpmp, false)) != 0 ||
      (res = ReadList(r, InIpmpToolList, false)) != 0)
    return res;
  return ReadList(r, InExtension, false);
}

// Takes ownership of `d`; whatever is not moved into a vector is destroyed on return.
void CIntialObjectDescriptor::SetDescriptor(std::unique_ptr<CBaseDescriptor> d, uint32_t t) {
  // These tags are expected in the lists but nothing is kept of them, so they are dropped without
  // a log line.
  if (t == 0x0a || t == 0x0b || InOci(t) || t == 0x60) return;
  if (t == 0x0e) {
    esIdIncs.push_back(std::move(d));
    return;
  }
  if (t == 0x13) {
    extensionProfileLevels.push_back(std::move(d));
    return;
  }
  // Entries of the extension list, 0x6a to 0xfe, end up here: logged and dropped, with parsing
  // carrying on.
  ParserDebugPrint("[CObjectDescriptor::SetDescriptor] not supported tag - 0x%x", t);
}

// Same layout idea as the initial descriptor, but with no inline flag and no level bytes.
int CObjectDescriptor::Parse(CBitStreamReader& r) {
  if (tag != 0x11) {
    if (tag == 0x01 || tag == 0x02 || tag == 0x10)
      ParserDebugPrint("[CObjectDescriptor::Parse] the tag should be ObjectDescrTag(0x%x) not 0x%x", 0x01u, tag);
    return -1;
  }
  uint32_t urlFlag = 0;
  // Here the first 16 bits split as 10 + 1 + 5. Bytes 0x00 0x5f give ID 1, a clear URL flag and
  // reserved 31.
  if (r.ReadBits(ObjectDescriptorID, 10) != 0) return -1;
  ParserDebugPrint("[CObjectDescriptor::Parse] ObjectDescriptorID(10) - 0x%x", ObjectDescriptorID);
  if (r.ReadBits(urlFlag, 1) != 0) return -1;
  URL_Flag = urlFlag == 1;
  ParserDebugPrint("[CObjectDescriptor::Parse] URL_Flag(1) - 0x%x", urlFlag);
  if (r.ReadBits(reserved, 5) != 0) return -1;
  ParserDebugPrint("[CObjectDescriptor::Parse] reserved(5) - 0x%x", reserved);
  int res;
  if (URL_Flag) {
    if (ReadUrl(r, "[CObjectDescriptor::Parse] URLlength(8) - %ld", "[CObjectDescriptor::Parse] URLstring - %s") != 0)
      return -1;
  } else {
    // An ES_ID_Ref body (a 16-bit ref_index, ISO/IEC 14496-14) is kept with its tag and size.
    if ((res = ReadList(r, InEsIdRef, false)) != 0 || (res = ReadList(r, InOci, false)) != 0 ||
        (res = ReadList(r, InIpmpPtr, false)) != 0 || (res = ReadList(r, InIpmp, false)) != 0)
      return res;
  }
  // Reached from both forms, because an extension list may follow the URL string as well as the
  // other lists.
  return ReadList(r, InExtension, false);
}

void CObjectDescriptor::SetDescriptor(std::unique_ptr<CBaseDescriptor> d, uint32_t t) {
  // 0x0e is ignored here and stored by the initial descriptor; with 0x0f it is the other way
  // round, as that one only logs it.
  if (t == 0x0a || t == 0x0b || InOci(t) || t == 0x0e) return;
  if (t == 0x0f) {
    esIdRefs.push_back(std::move(d));
    return;
  }
  if (t == 0x13) {
    extensionProfileLevels.push_back(std::move(d));
    return;
  }
  ParserDebugPrint("[CObjectDescriptor::SetDescriptor] not supported tag - 0x%x", t);
}

int CES_ID_Inc::Parse(CBitStreamReader& r) {
  if (tag != 0x0e) {
    ParserDebugPrint("[CES_ID_Inc::Parse] Tag is not ES_ID_IncTag(0x%x) but %ld", 0x0eu, long(tag));
    return -1;
  }
  // The body is read as one 32-bit value, so four bytes are consumed whatever the size field said.
  if (r.ReadBits(Track_ID, 32) != 0) return -1;
  ParserDebugPrint("[CES_ID_Inc::Parse] Track_ID: 0x%x", Track_ID);
  return 0;
}

// ---- extension descriptors ----

namespace {
// The qualified call bypasses virtual dispatch. A plain d.Parse(r) would run the override that
// called this helper and recurse without end.
int ReadExtensionHeader(CBaseDescriptor& d, CBitStreamReader& r) {
  int res = d.CBaseDescriptor::Parse(r);
  if (res != 0) return res;
  if (d.tag != 0x13 && !InExtension(d.tag)) {
    ParserDebugPrint(
        "[CExtensionDescriptor::Parse] 0x%x is not included from ExtDescrTagStartRage(0x%x) to "
        "ExtDescrTagEndRagne(0x%x) or ExtensionProfileLevelDescrTag(0x%x",
        d.tag, 0x6au, 0xfeu, 0x13u);
    return -1;
  }
  return 0;
}
}  // namespace

// Only the header is read and checked; the reader is left at the start of the body.
int CExtensionDescriptor::Parse(CBitStreamReader& r) { return ReadExtensionHeader(*this, r); }

// Reads its own header, unlike the descriptors built from a parsed one, so the reader must still
// stand on the tag byte. Bytes 0x13 0x01 0x05 give size 1 and index 5.
int CExtensionProfileLevelDescriptor::Parse(CBitStreamReader& r) {
  int res = ReadExtensionHeader(*this, r);
  if (res != 0) return res;
  // The shared header check also lets 0x6a to 0xfe through, so this class has to narrow it to its
  // own tag.
  if (tag != 0x13) {
    ParserDebugPrint("[CExtensionProfileLevelDescriptor] 0x%x is not ExtensionProfileLevelDescrTag(0x%x)", tag, 0x13u);
    return -1;
  }
  if (r.ReadBits(profileLevelIndicationIndex, 8) != 0) return -1;
  ParserDebugPrint("[CExtensionProfileLevelDescriptor::Parse] profileLevelIndicationIndex: %ld",
                   long(profileLevelIndicationIndex));
  // A body longer than its one byte is stepped over, so the next descriptor is read in place.
  if (size > 1) SkipBody(r, size - 1);
  return 0;
}

// ---- ES descriptor ----

int CESDescriptor::Parse(CBitStreamReader& r) {
  if (tag != 0x03) {
    ParserDebugPrint("[CESDescriptor::Parse] Tag is not ES_DescrTag(0x3) but %ld", long(tag));
    return -1;
  }
  // These reads are not checked: a read past the end leaves the member as it was.
  uint32_t v = 0;
  // The fixed part is 16 + 1 + 1 + 1 + 5 bits, three bytes. 0x00 0x01 0x1f gives ES_ID 1, no flags
  // and priority 31.
  r.ReadBits(ES_ID, 16);
  ParserDebugPrint("[CESDescriptor::Parse] ES_ID(16) - %ld", long(ES_ID));
  // `v` is shared by the three flags, so it is copied only after a successful read; otherwise a
  // failed read would hand on the previous flag's bit.
  if (r.ReadBits(v, 1) == 0) streamDependenceFlag = v == 1;
  ParserDebugPrint("[CESDescriptor::Parse] streamDependenceFlag(1) - %d", int(streamDependenceFlag));
  if (r.ReadBits(v, 1) == 0) URL_Flag = v == 1;
  ParserDebugPrint("[CESDescriptor::Parse] URL_Flag(1) - %d", int(URL_Flag));
  if (r.ReadBits(v, 1) == 0) OCRstreamFlag = v == 1;
  ParserDebugPrint("[CESDescriptor::Parse] OCRstreamFlag(1) - %d", int(OCRstreamFlag));
  r.ReadBits(streamPriority, 5);
  ParserDebugPrint("[CESDescriptor::Parse] streamPriority(5) - %d", int(streamPriority));
  // This field and the two below exist in the stream only when their flag is set. Reading one
  // without its flag would shift the headers that follow.
  if (streamDependenceFlag) {
    r.ReadBits(dependsOn_ES_ID, 16);
    ParserDebugPrint("[CESDescriptor::Parse] dependson_ES_ID(16) - %ld", long(dependsOn_ES_ID));
  }
  if (URL_Flag) {
    r.ReadBits(URLlength, 8);
    ParserDebugPrint("[CESDescriptor::Parse] URLlength(8) - %ld", long(URLlength));
    ReadBytes(r, URLlength, URLstring);
    ParserDebugPrint("[CESDescriptor::Parse] URLstring - %s", URLstring.c_str());
  }
  if (OCRstreamFlag) {
    r.ReadBits(OCR_ES_Id, 16);
    ParserDebugPrint("[CESDescriptor::Parse] OCR_ES_ID(16) - %ld", long(OCR_ES_Id));
  }
  CBaseDescriptor head;
  // With no further header to read the result is still 0, and decoderConfig and slConfig stay
  // null, so users of the object have to test both.
  if (head.Parse(r) != 0) return 0;
  // The tag is handed over unchecked because the object's own Parse rejects anything but 0x04. The
  // object is stored before it is parsed, so after a failure it may be partly filled.
  decoderConfig = std::make_unique<CDecoderConfigDescriptor>(head.tag, head.size);
  if (decoderConfig->Parse(r) < 0) {
    ParserDebugPrint("[CESDescriptor::Parse] Fail to parsing a DecoderConfigDescriptor");
    return -1;
  }
  CBaseDescriptor slHead;
  // Once a decoder configuration has been read, the SL descriptor is required: a missing header
  // fails just like a bad body. It is looked for exactly where the decoder configuration stopped
  // reading.
  int res = slHead.Parse(r);
  if (res == 0) {
    slConfig = std::make_unique<CSLConfigDescriptor>(slHead.tag, slHead.size);
    res = slConfig->Parse(r);
  }
  if (res != 0) {
    ParserDebugPrint("[CESDescriptor::Parse] fail to parsing a SLConfigDescriptor");
    return -1;
  }
  return 0;
}

// ---- decoder configuration ----

int CDecoderConfigDescriptor::Parse(CBitStreamReader& r) {
  if (tag != 0x04) {
    ParserDebugPrint("[CDecoderConfigDescriptor::Parse] 0x%x is not DecoderConfigDescrTag(0x%x)", tag, 0x04u);
    return -1;
  }
  // The fixed fields add up to 8 + 6 + 1 + 1 + 24 + 32 + 32 = 104 bits, 13 bytes. Leading bytes
  // 0x40 0x15 give type 0x40, streamType 5, upStream 0 and reserved 1.
  if (r.ReadBits(objectTypeIndication, 8) != 0) return -1;
  ParserDebugPrint(
      "[CDecoderConfigDescriptor::Parse] objectTypeIndication(8) - 0x%x (0x01: ISO/IEC 14496-1, 0x02: "
      "ISO/IEC 14496-11, 0x40 : ISO/IEC 14496-3, 0x20 : ISO/IEC 14496-2",
      objectTypeIndication);
  if (r.ReadBits(streamType, 6) != 0) return -1;
  ParserDebugPrint(
      "[CDecoderConfigDescriptor::Parse] streamType(6) - 0x%x ( 0x01: ObjectDescriptorStream, 0x03: "
      "SceneDescriptionStream(ISO/IEC 14496-11), 0x5 : AudioStream, 0x4: VisualStream",
      streamType);
  if (r.ReadBits(upStream, 1) != 0) return -1;
  ParserDebugPrint("[CDecoderConfigDescriptor::Parse] upStream(1) - %ld", long(upStream));
  if (r.ReadBits(reserved, 1) != 0) return -1;
  ParserDebugPrint("[CDecoderConfigDescriptor::Parse] reserved(1) - %ld", long(reserved));
  if (r.ReadBits(bufferSizeDB, 24) != 0) return -1;
  ParserDebugPrint("[CDecoderConfigDescriptor::Parse] bufferSizeDB(24) - %ld", long(bufferSizeDB));
  if (r.ReadBits(maxBitrate, 32) != 0) return -1;
  ParserDebugPrint("[CDecoderConfigDescriptor::Parse] maxBitrate(32) - %ld", long(maxBitrate));
  if (r.ReadBits(avgBitrate, 32) != 0) return -1;
  ParserDebugPrint("[CDecoderConfigDescriptor::Parse] avgBitrate(32) - %ld", long(avgBitrate));

  uint32_t next = 0;
  // Another byte has to follow the fixed fields, since a failed peek fails the descriptor.
  if (r.PeekBits(8, next) != 0) return -1;
  // The specific info is optional. Any other tag is left unread for the loop below or for the
  // caller.
  if (next == 0x05) {
    CBaseDescriptor head;
    if (head.Parse(r) != 0) return -1;
    // Stays -1 when the size does not fit, so that case shares the failure path below.
    int res = -1;
    // The info's length must fit in what is left before a reader is made over it.
    if (uint64_t(head.size) <= r.RemainingBytes()) {
      // The sub reader ends with the info, which keeps a body parser from running into the next
      // descriptor.
      CBitStreamReader sub = r.SubReader(head.size);
      // The switch only chooses a log line; which object gets built is decided after it.
      switch (objectTypeIndication) {
        case 0x01:
        case 0x02:
          ParserDebugPrint("[CDecoderConfigDescriptor::Parse] ISO/IEC 14496-11");
          break;
        case 0x20:
          ParserDebugPrint("[CDecoderConfigDescriptor::Parse] ISO/IEC 14496-2");
          break;
        case 0x40:
          ParserDebugPrint("[CDecoderConfigDescriptor::Parse] ISO/IEC 14496-3, Audio Specific Information");
          break;
        default:
          ParserDebugPrint("[CDecoderConfigDescriptor::Parse] unsupported Object Type Indication - 0x%x",
                           objectTypeIndication);
          break;
      }
      if (objectTypeIndication == 0x40) {
        decoderSpecificInfo = std::make_unique<CAudioSpecificConfig>(head.tag, head.size);
        res = decoderSpecificInfo->Parse(sub);
      } else {
        decoderSpecificInfo = std::make_unique<CDecoderSpecificInfo>(head.tag, head.size);
        res = decoderSpecificInfo->Parse(sub);
        // The generic Parse consumes nothing, so the body is skipped here. Without this the main
        // reader would stay at the start of the info and take its bytes for a header.
        sub.SkipAllBits();
      }
      // The main reader has not moved while the sub reader worked; it now catches up by the whole
      // bytes used there. The shift by 3 turns bits into bytes.
      r.AdvanceBytes(sub.position >> 3);
    }
    if (res < 0) {
      ParserDebugPrint("[CDecoderConfigDescriptor::Parse] Fail to Parsing a Decoder Specific Config");
      return -1;
    }
  }
  // The tag is only peeked because the profile level's Parse reads its own header. All entries
  // share one object, so the last one's index is what remains.
  while (r.remaining >= 8 && r.PeekBits(8, next) == 0 && next == 0x13) {
    if (!profileLevel) profileLevel = std::make_unique<CExtensionProfileLevelDescriptor>();
    if (profileLevel->Parse(r) != 0) {
      ParserDebugPrint(
          "[CDecoderConfigDescriptor::Parse] Fail to Parsing a Profile Level Indication Index "
          "Descriptor");
      // A bad profile level does not fail the descriptor. The rest of the data is dropped, as the
      // start of the next header is no longer known.
      r.SkipAllBits();
      return 0;
    }
  }
  return 0;
}

// Checks the tag and leaves the body alone; the caller skips it.
int CDecoderSpecificInfo::Parse(CBitStreamReader&) {
  if (tag != 0x05) {
    ParserDebugPrint("[CDecoderSpecificInfo::Parse] 0x%x is not DecSpecificInfogTag(0x%x)", tag, 0x05u);
    return -1;
  }
  return 0;
}

// ---- AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) ----

namespace {
// Five bits hold types up to 30. The value 31 is an escape for six more bits: an extra value of 10
// gives 32 + 10 = 42, and the highest type is 95.
int ReadAudioObjectType(CBitStreamReader& r, uint32_t& type) {
  if (r.ReadBits(type, 5) != 0) return -1;
  if (type == 31) {
    uint32_t ext = 0;
    if (r.ReadBits(ext, 6) != 0) return -1;
    type = 32 + ext;
  }
  return 0;
}

// program_config_element() of ISO/IEC 14496-3 4.4.1.1: stepped over, nothing kept.
int SkipProgramConfigElement(CBitStreamReader& r, uint64_t startPosition) {
  uint32_t v = 0, front = 0, side = 0, back = 0, lfe = 0, assoc = 0, cc = 0;
  if (r.ReadBits(v, 4) != 0 || r.ReadBits(v, 2) != 0 || r.ReadBits(v, 4) != 0)
    return -1;  // element_instance_tag, object_type, sampling_frequency_index
  // Element counts come first and the elements themselves after the mixdown fields, so the counts
  // have to be kept until then.
  if (r.ReadBits(front, 4) != 0 || r.ReadBits(side, 4) != 0 || r.ReadBits(back, 4) != 0 || r.ReadBits(lfe, 2) != 0 ||
      r.ReadBits(assoc, 3) != 0 || r.ReadBits(cc, 4) != 0)
    return -1;
  // Each mixdown field is one presence bit, followed by its value only when that bit is set.
  for (uint32_t bitsIfSet : {4u, 4u, 3u}) {  // mono mixdown, stereo mixdown, matrix mixdown
    if (r.ReadBits(v, 1) != 0) return -1;
    if (v && r.ReadBits(v, bitsIfSet) != 0) return -1;
  }
  // Front, side, back and coupling elements take 5 bits each, LFE and associated data elements 4.
  // Two front, one back and one LFE element make 3 * 5 + 4 = 19 bits.
  const uint32_t elementBits = (front + side + back) * 5 + lfe * 4 + assoc * 4 + cc * 5;
  for (uint32_t i = 0; i < elementBits; ++i)
    if (r.ReadBits(v, 1) != 0) return -1;
  // Alignment is counted from the start of the audio config, not of this element. With 16 bits
  // before the element, 34 for its fixed part without mixdowns and 19 for its elements, 69 are
  // used; 69 % 8 = 5, so 3 padding bits are read.
  const uint64_t used = r.position - startPosition;
  if (used % 8 != 0 && r.ReadBits(v, uint32_t(8 - used % 8)) != 0) return -1;  // byte_alignment()
  uint32_t commentBytes = 0;
  if (r.ReadBits(commentBytes, 8) != 0) return -1;
  for (uint32_t i = 0; i < commentBytes; ++i)
    if (r.ReadBits(v, 8) != 0) return -1;
  return 0;
}
}  // namespace

int CAudioSpecificConfig::Parse(CBitStreamReader& r) {
  // Taken before the first read, because the program config element aligns itself relative to this
  // point.
  const uint64_t startPosition = r.position;
  // Bytes 0x12 0x10 read as type 2, frequency index 4 and channel configuration 2, leaving three
  // zero bits for the GASpecificConfig flags.
  if (ReadAudioObjectType(r, audioObjectType) != 0) return -1;
  if (r.ReadBits(samplingFrequencyIndex, 4) != 0) return -1;
  // Index 15 announces an explicit 24-bit rate. With any other index samplingFrequency is not
  // written.
  if (samplingFrequencyIndex == 15 && r.ReadBits(samplingFrequency, 24) != 0) return -1;
  if (r.ReadBits(channelConfiguration, 4) != 0) return -1;
  sbrPresentFlag = false;
  // A leading type of 5 signals SBR: an extension rate comes next, then the type of the underlying
  // codec. Types 5 then 2 end as audioObjectType 2 with extensionAudioObjectType 5.
  if (audioObjectType == 5) {
    extensionAudioObjectType = 5;
    sbrPresentFlag = true;
    if (r.ReadBits(extensionSamplingFrequencyIndex, 4) != 0) return -1;
    if (extensionSamplingFrequencyIndex == 15 && r.ReadBits(extensionSamplingFrequency, 24) != 0) return -1;
    // Overwrites the 5, so the choice of specific config below goes by the underlying type.
    if (ReadAudioObjectType(r, audioObjectType) != 0) return -1;
  } else {
    extensionAudioObjectType = 0;
  }
  ParserDebugPrint("[CAudioSpecificConfig::Parse] Audio Object Type: %ld ( 1: AAC MAIN, 2: AAC LC, 5: SBR)",
                   long(audioObjectType));
  ParserDebugPrint(
      "[CAudioSpecificConfig::Parse] Sampling Frequency Index: 0x%x (0x0: 96000, 0x1: 88200, 0x2: 64000, "
      "0x3: 48000, 0x4: 44100 ....)",
      samplingFrequencyIndex);
  if (samplingFrequencyIndex == 15)
    ParserDebugPrint("[CAudioSpecificConfig::Parse] Sampling Frequency: %ld", long(samplingFrequency));
  ParserDebugPrint("[CAudioSpecificConfig::Parse] Channel Configuration: %ld (0: defined in GASpecificConfig) ",
                   long(channelConfiguration));
  if (sbrPresentFlag) {
    ParserDebugPrint("[CAudioSpecificConfig::Parse] Extension Audio Object Type: %ld", long(extensionAudioObjectType));
    ParserDebugPrint("[CAudioSpecificConfig::Parse] Extension Sampling Frequency Index: 0x%x ",
                     extensionSamplingFrequencyIndex);
    if (extensionSamplingFrequencyIndex == 15)
      ParserDebugPrint("[CAudioSpecificConfig::Parse] Extension Sampling Frequency: %ld",
                       long(extensionSamplingFrequency));
  }
  const uint32_t t = audioObjectType;
  // Object types whose specific part is a GASpecificConfig. For the rest, Parse logs the type and
  // still returns 0 with the common fields filled.
  const bool ga = (t >= 1 && t <= 4) || t == 6 || t == 7 || t == 17 || (t >= 19 && t <= 23);
  if (ga) {
    ParserDebugPrint("[CAudioSpecificConfig::Parse] GASpecific Config()");
    if (ParseGASpecificConfig(r, channelConfiguration, t, startPosition) < 0) {
      ParserDebugPrint("[CAudioSpecificConfig::Parse] Fail to parse a GASpecificConfig");
      return -1;
    }
  } else {
    ParserDebugPrint("[CAudioSpecificConfig::Parse] not implemented parsing SpecificConfig(audio object type - 0x%x)",
                     t);
  }
  // Drops whatever follows the parsed fields. The decoder configuration moves on by this reader's
  // position, so it must reach the end of the info.
  r.SkipAllBits();
  return 0;
}

int CAudioSpecificConfig::ParseGASpecificConfig(CBitStreamReader& r, uint32_t channels, uint32_t aot,
                                                uint64_t startPosition) {
  if (!gaSpecificConfig) gaSpecificConfig = std::make_unique<GASpecificConfig>();
  GASpecificConfig& g = *gaSpecificConfig;
  uint32_t v = 0;
  // One-bit fields go through `v` because the reader fills a uint32_t and the members are bool.
  if (r.ReadBits(v, 1) != 0) return -1;
  g.frameLengthFlag = v;
  if (r.ReadBits(v, 1) != 0) return -1;
  g.dependsOnCoreCoder = v;
  // The delay is in the stream only when the flag is set; the && keeps the read from happening
  // otherwise.
  if (g.dependsOnCoreCoder && r.ReadBits(g.coreCoderDelay, 14) != 0) return -1;
  if (r.ReadBits(v, 1) != 0) return -1;
  g.extensionFlag = v;
  ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] frameLengthFlag: %ld", long(g.frameLengthFlag));
  ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] dependsOnCoreCoder: %ld", long(g.dependsOnCoreCoder));
  ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] coreCoderDelay: %ld", long(g.coreCoderDelay));
  ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] extensionFlag: %ld", long(g.extensionFlag));
  // Channel configuration 0 means the layout is spelled out in a program config element, which
  // sits exactly between extensionFlag and the layer number.
  if (channels == 0 && SkipProgramConfigElement(r, startPosition) != 0) return -1;
  // Only the scalable types, 6 and 20, carry a layer number.
  if (aot == 6 || aot == 20) {
    if (r.ReadBits(g.layerNr, 3) != 0) return -1;
    ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] layNr: %ld", long(g.layerNr));
  }
  // The type-specific fields come before extensionFlag3, and types not tested here go straight to
  // that bit.
  if (g.extensionFlag) {
    if (aot == 22) {
      if (r.ReadBits(g.numOfSubFrame, 5) != 0 || r.ReadBits(g.layer_length, 11) != 0) return -1;
      ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] numOfSubFrame: %ld", long(g.numOfSubFrame));
      ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] layer_length: %ld", long(g.layer_length));
    }
    if (aot == 17 || aot == 19 || aot == 20 || aot == 23) {
      uint32_t a = 0, b = 0, c = 0;
      if (r.ReadBits(a, 1) != 0 || r.ReadBits(b, 1) != 0 || r.ReadBits(c, 1) != 0) return -1;
      g.aacSectionDataResilienceFlag = a;
      g.aacScalefactorDataResilienceFlag = b;
      g.aacSpectralDataResilienceFlag = c;
      ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] aacSectionDataResilienceFlag: %ld", long(a));
      ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] aacScalefactorDataResilienceFlag: %ld", long(b));
      ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] aacSpectralDataResilienceFlag: %ld", long(c));
    }
    if (r.ReadBits(v, 1) != 0) return -1;
    g.extensionFlag3 = v;
    ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] extensionFlag3: %ld", long(v));
    if (g.extensionFlag3) {
      ParserDebugPrint("[CAudioSpecificConfig::ParseGASpecificConfig] not implemented ....");
      return -1;
    }
  }
  return 0;
}

// ---- SLConfigDescriptor ----

int CSLConfigDescriptor::Parse(CBitStreamReader& r) {
  // Checked before any read, so a wrong tag leaves the reader in place.
  if (tag != 0x06) {
    ParserDebugPrint("[CSLConfigDescriptor::Parse] 0x%x is not SLConfigDescrTag(0x%x)", tag, 0x06u);
    return -1;
  }
  if (r.ReadBits(predefined, 8) != 0) return -1;
  ParserDebugPrint("[CSLConfigDescriptor::Parse] predefined - 0x%x", predefined);
  // Value 0 means every setting is spelled out: 8 flag bits, 110 bits of fields and 2 reserved
  // bits, 120 bits or 15 bytes in total.
  if (predefined == 0) {
    struct Flag {
      bool* dst;
      const char* text;
    } flagsList[] = {
        {&useAccessUnitStartFlag, "[CSLConfigDescriptor::Parse] useAccessUnitStartFlag - %ld"},
        {&useAccessUnitEndFlag, "[CSLConfigDescriptor::Parse] useAccessUnitEndFlag - %ld"},
        {&useRandomAccessPointFlag, "[CSLConfigDescriptor::Parse] useRandomAccessPointFlag - %ld"},
        {&hasRandomAccessUnitsOnlyFlag, "[CSLConfigDescriptor::Parse] hasRandomAccessUnitsOnlyFlag - %ld"},
        {&usePaddingFlag, "[CSLConfigDescriptor::Parse] usePaddingFlag - %ld"},
        {&useTimeStampsFlag, "[CSLConfigDescriptor::Parse] useTimeStampsFlag - %ld"},
        {&useIdleFlag, "[CSLConfigDescriptor::Parse] useIdleFlag - %ld"},
        {&durationFlag, "[CSLConfigDescriptor::Parse] durationFlag - %ld"},
    };
    // The table follows stream order, highest bit first; a moved row would set the wrong flag.
    for (auto& f : flagsList) {
      uint32_t v = 0;
      if (r.ReadBits(v, 1) != 0) return -1;
      *f.dst = v == 1;
      ParserDebugPrint(f.text, long(v));
    }
    struct Field {
      uint32_t* dst;
      uint32_t bits;
      const char* text;
    } fields[] = {
        {&timeStampResolution, 32, "[CSLConfigDescriptor::Parse] timeStampResolution - %ld"},
        {&OCRResolution, 32, "[CSLConfigDescriptor::Parse] OCRResolution - %ld"},
        {&timeStampLength, 8, "[CSLConfigDescriptor::Parse] timeStampLength - %ld"},
        {&OCRLength, 8, "[CSLConfigDescriptor::Parse] OCRLength - %ld"},
        {&AU_Length, 8, "[CSLConfigDescriptor::Parse] AU_Length - %ld"},
        {&instantBitrateLength, 8, "[CSLConfigDescriptor::Parse] instantBitrateLength - %ld"},
        {&degradationPriorityLength, 4, "[CSLConfigDescriptor::Parse] degradationPriorityLength - %ld"},
        {&AU_seqNumLength, 5, "[CSLConfigDescriptor::Parse] AU_seqNumLength - %ld"},
        {&packetSeqNumLength, 5, "[CSLConfigDescriptor::Parse] packetSeqNumLength - %ld"},
    };
    // Widths differ per row, so both the order and the bit counts must match the stream.
    for (auto& f : fields) {
      if (r.ReadBits(*f.dst, f.bits) != 0) return -1;
      ParserDebugPrint(f.text, long(*f.dst));
    }
    if (r.ReadBits(reserved, 2) != 0) return -1;
    ParserDebugPrint("[CSLConfigDescriptor::Parse] reserved - 0x%x", reserved);
  } else if (predefined == 1) {
    // Millisecond ticks in 32 bits. The time stamp flag stays clear, so two 32-bit start stamps, 8
    // bytes, are read at the end.
    timeStampResolution = 1000;
    timeStampLength = 32;
  } else if (predefined == 2) {
    // Setting the flag triggers the early return below, so this form takes nothing after the
    // predefined byte.
    useTimeStampsFlag = true;
  }
  // The flag is false by default and only the spelled-out form reads it, so the other forms skip
  // this block.
  if (durationFlag) {
    if (r.ReadBits(timeScale, 32) != 0) return -1;
    ParserDebugPrint("[CSLConfigDescriptor::Parse] timeScale - %ld", long(timeScale));
    if (r.ReadBits(accessUnitDuration, 16) != 0) return -1;
    ParserDebugPrint("[CSLConfigDescriptor::Parse] accessUnitDuration - %ld", long(accessUnitDuration));
    if (r.ReadBits(compositionUnitDuration, 16) != 0) return -1;
    ParserDebugPrint("[CSLConfigDescriptor::Parse] compositionUnitDuration - %ld", long(compositionUnitDuration));
  }
  // Start stamps are present only when packets carry no time stamps of their own.
  if (useTimeStampsFlag) return 0;
  for (uint64_t* ts : {&startDecodingTimeStamp, &startCompositionTimeStamp}) {
    uint64_t v = 0;
    // The length is a stream value of up to 255 bits, so the stamp is built one bit at a time.
    // Bits 1, 0, 1 take `v` through 1 and 2 to 5; a length of 0 stores 0.
    for (uint32_t i = 0; i < timeStampLength; ++i) {
      uint32_t b = 0;
      if (r.ReadBits(b, 1) != 0) return -1;
      v = (v << 1) | b;  // more than 64 bits keep the last 64
    }
    *ts = v;
  }
  ParserDebugPrint("[CSLConfigDescriptor::Parse] startDecodingTimeStamp - %lld", (long long)startDecodingTimeStamp);
  ParserDebugPrint("[CSLConfigDescriptor::Parse] startCompositionTimeStamp - %lld",
                   (long long)startCompositionTimeStamp);
  return 0;
}
