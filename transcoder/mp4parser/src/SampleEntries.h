// Sample entries and codec configuration (ISO/IEC 14496-12 clause 8.5.2, 12.1; 14496-14 esds;
// 14496-15 avcC).
#pragma once

#include <string>

#include "Box.h"

// Only the pointer in ESDescriptorBox uses this type here, so the descriptor header is not needed
// by files that include this one.
class CESDescriptor;

// Common base of the sample entries. A subclass's ParseBox calls the base version first, and both
// work on the same reader.
class CSampleEntry : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  uint8_t reserved[6] = {};
  uint32_t dataReferenceIndex = 0;
};

class CVisualSampleEntry : public CSampleEntry {
 public:
  using CSampleEntry::CSampleEntry;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t preDefined1 = 0, reserved1 = 0;
  uint32_t preDefined2[3] = {};
  uint32_t width = 0, height = 0;
  // 16.16 fixed point: 0x480000 is 72.0, since 0x48 is 72.
  uint32_t horizResolution = 0x480000, vertResolution = 0x480000;
  uint32_t reserved2 = 0;
  uint32_t frameCount = 1;
  std::string compressorName;  // the 31 bytes after the length byte
  uint32_t depth = 24;
  int32_t preDefined3 = -1;

 protected:
  // Whether the rest of the entry is left to a subclass.
  virtual bool LeavesTailToSubclass() const { return false; }
};

class CAVCSampleEntrty : public CVisualSampleEntry {
 public:
  using CVisualSampleEntry::CVisualSampleEntry;
  int ParseBox(CBitStreamReader& r) override;

 protected:
  // Without this, the base ParseBox would skip the rest of the entry and avcC would never reach
  // the child table.
  bool LeavesTailToSubclass() const override { return true; }
};

class CAVCParameterSampleEntry : public CVisualSampleEntry {
 public:
  using CVisualSampleEntry::CVisualSampleEntry;
  int ParseBox(CBitStreamReader& r) override;

 protected:
  bool LeavesTailToSubclass() const override { return true; }
};

class CMPEG4VisualSampleEntry : public CVisualSampleEntry {
 public:
  using CVisualSampleEntry::CVisualSampleEntry;
  int ParseBox(CBitStreamReader& r) override;

 protected:
  // Keeps the esds box unread by the base, so that ReadEsds can take it.
  bool LeavesTailToSubclass() const override { return true; }
};

class CAudioSampleEntry : public CSampleEntry {
 public:
  using CSampleEntry::CSampleEntry;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t reserved1[2] = {};
  // sampleRate is 16.16 fixed point, so shift it right by 16 for whole hertz. The other values are
  // plain integers.
  uint32_t channelCount = 2, sampleSize = 16, preDefined = 0, reserved2 = 0, sampleRate = 0;
  // The QuickTime sound description version (0 in ISO files, whose bytes there are reserved).
  uint32_t soundVersion = 0;
};

class CMPEG4AudioSampleEntry : public CAudioSampleEntry {
 public:
  using CAudioSampleEntry::CAudioSampleEntry;
  int ParseBox(CBitStreamReader& r) override;
};

// QuickTime's wave atom inside a sound entry: the decoder's atoms, the esds among them.
class CSoundDecompressionBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CHintSampleEntry : public CSampleEntry {
 public:
  using CSampleEntry::CSampleEntry;
  int ParseBox(CBitStreamReader& r) override;
  // A byte buffer rather than text: it can hold zeros, so use size() and not c_str() to find its
  // end.
  std::string data;
};

class CRtpHintSampleEntry : public CSampleEntry {
 public:
  using CSampleEntry::CSampleEntry;
  int ParseBox(CBitStreamReader& r) override;
  // Filled from the 8 bytes between the base entry and the child boxes.
  uint32_t hintTrackVersion = 0, highestCompatibleVersion = 0, maxPacketSize = 0;
};

class CMPEGSampleEntry : public CSampleEntry {
 public:
  using CSampleEntry::CSampleEntry;
  int ParseBox(CBitStreamReader& r) override;
};

class CAVCDecoderConfigurationRecord {
 public:
  virtual ~CAVCDecoderConfigurationRecord() = default;
  int Parse(CBitStreamReader& r);
  // After a successful parse, length equals bytes.size(). The bytes exclude the 16-bit length that
  // precedes them in the file.
  struct ParameterSet {
    uint32_t length;
    std::vector<uint8_t> bytes;
  };
  // lengthSizeMinusOne is one less than the byte count of the length before each NAL unit, so 3
  // means four bytes. The two set length members keep only the last length read; use the
  // ParameterSet entries for the others.
  uint32_t configurationVersion = 1, AVCProfileIndication = 0, profile_compatibility = 0, AVCLevelIndication = 0,
           reserved6 = 63, lengthSizeMinusOne = 0, reserved3 = 7, numOfSequenceParameterSets = 0,
           sequenceParameterSetLength = 0, numOfPictureParameterSets = 0, pictureParameterSetLength = 0;
  std::vector<ParameterSet> sequenceParameterSets, pictureParameterSets;
};

class CAVCConfigurationBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  // Null until ParseBox has accepted the box type, so check it before use.
  std::unique_ptr<CAVCDecoderConfigurationRecord> record;
};

class CBitRateBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t bufferSizeDB = 0, maxBitrate = 0, avgBitrate = 0;
};

class CCleanAperturebox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  // Fractions kept as separate numerators and denominators. The denominators default to 0 and are
  // stored unchecked, so test them before dividing.
  uint32_t cleanApertureWidthN = 0, cleanApertureWidthD = 0, cleanApertureHeightN = 0, cleanApertureHeightD = 0,
           horizOffN = 0, horizOffD = 0, vertOffN = 0, vertOffD = 0;
};

class CPixelAspectRatioBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  // The relative width and height of a pixel: with 4 and 3, a picture stored 1440 wide is shown
  // 1920 wide. Both are 0 until parsed.
  uint32_t hSpacing = 0, vSpacing = 0;
};

// tims, tsro and snro share one reading: a single 32-bit value.
class CTimeScaleEntry : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t value = 0;
};
// Inherits the parsing and the value; the separate class lets code tell the box apart by its C++
// type.
class CTimeOffset : public CTimeScaleEntry {
 public:
  using CTimeScaleEntry::CTimeScaleEntry;
};
class CSequenceOffset : public CTimeScaleEntry {
 public:
  using CTimeScaleEntry::CTimeScaleEntry;
};

class ESDescriptorBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  // Defined in the source file, where CESDescriptor is a complete type and can be deleted.
  ~ESDescriptorBox() override;
  int ParseBox(CBitStreamReader& r) override;
  std::unique_ptr<CESDescriptor> descriptor;
};
