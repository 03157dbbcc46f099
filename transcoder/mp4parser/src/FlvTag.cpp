/*
 * Parses one FLV tag: the tag header, the audio or video header, an optional encryption header
 * with its parameters, and the body. ParseTag drives this and passes one sub-reader, cut to
 * DataSize, through the stages, so each starts where the last stopped. Values read early choose
 * later steps: the tag type picks the header and body classes, and the packet types decide whether
 * a decoder configuration is parsed or the data skipped. Script data is read recursively into
 * ScriptDataValue, under a depth limit and a byte budget. A nonzero result means failure.
 */
#include "FlvTag.h"

#include <cstring>

#include "Descriptors.h"
#include "FragmentBoxes.h"
#include "SampleEntries.h"

namespace {

// Copies the bits rather than converting the number: 0x3FF0000000000000 becomes 1.0. If the read
// fails, out keeps its old value.
int ReadDouble(CBitStreamReader& r, double& out) {
  uint64_t bits = 0;
  int res = r.Read64(bits);
  if (res == 0) std::memcpy(&out, &bits, sizeof out);  // big-endian IEEE 754, already in host order
  return res;
}

// A STRING (16-bit length) or LONG STRING (32-bit length) body.
int ReadScriptString(CBitStreamReader& r, uint32_t lengthBits, uint32_t& length, std::unique_ptr<uint8_t[]>& buf) {
  if (r.ReadBits(length, lengthBits) != 0) return -1;
  // An empty string leaves buf as it was, null for a fresh slot, so users must check the length
  // before the pointer.
  if (length == 0) return 0;
  // The length must fit in the tag before a buffer is sized by it.
  if (uint64_t(length) > r.RemainingBytes()) return -1;
  // The trailing () zeroes the buffer, and the extra byte ends the text: a length of 5 gives 6
  // bytes. Widening before the addition keeps the largest 32-bit length from wrapping to 0 where
  // size_t has 64 bits.
  buf.reset(new uint8_t[size_t(length) + 1]());
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t b = 0;
    if (r.ReadBits(b, 8) != 0) return -1;
    buf[i] = uint8_t(b);
  }
  return 0;
}

// `budget` is shared by every array of one tag body: each property claims its two-byte name
// length from it before anything is allocated, so nested arrays cannot each claim the same
// bytes again. It counts only the bytes held in memory, never a zero tail.
int ReadScriptValue(CBitStreamReader& r, ScriptDataValue& slot, int depth, uint64_t& budget) {
  // Having no data left counts as a valid end: the slot keeps type 13 and the result is success.
  if (!r.HasBits()) return 0;
  if (r.ReadBits(slot.type, 8) != 0) return -1;
  switch (slot.type) {
    case 0:
      if (ReadDouble(r, slot.number) != 0) return -1;
      ParserDebugPrint("[CScriptDataTag::ParseTagBody] data(NUMBER): %f", slot.number);
      break;
    case 1: {
      uint32_t b = 0;
      if (r.ReadBits(b, 8) != 0) return -1;
      slot.boolean = uint8_t(b);
      ParserDebugPrint("[CScriptDataTag::ParseTagBody] data(BOOLEAN): 0x%x", b);
      break;
    }
    case 2:
    case 12:
      // The two string kinds differ just in the width of the length field.
      return ReadScriptString(r, slot.type == 2 ? 16 : 32, slot.stringLength, slot.string);
    case 8: {
      if (r.ReadBits(slot.ecmaArrayLength, 32) != 0) return -1;
      ParserDebugPrint("[CScriptDataTag::ParseTagBody] ecma_array_length: %u", slot.ecmaArrayLength);
      // Arrays nested inside each other without end would exhaust the stack, and every
      // property takes at least its two-byte name length: both are checked before allocating,
      // and the properties are added as they are read.
      const uint64_t claim = uint64_t(slot.ecmaArrayLength) * 2;
      // With 100 bytes held, an array of 40 properties claims 80 and leaves 20, so a nested array
      // of 11, claiming 22, is refused even if the reader still has more than 22 bytes.
      if (depth >= kMaxNesting || claim > r.RemainingBytes() || claim > budget) return -1;
      budget -= claim;
      for (uint32_t i = 0; i < slot.ecmaArrayLength; ++i) {
        slot.properties.emplace_back();
        // The reference stays valid during the recursion, which adds to p.value.properties and not
        // to the vector that holds p.
        auto& p = slot.properties.back();
        if (ReadScriptString(r, 16, p.nameLength, p.name) != 0) return -1;
        int res = ReadScriptValue(r, p.value, depth + 1, budget);
        if (res != 0) return res;
      }
      // The closing bytes come after the counted properties; they are stored without being
      // compared with a fixed value.
      for (uint8_t& e : slot.endMarker) {
        uint32_t b = 0;
        if (r.ReadBits(b, 8) != 0) return -1;
        e = uint8_t(b);
      }
      break;
    }
    case 9:
      for (uint8_t& e : slot.endMarker) {
        uint32_t b = 0;
        if (r.ReadBits(b, 8) != 0) return -1;
        e = uint8_t(b);
      }
      ParserDebugPrint("[CScriptDataTag::ParseTagBody] object_end_maker: 0x%x 0x%x 0x%x", slot.endMarker[0],
                       slot.endMarker[1], slot.endMarker[2]);
      break;
    case 11: {
      uint32_t off = 0;
      if (ReadDouble(r, slot.dateTime) != 0 || r.ReadBits(off, 16) != 0) return -1;
      // The 16 bits are a signed number: 0xFFC4 becomes -60.
      slot.localDateTimeOffset = int16_t(off);
      ParserDebugPrint("[CScriptDataTag::ParseTagBody] date_time: %f, local_date_time_offset: %d", slot.dateTime,
                       int(slot.localDateTimeOffset));
      break;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 10:
      ParserDebugPrint("[CScriptDataTag::ParseTagBody] type %d is not implmented..", int(slot.type));
      r.SkipAllBits();
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

int CFLVTag::ParseTag(CBitStreamReader& r) {
  ParserDebugPrint("[CFLVTag::ParseTag] start_offset: %lld", (long long)offset);
  // Reserved, filter and type share one byte (2 + 1 + 5 bits). Filter decides below whether an
  // encryption header is expected.
  if (r.ReadBits(Reserved, 2) != 0 || r.ReadBits(Filter, 1) != 0) return -1;
  ParserDebugPrint("[CFLVTag::ParseTag] filter_type: %u(0: No pre-processing, 1: pre-processing", Filter);
  if (r.ReadBits(TagType, 5) != 0) return -1;
  ParserDebugPrint("[CFLVTag::ParseTag] tag_type: %u (8: audio, 9: video, 18: script data)", TagType);
  if (r.ReadBits(DataSize, 24) != 0) return -1;
  ParserDebugPrint("[CFLVTag::ParseTag] data_size: %u", DataSize);
  // Timestamp holds the low 24 bits and TimestampExtended the high 8. They are stored apart, so
  // the full time is (TimestampExtended << 24) | Timestamp.
  if (r.ReadBits(Timestamp, 24) != 0 || r.ReadBits(TimestampExtended, 8) != 0 || r.ReadBits(StreamID, 24) != 0)
    return -1;

  // The stages below read from a view of DataSize bytes, which makes skipping the rest mean the
  // rest of this tag.
  CBitStreamReader data = r.SubReader(DataSize);
  if (TagType == 8)
    header = std::make_unique<CAudioTagHeader>();
  else if (TagType == 9)
    header = std::make_unique<CVideoTagHeader>();
  if (header) {
    // The tag header takes 1 + 3 + 3 + 1 + 3 = 11 bytes before the data.
    header->offset = offset + 11;
    int res = header->ParseTagHeader(data);
    if (res != 0) return res;
  }
  if (Filter == 1) {
    encryptionHeader = std::make_unique<CEncryptionTagHeader>();
    int res = encryptionHeader->ParseTagHeader(data);
    if (res != 0) return res;
    uint8_t iv[16];
    uint32_t encryptedAu = 0, reservedBits = 0;
    // The filter name decides the layout: with "Encryption" the IV comes at once, with another
    // name a byte with a one-bit flag and seven reserved bits comes first.
    const bool plain = encryptionHeader->FilterName == "Encryption";
    if (!plain && (data.ReadBits(encryptedAu, 1) != 0 || data.ReadBits(reservedBits, 7) != 0)) return -1;
    for (uint8_t& b : iv) {
      uint32_t v = 0;
      if (data.ReadBits(v, 8) != 0) return -1;
      b = uint8_t(v);
    }
    // The IV is stored first although the flag byte precedes it in the stream, so it sits at index
    // 0 in both layouts.
    filterParams.assign(iv, iv + 16);
    if (!plain) {
      filterParams.push_back(encryptedAu == 1 ? 1 : 0);
      filterParams.push_back(uint8_t(reservedBits));
    }
  }
  if (TagType == 8) {
    auto* audio = dynamic_cast<CAudioTagHeader*>(header.get());
    if (!audio) return -1;
    if (audio->SoundFormat == 10)
      body = std::make_unique<CAACTagBody>(audio->AACPacketType);
    else
      body = std::make_unique<CAudioTagBody>();
  } else if (TagType == 9) {
    // The static cast holds because type 9 had a CVideoTagHeader made for it above.
    auto* video = static_cast<CVideoTagHeader*>(header.get());
    body = std::make_unique<CVideoTagBody>(video->FrameType, video->CodecID, video->AVCPacketType);
  } else if (TagType == 18) {
    body = std::make_unique<CScriptDataTag>();
  } else {
    // No header and no body class for other tag types: the data is passed over.
    data.SkipBytes();
  }
  if (body) {
    // For an AVC video tag with no encryption header, the video header took 5 bytes, so the body
    // starts at offset + 16.
    body->offset = offset + 11 + int64_t(data.BytePosition());
    int res = body->ParseTagBody(data);
    if (res != 0) return res;
  }
  // The sub-reader has its own position, so r must be moved on by hand, here by the whole bytes
  // that were used.
  r.AdvanceBytes(data.position >> 3);
  return 0;
}

int CAudioTagHeader::ParseTagHeader(CBitStreamReader& r) {
  ParserDebugPrint("[CAudioTagHeader::ParseTagHeader] start_offset: %lld", (long long)offset);
  if (r.ReadBits(SoundFormat, 4) != 0) return -1;
  ParserDebugPrint("[CAudioTagHeader::ParseTagHeader] sound_format: %u (2: MP3, 10: AAC", SoundFormat);
  if (r.ReadBits(SoundRate, 2) != 0) return -1;
  ParserDebugPrint("[CAudioTagHeader::ParseTagHeader] sound_rate: %u (0: 5.5kHz, 1: 11kHz, 2: 22kHz, 3: 44kHz",
                   SoundRate);
  if (r.ReadBits(SoundSize, 1) != 0) return -1;
  ParserDebugPrint("[CAudioTagHeader::ParseTagHeader] sound_size: %u (0: 8-bit samples, 1: 16-bit samples", SoundSize);
  if (r.ReadBits(SoundType, 1) != 0) return -1;
  ParserDebugPrint("[CAudioTagHeader::ParseTagHeader] sound_type: %u (0: Mono, 1: Stereo", SoundType);
  // The packet type byte exists for format 10 alone; otherwise AACPacketType keeps its initial
  // value.
  if (SoundFormat == 10) {
    if (r.ReadBits(AACPacketType, 8) != 0) return -1;
    ParserDebugPrint("[CAudioTagHeader::ParseTagHeader] aac_type: %u (0: AAC Sequence Header, 1: AAC raw",
                     AACPacketType);
  }
  return 0;
}

int CVideoTagHeader::ParseTagHeader(CBitStreamReader& r) {
  ParserDebugPrint("[CVideoTagHeader::ParseTagHeader] start_offset: %lld", (long long)offset);
  if (r.ReadBits(FrameType, 4) != 0) return -1;
  ParserDebugPrint(
      "[CVideoTagHeader::ParseTagHeader] frame_type: %u ( 1: key frame, 2: inter frame, 5: video "
      "info/command frame",
      FrameType);
  if (r.ReadBits(CodecID, 4) != 0) return -1;
  ParserDebugPrint("[CVideoTagHeader::ParseTagHeader] codec_id: %u (7: AVC", CodecID);
  if (CodecID == 7) {
    if (r.ReadBits(AVCPacketType, 8) != 0) return -1;
    ParserDebugPrint(
        "[CVideoTagHeader::ParseTagHeader] avc_packet_type: %u (0: AVC sequence header, 1: AVC NALU, "
        "2: AVC end of sequence)",
        AVCPacketType);
    // Stored as the raw 24 bits with no sign extension: 0xFFFFFF is kept as 16777215.
    if (r.ReadBits(CompositionTime, 24) != 0) return -1;
    ParserDebugPrint("[CVideoTagHeader::ParseTagHeader] composition_time: 0x%x", CompositionTime);
  }
  return 0;
}

int CEncryptionTagHeader::ParseTagHeader(CBitStreamReader& r) {
  if (r.ReadBits(NumFilters, 8) != 0) return -1;
  FilterName.clear();
  // The zero byte is required: if the data ends before it, the header fails.
  for (;;) {
    uint32_t b = 0;
    if (r.ReadBits(b, 8) != 0) return -1;
    if (b == 0) break;
    FilterName += char(b);
  }
  return r.ReadBits(Length, 24);
}

int CAudioTagBody::ParseTagBody(CBitStreamReader& r) {
  ParserDebugPrint("[CAudioTagBody::ParseTagBody] start_offset: %lld", (long long)offset);
  r.SkipAllBits();
  return 0;
}

CAACTagBody::CAACTagBody(uint32_t packetType) : AACPacketType(packetType) {}
// Defined here, where the configuration class is complete, because unique_ptr needs the full type
// to delete it.
CAACTagBody::~CAACTagBody() = default;

int CAACTagBody::ParseTagBody(CBitStreamReader& r) {
  ParserDebugPrint("[CAACTagBody::ParseTagBody] start_offset: %lld", (long long)offset);
  if (AACPacketType != 0) {
    r.SkipAllBits();
    return 0;
  }
  // The body carries no length of its own, so the configuration is given what is left of the tag.
  audioSpecificConfig = std::make_unique<CAudioSpecificConfig>(0x05, uint32_t(r.RemainingBytes()));
  return audioSpecificConfig->Parse(r);
}

CAVCVideoPacket::CAVCVideoPacket(uint32_t packetType, int64_t offset) : offset(offset), AVCPacketType(packetType) {}
CAVCVideoPacket::~CAVCVideoPacket() = default;

int CAVCVideoPacket::ParsePacket(CBitStreamReader& r) {
  ParserDebugPrint("[CAVCVideoPacket::ParsePacket] start_offset: %lld", (long long)offset);
  if (AVCPacketType != 0) {
    r.SkipAllBits();
    return 0;
  }
  record = std::make_unique<CAVCDecoderConfigurationRecord>();
  return record->Parse(r);
}

int CVideoTagBody::ParseTagBody(CBitStreamReader& r) {
  ParserDebugPrint("[CVideoTagBody::ParseTagBody] start_offset: %lld", (long long)offset);
  // Tested before the codec, so a frame of type 5 gets no packet even when CodecID is 7.
  if (FrameType == 5) {
    r.SkipAllBits();
    return 0;
  }
  if (CodecID == 7) {
    packet = std::make_unique<CAVCVideoPacket>(AVCPacketType, offset);
    int res = packet->ParsePacket(r);
    if (res != 0) return res;
    r.SkipBytes();
    return 0;
  }
  r.SkipAllBits();
  return 0;
}

int CScriptDataTag::ParseTagBody(CBitStreamReader& r) {
  ParserDebugPrint("[CScriptDataTag::ParseTagBody] start_offset: %lld", (long long)offset);
  // One budget serves both name and value, so arrays in the first reduce what the second may
  // claim.
  uint64_t budget = r.HeldBytes();
  int res = ReadScriptValue(r, name, 0, budget);
  if (res != 0) return res;
  return ReadScriptValue(r, value, 0, budget);
}
