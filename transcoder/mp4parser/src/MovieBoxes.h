// Movie, track and media structure boxes (ISO/IEC 14496-12 clause 8.2 to 8.4, 8.6.5, 8.7, 8.8.1 to 8.8.3).
#pragma once

#include "Box.h"

// A forward declaration is enough for the std::unique_ptr member of CObjectDescriptorBox, as long
// as the pointer is destroyed where the full type is known.
class CBaseDescriptor;

class CMovieBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CMovieHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint64_t creationTime = 0, modificationTime = 0;
  uint32_t timeScale = 0;
  // Counted in timeScale units, not seconds: a timeScale of 1000 with a duration of 5000 is five
  // seconds. A timeScale of 0 is the default, so test it before dividing.
  uint64_t duration = 0;
  uint32_t rate = 0;
  uint32_t volume = 0;
  uint32_t reserved16 = 0;
  uint32_t reserved32[2] = {};
  int32_t matrix[9] = {};
  uint32_t preDefined[6] = {};
  uint32_t nextTrackId = 0;
};

class CTrackBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

// The display matrix of a video track comes from here: InternalGetDisplayMatrix finds this box by
// type, casts it with dynamic_cast and reads the nine elements through GetMatrixElement.
class CTrackHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // Columns 0 and 1 are signed 16.16, column 2 signed 2.30.
  double GetMatrixElement(uint32_t row, uint32_t column) const;
  uint64_t creationTime = 0, modificationTime = 0;
  uint32_t trackId = 0;
  uint32_t reserved1 = 0;
  uint64_t duration = 0;
  uint32_t reserved2[2] = {};
  uint32_t layer = 0, alternateGroup = 0, volume = 0, reserved3 = 0;
  // Raw fixed-point values, stored row by row. In columns 0 and 1, 0x00010000 stands for 1.0 and
  // the bits 0xFFFF0000 for -1.0, so the sign matters for rotations. In column 2, 1.0 is
  // 0x40000000.
  int32_t matrix[9] = {};
  uint32_t width = 0, height = 0;
};

class CMediaBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CHandlerBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t preDefined = 0;
  // Four characters packed with the first in the top byte. InternalGetDisplayMatrix accepts a
  // track only when this is 0x76696465, which spells vide.
  uint32_t handlerType = 0;
  uint32_t reserved[3] = {};
  std::string name;
};

class CMediaHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint64_t creationTime = 0, modificationTime = 0;
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  uint32_t pad = 0;
  // One element per letter, because the standard packs the language code as three 5-bit letters
  // after a single pad bit.
  uint32_t language[3] = {};
  uint32_t preDefined = 0;
};

class CMediaInformationBox : public CBox {
 public:
  // The handler type is passed in because it belongs to the hdlr box, not to this box's own
  // header. In the initializer the outer handlerType is the member and the inner one is the
  // parameter.
  CMediaInformationBox(const CBox& header, uint32_t handlerType) : CBox(header), handlerType(handlerType) {}
  int ParseBox(CBitStreamReader& r) override;
  uint32_t handlerType = 0;
};

class CVideoMediaHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t graphicsMode = 0;
  uint32_t opColor[3] = {};
};

class CSoundMediaHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t balance = 0, reserved = 0;
};

class CHintMediaHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t maxPDUsize = 0, avgPDUsize = 0, maxbitrate = 0, avgbitrate = 0, reserved = 0;
};

class CNullMediaHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CDataInformationBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CDataReferencebox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t entryCount = 0;
};

class CDataEntryUrlBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // By the standard, flag value 1 marks media held in the same file and no string follows, so an
  // empty location can be normal.
  std::string location;
};

class CDataEntryUrnBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  std::string location;
};

class CEditBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CEditListBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // The fields have no default values, so whoever creates an Entry must set all four. By the
  // standard, segmentDuration counts in the movie's time scale and mediaTime in the media's.
  struct Entry {
    uint64_t segmentDuration;
    // Signed because the standard uses -1 for an empty edit, a stretch of the timeline with no
    // media.
    int64_t mediaTime;
    uint32_t mediaRateInteger;
    uint32_t mediaRateFraction;
  };
  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

class CTrackReferenceBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CTrackReferenceTypeBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  // The box stores no count, so the number of IDs follows from its size. The kind of reference is
  // the box type itself.
  std::vector<uint32_t> trackIds;
};

class CTrackGroupbox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CTrackGroupTypeBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t trackGroupId = 0;
};

class CMovieExtendsBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CMovieExtendsHeaderBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint64_t fragmentDuration = 0;
};

class CTrackExtendsBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // Fallbacks for the fragments of the track named by trackId, used where a fragment does not give
  // its own value.
  uint32_t trackId = 0, defaultSampleDescriptionIndex = 0, defaultSampleDuration = 0, defaultSampleSize = 0,
           defaultSampleFlags = 0;
};

class CObjectDescriptorBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  // Declared here and defined out of line, since deleting the descriptor needs the complete
  // CBaseDescriptor.
  ~CObjectDescriptorBox() override;
  int ParseBox(CBitStreamReader& r) override;
  std::unique_ptr<CBaseDescriptor> descriptor;
};
