// FLV tags inside F4V media data (Adobe FLV file format: tag header, audio/video/encryption tag
// headers, tag bodies and AMF0 script data values).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BitStream.h"

// Forward declarations suffice because the classes owning these through unique_ptr have their
// destructors defined in the source file.
class CAudioSpecificConfig;
class CAVCDecoderConfigurationRecord;

class CTagHeader {
 public:
  virtual ~CTagHeader() = default;
  virtual int ParseTagHeader(CBitStreamReader& r) = 0;
  int64_t offset = 0;
};

class CAudioTagHeader : public CTagHeader {
 public:
  int ParseTagHeader(CBitStreamReader& r) override;
  // Some initial values cannot come from the stream and so mark an unread field: 4 in a 2-bit
  // rate, 2 in a 1-bit size, 3 in a 1-bit type. AACPacketType stays 2 when the format is not 10.
  uint32_t SoundFormat = 14, SoundRate = 4, SoundSize = 2, SoundType = 3, AACPacketType = 2;
};

class CVideoTagHeader : public CTagHeader {
 public:
  int ParseTagHeader(CBitStreamReader& r) override;
  // AVCPacketType stays 3 and CompositionTime 0 when CodecID is not 7, as the stream then lacks
  // both.
  uint32_t FrameType = 6, CodecID = 8, AVCPacketType = 3, CompositionTime = 0;
};

class CEncryptionTagHeader : public CTagHeader {
 public:
  int ParseTagHeader(CBitStreamReader& r) override;
  uint32_t NumFilters = 0;
  // Decides in CFLVTag::ParseTag whether a flag byte comes ahead of the IV.
  std::string FilterName;
  uint32_t Length = 0;
};

class CTagBody {
 public:
  virtual ~CTagBody() = default;
  virtual int ParseTagBody(CBitStreamReader& r) = 0;
  int64_t offset = 0;
};

class CAudioTagBody : public CTagBody {
 public:
  int ParseTagBody(CBitStreamReader& r) override;
};

class CAACTagBody : public CTagBody {
 public:
  explicit CAACTagBody(uint32_t packetType);
  ~CAACTagBody() override;
  int ParseTagBody(CBitStreamReader& r) override;
  uint32_t AACPacketType = 0;
  // Made for packet type 0; null otherwise.
  std::unique_ptr<CAudioSpecificConfig> audioSpecificConfig;
};

class CAVCVideoPacket {
 public:
  CAVCVideoPacket(uint32_t packetType, int64_t offset);
  virtual ~CAVCVideoPacket();
  int ParsePacket(CBitStreamReader& r);
  int64_t offset = 0;
  uint32_t AVCPacketType = 0;
  std::unique_ptr<CAVCDecoderConfigurationRecord> record;
};

class CVideoTagBody : public CTagBody {
 public:
  CVideoTagBody(uint32_t frameType, uint32_t codecId, uint32_t packetType)
      : FrameType(frameType), CodecID(codecId), AVCPacketType(packetType) {}
  int ParseTagBody(CBitStreamReader& r) override;
  uint32_t FrameType = 0, CodecID = 0, AVCPacketType = 0;
  // Null for frame type 5 and for codecs other than 7.
  std::unique_ptr<CAVCVideoPacket> packet;
};

// One script data value (SCRIPTDATAVALUE); type 13 means no value.
struct ScriptDataValue {
  struct Property;
  // Tells which of the members below were filled; the others keep their defaults.
  uint32_t type = 13;
  double number = 0;
  uint8_t boolean = 0;
  uint32_t stringLength = 0;
  std::unique_ptr<uint8_t[]> string;  // length + 1 bytes, the last a zero; none for length 0
  uint32_t ecmaArrayLength = 0;
  std::vector<Property> properties;
  // Filled for type 9, and for type 8 after its properties.
  uint8_t endMarker[3] = {};
  double dateTime = 0;
  int16_t localDateTimeOffset = 0;
};
// Defined after ScriptDataValue because it holds one by value and needs the complete type.
struct ScriptDataValue::Property {
  uint32_t nameLength = 0;
  std::unique_ptr<uint8_t[]> name;
  ScriptDataValue value;
};

class CScriptDataTag : public CTagBody {
 public:
  int ParseTagBody(CBitStreamReader& r) override;
  ScriptDataValue name;
  // Keeps type 13 when the data ends after the name.
  ScriptDataValue value;
};

class CFLVTag {
 public:
  virtual ~CFLVTag() = default;
  int ParseTag(CBitStreamReader& r);
  // To be set before ParseTag, which derives the offsets of header and body from it.
  int64_t offset = 0;
  uint32_t Reserved = 0, Filter = 0, TagType = 0, DataSize = 0, Timestamp = 0, TimestampExtended = 0, StreamID = 0;
  // Null for tag types other than 8 and 9.
  std::unique_ptr<CTagHeader> header;
  std::unique_ptr<CEncryptionTagHeader> encryptionHeader;
  std::vector<uint8_t> filterParams;  // 16 bytes of IV, or 18: IV, EncryptedAU, reserved bits
  // Null for tag types other than 8, 9 and 18.
  std::unique_ptr<CTagBody> body;
};
