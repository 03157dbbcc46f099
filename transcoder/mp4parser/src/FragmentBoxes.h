// Movie fragment and index boxes (ISO/IEC 14496-12 clause 8.8, 8.16; Smooth Streaming tfxd and tfrf).
#pragma once

#include "Box.h"

class CMovieFragmentBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CMovieFragmentHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t sequenceNumber = 0;
};

class CTrackFragmentBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CTrackFragmentHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t trackId = 0;
  // Zero is both the starting value and a legal stored value, so this number alone does not show
  // whether the box carried the field. In the standard the box's flags tell that.
  uint64_t baseDataOffset = 0;
  uint32_t sampleDescriptionIndex = 0, defaultSampleDuration = 0, defaultSampleSize = 0, defaultSampleFlags = 0;
};

class CTrackRunBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // The members have no initialisers, so a plain local Sample holds indeterminate values. Create
  // one with braces or set all four.
  struct Sample {
    uint32_t duration, size, flags, compositionTimeOffset;
  };
  // Loop bounds for per-sample access must come from samples.size(), not from this count: a run of
  // 500 samples without fields has a count of 500 and an empty list.
  uint32_t sampleCount = 0;
  int32_t dataOffset = 0;
  uint32_t firstSampleFlags = 0;
  // One record per sample when the samples carry fields; a run whose samples carry none keeps
  // no records (each would be zeros), so a hostile count cannot size the list.
  std::vector<Sample> samples;
};

class CTfdtBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // Wide enough for both forms in the standard, 32 bits in version 0 and 64 bits in version 1.
  uint64_t baseMediaDecodeTime = 0;
};

class CTfxdBox : public CFullBox {
 public:
  // Written out instead of inherited because the nesting level has to travel with the box. A box
  // not inside another tfxd or tfrf takes the default 0, and kMaxNesting is the limit for the
  // level.
  CTfxdBox(const CBox& header, int depth = 0) : CFullBox(header), depth(depth) {}
  int ParseBox(CBitStreamReader& r) override;
  uint64_t absoluteTime = 0, duration = 0;
  int depth = 0;
};

class CTfrfBox : public CFullBox {
 public:
  CTfrfBox(const CBox& header, int depth = 0) : CFullBox(header), depth(depth) {}
  int ParseBox(CBitStreamReader& r) override;
  struct Entry {
    uint64_t absoluteTime, duration;
  };
  uint32_t fragmentCount = 0;
  std::vector<Entry> entries;
  int depth = 0;
};

class CSampletoGroupBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t groupingType = 0, groupingTypeParameter = 0, entryCount = 0;
  // In the standard an entry is two 32-bit numbers, a sample count and a group description index,
  // so one 64-bit element has room for the whole pair.
  std::vector<uint64_t> entries;
};

class CSampleGroupDescBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // Has no output parameter, and the class declares no list for descriptions, so a caller gets
  // only the result code from it.
  int ReadGroupDescEntry(CBitStreamReader& r);
  uint32_t groupingType = 0, defaultLength = 0, entryCount = 0;
};

class CSubSampleInfoBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  struct SubSample {
    uint32_t size, priority, discardable, reserved;
  };
  struct Entry {
    // A distance from the sample of the previous entry, not a sample number. Deltas of 3 and then
    // 2 mean samples 3 and 5, so entries have to be summed in order.
    uint32_t sampleDelta = 0;
    uint32_t subsampleCount = 0;
    std::vector<SubSample> subsamples;
  };
  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

class CSaizBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // In the standard a nonzero default size holds for all samples and no table follows; only a
  // default of 0 brings one size per sample.
  uint32_t auxInfoType = 0, auxInfoTypeParameter = 0, defaultSampleInfoSize = 0, sampleCount = 0;
  std::vector<uint32_t> sampleInfoSizes;
};

class CSaioBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t auxInfoType = 0, auxInfoTypeParameter = 0, entryCount = 0;
  std::vector<uint64_t> offsets;
};

class CMovieFragmentRandomAccessBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CTrackFragmentRandomAccessbox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // In the standard the three length sizes are 2-bit codes, one less than the byte width they
  // describe: 0 means 1 byte and 3 means 4 bytes.
  uint32_t trackId = 0, reserved = 0, lengthSizeOfTrafNum = 0, lengthSizeOfTrunNum = 0, lengthSizeOfSampleNum = 0,
           numberOfEntry = 0;
};

class CMovieFragmentRandomAccessOffsetBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // The standard puts this box at the end of mfra and repeats the size of mfra in it, so a reader
  // can start at the end of the file and step back to the index.
  uint32_t mfraSize = 0;
};

class CSegmentIndexBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // In the standard a true referenceType points to another index box and false points to media.
  // Treating the first kind as media would hand box data to a decoder.
  struct Reference {
    bool referenceType;
    uint32_t referencedSize, subsegmentDuration;
    bool startsWithSap;
    uint32_t sapType, sapDeltaTime;
  };
  // Durations in the references count in this unit: 180000 at a timescale of 90000 is 2 seconds.
  // Guard against 0 before dividing.
  uint32_t referenceId = 0, timescale = 0;
  uint64_t earliestPresentationTime = 0, firstOffset = 0;
  uint32_t reserved = 0, referenceCount = 0;
  std::vector<Reference> references;
};

class CSubsegmentIndexBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  struct Range {
    uint32_t level, rangeSize;
  };
  struct Subsegment {
    uint32_t rangeCount = 0;
    std::vector<Range> ranges;
  };
  uint32_t subsegmentCount = 0;
  std::vector<Subsegment> subsegments;
};

class CProducerReferenceTimeBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t referenceTrackId = 0;
  // NTP format has whole seconds in the upper 32 bits and a fraction in the lower 32, so a lower
  // half of 0x80000000 is half a second. mediaTime names the same moment on the track's own clock.
  uint64_t ntpTimestamp = 0, mediaTime = 0;
};

// The Smooth Streaming user types of tfxd and tfrf, and the XMP identifier of a top-level uuid.
extern const uint8_t kTfxdUserType[16];
extern const uint8_t kTfrfUserType[16];
extern const uint8_t kXmpUserType[16];

// Deepest nesting of tfxd/tfrf boxes inside each other and of script-data arrays inside each other.
constexpr int kMaxNesting = 64;

// Reads the box that an sdtp or stdp left waiting: its own bytes from `start` for `size` bytes.
int RereadDeferred(CBox& deferred, const CBitStreamReader& reader, uint32_t count, bool sdtp);
