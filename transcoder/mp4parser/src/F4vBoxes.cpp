/*
 * Reads the F4V index boxes field by field from a bit reader into public members and prints the
 * values as debug text. A ParseBox first has CFullBox read the common header fields, then takes
 * its own in stream order; the fields carry no markers, so one wrong width shifts all that
 * follows. The bootstrap box parses its run tables in place and adds them to itself as children.
 * Lists grow as entries are read, so an overlong 32-bit count ends at the first failed read. A
 * nonzero result means failure and leaves what was read so far in the object.
 */
#include "F4vBoxes.h"

namespace {

// STRING of the F4V format: bytes up to a zero byte (not kept) or to the end of the box.
std::string ReadF4vString(CBitStreamReader& r) {
  // Running out of data is no error here: the caller gets the characters found so far, or an empty
  // string, and learns of the shortage when its next ReadBits fails. For the bytes 61 62 00 63 the
  // result is "ab" and the reader stands at 63, since the zero byte is consumed too.
  std::string s;
  uint32_t b = 0;
  while (r.remaining >= 8 && r.ReadBits(b, 8) == 0 && b != 0) s += char(b);
  return s;
}

}  // namespace

int CFragmentRandomAccessBox::ParseBox(CBitStreamReader& r) {
  // The type is tested before a bit is read, so a box of another type is refused with the reader
  // unmoved.
  if (type != FourCC("afra")) return -1;
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  uint32_t v = 0;
  // Three one-bit switches and five reserved bits fill one byte, so timeScale starts on a byte
  // boundary. The switches set field widths further down and must be known before the entries are
  // read.
  if (r.ReadBits(v, 1) != 0) return -1;
  longIds = v == 1;
  ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] LongIDs(1): %ld", long(v));
  if (r.ReadBits(v, 1) != 0) return -1;
  longOffsets = v == 1;
  ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] LongOffsets(1): %ld", long(v));
  if (r.ReadBits(v, 1) != 0) return -1;
  globalEntries = v == 1;
  ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] GlobalEntries(1): %ld", long(v));
  if (r.ReadBits(reserved, 5) != 0) return -1;
  ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] Reserved(5): %ld", long(reserved));
  if (r.ReadBits(timeScale, 32) != 0) return -1;
  ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] TimeScale(32): %ld", long(timeScale));
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] EntryCount(32): %ld", long(entryCount));
  for (uint32_t i = 0; i < entryCount; ++i) {
    AfraEntry e{};
    // The time takes 64 bits whatever the switches say, while longOffsets widens the offset. An
    // entry is thus 12 bytes, or 16 with long offsets.
    if (r.Read64(e.time) != 0 || r.ReadWide(longOffsets, e.offset) != 0) return -1;
    ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] AFARENTRY[%ld] Time: %lld, Offset: %lld", long(i + 1),
                     (long long)e.time, (long long)e.offset);
    localEntries.push_back(e);
  }
  // Without the switch the count is absent from the stream and globalEntryCount keeps its initial
  // 0, so the loop below does not run.
  if (globalEntries) {
    if (r.ReadBits(globalEntryCount, 32) != 0) return -1;
    ParserDebugPrint("[CFragmentRandomAccessBox::ParseBox] GlobalEntryCount(32): %ld", long(globalEntryCount));
  }
  for (uint32_t i = 0; i < globalEntryCount; ++i) {
    GlobalAfraEntry g{};
    // longIds sets the width of segment and fragment, longOffsets that of both offsets,
    // independently of each other: an entry takes 8 + 2 + 2 + 4 + 4 = 20 bytes with both off and 8
    // + 4 + 4 + 8 + 8 = 32 with both on.
    if (r.Read64(g.time) != 0 || r.ReadBits(g.segment, longIds ? 32 : 16) != 0 ||
        r.ReadBits(g.fragment, longIds ? 32 : 16) != 0 || r.ReadWide(longOffsets, g.afraOffset) != 0 ||
        r.ReadWide(longOffsets, g.offsetFromAfra) != 0)
      return -1;
    ParserDebugPrint(
        "[CFragmentRandomAccessBox::ParseBox] GLOBALAFARENTRY[%ld] Time: %lld, Segment: %ld, Fragment: "
        "%ld, AffraOffset: %lld, OffsetFromAfra: %lld ",
        long(i + 1), (long long)g.time, long(g.segment), long(g.fragment), (long long)g.afraOffset,
        (long long)g.offsetFromAfra);
    globalEntryList.push_back(g);
  }
  return 0;
}

// Takes the fixed fields, then the strings, then the two groups of run tables. The string reads
// cannot fail, so truncated data shows up at the next count. The lists are not cleared first:
// parsing the same object twice would append to them.
int CBootStrapInfoBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  uint32_t v = 0;
  if (r.ReadBits(bootstrapinfoVersion, 32) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] BootstrapinfoVersion: %ld", long(bootstrapinfoVersion));
  // Profile, live, update and reserved take 2 + 1 + 1 + 4 bits, one byte together, which keeps the
  // 32-bit time scale byte aligned.
  if (r.ReadBits(profile, 2) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] Profile: %ld", long(profile));
  if (r.ReadBits(v, 1) != 0) return -1;
  live = v == 1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] Live: %ld", long(v));
  if (r.ReadBits(v, 1) != 0) return -1;
  update = v == 1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] Update: %ld", long(v));
  if (r.ReadBits(reserved, 4) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] Reserved: %ld", long(reserved));
  if (r.ReadBits(timeScale, 32) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] TimeScale: %ld", long(timeScale));
  if (r.Read64(currentMediaTime) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] CurrentMediaTime: %lld", (long long)currentMediaTime);
  if (r.Read64(smpteTimeCodeOffset) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] SmpteTimeCodeOffset: %lld", (long long)smpteTimeCodeOffset);
  movieIdentifier = ReadF4vString(r);
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] MovieIdentifier: %s", movieIdentifier.c_str());
  if (r.ReadBits(serverEntryCount, 8) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] ServerEntryCount: %ld", long(serverEntryCount));
  // The 8-bit count caps the list at 255 strings, even if the data runs out and the rest come back
  // empty.
  for (uint32_t i = 0; i < serverEntryCount; ++i) {
    serverBaseUrls.push_back(ReadF4vString(r));
    ParserDebugPrint("[CBootStrapInfoBox::ParseBox] SERVERENTRY[%ld] ServerBaseURL: %s", long(i),
                     serverBaseUrls.back().c_str());
  }
  if (r.ReadBits(qualityEntryCount, 8) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] QualtiyEntryCount: %ld", long(qualityEntryCount));
  for (uint32_t i = 0; i < qualityEntryCount; ++i) {
    qualitySegmentUrlModifiers.push_back(ReadF4vString(r));
    ParserDebugPrint("[CBootStrapInfoBox::ParseBox] QUALITYENTRY[%ld] QualitySegmentUrlModifier: %s", long(i),
                     qualitySegmentUrlModifiers.back().c_str());
  }
  drmData = ReadF4vString(r);
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] DrmData: %s", drmData.c_str());
  metaData = ReadF4vString(r);
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] MetaData: %s", metaData.c_str());
  if (r.ReadBits(segmentRunTableCount, 8) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] SegmentRunTableCount: %ld", long(segmentRunTableCount));
  // A failing table ends the parse at once, but tables added before it stay children of this box.
  for (uint32_t i = 0; i < segmentRunTableCount; ++i)
    if ((res = ReadSegmentRunTableElement(r)) != 0) return res;
  if (r.ReadBits(fragmentRunTableCount, 8) != 0) return -1;
  ParserDebugPrint("[CBootStrapInfoBox::ParseBox] FragmentRunTableCount: %ld", long(fragmentRunTableCount));
  // These tables join the same child list behind the segment tables, so the box type is what tells
  // the two kinds apart.
  for (uint32_t i = 0; i < fragmentRunTableCount; ++i)
    if ((res = ReadFragmentRunTableElement(r)) != 0) return res;
  return 0;
}

namespace {
// Shared by both kinds of run table. ParseBoxAt reads the box at the reader's position as a Table,
// and on success the bootstrap box takes ownership of it. On failure nothing is added and the
// result is -1, whatever code ParseBoxAt gave. headerFail and boxFail are the texts for the two
// stages; boxFail may be null.
template <class Table>
int ReadRunTable(CBox& abst, CBitStreamReader& r, const char* headerFail, const char* boxFail) {
  std::unique_ptr<CBox> table;
  bool headerFailed = false;
  if (ParseBoxAt<Table>(abst, r, table, &headerFailed) != 0) {
    // With a null boxFail, a failure after the header prints nothing; the test also keeps a null
    // pointer from reaching %s.
    if (headerFailed || boxFail) ParserDebugPrint("%s", headerFailed ? headerFail : boxFail);
    return -1;
  }
  abst.AddChild(std::move(table));
  return 0;
}
}  // namespace

int CBootStrapInfoBox::ReadSegmentRunTableElement(CBitStreamReader& r) {
  return ReadRunTable<CSegmentRunTableBox>(*this, r,
                                           "[CBootStrapInfoBox::ReadSegmentRunTableElement] Box parsing error",
                                           "[CBootStrapInfoBox::ReadSegmentRunTableElement] Fail to parsing a "
                                           "box_type: 'asrt");
}

// The null means that a failure after the box header adds no text at this level.
int CBootStrapInfoBox::ReadFragmentRunTableElement(CBitStreamReader& r) {
  return ReadRunTable<CFragmentRunTableBox>(
      *this, r, "[CBootStrapInfoBox::ReadFragmentRunTableElement] Box parsing error", nullptr);
}

// Loops on qualityEntryCount, so that member must be read first. The result is 0 in all cases,
// which is why ParseBox ignores it; missing data is caught by the read of the 32-bit count that
// follows.
int CSegmentRunTableBox::ReadQualitySegmentUrlModifiers(CBitStreamReader& r) {
  for (uint32_t i = 0; i < qualityEntryCount; ++i) {
    qualitySegmentUrlModifiers.push_back(ReadF4vString(r));
    ParserDebugPrint("[CSegmentRunTableBox::ReadQualitySegmentUrlModifiers] QualitySegmentUrlModifiers[%ld]: %s",
                     long(i + 1), qualitySegmentUrlModifiers.back().c_str());
  }
  return 0;
}

int CSegmentRunTableBox::ParseBox(CBitStreamReader& r) {
  if (type != FourCC("asrt")) {
    ParserDebugPrint("[CSegmentRunTableBox::ParseBox] box type is not 'asrt' but %s", TypeText(type).c_str());
    return -1;
  }
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(qualityEntryCount, 8) != 0) return -1;
  ParserDebugPrint("[CSegmentRunTableBox::ParseBox] QualityEntryCount: %ld", long(qualityEntryCount));
  ReadQualitySegmentUrlModifiers(r);
  if (r.ReadBits(segmentRunEntryCount, 32) != 0) return -1;
  ParserDebugPrint("[CSegmentRunTableBox::ParseBox] SegmentRunEntryCount: %ld", long(segmentRunEntryCount));
  for (uint32_t i = 0; i < segmentRunEntryCount; ++i) {
    Entry e{};
    if (r.ReadBits(e.firstSegment, 32) != 0 || r.ReadBits(e.fragmentsPerSegment, 32) != 0) return -1;
    ParserDebugPrint(
        "[CSegmentRunTableBox::ParseBox] ReadSegmentRunEntry[%ld] FirstSeggment: %ld, "
        "FragmentPerSegment: %ld",
        long(i + 1), long(e.firstSegment), long(e.fragmentsPerSegment));
    entries.push_back(e);
  }
  return 0;
}

// Same steps as in the segment run table, on this box's own count and list.
int CFragmentRunTableBox::ReadQualitySegmentUrlModifiers(CBitStreamReader& r) {
  for (uint32_t i = 0; i < qualityEntryCount; ++i) {
    qualitySegmentUrlModifiers.push_back(ReadF4vString(r));
    ParserDebugPrint("[CFragmentRunTableBox::ReadQualitySegmentUrlModifiers] QualitySegmentUrlModifiers[%ld]: %s",
                     long(i + 1), qualitySegmentUrlModifiers.back().c_str());
  }
  return 0;
}

int CFragmentRunTableBox::ParseBox(CBitStreamReader& r) {
  if (type != FourCC("afrt")) {
    ParserDebugPrint("[CFragmentRunTableBox::ParseBox] box type is not 'afrt' but %s", TypeText(type).c_str());
    return -1;
  }
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // The time scale comes ahead of the quality count here; the segment run table has no such field.
  if (r.ReadBits(timeScale, 32) != 0) return -1;
  ParserDebugPrint("[CFragmentRunTableBox::ParseBox] TimeScale: %ld", long(timeScale));
  if (r.ReadBits(qualityEntryCount, 8) != 0) return -1;
  ParserDebugPrint("[CFragmentRunTableBox::ParseBox] QualityEntryCount: %ld", long(qualityEntryCount));
  ReadQualitySegmentUrlModifiers(r);
  if (r.ReadBits(fragmentRunEntryCount, 32) != 0) return -1;
  ParserDebugPrint("[CFragmentRunTableBox::ParseBox] FragmentEntryCount: %ld", long(fragmentRunEntryCount));
  for (uint32_t i = 0; i < fragmentRunEntryCount; ++i) {
    Entry e{};
    if (r.ReadBits(e.firstFragment, 32) != 0 || r.Read64(e.firstFragmentTimestamp) != 0 ||
        r.ReadBits(e.fragmentDuration, 32) != 0)
      return -1;
    // The indicator byte exists only after a zero duration, so an entry takes 16 or 17 bytes.
    // Without this test the entries behind such a one would be read one byte off.
    if (e.fragmentDuration == 0 && r.ReadBits(e.discontinuityIndicator, 8) != 0) return -1;
    ParserDebugPrint(
        "[CFragmentRunTableBox::ParseBox] FRAGMENTRUNENTRY[%ld] FirstFragment: %ld, "
        "FirstFragmentTimestamp: %lld, FragmentDuration: %ld, DiscontinuityIndicator: %ld",
        long(i + 1), long(e.firstFragment), (long long)e.firstFragmentTimestamp, long(e.fragmentDuration),
        long(e.discontinuityIndicator));
    entries.push_back(e);
  }
  return 0;
}
