// F4V bootstrap boxes (Adobe F4V file format: abst, asrt, afrt, afra).
#pragma once

#include <string>

#include "Box.h"

class CFragmentRandomAccessBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // Local entry. The offset is held in 64 bits even when the box stores 32.
  struct AfraEntry {
    uint64_t time, offset;
  };
  struct GlobalAfraEntry {
    uint64_t time;
    uint32_t segment, fragment;
    uint64_t afraOffset, offsetFromAfra;
  };
  // Read ahead of the entries: longIds and longOffsets choose field widths, globalEntries tells
  // whether a global list follows.
  bool longIds = false, longOffsets = false, globalEntries = false;
  uint32_t reserved = 0, timeScale = 0, entryCount = 0, globalEntryCount = 0;
  std::vector<AfraEntry> localEntries;
  std::vector<GlobalAfraEntry> globalEntryList;
};

class CBootStrapInfoBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // These two take one table box each from the reader and add it to this box's children, so the
  // reader must stand at the start of a table.
  int ReadSegmentRunTableElement(CBitStreamReader& r);
  int ReadFragmentRunTableElement(CBitStreamReader& r);
  uint32_t bootstrapinfoVersion = 0, profile = 0;
  bool live = false, update = false;
  uint32_t reserved = 0, timeScale = 0;
  uint64_t currentMediaTime = 0, smpteTimeCodeOffset = 0;
  std::string movieIdentifier, drmData, metaData;
  uint32_t serverEntryCount = 0, qualityEntryCount = 0;
  std::vector<std::string> serverBaseUrls, qualitySegmentUrlModifiers;
  // Counts as read from the stream. The tables themselves are children of the box, not members.
  uint32_t segmentRunTableCount = 0, fragmentRunTableCount = 0;
};

class CSegmentRunTableBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  int ReadQualitySegmentUrlModifiers(CBitStreamReader& r);
  // A run lasts from firstSegment up to the next entry's firstSegment: with (1, 10) and then (4,
  // 5), segments 1 to 3 hold 10 fragments each.
  struct Entry {
    uint32_t firstSegment, fragmentsPerSegment;
  };
  uint32_t qualityEntryCount = 0;
  std::vector<std::string> qualitySegmentUrlModifiers;
  uint32_t segmentRunEntryCount = 0;
  std::vector<Entry> entries;
};

class CFragmentRunTableBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  int ReadQualitySegmentUrlModifiers(CBitStreamReader& r);
  struct Entry {
    uint32_t firstFragment;
    uint64_t firstFragmentTimestamp;
    // The indicator stays 0 when the duration is nonzero, because it is then absent from the
    // stream; test fragmentDuration before using it.
    uint32_t fragmentDuration, discontinuityIndicator;
  };
  uint32_t timeScale = 0, qualityEntryCount = 0;
  std::vector<std::string> qualitySegmentUrlModifiers;
  uint32_t fragmentRunEntryCount = 0;
  std::vector<Entry> entries;
};
