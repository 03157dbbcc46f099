/*
 * Reads the entries that describe how a track's samples are coded: video, audio, MPEG-4 systems
 * and hint entries, with the codec configuration inside them. An entry's ParseBox first runs its
 * base class on the same reader, which consumes the fixed fields in file order, and then handles
 * what is left. The tail goes through a child table, is read as one esds box by ReadEsds, or is
 * skipped. Because the reader only moves forward, a field read at the wrong width shifts
 * everything behind it. A nonzero result means failure and is passed up, with fields read before
 * it left in place.
 */
#include "SampleEntries.h"

#include "Descriptors.h"

namespace {

// Looks at the next box header without consuming it. The 64 bits hold the size above the type, so
// the cast keeps the type: 0x0000001070617370 gives 0x70617370, pasp. If fewer than 64 bits can be
// peeked the result is 0, which matches none of the types tested here.
uint32_t NextType(const CBitStreamReader& r) {
  uint64_t v = 0;
  return r.Peek64(v) == 0 ? uint32_t(v) : 0;
}
}  // namespace

// Consumes the 8 bytes that start each sample entry, six reserved and a 16-bit index. Subclasses
// must call this before reading their own fields.
int CSampleEntry::ParseBox(CBitStreamReader& r) {
  for (uint8_t& b : reserved) {
    // ReadBits fills a uint32_t, so a byte element needs a temporary.
    uint32_t v = 0;
    if (r.ReadBits(v, 8) != 0) return -1;
    b = uint8_t(v);
  }
  if (r.ReadBits(dataReferenceIndex, 16) != 0) return -1;
  // The cast to long matches %ld; a uint32_t passed through a variable argument list is not
  // converted to fit the format.
  ParserDebugPrint("[Sample Entry] Data Reference Index :(%ld)", long(dataReferenceIndex));
  return 0;
}

// ---- visual entries ----

int CVisualSampleEntry::ParseBox(CBitStreamReader& r) {
  // The fixed visual part takes 70 bytes after the 8 of the base entry, so child boxes start 78
  // bytes into the entry's body.
  if (CSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CVisualSampleEntry::ParseBox] Parsing Error");
    return -1;
  }
  if (r.ReadBits(preDefined1, 16) != 0 || r.ReadBits(reserved1, 16) != 0) return -1;
  for (uint32_t& p : preDefined2)
    if (r.ReadBits(p, 32) != 0) return -1;
  if (r.ReadBits(width, 16) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Width :(%ld)", long(width));
  if (r.ReadBits(height, 16) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Height :(%ld)", long(height));
  if (r.ReadBits(horizResolution, 32) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Horizontal Resolution :(0x%x)", horizResolution);
  if (r.ReadBits(vertResolution, 32) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Vertical Resolution :(0x%x)", vertResolution);
  if (r.ReadBits(reserved2, 32) != 0 || r.ReadBits(frameCount, 16) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Frame Count :(%d)", int(frameCount));
  uint32_t nameLength = 0;
  if (r.ReadBits(nameLength, 8) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Compression Name Length :(%ld)", long(nameLength));
  compressorName.clear();
  // The name field has a fixed width, so all 31 bytes are read whatever nameLength says; stopping
  // early would put depth in the middle of the name. The string therefore ends up 31 characters
  // long, padding included, while the debug line stops at the first zero.
  for (int i = 0; i < 31; ++i) {
    uint32_t b = 0;
    if (r.ReadBits(b, 8) != 0) return -1;
    compressorName += char(b);
  }
  ParserDebugPrint("[Visual Entry Box] Compression Name :(%s)", compressorName.c_str());
  if (r.ReadBits(depth, 16) != 0) return -1;
  ParserDebugPrint("[Visual Entry Box] Depth :(%ld)", long(depth));
  uint32_t pd = 0;
  if (r.ReadBits(pd, 16) != 0) return -1;
  // Narrowing to int16_t first restores the sign: 0xFFFF becomes -1, whereas a direct copy would
  // give 65535.
  preDefined3 = int16_t(pd);

  // The two optional boxes are tried once each, clap before pasp. If pasp comes first, the clap
  // test fails, pasp is read below, and a later clap remains in the tail; the AVC tables then keep
  // it as a plain box.
  if (r.HasBits() && NextType(r) == FourCC("clap")) {
    std::unique_ptr<CBox> box;
    if (ParseBoxAt<CCleanAperturebox>(*this, r, box) != 0) {
      ParserDebugPrint("[CVisualSampleEntry::ParseBox] CleanApertureBox parsing error - ");
      return -1;
    }
    AddChild(std::move(box));
  }
  if (r.HasBits() && NextType(r) == FourCC("pasp")) {
    std::unique_ptr<CBox> box;
    if (ParseBoxAt<CPixelAspectRatioBox>(*this, r, box) != 0) {
      ParserDebugPrint("[CVisualSampleEntry::ParseBox] PixelAspectRatioBox parsing error - ");
      return -1;
    }
    AddChild(std::move(box));
  }
  // A plain visual entry drops its remaining bytes. Subclasses that return true still need them
  // for their own children, which they read after this method returns.
  if (!LeavesTailToSubclass()) r.SkipBytes();
  return 0;
}

namespace {
// Used for m4ds, which is refused instead of being kept as a plain box like the unknown types.
ChildAction FailWithChildText(const CBox&, CBox&) { return ChildAction::RefuseChild(); }

// Rules are matched by box type. avcC and btrt get classes that read their fields, while uuid is
// kept without reading its content.
const ChildRule kAvcEntryChildren[] = {
    {FourCC("avcC"), &MakeChild<CAVCConfigurationBox>, "                       ##### AVC Sample Entry Box('avcC')"},
    {FourCC("btrt"), &MakeChild<CBitRateBox>, "                       ##### AVC Sample Entry Box('btrt')"},
    {FourCC("uuid"), &KeepChild, "[CAVCSampleEntrty::ParseBox] not implemeted parsing a box - %s"},
    {FourCC("m4ds"), &FailWithChildText, "[CAVCSampleEntrty::ParseBox] not implemeted parsing a box - %s"},
};
// Encoders and phones put colr, pasp, fiel and the like after avcC; refusing them would lose
// the whole file, and with it the rotation. They stay as plain boxes.
constexpr ChildTable kAvcEntryTable =
    MakeChildTable(kAvcEntryChildren, {0, &KeepChild, "[CAVCSampleEntrty::ParseBox] Unknown Box Type - %s"});

// Only avcC has a rule here. Types that have their own rule in the table above, such as btrt and
// m4ds, fall to the default and are kept as plain boxes.
const ChildRule kAvcParameterChildren[] = {
    {FourCC("avcC"), &MakeChild<CAVCConfigurationBox>, "                       ##### AVC Sample Entry Box('avcC')"},
};
constexpr ChildTable kAvcParameterTable = MakeChildTable(
    kAvcParameterChildren, {0, &KeepChild, "[CAVCParameterSampleEntry::ParseBox] Unknown Box Type - %s"});

// The three classes differ only in type, as they share the single-value ParseBox of
// CTimeScaleEntry. Other children are kept plain.
const ChildRule kRtpHintChildren[] = {
    {FourCC("tims"), &MakeChild<CTimeScaleEntry>, "                       ##### TimeScale Entry Box('%s')"},
    {FourCC("tsro"), &MakeChild<CTimeOffset>, "                       ##### TimeOffset Box('%s')"},
    {FourCC("snro"), &MakeChild<CSequenceOffset>, "                       ##### SequenceOffset Box('%s')"},
};
constexpr ChildTable kRtpHintTable =
    MakeChildTable(kRtpHintChildren, {0, &KeepChild, "                       ##### Rtp Hint Sample Entry Box('%s')"});
}  // namespace

int CAVCSampleEntrty::ParseBox(CBitStreamReader& r) {
  // The base call reads the fixed fields and a leading clap or pasp, then leaves the tail because
  // LeavesTailToSubclass returns true. The table below continues from that position, with avcC
  // normally among the children.
  if (CVisualSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CAVCSampleEntrty::ParseBox] parsing error");
    return -1;
  }
  ChildTexts texts{"[CMovieBox::ParseBox] Box parsing error", " Fail to parse a AVC Sample Entry ~~", nullptr};
  return RunChildTable(*this, r, texts, kAvcEntryTable);
}

int CAVCParameterSampleEntry::ParseBox(CBitStreamReader& r) {
  if (CVisualSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CAVCParameterSampleEntry::ParseBox] parsing error");
    return -1;
  }
  ChildTexts texts{"[CAVCParameterSampleEntry::ParseBox] Box parsing error",
                   " Fail to parse a AVCParameterSampleEntry ~~", nullptr};
  return RunChildTable(*this, r, texts, kAvcParameterTable);
}

// ---- esds carriers ----

namespace {
// Reads the one esds box that follows an MPEG-4 entry's base, from the entry's own reader.
int ReadEsds(CBox& entry, CBitStreamReader& r, bool lineBeforeHeader, const char* headerFail, const char* boxFail) {
  // The flag changes only whether this debug line comes before or after the header is read; the
  // parsing is the same.
  if (lineBeforeHeader) ParserDebugPrint("%s##### ES Descriptor Box('esds')", Indent(23));
  CBox header;
  // The child's offset is the entry's offset plus the reader's position: an entry at 1000 with the
  // reader at 86 gives 1086. It has to be a true file offset, because CMp4MoovParser::FindBox
  // checks that 32 bytes are readable there and otherwise passes over the box.
  if (ParseHeader(header, r, entry.offset + int64_t(r.BytePosition())) != 0) {
    ParserDebugPrint("%s", headerFail);
    return -1;
  }
  if (!lineBeforeHeader) ParserDebugPrint("%s##### ES Descriptor Box('esds')", Indent(23));
  // The header's type is not compared with esds, so the decision that an esds follows lies with
  // the callers.
  auto esds = std::make_unique<ESDescriptorBox>(header);
  if (esds->ParseBox(r) != 0) {
    ParserDebugPrint("%s", boxFail);
    return -1;
  }
  // Ownership passes to the entry only after a successful parse. On the failure paths above, the
  // unique_ptr frees the box and the entry gains no half-read child.
  entry.AddChild(std::move(esds));
  return 0;
}
}  // namespace

namespace {
// Children of a QuickTime sound entry and of its wave atom: the esds is read, wave is a
// container, and the rest (frma, the short mp4a atom, chan, the zero terminator) stay plain.
ChildAction MakeEsds(const CBox& h, CBox&) { return ChildAction::Make(std::make_unique<ESDescriptorBox>(h)); }
// Shared by the mp4a entry and the wave box, so an esds is recognised at either level.
const ChildRule kSoundEntryChildren[] = {
    {FourCC("esds"), &MakeEsds, "                       ##### ES Descriptor Box('esds')"},
    {FourCC("wave"), &MakeChild<CSoundDecompressionBox>, "                       ##### Sound Atom('wave')"},
};
constexpr ChildTable kSoundEntryTable =
    MakeChildTable(kSoundEntryChildren, {0, &KeepChild, "[CMPEG4AudioSampleEntry::ParseBox] Unknown Box Type - %s"});
}  // namespace

int CMPEG4VisualSampleEntry::ParseBox(CBitStreamReader& r) {
  if (CVisualSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CMPEG4VisualSampleEntry::ParseBox] Parsing Error");
    return -1;
  }
  // The esds is expected straight after the fixed fields and any clap or pasp that the base has
  // consumed.
  return ReadEsds(*this, r, true, "[CMPEG4VisualSampleEntry::ParseBox] Parsing Error",
                  "[CMPEG4VisualSampleEntry::ParseBox] Parsign Error - ES Descriptor Box ");
}

int CAudioSampleEntry::ParseBox(CBitStreamReader& r) {
  if (CSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CAudioSampleEntry::ParseBox] Parsing Error");
    return -1;
  }
  // The audio part adds 20 bytes to the 8 of the base entry. Both reserved words are kept because
  // the top half of the first one holds the QuickTime version.
  if (r.ReadBits(reserved1[0], 32) != 0 || r.ReadBits(reserved1[1], 32) != 0) return -1;
  if (r.ReadBits(channelCount, 16) != 0) return -1;
  ParserDebugPrint("[Audio Entry Box] Channel Count :(%ld)", long(channelCount));
  if (r.ReadBits(sampleSize, 16) != 0) return -1;
  ParserDebugPrint("[Audio Entry Box] Sample Size :(%ld)", long(sampleSize));
  if (r.ReadBits(preDefined, 16) != 0 || r.ReadBits(reserved2, 16) != 0 || r.ReadBits(sampleRate, 32) != 0) return -1;
  // sampleRate keeps the raw 16.16 value, and only the log shifts it: 48000 Hz is stored as
  // 0xBB800000, and shifting right by 16 gives 48000.
  ParserDebugPrint("[Audio Entry Box] Sample Rate :(%ld)", long(sampleRate >> 16));
  // A QuickTime sound description puts its version where ISO keeps reserved zeros; versions 1
  // and 2 carry 16 and 36 more bytes before the entry's atoms (QuickTime File Format, "Sound
  // Sample Description (Version 1/2)"), as ffmpeg's mov muxer and phones write them.
  soundVersion = reserved1[0] >> 16;
  // A first reserved word of 0x00010000 gives version 1 and so 16 extra bytes. They are read only
  // to reach the first atom, and none of their values is stored. Versions other than 1 and 2 skip
  // nothing.
  const uint32_t extra = soundVersion == 1 ? 16 : soundVersion == 2 ? 36 : 0;
  for (uint32_t i = 0; i < extra; ++i) {
    uint32_t b = 0;
    if (r.ReadBits(b, 8) != 0) return -1;
  }
  // Only mp4a has a subclass step that needs the tail. Other audio types end here, and their
  // remaining bytes are dropped.
  if (type != FourCC("mp4a")) r.SkipBytes();
  return 0;
}

int CMPEG4AudioSampleEntry::ParseBox(CBitStreamReader& r) {
  // Checked before the base call, because CAudioSampleEntry leaves the tail unread only for mp4a
  // and the code below depends on that tail.
  if (type != FourCC("mp4a")) {
    ParserDebugPrint("[CMPEG4AudioSampleEntry::ParseBox] box type is not 'mp4a but %s", TypeText(type).c_str());
    return -1;
  }
  if (CAudioSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CMPEG4AudioSampleEntry::ParseBox] Parsing Error");
    return -1;
  }
  // An ISO entry reads the box that follows as its esds, whatever its name.
  if (soundVersion == 0 && (!r.HasBits() || NextType(r) != FourCC("wave")))
    return ReadEsds(*this, r, false, "[CMPEG4AudioSampleEntry::ParseBox] Parsing Error",
                    "[CMPEG4AudioSampleEntry::ParseBox] Parsign Error - ES Descriptor Box ");
  // QuickTime keeps the esds inside a wave atom, beside a chan atom and others.
  ChildTexts texts{"[CMPEG4AudioSampleEntry::ParseBox] Parsing Error",
                   "[CMPEG4AudioSampleEntry::ParseBox] Parsign Error - ES Descriptor Box ", nullptr};
  // Reached for a nonzero sound version, or for version 0 when a wave atom comes next. An esds
  // directly in the entry and one inside wave both work, since the table has a rule for each.
  return RunChildTable(*this, r, texts, kSoundEntryTable);
}

int CSoundDecompressionBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CSoundDecompressionBox::ParseBox] Parsing Error",
                   "[CSoundDecompressionBox::ParseBox] Parsign Error - ES Descriptor Box ", nullptr};
  // Uses the same table as the entry. An esds found here becomes a child of this box, so a search
  // from the entry has to descend one more level to reach it.
  return RunChildTable(*this, r, texts, kSoundEntryTable);
}

int CMPEGSampleEntry::ParseBox(CBitStreamReader& r) {
  if (CSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CMPEGSampleEntry::ParseBox] Parsing Error");
    return -1;
  }
  // This entry has no fields of its own, so the esds follows the 8 base bytes directly.
  return ReadEsds(*this, r, true, "[CMPEGSampleEntry::ParseBox] Parsing Error",
                  "[CMPEGSampleEntry::ParseBox] Parsign Error - ES Descriptor Box ");
}

int ESDescriptorBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[ESDescriptorBox::ParseBox] Parsing Error");
    return -1;
  }
  // The head takes the tag and size from the stream first. They are then handed to CESDescriptor,
  // which goes on from the position behind them.
  CBaseDescriptor head;
  if (head.Parse(r) != 0) {
    ParserDebugPrint("[ESDescriptorBox::ParseBox] Fail to parsing a Base Descriptor");
    return -1;
  }
  // Assigned before its Parse runs, so after a failure descriptor may be non-null but incomplete.
  // The return value tells whether it can be used.
  descriptor = std::make_unique<CESDescriptor>(head.tag, head.size);
  if (descriptor->Parse(r) != 0) {
    ParserDebugPrint("[ESDescriptorBox::ParseBox] Fail to parsing a ESDescriptor");
    return -1;
  }
  ParserDebugPrint("[ESDescriptorBox::ParseBox] totally not implemented parsing ES_Descriptor ");
  // Gives up whatever the descriptor left unread. When called from ReadEsds, r is the reader of
  // the whole entry, not one limited to the esds box.
  r.SkipAllBits();
  return 0;
}

// Defined here because Descriptors.h makes CESDescriptor complete, which the unique_ptr needs for
// deletion.
ESDescriptorBox::~ESDescriptorBox() = default;

// ---- hint entries ----

int CHintSampleEntry::ParseBox(CBitStreamReader& r) {
  if (CSampleEntry::ParseBox(r) != 0) return -1;
  const uint64_t n = r.HeldBytes();  // a zero tail past the end of the file adds nothing
  // Copies by length, so zero bytes inside the data are kept, although the debug line below stops
  // at the first one. With no held bytes, data stays as it was.
  if (n && r.CurrentByte()) data.assign(reinterpret_cast<const char*>(r.CurrentByte()), size_t(n));
  // Copying through CurrentByte does not advance the reader, so the tail still has to be skipped.
  r.SkipBytes();
  ParserDebugPrint("[CHintSampleEntry::ParseBox] data : %s", data.c_str());
  return 0;
}

int CRtpHintSampleEntry::ParseBox(CBitStreamReader& r) {
  if (CSampleEntry::ParseBox(r) != 0) {
    ParserDebugPrint("[CRtpHintSampleEntry] Parsing Error");
    return -1;
  }
  // Eight bytes of fixed fields, two 16-bit and one 32-bit, come before the child boxes.
  if (r.ReadBits(hintTrackVersion, 16) != 0 || r.ReadBits(highestCompatibleVersion, 16) != 0 ||
      r.ReadBits(maxPacketSize, 32) != 0)
    return -1;
  ChildTexts texts{"[CMediaInformationBox::ParseBox] Box parsing error",
                   "[CMediaInformationBox::ParseBox] Box parsing error", nullptr};
  return RunChildTable(*this, r, texts, kRtpHintTable);
}

// ---- small boxes ----

int CBitRateBox::ParseBox(CBitStreamReader& r) {
  if (type != FourCC("btrt")) {
    ParserDebugPrint("[CBitRateBox::ParseBox] unsupported box type: %s", TypeText(type).c_str());
    return -1;
  }
  if (r.ReadBits(bufferSizeDB, 32) != 0) return -1;
  ParserDebugPrint("[CBitRateBox::ParseBox] bufferSizeDB: %ld", long(bufferSizeDB));
  if (r.ReadBits(maxBitrate, 32) != 0) return -1;
  ParserDebugPrint("[CBitRateBox::ParseBox] maxBitrate: %ld", long(maxBitrate));
  if (r.ReadBits(avgBitrate, 32) != 0) return -1;
  ParserDebugPrint("[CBitRateBox::ParseBox] avgBitrate: %ld", long(avgBitrate));
  return 0;
}

int CCleanAperturebox::ParseBox(CBitStreamReader& r) {
  // The row order is the order in the file, each numerator followed by its denominator. Reordering
  // rows would put values into the wrong fields without any read failing.
  struct Field {
    uint32_t* dst;
    const char* text;
  } fields[] = {
      {&cleanApertureWidthN, "[CCleanAperturebox::ParseBox] cleanApertureWidthN: %ld"},
      {&cleanApertureWidthD, "[CCleanAperturebox::ParseBox] cleanApertureWidthD: %ld"},
      {&cleanApertureHeightN, "[CCleanAperturebox::ParseBox] cleanApertureHeightN: %ld"},
      {&cleanApertureHeightD, "[CCleanAperturebox::ParseBox] cleanApertureHeightD: %ld"},
      {&horizOffN, "[CCleanAperturebox::ParseBox] horizOffN: %ld"},
      {&horizOffD, "[CCleanAperturebox::ParseBox] horizOffD: %ld"},
      {&vertOffN, "[CCleanAperturebox::ParseBox] vertOffN: %ld"},
      {&vertOffD, "[CCleanAperturebox::ParseBox] vertOffD: %ld"},
  };
  for (auto& f : fields) {
    if (r.ReadBits(*f.dst, 32) != 0) return -1;
    ParserDebugPrint(f.text, long(*f.dst));
  }
  return 0;
}

int CPixelAspectRatioBox::ParseBox(CBitStreamReader& r) {
  if (r.ReadBits(hSpacing, 32) != 0) return -1;
  ParserDebugPrint("[CPixelAspectRatioBox::ParseBox] hSpacing: %ld", long(hSpacing));
  if (r.ReadBits(vSpacing, 32) != 0) return -1;
  ParserDebugPrint("[CPixelAspectRatioBox::ParseBox] vSpacing: %ld", long(vSpacing));
  return 0;
}

// Returns the ReadBits result unchanged. CTimeOffset and CSequenceOffset inherit this method.
int CTimeScaleEntry::ParseBox(CBitStreamReader& r) { return r.ReadBits(value, 32); }

// ---- avcC ----

int CAVCConfigurationBox::ParseBox(CBitStreamReader& r) {
  if (type != FourCC("avcC")) return -1;
  // The record is created before parsing, so a failed parse leaves it partly filled instead of
  // null.
  record = std::make_unique<CAVCDecoderConfigurationRecord>();
  if (record->Parse(r) != 0) return -1;
  r.SkipBytes();  // the high-profile extension of ISO/IEC 14496-15 is not read
  return 0;
}

// Reads the fixed head, then the sequence sets, then the picture sets. Errors are the codes from
// ReadBits, not always -1, so callers should test for nonzero.
int CAVCDecoderConfigurationRecord::Parse(CBitStreamReader& r) {
  int res;
  // The widths add up to 48 bits, and the row order is the file order. For the bytes 01 64 00 1F
  // FF E1 the rows give 1, 100, 0, 31, 63, 3, 7 and 1: FF splits into six and two bits, E1 into
  // three and five, leaving one sequence set to read.
  struct Field {
    uint32_t* dst;
    uint32_t bits;
    const char* text;
  } head[] = {
      {&configurationVersion, 8, "[AVC Decoder Configuration Record] Version :(%ld)"},
      {&AVCProfileIndication, 8, "[AVC Decoder Configuration Record] AVCProfileIndication :(%ld)"},
      {&profile_compatibility, 8, "[AVC Decoder Configuration Record] profile_compatibility :(%ld)"},
      {&AVCLevelIndication, 8, "[AVC Decoder Configuration Record] AVCLevelIndication :(%ld)"},
      {&reserved6, 6, "[AVC Decoder Configuration Record] Reserved(6) :(%ld)"},
      {&lengthSizeMinusOne, 2, "[AVC Decoder Configuration Record] length Size Minus One(2) :(%ld)"},
      {&reserved3, 3, "[AVC Decoder Configuration Record] Reserved(3) :(%ld)"},
      {&numOfSequenceParameterSets, 5, "[AVC Decoder Configuration Record] num of SPS(5) :(%ld)"},
  };
  for (auto& f : head) {
    if ((res = r.ReadBits(*f.dst, f.bits)) != 0) return res;
    ParserDebugPrint(f.text, long(*f.dst));
  }
  // Reads count sets, each a 16-bit length followed by that many bytes. lastLength refers to a
  // member of the record, so it ends up with the length of the last set; a count of 0 leaves it
  // untouched.
  auto readSets = [&r](uint32_t count, uint32_t& lastLength, std::vector<ParameterSet>& list, const char* lengthText,
                       const char* bytesText) -> int {
    for (uint32_t i = 0; i < count; ++i) {
      int rr = r.ReadBits(lastLength, 16);
      if (rr != 0) return rr;
      ParserDebugPrint(lengthText, long(lastLength));
      ParameterSet set{lastLength, {}};
      // Bytes are appended as they are read, not allocated from the stated length. If a read
      // fails, the unfinished set is dropped and the earlier ones stay in the list.
      for (uint32_t k = 0; k < lastLength; ++k) {
        uint32_t b = 0;
        if ((rr = r.ReadBits(b, 8)) != 0) return rr;
        set.bytes.push_back(uint8_t(b));
      }
      // The hex string would be built before the call even with debug output off, so the test
      // saves that work.
      if (ParserDebugEnabled())
        ParserDebugPrint(bytesText, BytesToHexString(set.bytes.data(), set.bytes.size()).c_str());
      list.push_back(std::move(set));
    }
    return 0;
  };
  if ((res = readSets(numOfSequenceParameterSets, sequenceParameterSetLength, sequenceParameterSets,
                      "[AVC Decoder Configuration Record] SPS Length(16) :(%ld)",
                      "[AVC Decoder Configuration Record] SPS: %s")) != 0)
    return res;
  // The picture set count lies behind the variable-length sequence sets, so it cannot be part of
  // the fixed head table.
  if ((res = r.ReadBits(numOfPictureParameterSets, 8)) != 0) return res;
  ParserDebugPrint("[AVC Decoder Configuration Record] num of PPS(8) :(%ld)", long(numOfPictureParameterSets));
  return readSets(numOfPictureParameterSets, pictureParameterSetLength, pictureParameterSets,
                  "[AVC Decoder Configuration Record] PPS Length(16) :(%ld)",
                  "[AVC Decoder Configuration Record] PPS: %s");
}
