/*
 * Turns the movie part of an MP4 or QuickTime file, from moov down to the creation of the sample
 * table, into a tree of box objects. Container boxes hand RunChildTable a table that maps
 * four-character types to maker functions, plus a fallback that refuses or keeps types not listed.
 * Leaf boxes read their fields in file order and return nonzero when a read fails, leaving the
 * fields read so far in place. The handler type read from hdlr goes to minf and from there to
 * stbl, so the order of the boxes inside mdia matters.
 */
#include "MovieBoxes.h"

#include "Descriptors.h"
#include "MetaBoxes.h"
#include "SampleTableBoxes.h"

namespace {

// Every whole byte left, as a byte string; a zero tail past the end of the file adds nothing.
std::string ReadRestAsString(CBitStreamReader& r) {
  // Zero bytes are kept: text stored as "abc" plus a terminator comes back with size 4, so
  // comparing the result with a plain literal fails until the terminator is cut off.
  std::string s;
  const uint64_t n = r.HeldBytes();
  // A zero count or a null pointer leaves the string empty. Callers accept that as a valid value,
  // not as an error.
  if (n && r.CurrentByte()) s.assign(reinterpret_cast<const char*>(r.CurrentByte()), size_t(n));
  // Stands outside the condition so that the reader moves on even when nothing was copied.
  r.SkipBytes();
  return s;
}

// A string printed as text: it ends at its first zero byte, as a C string would.
const char* AsText(const std::string& s) { return s.c_str(); }

}  // namespace

// ---- moov ----

namespace {
// A maker in a rule table receives just the child's header and its parent box, with no slot for
// extra data. The parent type is therefore a template argument, which gives moov and trak a
// separate function each with the right code built in.
template <uint32_t Parent>
ChildAction MakeUserData(const CBox& h, CBox&) {
  return ChildAction::Make(std::make_unique<CUserDataBox>(h, Parent));
}

// The four text tags auth, cprt, dscp and titl share one class, which can tell them apart by the
// type in its header. The entry for ipmc refuses just as the fallback does; it is listed so that
// the log shows a message of its own.
const ChildRule kMovieChildren[] = {
    {FourCC("auth"), &MakeChild<CTagBox>, "   ##### Movie Box('%s')"},
    {FourCC("cprt"), &MakeChild<CTagBox>, "   ##### Movie Box('%s')"},
    {FourCC("dscp"), &MakeChild<CTagBox>, "   ##### Movie Box('%s')"},
    {FourCC("titl"), &MakeChild<CTagBox>, "   ##### Movie Box('%s')"},
    {FourCC("iods"), &MakeChild<CObjectDescriptorBox>, "   ##### Movie Box('iods')"},
    {FourCC("meta"), &MakeChild<CMetaBox>, "   ##### Movie Box('meta')"},
    {FourCC("mvex"), &MakeChild<CMovieExtendsBox>, "   ##### Movie Extends Box('mvex')"},
    {FourCC("mvhd"), &MakeChild<CMovieHeaderBox>, "   ##### Movie Box('mvhd')"},
    {FourCC("trak"), &MakeChild<CTrackBox>, "   ##### Movie Box('trak')"},
    {FourCC("udta"), &MakeUserData<FourCC("moov")>, "   ##### Movie Box('udta')"},
    {FourCC("ipmc"), &RefuseChild, "[CMovieBox::ParseBox] not implemented - %s"},
};
// Types not listed are refused here, whereas trak keeps them. A new kind of child directly under
// moov therefore needs a rule before files that contain it can parse.
constexpr ChildTable kMovieTable =
    MakeChildTable(kMovieChildren, {0, &RefuseChild, "[CMovieBox::ParseBox] Unknown Box Type - %s"});
}  // namespace

int CMovieBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CMovieBox::ParseBox] Box parsing error", " Fail to parse a Movie Box~~~", nullptr};
  return RunChildTable(*this, r, texts, kMovieTable);
}

// Reads mvhd strictly in file order. The fields have no tags or offsets, so leaving one out or
// changing its width would shift all those after it.
int CMovieHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CMovieHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  // Version 1 stores times and durations in 64 bits, other versions in 32, while the time scale
  // stays at 32. The four fields up to the duration thus take 28 bytes in version 1 and 16
  // otherwise.
  const bool v1 = version == 1;
  uint64_t d = 0;
  if (r.ReadWide(v1, creationTime) != 0 || r.ReadWide(v1, modificationTime) != 0) return -1;
  if (r.ReadBits(timeScale, 32) != 0 || r.ReadWide(v1, d) != 0) return -1;
  duration = d;
  if (v1) {
    ParserDebugPrint("[MovieHeaderBox] Creation Time :(%llu)", (unsigned long long)creationTime);
    ParserDebugPrint("[MovieHeaderBox] Modification Time :(%lld)", (long long)modificationTime);
    ParserDebugPrint("[MovieHeaderBox] Time Scale :(%ld)", long(timeScale));
    ParserDebugPrint("[MovieHeaderBox] Duration :(%lld)", (long long)duration);
  } else {
    ParserDebugPrint("[MovieHeaderBox] Creation Time :(%u)", unsigned(creationTime));
    ParserDebugPrint("[MovieHeaderBox] Modification Time :(%u)", unsigned(modificationTime));
    ParserDebugPrint("[MovieHeaderBox] Time Scale :(%u)", timeScale);
    ParserDebugPrint("[MovieHeaderBox] Duration :(%u)", unsigned(duration));
  }
  if (r.ReadBits(rate, 32) != 0) return -1;
  // Rate is 16.16 fixed point, so 0x00010000 is printed as 1.0. The member keeps the raw integer.
  ParserDebugPrint("[MovieHeaderBox] Playback Rate :(%1.1f)", rate / 65536.0);
  if (r.ReadBits(volume, 16) != 0) return -1;
  // Volume is 8.8 fixed point: 0x0100 is printed as 1.0, and 0x0080 as 0.5.
  ParserDebugPrint("[MovieHeaderBox] Volume :(%1.1f)", volume / 256.0);
  if (r.ReadBits(reserved16, 16) != 0 || r.ReadBits(reserved32[0], 32) != 0 || r.ReadBits(reserved32[1], 32) != 0)
    return -1;
  // Matrix entries are signed but are read as unsigned words, hence the temporary and the cast:
  // 0xFFFF0000 becomes -65536, which is -1.0 in 16.16.
  for (int32_t& m : matrix) {
    uint32_t v = 0;
    if (r.ReadBits(v, 32) != 0) return -1;
    m = int32_t(v);
  }
  // The declared length of the array decides how many words are consumed, so resizing it would
  // make nextTrackId come from the wrong place.
  for (uint32_t& p : preDefined)
    if (r.ReadBits(p, 32) != 0) return -1;
  if (r.ReadBits(nextTrackId, 32) != 0) return -1;
  ParserDebugPrint("[MovieHeaderBox] Next Track ID :(%ld)", long(nextTrackId));
  return 0;
}

// ---- trak ----

namespace {
// Listed children get a parsed class of their own. The udta rule passes trak as the parent type,
// so the same class can tell track user data from movie user data.
const ChildRule kTrackChildren[] = {
    {FourCC("edts"), &MakeChild<CEditBox>, "       ##### Edit Box('edts')"},
    {FourCC("mdia"), &MakeChild<CMediaBox>, "       ##### Media Box('mdia')"},
    {FourCC("meta"), &MakeChild<CMetaBox>, "       ##### Meta Box('meta')"},
    {FourCC("tkhd"), &MakeChild<CTrackHeaderBox>, "       ##### Track Header Box('tkhd')"},
    {FourCC("tref"), &MakeChild<CTrackReferenceBox>, nullptr},
    {FourCC("trgr"), &MakeChild<CTrackGroupbox>, "       ##### Track Group Box('trgr')"},
    {FourCC("udta"), &MakeUserData<FourCC("trak")>, "   ##### User Data Box('udta')"},
};
// An unlisted child is kept as a plain box instead of failing the track, which lets tracks with
// additional box types load.
constexpr ChildTable kTrackTable =
    MakeChildTable(kTrackChildren, {0, &KeepChild, "[CTrackBox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CTrackBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{nullptr, " Fail to parse a Track Box~~~", " Success to parse a Track Box~~~"};
  return RunChildTable(*this, r, texts, kTrackTable);
}

// Reads tkhd in file order. Unlike mvhd, the track ID and a reserved word stand between the
// modification time and the duration.
int CTrackHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CTrackHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  // Selects 64-bit times for version 1 and 32-bit ones otherwise. The five fields up to the
  // duration take 32 or 20 bytes accordingly.
  const bool v1 = version == 1;
  if (r.ReadWide(v1, creationTime) != 0 || r.ReadWide(v1, modificationTime) != 0 || r.ReadBits(trackId, 32) != 0 ||
      r.ReadBits(reserved1, 32) != 0 || r.ReadWide(v1, duration) != 0)
    return -1;
  if (v1) {
    ParserDebugPrint("[TrackHeaderBox] Creation Time :(%lld)", (long long)creationTime);
    ParserDebugPrint("[TrackHeaderBox] Modification Time :(%lld)", (long long)modificationTime);
    ParserDebugPrint("[TrackHeaderBox] Track ID :(%ld)", long(trackId));
    ParserDebugPrint("[TrackHeaderBox] Duration :(%lld)", (long long)duration);
  } else {
    ParserDebugPrint("[TrackHeaderBox] Creation Time :(%ld)", long(creationTime));
    ParserDebugPrint("[TrackHeaderBox] Modification Time :(%ld)", long(modificationTime));
    ParserDebugPrint("[TrackHeaderBox] Track ID :(%ld)", long(trackId));
    ParserDebugPrint("[TrackHeaderBox] Duration :(%ld)", long(duration));
  }
  if (r.ReadBits(reserved2[0], 32) != 0 || r.ReadBits(reserved2[1], 32) != 0) return -1;
  if (r.ReadBits(layer, 16) != 0) return -1;
  ParserDebugPrint("[TrackHeaderBox] Layer :(%d)", int(layer));
  if (r.ReadBits(alternateGroup, 16) != 0) return -1;
  ParserDebugPrint("[TrackHeaderBox] Alternate Group :(%d)", int(alternateGroup));
  if (r.ReadBits(volume, 16) != 0) return -1;
  ParserDebugPrint("[TrackHeaderBox] Volume :(%1.1f)", volume / 256.0);
  if (r.ReadBits(reserved3, 16) != 0) return -1;
  // Stores nine raw values row by row, sign included. They are not scaled here, because the third
  // column uses another fixed-point format; GetMatrixElement does the conversion.
  for (int32_t& m : matrix) {
    uint32_t v = 0;
    if (r.ReadBits(v, 32) != 0) return -1;
    m = int32_t(v);
    ParserDebugPrint("[TrackHeaderBox] Matrix :(%ld)", long(m));
  }
  if (r.ReadBits(width, 32) != 0) return -1;
  // Width and height are 16.16 fixed point: a raw width of 0x07800000 is 1920.0. The members stay
  // raw, so code that needs pixels must divide by 65536 as well.
  ParserDebugPrint("[TrackHeaderBox] Width :(%5.1f)", width / 65536.0);
  if (r.ReadBits(height, 32) != 0) return -1;
  ParserDebugPrint("[TrackHeaderBox] Height :(%5.1f)", height / 65536.0);
  return 0;
}

// Converts one raw matrix entry to a real number, with row and column counted from 0.
double CTrackHeaderBox::GetMatrixElement(uint32_t row, uint32_t column) const {
  // An index out of range gives 4294967295.0 instead of an error. Entries are 32-bit signed values
  // divided by at least 65536, so no real element can reach that number.
  if (row > 2 || column > 2) return 4294967295.0;
  const int32_t v = matrix[row * 3 + column];
  // The third column is 2.30 fixed point and the other two are 16.16. In an identity matrix
  // element (0,0) is 65536 and (2,2), at index 8, is 1073741824; both come out as 1.0.
  return column == 2 ? v / 1073741824.0 : v / 65536.0;
}

// ---- mdia ----

namespace {
// minf takes the handler type of the first hdlr kept before it; without one the media box
// fails.
ChildAction MakeMediaInformation(const CBox& h, CBox& parent) {
  // The cast gives null both when no hdlr is found and when the box found is not a CHandlerBox, so
  // one check covers both cases.
  auto* hdlr = dynamic_cast<CHandlerBox*>(parent.RetrieveChildBox(FourCC("hdlr"), true));
  if (!hdlr) {
    ParserDebugPrint("[CMediaBox::ParseBox] can't retrieve handler type");
    return ChildAction::Refuse();
  }
  ParserDebugPrint(" Handler Type : %s", TypeText(hdlr->handlerType).c_str());
  // The handler type is copied into the new box, because the sample table below needs it and would
  // otherwise have to search back up the tree.
  return ChildAction::Make(std::make_unique<CMediaInformationBox>(h, hdlr->handlerType));
}

// The maker for minf depends on an hdlr that is already among the children, so an mdia with minf
// ahead of hdlr is refused. The position of mdhd does not matter to it.
const ChildRule kMediaChildren[] = {
    {FourCC("hdlr"), &MakeChild<CHandlerBox>, "       ##### Handler Box('hdlr')"},
    {FourCC("mdhd"), &MakeChild<CMediaHeaderBox>, "       ##### Media Header Box('mdhd')"},
    {FourCC("minf"), &MakeMediaInformation, "       ##### Media Information Box('minf')"},
};
constexpr ChildTable kMediaTable = MakeChildTable(
    kMediaChildren, {0, &RefuseChild, "[CMediaBox::ParseBox] Box parsing error - Unsupported type ( %s)"});
}  // namespace

int CMediaBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CMediaBox::ParseBox] Box parsing error", "[CMediaBox::ParseBox] Box parsing error",
                   " Success to parse a MediaBox Box~~~"};
  return RunChildTable(*this, r, texts, kMediaTable);
}

// Reads hdlr, whose handlerType later decides how minf and stbl are built. The name has no length
// field and takes all that is left of the box, so it must be read last.
int CHandlerBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CHandlerBox::ParseBox] Parsing Error");
    return -1;
  }
  if (r.ReadBits(preDefined, 32) != 0 || r.ReadBits(handlerType, 32) != 0) return -1;
  ParserDebugPrint("[Handler Reference Box] handler_type :(%s)", TypeText(handlerType).c_str());
  for (uint32_t& v : reserved)
    if (r.ReadBits(v, 32) != 0) return -1;
  name = ReadRestAsString(r);
  // The shortened copy is a temporary that lives until the end of this full statement, long enough
  // for the pointer from AsText. Storing that pointer in a variable first would leave it dangling.
  // The cut at 1023 characters affects the log only.
  ParserDebugPrint("[Handler Reference Box] name :(%s)", AsText(name.substr(0, 1023)));
  return 0;
}

int CMediaHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CMediaHeaderBox::ParseBox] Parsing Error");
    return -1;
  }
  // As in mvhd, the version picks the width of the times and the duration but not of the time
  // scale.
  const bool v1 = version == 1;
  if (r.ReadWide(v1, creationTime) != 0 || r.ReadWide(v1, modificationTime) != 0 || r.ReadBits(timeScale, 32) != 0 ||
      r.ReadWide(v1, duration) != 0)
    return -1;
  if (v1) {
    ParserDebugPrint("[MediaHeaderBox] Creation Time :(%lld)", (long long)creationTime);
    ParserDebugPrint("[MediaHeaderBox] Modification Time :(%lld)", (long long)modificationTime);
    ParserDebugPrint("[MediaHeaderBox] Time Scale :(%ld)", long(timeScale));
    ParserDebugPrint("[MediaHeaderBox] Duration :(%lld)", (long long)duration);
  } else {
    ParserDebugPrint("[MediaHeaderBox] Creation Time :(%ld)", long(creationTime));
    ParserDebugPrint("[MediaHeaderBox] Modification Time :(%ld)", long(modificationTime));
    ParserDebugPrint("[MediaHeaderBox] Time Scale :(%ld)", long(timeScale));
    ParserDebugPrint("[MediaHeaderBox] Duration :(%ld)", long(duration));
  }
  // One pad bit and three 5-bit letters fill exactly 16 bits, so the reader is back on a byte
  // boundary for preDefined.
  if (r.ReadBits(pad, 1) != 0) return -1;
  // Each value is a letter's character code minus 0x60, kept without adding it back: "eng" is
  // stored as 5, 14, 7.
  for (uint32_t& l : language) {
    if (r.ReadBits(l, 5) != 0) return -1;
    ParserDebugPrint("[MediaHeaderBox] Language :(%d)", int(l));
  }
  // The result of the last read is returned directly, so a failure here fails the box like the
  // earlier ones.
  return r.ReadBits(preDefined, 16);
}

// ---- minf ----

namespace {
ChildAction MakeSampleTable(const CBox& h, CBox& parent) {
  // The unchecked cast holds because this maker is listed only in the table that
  // CMediaInformationBox runs with itself as the parent. Using it in the table of another box type
  // would be undefined behaviour.
  const uint32_t handler = static_cast<CMediaInformationBox&>(parent).handlerType;
  return ChildAction::Make(std::make_unique<CSampleTableBox>(h, handler));
}

// Eight media header types from nmhd to sdhd share CNullMediaHeaderBox, which reads nothing beyond
// the common full-box header. The rule for stbl needs its own maker because the sample table takes
// the handler type as well.
const ChildRule kMediaInformationChildren[] = {
    {FourCC("vmhd"), &MakeChild<CVideoMediaHeaderBox>, "           ##### Media Information Box('vmhd')"},
    {FourCC("smhd"), &MakeChild<CSoundMediaHeaderBox>, "           ##### Media Information Box('smhd')"},
    {FourCC("hmhd"), &MakeChild<CHintMediaHeaderBox>, "           ##### Hint Media Header Box('hmhd')"},
    {FourCC("nmhd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("crhd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("iphd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("m7hd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("mjhd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("ochd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("odhd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("sdhd"), &MakeChild<CNullMediaHeaderBox>, nullptr},
    {FourCC("dinf"), &MakeChild<CDataInformationBox>, "           ##### Media Information Box('dinf')"},
    {FourCC("stbl"), &MakeSampleTable, "           ##### Media Information Box('stbl')"},
    // QuickTime files hold a data handler and, for timecode and text tracks, a generic media
    // header here: kept as plain boxes, so that every .mov file parses.
    {FourCC("hdlr"), &KeepChild, "[CMediaInformationBox::ParseBox] kept as is - %s"},
    {FourCC("gmhd"), &KeepChild, "[CMediaInformationBox::ParseBox] kept as is - %s"},
};
// Other types are refused, so a media header that is missing from the rules fails the whole minf.
constexpr ChildTable kMediaInformationTable = MakeChildTable(
    kMediaInformationChildren, {0, &RefuseChild, "[CMediaInformationBox::ParseBox] unknow box type ... - %s"});
}  // namespace

// The handlerType given at construction must be in place before this runs, since the stbl rule
// reads it from this object.
int CMediaInformationBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CMediaInformationBox::ParseBox] Box parsing error",
                   "[CMediaInformationBox::ParseBox] Box parsing error", nullptr};
  return RunChildTable(*this, r, texts, kMediaInformationTable);
}

int CVideoMediaHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CVideoMediaHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  if (r.ReadBits(graphicsMode, 16) != 0) return -1;
  // Three 16-bit colour components follow the graphics mode in vmhd; the array's length sets how
  // many are read.
  for (uint32_t& c : opColor)
    if (r.ReadBits(c, 16) != 0) return -1;
  return 0;
}

int CSoundMediaHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CSoundMediaHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  if (r.ReadBits(balance, 16) != 0) return -1;
  ParserDebugPrint("[CSoundMediaHeaderBox::ParseBox] Balance :(%ld)", long(balance));
  if (r.ReadBits(reserved, 16) != 0) return -1;
  // A nonzero reserved value is reported but accepted, so it never fails the box.
  if (reserved != 0) ParserDebugPrint("[CSoundMediaHeaderBox::ParseBox] reserved should be 0 (%ld)", long(reserved));
  return 0;
}

// Reads hmhd: two 16-bit packet sizes, then two bit rates and a reserved word of 32 bits each, 16
// bytes after the full-box header.
int CHintMediaHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) return -1;
  if (r.ReadBits(maxPDUsize, 16) != 0) return -1;
  ParserDebugPrint("[CHintMediaHeaderBox::ParseBox] maxPDUsize: %ld", long(maxPDUsize));
  if (r.ReadBits(avgPDUsize, 16) != 0) return -1;
  ParserDebugPrint("[CHintMediaHeaderBox::ParseBox] avgPDUsize: %ld", long(avgPDUsize));
  if (r.ReadBits(maxbitrate, 32) != 0) return -1;
  ParserDebugPrint("[CHintMediaHeaderBox::ParseBox] maxbitrate: %ld", long(maxbitrate));
  if (r.ReadBits(avgbitrate, 32) != 0) return -1;
  ParserDebugPrint("[CHintMediaHeaderBox::ParseBox] avgbitrate: %ld", long(avgbitrate));
  if (r.ReadBits(reserved, 32) != 0) return -1;
  ParserDebugPrint("[CHintMediaHeaderBox::ParseBox] reserved: %ld", long(reserved));
  return 0;
}

// Serves all header types that carry just a version and flags, so success means no more than that
// those could be read.
int CNullMediaHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CNullMediaHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  return 0;
}

// ---- dinf, dref, url, urn ----

namespace {
// Besides dref, url and urn entries are accepted directly under dinf, where they become children
// of dinf itself and are not counted by any dref.
const ChildRule kDataInformationChildren[] = {
    {FourCC("dref"), &MakeChild<CDataReferencebox>, "               ##### Data Information Box('dref')"},
    {FourCC("url "), &MakeChild<CDataEntryUrlBox>, "               ##### Data Information Box('url ')"},
    {FourCC("urn "), &MakeChild<CDataEntryUrnBox>, "               ##### Data Information Box('urn ')"},
};
constexpr ChildTable kDataInformationTable = MakeChildTable(
    kDataInformationChildren, {0, &RefuseChild, "[CDataInformationBox::ParseBox] unknow box type ... - %s"});

// Only url and urn entries are known here; another reference type is refused and fails the dref.
const ChildRule kDataReferenceChildren[] = {
    {FourCC("url "), &MakeChild<CDataEntryUrlBox>, "                   ##### Data Reference Box('url ')"},
    {FourCC("urn "), &MakeChild<CDataEntryUrnBox>, "                   ##### Data Reference Box('urn ')"},
};
constexpr ChildTable kDataReferenceTable =
    MakeChildTable(kDataReferenceChildren, {0, &RefuseChild, "[CDataReferencebox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CDataInformationBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CDataInformationBox::ParseBox] Box parsing error", nullptr, nullptr};
  return RunChildTable(*this, r, texts, kDataInformationTable);
}

int CDataReferencebox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CDataReferencebox::ParseBox] Parsing Error");
    return -1;
  }
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[Data Reference Box] Entry count :(%ld)", long(entryCount));
  // With no entries there is nothing to run, so this succeeds at once, without children and
  // without looking at bytes that may follow.
  if (entryCount == 0) return 0;
  ChildTexts texts{nullptr, "[CDataReferencebox::ParseBox] Box parsing error", nullptr};
  // The stored count goes along as the limit for the entries. The cast to a signed 64-bit type
  // keeps counts of 0x80000000 and above positive.
  return RunChildTable(*this, r, texts, kDataReferenceTable, int64_t(entryCount));
}

int CDataEntryUrlBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CDataEntryUrlBox::ParseBox] Parsing Error");
    return -1;
  }
  // An entry whose flags say that the media is in the same file carries no string. The location is
  // then empty and parsing still succeeds; the flags are not consulted here.
  location = ReadRestAsString(r);
  ParserDebugPrint("[Data Entry Url Box] location :(%s)", AsText(location.substr(0, 1023)));
  return 0;
}

int CDataEntryUrnBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CDataEntryUrnBox::ParseBox] Parsing Error");
    return -1;
  }
  // Everything after the full-box header lands in one string, embedded zero bytes included. The
  // log line stops at the first of them, so it can show less than location holds.
  location = ReadRestAsString(r);
  ParserDebugPrint("[Data Entry Urn Box] location :(%s)", AsText(location.substr(0, 1023)));
  return 0;
}

// ---- edts, elst ----

namespace {
const ChildRule kEditChildren[] = {
    {FourCC("elst"), &MakeChild<CEditListBox>, "       ##### Edit List Box('elst')"},
};
// Boxes other than elst are kept as plain children, so they cannot fail the edit box.
constexpr ChildTable kEditTable =
    MakeChildTable(kEditChildren, {0, &KeepChild, "[CEditBox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CEditBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CEditBox::ParseBox] Box parsing error", " Fail to parse a Edit Box~~~", nullptr};
  return RunChildTable(*this, r, texts, kEditTable);
}

// Reads the edit list into entries, one element per edit in file order. When a read fails midway,
// the complete entries before it stay in the vector although the result is -1.
int CEditListBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) return -1;
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[Edit List Box] Entry Count :(%ld)", long(entryCount));
  for (uint32_t i = 0; i < entryCount; ++i) {
    Entry e{};
    // An entry takes 20 bytes in version 1 and 12 otherwise: both times change width, the two
    // 16-bit rate halves do not.
    if (version == 1) {
      uint64_t mt = 0;
      if (r.Read64(e.segmentDuration) != 0 || r.Read64(mt) != 0) return -1;
      e.mediaTime = int64_t(mt);
    } else {
      uint32_t sd = 0, mt = 0;
      if (r.ReadBits(sd, 32) != 0 || r.ReadBits(mt, 32) != 0) return -1;
      e.segmentDuration = sd;
      // The cast through int32_t extends the sign. A media time of 0xFFFFFFFF marks an empty edit
      // and must become -1; assigned directly from the unsigned value it would be 4294967295.
      e.mediaTime = int32_t(mt);
    }
    if (r.ReadBits(e.mediaRateInteger, 16) != 0 || r.ReadBits(e.mediaRateFraction, 16) != 0) return -1;
    // The vector grows with the entries actually read. No memory is set aside from entryCount,
    // which comes straight from the file and may be very large.
    entries.push_back(e);
    ParserDebugPrint(
        "[Edit List Box] [%ld] segment_duration: %lld,  media_time: %lld,  media_rate_integer: %ld, "
        "media_rate_fraction: %ld",
        long(i), (long long)e.segmentDuration, (long long)e.mediaTime, long(e.mediaRateInteger),
        long(e.mediaRateFraction));
  }
  // Passes over bytes that may follow the last counted entry.
  r.SkipBytes();
  return 0;
}

// ---- tref, trgr ----

namespace {
// All nine reference types have the same layout, a bare list of track IDs, so one class parses
// them and the box type alone tells their meaning.
const ChildRule kTrackReferenceChildren[] = {
    {FourCC("cdsc"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("dpnd"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("hind"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("hint"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("ipir"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("mpod"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("sync"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("vdep"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
    {FourCC("vplx"), &MakeChild<CTrackReferenceTypeBox>, nullptr},
};
// An unlisted reference type is kept as a plain box. Its IDs are then not available through
// CTrackReferenceTypeBox::trackIds.
constexpr ChildTable kTrackReferenceTable =
    MakeChildTable(kTrackReferenceChildren, {0, &KeepChild, "[CTrackReferenceBox::ParseBox] unknow box type ... - %s"});

const ChildRule kTrackGroupChildren[] = {
    {FourCC("msrc"), &MakeChild<CTrackGroupTypeBox>, "               ##### Track Group Type Box('msrc')"},
};
// Group types other than msrc are kept as plain boxes, without a trackGroupId.
constexpr ChildTable kTrackGroupTable =
    MakeChildTable(kTrackGroupChildren, {0, &KeepChild, "[CTrackGroupbox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CTrackReferenceBox::ParseBox(CBitStreamReader& r) {
  return RunChildTable(*this, r, ChildTexts{}, kTrackReferenceTable);
}

int CTrackReferenceTypeBox::ParseBox(CBitStreamReader& r) {
  // There is no count field, so the box's length ends the list: 8 bytes give two IDs, and an empty
  // box gives none and still succeeds. The counter starts at 1 and is used for the log only.
  for (long i = 1; r.HasBits(); ++i) {
    uint32_t id = 0;
    if (r.ReadBits(id, 32) != 0) return -1;
    trackIds.push_back(id);
    ParserDebugPrint("[CTrackReferenceTypeBox::ParseBox] [%ld] track_ID: %ld", i, long(id));
  }
  return 0;
}

int CTrackGroupbox::ParseBox(CBitStreamReader& r) { return RunChildTable(*this, r, ChildTexts{}, kTrackGroupTable); }

int CTrackGroupTypeBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  // Passes the base class's own error code on instead of turning it into -1, as mehd does too;
  // callers should test for nonzero.
  if (res != 0) return res;
  return r.ReadBits(trackGroupId, 32);
}

// ---- mvex ----

namespace {
// leva is kept as a plain box, the same treatment as an unknown type, but with its own log
// message.
const ChildRule kMovieExtendsChildren[] = {
    {FourCC("mehd"), &MakeChild<CMovieExtendsHeaderBox>, "       ##### Movie Extend Header Box('mehd')"},
    {FourCC("trex"), &MakeChild<CTrackExtendsBox>, "       ##### Track Extends Box('trex')"},
    {FourCC("leva"), &KeepChild, "[CMovieExtendsBox::ParseBox] not implemented ... - %s"},
};
constexpr ChildTable kMovieExtendsTable =
    MakeChildTable(kMovieExtendsChildren, {0, &KeepChild, "[CMovieExtendsBox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CMovieExtendsBox::ParseBox(CBitStreamReader& r) {
  ChildTexts texts{"[CMovieExtendsBox::ParseBox] Box parsing error",
                   "[CMovieExtendsBox::ParseBox] Box parsing is failed", nullptr};
  return RunChildTable(*this, r, texts, kMovieExtendsTable);
}

int CMovieExtendsHeaderBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // Version 1 holds a 64-bit fragment duration, other versions a 32-bit one.
  if (r.ReadWide(version == 1, fragmentDuration) != 0) return -1;
  ParserDebugPrint("[CMovieExtendsHeaderBox::ParseBox] fragment_duration: %lld", (long long)fragmentDuration);
  return 0;
}

// Reads the defaults that movie fragments of one track fall back on when they give no values of
// their own. Five 32-bit fields follow the full-box header, 20 bytes in all, and trackId ties them
// to their track.
int CTrackExtendsBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CTrackExtendsBox::ParseBox] Fail to parse");
    return -1;
  }
  if (r.ReadBits(trackId, 32) != 0) return -1;
  ParserDebugPrint("[Track Extens Box] track ID - %ld", long(trackId));
  if (r.ReadBits(defaultSampleDescriptionIndex, 32) != 0) return -1;
  ParserDebugPrint("[Track Extens Box] default_sample_description_index - %ld", long(defaultSampleDescriptionIndex));
  if (r.ReadBits(defaultSampleDuration, 32) != 0) return -1;
  ParserDebugPrint("[Track Extens Box] default_sample_duration - %ld", long(defaultSampleDuration));
  if (r.ReadBits(defaultSampleSize, 32) != 0) return -1;
  ParserDebugPrint("[Track Extens Box] sample_size - %ld", long(defaultSampleSize));
  if (r.ReadBits(defaultSampleFlags, 32) != 0) return -1;
  ParserDebugPrint("[Track Extens Box] sample_flags - %ld", long(defaultSampleFlags));
  return 0;
}

// ---- iods ----

CObjectDescriptorBox::~CObjectDescriptorBox() = default;

// Reads one object descriptor in two steps: CBaseDescriptor takes the tag and the length, then the
// class chosen by the tag parses the body.
int CObjectDescriptorBox::ParseBox(CBitStreamReader& r) {
  // Checked before anything is read, so a box of another type leaves the reader where it was.
  if (type != FourCC("iods")) {
    ParserDebugPrint("[CObjectDescriptorBox::ParseBox] box type is not 'iods' but %s", TypeText(type).c_str());
    return -1;
  }
  if (CFullBox::ParseBox(r) != 0) return -1;
  CBaseDescriptor head;
  int res = head.Parse(r);
  if (res != 0) return res;
  // The descriptor's length must fit in what the box has left.
  if (uint64_t(head.size) > r.RemainingBytes()) return -1;
  // The body gets a reader of its own limited to head.size bytes, so a descriptor cannot read on
  // into what follows it. The length check must come first.
  CBitStreamReader sub = r.SubReader(head.size);
  // Tag 0x10 is an initial object descriptor and 0x11 a plain one. Both are built with the tag and
  // size already read, because the body reader starts after them.
  if (head.tag == 0x10) {
    descriptor = std::make_unique<CIntialObjectDescriptor>(head.tag, head.size);
  } else if (head.tag == 0x11) {
    descriptor = std::make_unique<CObjectDescriptor>(head.tag, head.size);
  } else {
    ParserDebugPrint("[CObjectDescriptorBox::ParseBox] the tag should be MP4_IOD_Tag or MP4_OD_Tag not 0x%x", head.tag);
    // No descriptor is created for another tag, so the parse below is skipped and this failure is
    // what reaches the final check.
    res = -1;
  }
  if (descriptor) res = descriptor->Parse(sub);
  // The position counts bits, so 56 bits read move the outer reader by 7 bytes. It advances by
  // what the descriptor consumed, not by head.size, and does so before the result is checked,
  // hence on failure too.
  r.AdvanceBytes(sub.position >> 3);
  // Only negative results fail here, so a positive one from the descriptor's parser ends as
  // success. A descriptor that failed stays in the member, and callers must go by the return
  // value.
  if (res < 0) {
    ParserDebugPrint("[CObjectDescriptorBox::ParseBox] Fail to Parsing a Object Descriptor");
    return res;
  }
  return 0;
}
