/*
 * Parses the boxes of movie fragments, their random access tables and the segment index boxes.
 * Containers pass their children through RunChildTable or RunChildLoop, where a rule table or a
 * lambda picks the class for a child or decides to keep or refuse it. Leaf boxes call
 * CFullBox::ParseBox first, because version and flags decide which fields exist and how wide they
 * are, and then read in stream order. Most lists grow entry by entry; where one is sized at once,
 * its count is first compared with the bits left. A nonzero result means failure, and what was
 * read before it stays in the object.
 */
#include "FragmentBoxes.h"

#include <cstring>

#include "SampleTableBoxes.h"

// Ids of the two uuid boxes that have a class of their own here. Such boxes share the type uuid,
// so these 16 bytes, in stream order, are what tells them apart.
const uint8_t kTfxdUserType[16] = {0x6d, 0x1d, 0x9b, 0x05, 0x42, 0xd5, 0x44, 0xe6,
                                   0x80, 0xe2, 0x14, 0x1d, 0xaf, 0xf7, 0x57, 0xb2};
const uint8_t kTfrfUserType[16] = {0xd4, 0x80, 0x7e, 0xf2, 0xca, 0x39, 0x46, 0x95,
                                   0x8e, 0x54, 0x26, 0xcb, 0x9e, 0x46, 0xa7, 0x9f};

namespace {
// The array reference fixes the id length at 16 at compile time, to match the memcmp. Testing the
// type first keeps the usertype of an ordinary box out of the comparison.
bool IsUserType(const CBox& h, const uint8_t (&id)[16]) {
  return h.type == FourCC("uuid") && std::memcmp(h.usertype, id, 16) == 0;
}
}  // namespace

// ---- moof ----

namespace {
// A rule ties a child type to the function that makes its object and to the debug text for it. A
// new child class of moof needs a row here, or it falls to the default row of the table below.
const ChildRule kMovieFragmentChildren[] = {
    {FourCC("mfhd"), &MakeChild<CMovieFragmentHeaderBox>, "       ##### Movie Fragment Header Box('mfhd')"},
    {FourCC("traf"), &MakeChild<CTrackFragmentBox>, "       ##### Track Fragment Box('traf')"},
};
// The row with type 0 is the default for types not listed: moof keeps such a child, so an
// unfamiliar box does not fail the fragment.
constexpr ChildTable kMovieFragmentTable =
    MakeChildTable(kMovieFragmentChildren, {0, &KeepChild, "[CMovieFragmentBox::ParseBox] unknow box type ... - %s"});

// A uuid box is the one child accepted after the sequence number, and it is kept without a class
// of its own.
const ChildRule kFragmentHeaderChildren[] = {
    {FourCC("uuid"), &KeepChild, "##### User Extension Box('uuid')"},
};
// Stricter than the moof table: the default row refuses the child.
constexpr ChildTable kFragmentHeaderTable =
    MakeChildTable(kFragmentHeaderChildren, {0, &RefuseChild, "[CMovieFragmentHeaderBox] unknow box type ... - %s"});

// Known boxes inside traf; sdtp (which needs the sample count) and uuid (told apart by its
// user type) are handled before the table is consulted.
const ChildRule kTrackFragmentChildren[] = {
    {FourCC("tfhd"), &MakeChild<CTrackFragmentHeaderBox>, "           ##### Track Fragment Header Box('tfhd')"},
    {FourCC("trun"), &MakeChild<CTrackRunBox>, "           ##### Track Run Box('trun')"},
    {FourCC("tfdt"), &MakeChild<CTfdtBox>, "           ##### Track Fragment Base Decode Time box('tfdt')"},
    {FourCC("sbgp"), &MakeChild<CSampletoGroupBox>, "           ##### Sample To Group Box('sbgp')"},
    {FourCC("sgpd"), &MakeChild<CSampleGroupDescBox>, "           ##### Sample Group Description Box('sgpd')"},
    {FourCC("subs"), &MakeChild<CSubSampleInfoBox>, "           ##### Sub Sample Information Box('subs')"},
    {FourCC("saiz"), &MakeChild<CSaizBox>, nullptr},
    {FourCC("saio"), &MakeChild<CSaioBox>, "           ##### Sample Auxiliary Information Offsets Box('saio')"},
};
// Unlisted types are kept, as in moof. New types that need more than their header to be told apart
// belong in the lambda of CTrackFragmentBox::ParseBox instead.
constexpr ChildTable kTrackFragmentTable =
    MakeChildTable(kTrackFragmentChildren, {0, &KeepChild, "[CTrackFragmentBox::ParseBox] unknow box type ... - %s"});

// Both parameters go unused; they are there because a rule's function must have this signature. It
// serves as the default row of the mfra table.
ChildAction FailWithChildText(const CBox&, CBox&) { return ChildAction::RefuseChild(); }
const ChildRule kFragmentRandomAccessChildren[] = {
    {FourCC("tfra"), &MakeChild<CTrackFragmentRandomAccessbox>, nullptr},
    {FourCC("mfro"), &MakeChild<CMovieFragmentRandomAccessOffsetBox>, nullptr},
};
// Children other than tfra and mfro take the default row and are refused, where moof and traf
// would keep them.
constexpr ChildTable kFragmentRandomAccessTable =
    MakeChildTable(kFragmentRandomAccessChildren,
                   {0, &FailWithChildText, "[CMovieFragmentRandomAccessBox::ParseBox] unknow box type ... - %s"});
}  // namespace

int CMovieFragmentBox::ParseBox(CBitStreamReader& r) {
  // The first text is for a child that cannot be read, the second for one whose parsing fails.
  ChildTexts texts{"[CMovieFragmentBox::ParseBox] Box parsing error",
                   "[CMovieFragmentBox::ParseBox] Box parsing is failed", nullptr};
  return RunChildTable(*this, r, texts, kMovieFragmentTable);
}

int CMovieFragmentHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CMovieFragmentHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  if (r.ReadBits(sequenceNumber, 32) != 0) return -1;
  ParserDebugPrint("[Movie Fragment Header Box] sequence_number - %ld", long(sequenceNumber));
  // The box may end right after the sequence number; the child loop is entered just when something
  // follows it.
  if (!r.HasBits()) return 0;
  return RunChildTable(*this, r, ChildTexts{}, kFragmentHeaderTable);
}

// ---- traf ----

int CTrackFragmentBox::ParseBox(CBitStreamReader& r) {
  // A copy of the reader at the start of the children, taken before the loop moves r. The second
  // pass for sdtp at the end needs it.
  const CBitStreamReader whole = r;
  // SampleDependencyChild may set this when the sdtp box cannot be read at the moment it is met,
  // for example because the sample count is not known yet.
  bool sdtpWaits = false;
  ChildTexts texts{"[CTrackFragmentBox::ParseBox] Box parsing error",
                   "[CTrackFragmentBox::ParseBox] Box parsing is failed", nullptr};
  const char* in = Indent(11);
  // The lambda sees the header of a child and returns what to do with it. sdtp and uuid must be
  // handled before the table, where they have no row and would take the default.
  int res = RunChildLoop(*this, r, texts, [&](const CBox& h) -> ChildAction {
    if (h.type == FourCC("sdtp")) {
      ParserDebugPrint("%s##### Sample Dependency Type Box('sdtp')", in);
      ParserDebugPrint("%s##### Sample Dependency Type Box('sdtp')", Indent(15));
      return SampleDependencyChild(h, *this, &sdtpWaits);
    }
    if (h.type == FourCC("uuid")) {
      ParserDebugPrint("%s##### User Extension Box('uuid')", in);
      // The usertype picks the class. A uuid box with another id is kept as it is, while the same
      // box inside a tfxd or tfrf is refused.
      if (IsUserType(h, kTfxdUserType)) return ChildAction::Make(std::make_unique<CTfxdBox>(h));
      if (IsUserType(h, kTfrfUserType)) return ChildAction::Make(std::make_unique<CTfrfBox>(h));
      return ChildAction::Keep();
    }
    return DispatchChild(kTrackFragmentTable, h, *this);
  });
  // The second pass runs after the loop has succeeded, when the other children of this traf, among
  // them the runs with their sample counts, have been parsed.
  if (res != 0 || !sdtpWaits) return res;
  return RereadSampleDependency(*this, whole);
}

// After the track id come optional fields, present when their flag bit is set and packed without
// gaps. With flags 0x18 the stream holds track id, duration and size, 12 bytes; the remaining
// members keep their initial values. The tests must stay in this order, which is the order in the
// stream.
int CTrackFragmentHeaderBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CTrackFragmentHeaderBox::ParseBox] Fail to parse");
    return -1;
  }
  if (r.ReadBits(trackId, 32) != 0) return -1;
  ParserDebugPrint("[Track Fragment Header Box] track_ID - %ld", long(trackId));
  if (flags & 0x01) {
    if (r.Read64(baseDataOffset) != 0) return -1;
    ParserDebugPrint("[Track Fragment Header Box] base_data_offset - %lld", (long long)baseDataOffset);
  }
  if (flags & 0x02) {
    if (r.ReadBits(sampleDescriptionIndex, 32) != 0) return -1;
    ParserDebugPrint("[Track Fragment Header Box] sample_description_index - %ld", long(sampleDescriptionIndex));
  }
  if (flags & 0x08) {
    if (r.ReadBits(defaultSampleDuration, 32) != 0) return -1;
    ParserDebugPrint("[Track Fragment Header Box] default_sample_duration - %ld", long(defaultSampleDuration));
  }
  if (flags & 0x10) {
    if (r.ReadBits(defaultSampleSize, 32) != 0) return -1;
    ParserDebugPrint("[Track Fragment Header Box] default_sample_size - %ld", long(defaultSampleSize));
  }
  if (flags & 0x20) {
    if (r.ReadBits(defaultSampleFlags, 32) != 0) return -1;
    ParserDebugPrint("[Track Fragment Header Box] default_sample_flags - 0x%x", defaultSampleFlags);
  }
  return 0;
}

// Flag bits of the low byte announce single fields ahead of the records, and bits 0x100 to 0x800
// announce fields inside each record. With flags 0x301 and two samples the stream holds the data
// offset and then 2 x 8 bytes of duration and size.
int CTrackRunBox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) {
    ParserDebugPrint("[CTrackRunBox::ParseBox] Fail to parse");
    return -1;
  }
  if (r.ReadBits(sampleCount, 32) != 0) return -1;
  ParserDebugPrint("[Track Run Box] sample_count - %ld", long(sampleCount));
  if (flags & 0x01) {
    uint32_t v = 0;
    if (r.ReadBits(v, 32) != 0) return -1;
    // The offset is signed: 0xFFFFFFF8 becomes -8.
    dataOffset = int32_t(v);
    ParserDebugPrint("[Track Run Box] data_offset - %d", dataOffset);
  }
  if (flags & 0x04) {
    if (r.ReadBits(firstSampleFlags, 32) != 0) return -1;
    ParserDebugPrint("[Track Run Box] first_sample_flags - 0x%x", firstSampleFlags);
  }
  // With none of the four record bits set, the samples take no bytes, so nothing in the stream
  // bounds sampleCount. A loop that stored a record per sample could then grow to four billion
  // entries.
  const bool perSampleFields = (flags & 0xf00) != 0;
  // Declared outside the loop and zeroed once. A field whose bit is clear stays 0 in the records,
  // and a field whose bit is set is overwritten in each round, so no value carries over from the
  // sample before.
  Sample s{0, 0, 0, 0};
  for (uint32_t i = 0; i < sampleCount; ++i) {
    if ((flags & 0x100) && r.ReadBits(s.duration, 32) != 0) return -1;
    if ((flags & 0x200) && r.ReadBits(s.size, 32) != 0) return -1;
    if ((flags & 0x400) && r.ReadBits(s.flags, 32) != 0) return -1;
    if ((flags & 0x800) && r.ReadBits(s.compositionTimeOffset, 32) != 0) return -1;
    if (!perSampleFields) break;  // every record would be zeros: none is kept (see the class)
    // Records are added as they are read, so a count larger than the data stops at the first
    // failed read and no memory is set aside for it.
    samples.push_back(s);
    if (i < 10)
      ParserDebugPrint(
          "[Track Run Box] Sample Info[%ld] -  ( duration: %ld, size: %ld, flags: %ld, "
          "comp_time_offset: %ld )",
          long(i), long(s.duration), long(s.size), long(s.flags), long(s.compositionTimeOffset));
  }
  if (!perSampleFields) {
    // Keeps the debug text the same as for stored records: zeros for up to ten samples.
    for (uint32_t i = 0; i < sampleCount && i < 10; ++i)
      ParserDebugPrint(
          "[Track Run Box] Sample Info[%ld] -  ( duration: %ld, size: %ld, flags: %ld, "
          "comp_time_offset: %ld )",
          long(i), 0L, 0L, 0L, 0L);
  }
  return 0;
}

int CTfdtBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // Version 0 stores the time in 32 bits, other versions in 64; the member is 64 bits wide in both
  // cases.
  if (r.ReadWide(version != 0, baseMediaDecodeTime) != 0) return -1;
  ParserDebugPrint("[CTfdtBox::ParseBox] baseMediaDecodeTime: %lld", (long long)baseMediaDecodeTime);
  return 0;
}

// Holds a time and a duration, 16 bytes in version 1 and 8 in other versions, optionally followed
// by nested uuid boxes. A box that ends after the two values is complete.
int CTfxdBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (version == 1) {
    if (r.Read64(absoluteTime) != 0) return -1;
    ParserDebugPrint("[Tfxd Box] Fragmenet Absolute Time Stamp :%lld", (long long)absoluteTime);
    if (r.Read64(duration) != 0) return -1;
    ParserDebugPrint("[Tfxd Box] Fragmenet Duration :%lld", (long long)duration);
  } else {
    // The 32-bit values go through locals because the members are 64 bits wide and ReadBits fills
    // a 32-bit variable.
    uint32_t a = 0, d = 0;
    if (r.ReadBits(a, 32) != 0) return -1;
    absoluteTime = a;
    ParserDebugPrint("[Tfxd Box] Fragmenet Absolute Time Stamp :%ld", long(a));
    if (r.ReadBits(d, 32) != 0) return -1;
    duration = d;
    ParserDebugPrint("[Tfxd Box] Fragmenet Duration :%ld", long(d));
  }
  if (!r.HasBits()) return 0;
  // Boxes nested inside each other without end would exhaust the stack.
  if (depth >= kMaxNesting) return -1;
  ChildTexts texts{"[CTfxdBox::ParseBox] Box parsing error", nullptr, nullptr};
  // Taken into a local so that the lambda can capture it by value. A nested box is made with depth
  // + 1, so the count grows by one per level and the test above ends the chain.
  const int childDepth = depth + 1;
  return RunChildLoop(*this, r, texts, [childDepth](const CBox& h) -> ChildAction {
    if (h.type == FourCC("uuid")) {
      ParserDebugPrint("           ##### User Extension Box('uuid')");
      // Both classes receive childDepth, so a chain that alternates between tfxd and tfrf is
      // counted as one nesting.
      if (IsUserType(h, kTfxdUserType)) return ChildAction::Make(std::make_unique<CTfxdBox>(h, childDepth));
      if (IsUserType(h, kTfrfUserType)) return ChildAction::Make(std::make_unique<CTfrfBox>(h, childDepth));
    } else {
      ParserDebugPrint("[CTfxdBox::ParseBox] unknow box type ... - %s", TypeText(h.type).c_str());
    }
    // Reached by a uuid box with an unfamiliar id as well as by other types; both are refused.
    ParserDebugPrint("[CTfxdBox::ParseBox] Box parsing is failed");
    return ChildAction::Refuse();
  });
}

int CTfrfBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // The 8-bit count limits the list to 255 entries.
  if (r.ReadBits(fragmentCount, 8) != 0) return -1;
  ParserDebugPrint("[Tfrf Box] Fragment Count :%ld", long(fragmentCount));
  for (uint32_t i = 0; i < fragmentCount; ++i) {
    Entry e{};
    // Version 1 makes both values 64 bits wide, so an entry is 16 bytes there and 8 otherwise.
    if (r.ReadWide(version == 1, e.absoluteTime) != 0 || r.ReadWide(version == 1, e.duration) != 0) return -1;
    ParserDebugPrint("[Tfrf Box] Fragment Absolute Time :%lld", (long long)e.absoluteTime);
    ParserDebugPrint("[Tfrf Box] Fragment Duration :%lld", (long long)e.duration);
    entries.push_back(e);
  }
  if (!r.HasBits()) return 0;
  // Same limit as in CTfxdBox, needed here too because a tfrf can contain another tfrf.
  if (depth >= kMaxNesting) return -1;
  const int childDepth = depth + 1;
  return RunChildLoop(*this, r, ChildTexts{}, [childDepth](const CBox& h) -> ChildAction {
    // IsUserType tests the box type itself, so no separate uuid check is needed. A tfxd inside a
    // tfrf is not accepted, although the reverse is.
    if (IsUserType(h, kTfrfUserType)) return ChildAction::Make(std::make_unique<CTfrfBox>(h, childDepth));
    if (h.type != FourCC("uuid"))
      ParserDebugPrint("[CTfrfBox::ParseBox] unknow box type ... - %s", TypeText(h.type).c_str());
    ParserDebugPrint("[CTfrfBox::ParseBox] Box parsing is failed");
    return ChildAction::Refuse();
  });
}

int CSampletoGroupBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(groupingType, 32) != 0) return -1;
  ParserDebugPrint("[CSampletoGroupBox::ParseBox] grouping_type: %ld", long(groupingType));
  // The parameter is in the stream for version 1 alone. Reading it for other versions would
  // swallow the entry count.
  if (version == 1) {
    if (r.ReadBits(groupingTypeParameter, 32) != 0) return -1;
    ParserDebugPrint("[CSampletoGroupBox::ParseBox] grouping_type_parameter: %ld", long(groupingTypeParameter));
  }
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[CSampletoGroupBox::ParseBox] entry_count: %ld", long(entryCount));
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint64_t v = 0;
    // An entry is two 32-bit numbers, the sample count and then the group description index, taken
    // in one read. The count ends up in the upper half: 3 samples of group 1 give
    // 0x0000000300000001.
    if (r.Read64(v) != 0) return -1;
    entries.push_back(v);
  }
  return 0;
}

// Steps over one version 1 entry without storing its bytes. It depends on version and
// defaultLength, which ParseBox has to read first.
int CSampleGroupDescBox::ReadGroupDescEntry(CBitStreamReader& r) {
  if (version == 1) {
    // A nonzero defaultLength applies to the entries and no length is stored with them; with 0, an
    // entry starts with its own 32-bit length. An entry of 6 bytes thus takes 6 bytes in the first
    // case and 10 in the second.
    uint32_t length = defaultLength;
    if (defaultLength == 0 && r.ReadBits(length, 32) != 0) return -1;
    for (uint32_t i = 0; i < length; ++i) {
      uint32_t b = 0;
      // Going byte by byte makes a length beyond the end of the box fail at the first missing
      // byte.
      if (r.ReadBits(b, 8) != 0) return -1;
    }
  }
  ParserDebugPrint("[CSampleGroupDescBox::ReadGroupDescEntry] not implemented....");
  return 0;
}

int CSampleGroupDescBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(groupingType, 32) != 0) return -1;
  ParserDebugPrint("[CSampleGroupDescBox::ParseBox] grouping_type: %ld", long(groupingType));
  if (version == 1) {
    if (r.ReadBits(defaultLength, 32) != 0) return -1;
    ParserDebugPrint("[CSampleGroupDescBox::ParseBox] default_length: %ld", long(defaultLength));
  }
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[CSampleGroupDescBox::ParseBox] entry_count: %ld", long(entryCount));
  if (version != 1) {
    // Entries of other versions are not read; only the text is due, once per entry.
    if (ParserDebugEnabled())
      for (uint32_t i = 0; i < entryCount; ++i)
        ParserDebugPrint("[CSampleGroupDescBox::ReadGroupDescEntry] not implemented....");
    return 0;
  }
  // Walking through the entries also checks that they fit in the box, as a short one fails the
  // parse.
  for (uint32_t i = 0; i < entryCount; ++i)
    if (ReadGroupDescEntry(r) != 0) return -1;
  return 0;
}

int CSubSampleInfoBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  ParserDebugPrint("[CSubSampleInfoBox::ParseBox] entry_count: %ld", long(entryCount));
  // Bits per subsample: 80 in version 1, where the size has 32 bits, and 64 otherwise. It must
  // match the widths read in the loop below, or the check against the remaining bits no longer
  // fits the data.
  const uint32_t recordBits = (version == 1 ? 32 : 16) + 8 + 8 + 32;
  for (uint32_t i = 0; i < entryCount; ++i) {
    Entry e;
    if (r.ReadBits(e.sampleDelta, 32) != 0 || r.ReadBits(e.subsampleCount, 16) != 0) return -1;
    // The records must fit in what the box has left before any is allocated.
    if (uint64_t(e.subsampleCount) * recordBits > r.remaining) return -1;
    e.subsamples.resize(e.subsampleCount);
    for (auto& s : e.subsamples) {
      if (r.ReadBits(s.size, version == 1 ? 32 : 16) != 0 || r.ReadBits(s.priority, 8) != 0 ||
          r.ReadBits(s.discardable, 8) != 0 || r.ReadBits(s.reserved, 32) != 0)
        return -1;
    }
    entries.push_back(std::move(e));
    // The entry was moved into the list, so the text below must read the stored one and not e.
    const Entry& k = entries.back();
    ParserDebugPrint("[CSubSampleInfoBox::ParseBox] [%ld] sample_delta: %ld, subsample_count: %ld, ", long(i + 1),
                     long(k.sampleDelta), long(k.subsampleCount));
    for (size_t j = 0; j < k.subsamples.size(); ++j)
      ParserDebugPrint(
          "    [CSubSampleInfoBox::ParseBox] [%ld]  subsample_size: %ld, subsample_priority: %ld, "
          "discardable: %ld, reserved: %ld",
          long(j + 1), long(k.subsamples[j].size), long(k.subsamples[j].priority), long(k.subsamples[j].discardable),
          long(k.subsamples[j].reserved));
  }
  return 0;
}

int CSaizBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  // The two type fields come together or not at all, depending on the lowest flag bit.
  if (flags & 0x01) {
    if (r.ReadBits(auxInfoType, 32) != 0 || r.ReadBits(auxInfoTypeParameter, 32) != 0) return -1;
  }
  if (r.ReadBits(defaultSampleInfoSize, 8) != 0 || r.ReadBits(sampleCount, 32) != 0) return -1;
  // A nonzero default size holds for the samples as a whole and no list follows, so
  // sampleInfoSizes stays empty. Users have to look at defaultSampleInfoSize first.
  if (defaultSampleInfoSize == 0) {
    for (uint32_t i = 0; i < sampleCount; ++i) {
      uint32_t v = 0;
      if (r.ReadBits(v, 8) != 0) return -1;
      sampleInfoSizes.push_back(v);
    }
  }
  return 0;
}

int CSaioBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (flags & 0x01) {
    if (r.ReadBits(auxInfoType, 32) != 0 || r.ReadBits(auxInfoTypeParameter, 32) != 0) return -1;
  }
  if (r.ReadBits(entryCount, 32) != 0) return -1;
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint64_t v = 0;
    // Offsets have 32 bits in version 0 and 64 in other versions; the list holds 64-bit values for
    // both.
    if (r.ReadWide(version != 0, v) != 0) return -1;
    offsets.push_back(v);
  }
  return 0;
}

// ---- mfra ----

int CMovieFragmentRandomAccessBox::ParseBox(CBitStreamReader& r) {
  // No CFullBox::ParseBox call here: like moof and traf, the box has no version or flags and its
  // content starts with the children.
  ChildTexts texts{"[CMovieFragmentRandomAccessBox::ParseBox] Box parsing error",
                   "[CMovieFragmentRandomAccessBox::ParseBox] Box parsing is failed", nullptr};
  return RunChildTable(*this, r, texts, kFragmentRandomAccessTable);
}

int CTrackFragmentRandomAccessbox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(trackId, 32) != 0) return -1;
  ParserDebugPrint("[CTrackFragmentRandomAccessbox::ParseBox] track_ID: %ld", long(trackId));
  // 26 reserved bits and three 2-bit sizes make up one 32-bit word, so the entry count starts on a
  // byte boundary.
  if (r.ReadBits(reserved, 26) != 0) return -1;
  ParserDebugPrint("[CTrackFragmentRandomAccessbox::ParseBox] reserved: %ld", long(reserved));
  if (r.ReadBits(lengthSizeOfTrafNum, 2) != 0) return -1;
  ParserDebugPrint("[CTrackFragmentRandomAccessbox::ParseBox] length_size_of_traf_num: %ld", long(lengthSizeOfTrafNum));
  if (r.ReadBits(lengthSizeOfTrunNum, 2) != 0) return -1;
  ParserDebugPrint("[CTrackFragmentRandomAccessbox::ParseBox] length_size_of_trun_num: %ld", long(lengthSizeOfTrunNum));
  if (r.ReadBits(lengthSizeOfSampleNum, 2) != 0) return -1;
  ParserDebugPrint("[CTrackFragmentRandomAccessbox::ParseBox] length_size_of_sample_num: %ld",
                   long(lengthSizeOfSampleNum));
  if (r.ReadBits(numberOfEntry, 32) != 0) return -1;
  ParserDebugPrint("[CTrackFragmentRandomAccessbox::ParseBox] number_of_entry: %ld", long(numberOfEntry));
  for (uint32_t i = 0; i < numberOfEntry; ++i) {
    uint64_t time = 0, moofOffset = 0;
    uint32_t traf = 0, trun = 0, sample = 0;
    // Version 1 widens the time and the moof offset together, from 4 to 8 bytes apiece.
    if (r.ReadWide(version == 1, time) != 0 || r.ReadWide(version == 1, moofOffset) != 0) return -1;
    // The stored sizes are one less than the byte counts: 0 stands for 8 bits and 3 for 32, so the
    // result fits uint32_t. With version 0 and sizes 0, 0 and 1 an entry takes 4 + 4 + 1 + 1 + 2 =
    // 12 bytes.
    if (r.ReadBits(traf, (lengthSizeOfTrafNum + 1) * 8) != 0 || r.ReadBits(trun, (lengthSizeOfTrunNum + 1) * 8) != 0 ||
        r.ReadBits(sample, (lengthSizeOfSampleNum + 1) * 8) != 0)
      return -1;
    ParserDebugPrint(
        "[CTrackFragmentRandomAccessbox::ParseBox] ENTRY[%ld] time: %lld, moof_offset: %lld, "
        "traf_number: %ld, trun_number: %ld, sample_number: %ld",
        long(i + 1), (long long)time, (long long)moofOffset, long(traf), long(trun), long(sample));
  }
  return 0;
}

int CMovieFragmentRandomAccessOffsetBox::ParseBox(CBitStreamReader& r) {
  // A failure in the common header becomes -1 here, whatever its own code was.
  if (CFullBox::ParseBox(r) != 0) return -1;
  return r.ReadBits(mfraSize, 32);
}

// ---- sidx, ssix, prft ----

int CSegmentIndexBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(referenceId, 32) != 0) return -1;
  ParserDebugPrint("[CSegmentIndexBox::ParseBox] reference_ID: %ld", long(referenceId));
  if (r.ReadBits(timescale, 32) != 0) return -1;
  ParserDebugPrint("[CSegmentIndexBox::ParseBox] timescale: %ld", long(timescale));
  // The version sets the width of this time and of firstOffset below, so both tests must change
  // together.
  if (r.ReadWide(version != 0, earliestPresentationTime) != 0) return -1;
  ParserDebugPrint("[CSegmentIndexBox::ParseBox] earliest_presentation_time: %lld",
                   (long long)earliestPresentationTime);
  if (r.ReadWide(version != 0, firstOffset) != 0) return -1;
  ParserDebugPrint("[CSegmentIndexBox::ParseBox] first_offset: %lld", (long long)firstOffset);
  if (r.ReadBits(reserved, 16) != 0) return -1;
  ParserDebugPrint("[CSegmentIndexBox::ParseBox] reserved: %ld", long(reserved));
  // The 16-bit count allows at most 65535 references, which take 12 bytes apiece in the stream.
  if (r.ReadBits(referenceCount, 16) != 0) return -1;
  ParserDebugPrint("[CSegmentIndexBox::ParseBox] reference_count: %ld", long(referenceCount));
  for (uint32_t i = 0; i < referenceCount; ++i) {
    uint32_t type = 0, sap = 0;
    Reference ref{};
    // One reference is three 32-bit words: 1 + 31 bits, 32 bits, then 1 + 3 + 28 bits. The ||
    // chain keeps that order and stops at the first failed read.
    if (r.ReadBits(type, 1) != 0 || r.ReadBits(ref.referencedSize, 31) != 0 ||
        r.ReadBits(ref.subsegmentDuration, 32) != 0 || r.ReadBits(sap, 1) != 0 || r.ReadBits(ref.sapType, 3) != 0 ||
        r.ReadBits(ref.sapDeltaTime, 28) != 0)
      return -1;
    // The one-bit fields were read into 32-bit locals, since ReadBits cannot fill a bool.
    ref.referenceType = type == 1;
    ref.startsWithSap = sap == 1;
    references.push_back(ref);
    // The text stops after ten references, while the list keeps them all.
    if (i < 10)
      ParserDebugPrint(
          "[CSegmentIndexBox::ParseBox] [%ld]: reference_type: %ld, referenced_size: %ld, "
          "subsegment_duration: %ld, starts_with_SAP: %ld, SAP_type: %ld, SAP_delta_time: %ld",
          long(i + 1), long(ref.referenceType), long(ref.referencedSize), long(ref.subsegmentDuration),
          long(ref.startsWithSap), long(ref.sapType), long(ref.sapDeltaTime));
  }
  return 0;
}

int CSubsegmentIndexBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(subsegmentCount, 32) != 0) return -1;
  ParserDebugPrint("[CSubsegmentIndexBox::ParseBox] subsegment_count: %ld", long(subsegmentCount));
  for (uint32_t i = 0; i < subsegmentCount; ++i) {
    Subsegment s;
    if (r.ReadBits(s.rangeCount, 32) != 0) return -1;
    // Four bytes a range: the ranges must fit in what the box has left before any is allocated.
    if (uint64_t(s.rangeCount) * 32 > r.remaining) return -1;
    s.ranges.resize(s.rangeCount);
    // Level and size share one 32-bit word, 8 + 24 bits, which is where the 32 in the check above
    // comes from.
    for (auto& range : s.ranges)
      if (r.ReadBits(range.level, 8) != 0 || r.ReadBits(range.rangeSize, 24) != 0) return -1;
    // A subsegment without ranges is stored too, so positions in the list match the order in the
    // stream.
    subsegments.push_back(std::move(s));
  }
  return 0;
}

int CProducerReferenceTimeBox::ParseBox(CBitStreamReader& r) {
  int res = CFullBox::ParseBox(r);
  if (res != 0) return res;
  if (r.ReadBits(referenceTrackId, 32) != 0) return -1;
  ParserDebugPrint("[CProducerReferenceTimeBox::ParseBox] reference_track_ID: %ld", long(referenceTrackId));
  if (r.Read64(ntpTimestamp) != 0) return -1;
  ParserDebugPrint("[CProducerReferenceTimeBox::ParseBox] ntp_timestamp: %lld", (long long)ntpTimestamp);
  // The NTP timestamp has 64 bits in all versions; the media time alone depends on the version,
  // with 32 bits in version 0.
  if (r.ReadWide(version != 0, mediaTime) != 0) return -1;
  ParserDebugPrint("[CProducerReferenceTimeBox::ParseBox] media_time: %lld", (long long)mediaTime);
  return 0;
}
