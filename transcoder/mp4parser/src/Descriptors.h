// MPEG-4 systems descriptors (ISO/IEC 14496-1 clause 7.2.6) and AudioSpecificConfig
// (ISO/IEC 14496-3 clause 1.6.2.1, GASpecificConfig 4.4.1).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BitStream.h"

// Common header of the descriptors, and also used on its own to read a header before the concrete
// class is known.
class CBaseDescriptor {
 public:
  // Starts with tag and size at 0, for objects whose Parse reads the header. The other constructor
  // is for a header that has already been read.
  CBaseDescriptor() = default;
  CBaseDescriptor(uint32_t tag, uint32_t size) : tag(tag), size(size) {}
  // Virtual because derived objects are held, and deleted, through pointers to their base classes.
  virtual ~CBaseDescriptor() = default;
  // Base: reads the tag and the expandable size. Classes override it to read their body.
  virtual int Parse(CBitStreamReader& r);
  uint32_t tag = 0;
  // Body length in bytes; the tag and the size bytes themselves are not counted.
  uint32_t size = 0;
};

class CExtensionProfileLevelDescriptor;

// Entry of an initial object descriptor that points to a track by number.
class CES_ID_Inc : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  int Parse(CBitStreamReader& r) override;
  uint32_t Track_ID = 0;
};

// A descriptor of an object descriptor's list kept with its tag and size only.
class CListedDescriptor : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  // Nothing is left to read, as ReadList has already skipped the body.
  int Parse(CBitStreamReader&) override { return 0; }
};

// Shares the list walking and URL reading of the two object descriptors; the derived classes
// supply the header layout and the storage.
class CObjectDescriptorBase : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  // Called by ReadList once per entry, in stream order, and takes ownership. `tag` equals the tag
  // stored in `d`.
  virtual void SetDescriptor(std::unique_ptr<CBaseDescriptor> d, uint32_t tag) = 0;
  uint32_t ObjectDescriptorID = 0;
  bool URL_Flag = false;
  uint32_t reserved = 0;
  // Filled only when URL_Flag is set, like the string below.
  uint32_t URLlength = 0;
  std::string URLstring;
  std::vector<std::unique_ptr<CBaseDescriptor>> extensionProfileLevels;

 protected:
  // One list of the object descriptor: descriptors whose tag passes `inSet`.
  int ReadList(CBitStreamReader& r, bool (*inSet)(uint32_t), bool parseEsIdInc);
  // The texts are printf formats: lengthText is given one long, stringText one C string.
  int ReadUrl(CBitStreamReader& r, const char* lengthText, const char* stringText);
};

class CIntialObjectDescriptor : public CObjectDescriptorBase {
 public:
  // Sets the four reserved bits to ones until Parse replaces them with the stream's value.
  CIntialObjectDescriptor(uint32_t tag, uint32_t size) : CObjectDescriptorBase(tag, size) { reserved = 15; }
  int Parse(CBitStreamReader& r) override;
  void SetDescriptor(std::unique_ptr<CBaseDescriptor> d, uint32_t tag) override;
  bool includeInlineProfileLevelFlag = false;
  // These stay 0 in the URL form, which carries no level bytes.
  uint32_t ODProfileLevelIndication = 0, sceneProfileLevelIndication = 0, audioProfileLevelIndication = 0,
           visualProfileLevelIndication = 0, graphicsProfileLevelIndication = 0;
  // Entries added by ReadList are CES_ID_Inc objects, so reading Track_ID needs a cast.
  std::vector<std::unique_ptr<CBaseDescriptor>> esIdIncs;
};

class CObjectDescriptor : public CObjectDescriptorBase {
 public:
  using CObjectDescriptorBase::CObjectDescriptorBase;
  int Parse(CBitStreamReader& r) override;
  void SetDescriptor(std::unique_ptr<CBaseDescriptor> d, uint32_t tag) override;
  // ReadList stores CListedDescriptor objects here, so an entry offers its tag and size but not
  // the index from its body.
  std::vector<std::unique_ptr<CBaseDescriptor>> esIdRefs;
};

// Accepts any extension tag. Its Parse reads the header itself, so it can start from a
// default-constructed object.
class CExtensionDescriptor : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  int Parse(CBitStreamReader& r) override;
};

class CExtensionProfileLevelDescriptor : public CExtensionDescriptor {
 public:
  using CExtensionDescriptor::CExtensionDescriptor;
  int Parse(CBitStreamReader& r) override;
  uint32_t profileLevelIndicationIndex = 0;
};

// Generic form, which checks the tag and keeps nothing of the body. It is the base that lets the
// decoder configuration hold either kind of info.
class CDecoderSpecificInfo : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  int Parse(CBitStreamReader& r) override;
};

// Parse does not test the tag itself; CDecoderConfigDescriptor creates this class only for tag
// 0x05 with object type 0x40.
class CAudioSpecificConfig : public CDecoderSpecificInfo {
 public:
  using CDecoderSpecificInfo::CDecoderSpecificInfo;
  int Parse(CBitStreamReader& r) override;
  // startPosition is the reader's position at the first bit of the audio config, needed for the
  // alignment inside a program config element.
  int ParseGASpecificConfig(CBitStreamReader& r, uint32_t channelConfiguration, uint32_t audioObjectType,
                            uint64_t startPosition);
  struct GASpecificConfig {
    bool frameLengthFlag = false, dependsOnCoreCoder = false;
    // Stays 0 unless dependsOnCoreCoder is set.
    uint32_t coreCoderDelay = 0;
    bool extensionFlag = false;
    uint32_t layerNr = 0, numOfSubFrame = 0, layer_length = 0;
    bool aacSectionDataResilienceFlag = false, aacScalefactorDataResilienceFlag = false,
         aacSpectralDataResilienceFlag = false, extensionFlag3 = false;
  };
  // With SBR signalled, audioObjectType holds the underlying type, not 5. samplingFrequency is
  // read only for index 15.
  uint32_t audioObjectType = 0, samplingFrequencyIndex = 0, samplingFrequency = 0, channelConfiguration = 0;
  bool sbrPresentFlag = false;
  // Meaningful only when sbrPresentFlag is set; extensionAudioObjectType is then 5 and otherwise
  // 0.
  uint32_t extensionAudioObjectType = 0, extensionSamplingFrequencyIndex = 0, extensionSamplingFrequency = 0;
  // Null until a type that uses this config is parsed, so test it before use.
  std::unique_ptr<GASpecificConfig> gaSpecificConfig;
};

// Parse fills the settings from the stream when predefined is 0; values 1 and 2 preset a few and
// leave the others at their defaults.
class CSLConfigDescriptor : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  int Parse(CBitStreamReader& r) override;
  uint32_t predefined = 0;
  bool useAccessUnitStartFlag = false, useAccessUnitEndFlag = false, useRandomAccessPointFlag = false,
       hasRandomAccessUnitsOnlyFlag = false, usePaddingFlag = false, useTimeStampsFlag = false, useIdleFlag = false,
       durationFlag = false;
  // The Length members are bit counts, not bytes. The last three are read only when durationFlag
  // is set.
  uint32_t timeStampResolution = 0, OCRResolution = 0, timeStampLength = 0, OCRLength = 0, AU_Length = 0,
           instantBitrateLength = 0, degradationPriorityLength = 0, AU_seqNumLength = 0, packetSeqNumLength = 0,
           reserved = 0, timeScale = 0, accessUnitDuration = 0, compositionUnitDuration = 0;
  // Left at 0 when useTimeStampsFlag is set, since the stream then has no start stamps.
  uint64_t startDecodingTimeStamp = 0, startCompositionTimeStamp = 0;
};

class CDecoderConfigDescriptor : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  int Parse(CBitStreamReader& r) override;
  uint32_t objectTypeIndication = 0, streamType = 0, upStream = 0, reserved = 1, bufferSizeDB = 0, maxBitrate = 0,
           avgBitrate = 0;
  // Null when no 0x05 descriptor follows the fixed fields. For object type 0x40 it points to a
  // CAudioSpecificConfig.
  std::unique_ptr<CDecoderSpecificInfo> decoderSpecificInfo;
  // Created on the first 0x13 descriptor and reused for later ones.
  std::unique_ptr<CExtensionProfileLevelDescriptor> profileLevel;
};

// Its Parse expects the header to have been read already, with tag 0x03 given to the constructor.
class CESDescriptor : public CBaseDescriptor {
 public:
  using CBaseDescriptor::CBaseDescriptor;
  int Parse(CBitStreamReader& r) override;
  uint32_t ES_ID = 0;
  // Each flag decides whether its optional field is in the stream; without it that field keeps its
  // default.
  bool streamDependenceFlag = false, URL_Flag = false, OCRstreamFlag = false;
  uint32_t streamPriority = 0, dependsOn_ES_ID = 0, URLlength = 0;
  std::string URLstring;
  uint32_t OCR_ES_Id = 0;
  // Parse can succeed with this and slConfig null, when no header follows the stream's own fields.
  std::unique_ptr<CDecoderConfigDescriptor> decoderConfig;
  std::unique_ptr<CSLConfigDescriptor> slConfig;
};
