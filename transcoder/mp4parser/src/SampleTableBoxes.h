// Sample table boxes (ISO/IEC 14496-12 clause 8.5, 8.6, 8.7).
#pragma once

#include "Box.h"

class CSampleTableBox : public CBox {
 public:
  CSampleTableBox(const CBox& header, uint32_t handlerType) : CBox(header), handlerType(handlerType) {}
  int ParseBox(CBitStreamReader& r) override;
  uint32_t handlerType = 0;
};

class CSampleDescriptionBox : public CFullBox {
 public:
  CSampleDescriptionBox(const CBox& header, uint32_t handlerType) : CFullBox(header), handlerType(handlerType) {}
  int ParseBox(CBitStreamReader& r) override;
  uint32_t handlerType = 0;
  uint32_t entryCount = 0;
};

class CTimeToSampleBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  void SetSampleTimeInfo(uint32_t count, uint32_t delta);
  struct Entry {
    uint32_t sampleCount, sampleDelta;
  };
  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

class CSampleToChunkbox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  struct Entry {
    uint32_t firstChunk, samplesPerChunk, sampleDescriptionIndex;
  };
  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

class CSampleSizeBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t sampleSize = 0, sampleCount = 0;
  std::vector<uint64_t> entrySizes;
};

class CCompactSampleSizeBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t reserved = 0, fieldSize = 0, sampleCount = 0;
  std::vector<uint32_t> entrySizes;
};

class CChunkOffsetBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t entryCount = 0;
  std::vector<uint64_t> chunkOffsets;
};

class CCompositionOffsetBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  struct Entry {
    uint32_t sampleCount, sampleOffset;
  };
  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

class CCompositionToDecodeBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  int32_t compositionToDTSShift = 0, leastDecodeToDisplayDelta = 0, greatestDecodeToDisplayDelta = 0,
          compositionStartTime = 0, compositionEndTime = 0;
};

class CSyncSampleBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t entryCount = 0;
  std::vector<uint32_t> sampleNumbers;
};

class CShadowSyncSampleBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t entryCount = 0;
  std::vector<uint32_t> shadowedSampleNumbers, syncSampleNumbers;
};

class CPaddingBitsBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t sampleCount = 0;
  std::vector<uint8_t> padding;
};

class CDegradationPriorityBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t sampleCount = 0;
  std::vector<uint16_t> priorities;
};

class CSampleDependencyTypeBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  void SetSampleCount(uint32_t count);
  struct Entry {
    uint8_t isLeading, sampleDependsOn, sampleIsDependedOn, sampleHasRedundancy;
  };
  uint32_t sampleCount = 0;
  std::vector<Entry> entries;
};

// The sample count of the first stsz child, else (when allowed) of the first stz2 child; found
// says whether either box was there.
uint32_t SiblingSampleCount(const CBox& parent, bool allowStz2, bool* found = nullptr);

// The sdtp child of an stbl or a traf needs the sample count of a size box, which may come after
// it: made at once when a sibling gives the count, else kept with *waits set, to be read again by
// RereadSampleDependency once every sibling is in.
ChildAction SampleDependencyChild(const CBox& header, const CBox& parent, bool* waits);
int RereadSampleDependency(const CBox& parent, const CBitStreamReader& whole);
