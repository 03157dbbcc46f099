/*
 * Turns the boxes of an MP4 sample table into in-memory tables. CSampleTableBox::ParseBox walks
 * the children and hands each header to a factory from a rule table, and each child class then
 * reads its own fields from the shared bit reader. Control returns through int results, where zero
 * means success and other values are passed up to end the walk. Two children, sdtp and stdp, store
 * no count of their own, so they borrow it from a sibling size box. When that count is not yet
 * known they are kept unread and parsed again after the loop, from a copy of the reader taken
 * before it.
 */
#include "SampleTableBoxes.h"

#include "FragmentBoxes.h"
#include "SampleEntries.h"

// A result of 0 means either that no size box was parsed or that the box holds zero samples, and
// only found tells the two apart. An stsz with a zero count still wins over an stz2, because the
// function returns as soon as the first cast succeeds.
uint32_t SiblingSampleCount(const CBox& parent, bool allowStz2, bool* found) {
  if (found) *found = false;
  // A container that keeps unknown children may hold a plain box of either type: only a parsed
  // sample-size box carries a count.
  if (auto* stsz = dynamic_cast<CSampleSizeBox*>(parent.RetrieveChildBox(FourCC("stsz"), true))) {
    // Set before the count is looked at, so a size box with zero samples is still reported as
    // found.
    if (found) *found = true;
    return stsz->sampleCount;
  }
  if (allowStz2) {
    if (auto* stz2 = dynamic_cast<CCompactSampleSizeBox*>(parent.RetrieveChildBox(FourCC("stz2"), true))) {
      if (found) *found = true;
      return stz2->sampleCount;
    }
  }
  return 0;
}

ChildAction SampleDependencyChild(const CBox& header, const CBox& parent, bool* waits) {
  auto box = std::make_unique<CSampleDependencyTypeBox>(header);
  const uint32_t count = SiblingSampleCount(parent, true);
  // A zero count from a size box is treated like a missing box. The child is deferred, and if the
  // count is still zero on the second pass it reads no entries and succeeds.
  if (count != 0) {
    box->SetSampleCount(count);
    return ChildAction::Make(std::move(box));
  }
  *waits = true;
  // The deferred box takes its place among the children in file order, which is how
  // RereadSampleDependency finds it later by type.
  return ChildAction::Defer(std::move(box));
}

// Call this only after SampleDependencyChild has set its waits flag: the lookup result is
// dereferenced directly, so an sdtp child must exist. The reader passed as whole must be the copy
// taken before the children were read.
int RereadSampleDependency(const CBox& parent, const CBitStreamReader& whole) {
  CBox* box = parent.RetrieveChildBox(FourCC("sdtp"), true);
  return RereadDeferred(*box, whole, SiblingSampleCount(parent, true), true);
}

// Parses a kept box a second time from its own bytes. It rebuilds a reader that covers just this
// box, steps over the header, stores the sample count in the object and then calls the object's
// normal ParseBox. The flag sdtp selects which of the two count-dependent classes is expected, and
// a box of another class gives -1.
int RereadDeferred(CBox& deferred, const CBitStreamReader& parentReader, uint32_t count, bool sdtp) {
  // The box's own bytes, from its first byte in the top-level buffer, never past the end of
  // the parent's bytes (which lie in that same buffer, possibly with a zero tail).
  if (!deferred.start || !parentReader.data || deferred.start < parentReader.data) return -1;
  // Offsets here are bytes from parentReader.data, while position and remaining are bits. With
  // position 128 and remaining 800, end is 928 / 8 = 116; a box starting at byte 40 then has from
  // = 40 and avail = 76.
  const uint64_t from = uint64_t(deferred.start - parentReader.data);
  const uint64_t end = (parentReader.position + parentReader.remaining) >> 3;
  if (from > end || from > parentReader.present) return -1;
  uint64_t avail = end - from;
  // Size 1 means the real length is in largesize, and size 0 means the box runs to the end of its
  // parent. Other values are the length itself, header included.
  uint64_t length = deferred.size == 1 ? deferred.largesize : deferred.size == 0 ? avail : deferred.size;
  // A declared length beyond the parent is cut down, so a box claiming 500 bytes with 76 available
  // is read as 76.
  if (length > avail) length = avail;
  // The count of present bytes is rebased to the start of this box. It is passed apart from length
  // because the two can differ when the buffer is shorter than the declared boxes.
  CBitStreamReader r(deferred.start, parentReader.present - from, length);
  CBox header;
  // The header is parsed into a throwaway box only to move r to the body; the deferred object
  // keeps the header it was built with.
  int res = ParseHeader(header, r, deferred.offset);
  if (res != 0) return res;
  // The count has to be stored before ParseBox runs, since both classes loop up to sampleCount and
  // would read nothing while it is 0.
  if (sdtp) {
    auto* box = dynamic_cast<CSampleDependencyTypeBox*>(&deferred);
    if (!box) return -1;
    box->SetSampleCount(count);
  } else {
    auto* box = dynamic_cast<CDegradationPriorityBox*>(&deferred);
    if (!box) return -1;
    box->sampleCount = count;
  }
  return deferred.ParseBox(r);
}

// ---- stbl ----

namespace {
// An stsd does not say which kind of track it describes, so the handler type is taken from the
// enclosing stbl. The static_cast holds because this factory is listed only in the table that
// CSampleTableBox uses for its own children.
ChildAction MakeSampleDescription(const CBox& h, CBox& parent) {
  const uint32_t handler = static_cast<CSampleTableBox&>(parent).handlerType;
  return ChildAction::Make(std::make_unique<CSampleDescriptionBox>(h, handler));
}

// Maps a child type to its factory and to the debug line printed for it. stco and co64 share one
// class, which picks the entry width from its type. stdp and sdtp have no row because
// CSampleTableBox::ParseBox handles them before it consults the table.
const ChildRule kSampleTableChildren[] = {
    {FourCC("stsd"), &MakeSampleDescription, "               ##### Sample Description Box('stsd')"},
    {FourCC("stts"), &MakeChild<CTimeToSampleBox>, "               ##### Time to Sample Box('stts')"},
    {FourCC("ctts"), &MakeChild<CCompositionOffsetBox>, "               ##### Composition Offset Box('ctts')"},
    {FourCC("cslg"), &MakeChild<CCompositionToDecodeBox>, "               ##### Composition to Decode box('cslg')"},
    {FourCC("stsc"), &MakeChild<CSampleToChunkbox>, "               ##### Sample to Chunk Box('stsc')"},
    {FourCC("stsz"), &MakeChild<CSampleSizeBox>, "               ##### Sample Size Box('stsz')"},
    {FourCC("stz2"), &MakeChild<CCompactSampleSizeBox>, "               ##### Compact Sample Size box('stz2')"},
    {FourCC("stco"), &MakeChild<CChunkOffsetBox>, "               ##### Chunk Offset Box('%s')"},
    {FourCC("co64"), &MakeChild<CChunkOffsetBox>, "               ##### Chunk Offset Box('%s')"},
    {FourCC("stss"), &MakeChild<CSyncSampleBox>, "               ##### Sync Sample Box('stss')"},
    {FourCC("stsh"), &MakeChild<CShadowSyncSampleBox>, "               ##### Shadow Sync Sample box('stsh')"},
    {FourCC("padb"), &MakeChild<CPaddingBitsBox>, "               ##### Padding Bits box('padb')"},
    {FourCC("avcp"), &MakeChild<CAVCParameterSampleEntry>, "               ##### AVC Prarmeter Sample Entry('avcp')"},
    {FourCC("saio"), &MakeChild<CSaioBox>, "               ##### Sample Auxiliary Information Offsets Box('saio')"},
    {FourCC("saiz"), &MakeChild<CSaizBox>, "               ##### Sample Auxiliary Information Sizes Box('saiz')"},
    {FourCC("sbgp"), &MakeChild<CSampletoGroupBox>, "               ##### Sample To Group Box('sbgp')"},
    {FourCC("sgpd"), &MakeChild<CSampleGroupDescBox>, "               ##### Sample Group Description Box('sgpd')"},
    {FourCC("subs"), &MakeChild<CSubSampleInfoBox>, "               ##### Sub Sample Information Box('subs')"},
};
// The fallback row keeps a child of an unlisted type as a plain box, so an unknown child does not
// fail the sample table.
constexpr ChildTable kSampleTableTable =
    MakeChildTable(kSampleTableChildren, {0, &KeepChild, "[CSampleTableBox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CSampleTableBox::ParseBox(CBitStreamReader& r) {
  // The loop advances r, so the reader is copied first. The second pass needs the original
  // position and extent to locate the deferred boxes.
  const CBitStreamReader whole = r;
  bool sdtpWaits = false, stdpWaits = false;
  ChildTexts texts{"[CSampleTableBox::ParseBox] Box parsing error", "[CSampleTableBox::ParseBox] Box parsing is failed",
                   nullptr};
  const char* in = Indent(15);
  int res = RunChildLoop(*this, r, texts, [&](const CBox& h) -> ChildAction {
    // stdp and sdtp need the sample count of a size box, which may come after them.
    if (h.type == FourCC("stdp")) {
      ParserDebugPrint("%s##### Degradation Priority Box('stdp')", in);
      auto box = std::make_unique<CDegradationPriorityBox>(h);
      // Only stsz supplies the count for stdp. With just an stz2 beside it the count stays 0, and
      // the box ends up with no priorities.
      uint32_t count = SiblingSampleCount(*this, false);
      if (count != 0) {
        box->sampleCount = count;
        return ChildAction::Make(std::move(box));
      }
      stdpWaits = true;
      return ChildAction::Defer(std::move(box));
    }
    if (h.type == FourCC("sdtp")) {
      ParserDebugPrint("%s##### Sample Dependency Type Box('sdtp')", in);
      return SampleDependencyChild(h, *this, &sdtpWaits);
    }
    return DispatchChild(kSampleTableTable, h, *this);
  });
  if (res != 0) return res;
  // Both second passes run after the loop has succeeded, when a size box placed behind the waiting
  // child is already parsed. If there is still none, the count is 0 and the box reads an empty
  // table.
  if (sdtpWaits) {
    res = RereadSampleDependency(*this, whole);
    if (res != 0) return res;
  }
  if (stdpWaits) {
    CBox* box = RetrieveChildBox(FourCC("stdp"), true);
    uint32_t count = SiblingSampleCount(*this, false);
    res = RereadDeferred(*box, whole, count, false);
    if (res != 0) return res;
  }
  return 0;
}

// ---- stsd ----

namespace {
// Sample entries are chosen by the track's handler first, then by the entry's format.
ChildAction MakeVisualEntry(const CBox& h, CBox&) {
  // Both avc1 and avcC as entry formats give the AVC entry class. Formats without a case of their
  // own, such as hvc1, fall through to the general visual entry.
  if (h.type == FourCC("avc1") || h.type == FourCC("avcC"))
    return ChildAction::Make(std::make_unique<CAVCSampleEntrty>(h));
  if (h.type == FourCC("mp4v")) return ChildAction::Make(std::make_unique<CMPEG4VisualSampleEntry>(h));
  return ChildAction::Make(std::make_unique<CVisualSampleEntry>(h));
}
ChildAction MakeAudioEntry(const CBox& h, CBox&) {
  if (h.type == FourCC("mp4a")) return ChildAction::Make(std::make_unique<CMPEG4AudioSampleEntry>(h));
  return ChildAction::Make(std::make_unique<CAudioSampleEntry>(h));
}
ChildAction MakeHintEntry(const CBox& h, CBox&) {
  if (h.type == FourCC("rtp ")) return ChildAction::Make(std::make_unique<CRtpHintSampleEntry>(h));
  return ChildAction::Make(std::make_unique<CHintSampleEntry>(h));
}
// Refusing the child makes the whole stsd fail, unlike entries of unlisted handlers, which are
// kept.
ChildAction RefuseMetaEntry(const CBox& h, CBox&) {
  ParserDebugPrint("[CSampleDescriptionBox::ParseBox] not implemented ... - %s", TypeText(h.type).c_str());
  return ChildAction::Refuse();
}
// Timecode (tmcd), timed text (tx3g, text) and other entries of other handlers carry no
// esds: they stay as plain boxes, so the file and its rotation parse.
ChildAction MakeOtherEntry(const CBox& h, CBox&) {
  if (h.type == FourCC("mp4s")) return ChildAction::Make(std::make_unique<CMPEGSampleEntry>(h));
  return ChildAction::Keep();
}

// Keyed by handler type, not by the entry's type.
const ChildRule kEntryByHandler[] = {
    {FourCC("vide"), &MakeVisualEntry, "                   ##### Sample Description Box('%s')"},
    {FourCC("soun"), &MakeAudioEntry, "                   ##### Sample Description Box('%s')"},
    {FourCC("hint"), &MakeHintEntry, "                   ##### Sample Description Box('hint')"},
    {FourCC("meta"), &RefuseMetaEntry, "                   ##### Sample Description Box('meta')"},
};
// Used when no row matches the handler. Its type 0 is never compared, because the search loop only
// visits kEntryByHandler.
const ChildRule kEntryOfOtherHandler = {0, &MakeOtherEntry, "                   ##### Sample Description Box('%s')"};
}  // namespace

int CSampleDescriptionBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CSampleDescriptionBox::ParseBox] Parsing Error");
    return -1;
  }
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[Sample Descriptor Box] Entry Count :(%ld)", long(entryCount));
  // The count is tested as a signed number, so 0 and everything from 0x80000000 up end here with
  // success and no children.
  if (int32_t(entryCount) < 1) return 0;
  ChildTexts texts{"[CMediaInformationBox::ParseBox] Box parsing error",
                   "[CMediaInformationBox::ParseBox] Box parsing error", nullptr};
  // The rule is chosen once from the track's handler and then serves all entries of this box. The
  // entry's own type matters only inside the chosen factory.
  const ChildRule* rule = &kEntryOfOtherHandler;
  for (const auto& row : kEntryByHandler)
    if (row.type == handlerType) rule = &row;
  return RunChildLoop(
      *this, r, texts,
      [&](const CBox& h) -> ChildAction {
        // The check avoids building the type text for every entry when debug output is off.
        if (ParserDebugEnabled()) ParserDebugPrint(rule->line, TypeText(h.type).c_str());
        return rule->make(h, *this);
      },
      int64_t(entryCount));
}

// ---- tables ----

void CTimeToSampleBox::SetSampleTimeInfo(uint32_t count, uint32_t delta) {
  entries.push_back({count, delta});
  ParserDebugPrint("[CTimeToSampleBox::SetSampleTimeInfo]sample_count, sample_delta - (%ld, %ld)", long(count),
                   long(delta));
}

int CTimeToSampleBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CTimeToSampleBox::ParseBox] Fail to parse");
    return -1;
  }
  int res = r.ReadBits(entryCount, 32);
  if (res != 0) return res;
  ParserDebugPrint("[Time To Sample Box] Entry Count :(%ld)", long(entryCount));
  // The table grows one entry at a time, so a count larger than the box holds ends with a read
  // error instead of a large allocation. Runs read before the error stay in entries.
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint32_t c = 0, d = 0;
    if ((res = r.ReadBits(c, 32)) != 0 || (res = r.ReadBits(d, 32)) != 0) return res;
    SetSampleTimeInfo(c, d);
  }
  return 0;
}

// Each entry applies from firstChunk up to the chunk before the next entry's firstChunk. Entries
// (1, 4, 1) and (3, 2, 1) give chunks 1 and 2 four samples each and later chunks two. The order of
// firstChunk is not checked here.
int CSampleToChunkbox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CSampleToChunkbox::ParseBox] Fail to parse");
    return -1;
  }
  int res = r.ReadBits(entryCount, 32);
  if (res != 0) return res;
  for (uint32_t i = 0; i < entryCount; ++i) {
    Entry e{};
    if ((res = r.ReadBits(e.firstChunk, 32)) != 0 || (res = r.ReadBits(e.samplesPerChunk, 32)) != 0 ||
        (res = r.ReadBits(e.sampleDescriptionIndex, 32)) != 0)
      return res;
    entries.push_back(e);
  }
  return 0;
}

int CSampleSizeBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CSampleSizeBox::ParseBox] Fail to parse");
    return -1;
  }
  int res = r.ReadBits(sampleSize, 32);
  if (res != 0) return res;
  ParserDebugPrint("[Sample Size Box] sample_size - (%ld)", long(sampleSize));
  if ((res = r.ReadBits(sampleCount, 32)) != 0) return res;
  ParserDebugPrint("[Sample Size Box] sample_count - (%ld)", long(sampleCount));
  // A nonzero sampleSize is the size of every sample and no table follows. entrySizes then stays
  // empty while sampleCount may be large, so users must look at sampleSize before indexing.
  if (sampleSize != 0) return 0;
  // Reserve only what the box can hold; the count alone never sizes the table.
  uint64_t fits = r.RemainingBytes() / 4;
  // With a count of 0xFFFFFFFF and 4 bytes left, fits is 1 and one slot is reserved; the loop
  // stores one value and fails on the second read.
  entrySizes.reserve(size_t(sampleCount < fits ? sampleCount : fits));
  for (uint32_t i = 0; i < sampleCount; ++i) {
    uint32_t v = 0;
    if ((res = r.ReadBits(v, 32)) != 0) return res;
    entrySizes.push_back(v);
  }
  return 0;
}

int CCompactSampleSizeBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if ((res = r.ReadBits(reserved, 24)) != 0) return res;
  ParserDebugPrint("[CCompactSampleSizeBox::ParseBox] reserved: %d", int(reserved));
  if ((res = r.ReadBits(fieldSize, 8)) != 0) return res;
  ParserDebugPrint("[CCompactSampleSizeBox::ParseBox] field_size: %d", int(fieldSize));
  // The width is checked before it is used as a bit count below, so a box with width 12 fails
  // before its sample count is read.
  if (fieldSize != 4 && fieldSize != 8 && fieldSize != 16) {
    ParserDebugPrint("[CCompactSampleSizeBox::ParseBox] field_size must be 4, 8 or 16 not %d", int(fieldSize));
    return -1;
  }
  if ((res = r.ReadBits(sampleCount, 32)) != 0) return res;
  ParserDebugPrint("[CCompactSampleSizeBox::ParseBox] sample_count: %d", int(sampleCount));
  for (uint32_t i = 0; i < sampleCount; ++i) {
    uint32_t v = 0;
    // Values are taken most significant bit first. With width 4 and three samples, the bytes 0x12
    // 0x3f give 1, 2 and 3.
    if ((res = r.ReadBits(v, fieldSize)) != 0) return res;
    entrySizes.push_back(v);
  }
  // An odd number of 4-bit values ends in the middle of a byte. Reading the spare half brings the
  // reader back to a byte boundary; in the example above it is the final f.
  if (fieldSize == 4 && (sampleCount & 1)) {
    uint32_t padding = 0;
    if ((res = r.ReadBits(padding, 4)) != 0) return res;
  }
  return 0;
}

int CChunkOffsetBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CChunkOffsetBox::ParseBox] Fail to parse");
    return -1;
  }
  int res = r.ReadBits(entryCount, 32);
  if (res != 0) return res;
  // The box type alone decides the width: 32 bits for stco, 64 for anything else. Both are stored
  // as 64-bit offsets, so users need not care which box was present.
  const bool narrow = type == FourCC("stco");
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint64_t off = 0;
    if (narrow) {
      uint32_t v = 0;
      res = r.ReadBits(v, 32);
      off = v;
    } else {
      res = r.Read64(off);
    }
    if (res != 0) return res;
    chunkOffsets.push_back(off);
  }
  return 0;
}

int CCompositionOffsetBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CCompositionOffsetBox::ParseBox] Fail to parse");
    return -1;
  }
  int res = r.ReadBits(entryCount, 32);
  if (res != 0) return res;
  ParserDebugPrint("[Composition Offset Box] entry_count :%ld", long(entryCount));
  for (uint32_t i = 0; i < entryCount; ++i) {
    Entry e{};
    // The offset is stored as the raw unsigned 32 bits whatever the box version, so a stored -2
    // appears as 0xFFFFFFFE.
    if ((res = r.ReadBits(e.sampleCount, 32)) != 0 || (res = r.ReadBits(e.sampleOffset, 32)) != 0) return res;
    entries.push_back(e);
  }
  return 0;
}

int CCompositionToDecodeBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // The rows follow the order of the fields in the box, and the loop reads them in that order, so
  // rows must not be rearranged.
  struct Field {
    int32_t* dst;
    const char* text;
  } fields[] = {
      {&compositionToDTSShift, "[CCompositionToDecodeBox::ParseBox] compositionToDTSShift: %d(0x%x)"},
      {&leastDecodeToDisplayDelta, "[CCompositionToDecodeBox::ParseBox] leastDecodeToDisplayDelta: %d(0x%x)"},
      {&greatestDecodeToDisplayDelta, "[CCompositionToDecodeBox::ParseBox] greatestDecodeToDisplayDelta: %d(0x%x)"},
      {&compositionStartTime, "[CCompositionToDecodeBox::ParseBox] compositionStartTime: %d(0x%x)"},
      {&compositionEndTime, "[CCompositionToDecodeBox::ParseBox] compositionEndTime: %d(0x%x)"},
  };
  for (auto& f : fields) {
    // Read as unsigned and then converted, so 0xFFFFFFFE becomes -2; the debug line shows both
    // forms.
    uint32_t v = 0;
    if ((res = r.ReadBits(v, 32)) != 0) return res;
    *f.dst = int32_t(v);
    ParserDebugPrint(f.text, int(*f.dst), v);
  }
  return 0;
}

int CSyncSampleBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CSyncSampleBox::ParseBox] Fail to parse");
    return -1;
  }
  int res = r.ReadBits(entryCount, 32);
  if (res != 0) return res;
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint32_t v = 0;
    if ((res = r.ReadBits(v, 32)) != 0) return res;
    sampleNumbers.push_back(v);
  }
  return 0;
}

int CShadowSyncSampleBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if ((res = r.ReadBits(entryCount, 32)) != 0) return res;
  ParserDebugPrint("[CShadowSyncSampleBox::ParseBox] entry_count :%ld", long(entryCount));
  for (uint32_t i = 0; i < entryCount; ++i) {
    // Both numbers are read before either is stored, which keeps the two vectors equal in length.
    // Index i in one belongs to index i in the other.
    uint32_t a = 0, b = 0;
    if ((res = r.ReadBits(a, 32)) != 0 || (res = r.ReadBits(b, 32)) != 0) return res;
    shadowedSampleNumbers.push_back(a);
    syncSampleNumbers.push_back(b);
  }
  return 0;
}

int CPaddingBitsBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if ((res = r.ReadBits(sampleCount, 32)) != 0) return res;
  ParserDebugPrint("[CPaddingBitsBox::ParseBox] sample_count: %ld", long(sampleCount));
  const uint32_t bytes = uint32_t(sampleCount + 1) / 2;  // 32-bit sum: 0xFFFFFFFF reads none
  for (uint32_t i = 0; i < bytes; ++i) {
    uint32_t b = 0;
    if ((res = r.ReadBits(b, 8)) != 0) return res;
    // The byte is stored whole, with two samples packed in it: the first sample's padding in bits
    // 0x70 and the second's in 0x07. Three samples take (3 + 1) / 2 = 2 bytes, and the last half
    // is then unused.
    padding.push_back(uint8_t(b));
    ParserDebugPrint("[CPaddingBitsBox::ParseBox] [%ld] reserved: 0x%x, pad1: 0x%x, reserved: 0x%x, pad2: 0x%x",
                     long(i + 1), b & 0x80, b & 0x70, b & 0x08, b & 0x07);
  }
  return 0;
}

// The box has no count field, so sampleCount must be set by CSampleTableBox::ParseBox or
// RereadDeferred beforehand. Left at 0, it reads no priorities and still succeeds.
int CDegradationPriorityBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    uint32_t v = 0;
    if ((res = r.ReadBits(v, 16)) != 0) return res;
    priorities.push_back(uint16_t(v));
  }
  return 0;
}

// Must run before ParseBox, which uses this count as its loop limit.
void CSampleDependencyTypeBox::SetSampleCount(uint32_t count) {
  sampleCount = count;
  ParserDebugPrint("[CSampleDependencyTypeBox::SetSampleCount] sample_count : %ld", long(count));
}

int CSampleDependencyTypeBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // Each sample takes one byte, split into four 2-bit values from the top. 0x24 is 00 10 01 00,
    // giving isLeading 0, sampleDependsOn 2, sampleIsDependedOn 1 and sampleHasRedundancy 0.
    if ((res = r.ReadBits(a, 2)) != 0 || (res = r.ReadBits(b, 2)) != 0 || (res = r.ReadBits(c, 2)) != 0 ||
        (res = r.ReadBits(d, 2)) != 0)
      return res;
    entries.push_back({uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)});
  }
  return 0;
}
