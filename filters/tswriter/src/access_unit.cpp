#include "tswriter/access_unit.h"

#include <cstring>

namespace tswriter {

namespace {

constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
constexpr size_t kAdtsHeaderSize = 7;
constexpr uint8_t kSyncPictureDelimiter = 0x10;  // primary_pic_type 0, rbsp stop bit
constexpr size_t kMaxAdtsFrame = 0x1FFF;         // 13-bit frame_length

// Appends bytes when they fit; the writer remembers the first overflow.
struct Output {
  uint8_t* out;
  size_t capacity;
  size_t used = 0;
  bool overflow = false;
  void Put(const uint8_t* bytes, size_t length) {
    if (overflow || length > capacity - used) {
      overflow = true;
      return;
    }
    if (length > 0) std::memcpy(out + used, bytes, length);
    used += length;
  }
};

size_t Fail(AuStatus* status, AuStatus why) {
  *status = why;
  return 0;
}

uint32_t ReadBigEndian(const uint8_t* p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

AccessUnitDelimiter AccessUnitDelimiterFor(int32_t profile) {
  return {0x00, 0x00, 0x00, 0x01, 0x09, static_cast<uint8_t>(profile < 67 ? 0x30 : 0x50)};
}

bool ParseParameterSets(const uint8_t* header, size_t size, std::vector<uint8_t>* parameterSets) {
  parameterSets->clear();
  size_t pos = 0;
  for (int set = 0; set < 2; ++set) {
    if (size - pos < 2) return false;
    const size_t length = ReadBigEndian(header + pos, 2);
    pos += 2;
    if (length > size - pos) return false;
    parameterSets->insert(parameterSets->end(), kStartCode, kStartCode + 4);
    parameterSets->insert(parameterSets->end(), header + pos, header + pos + length);
    pos += length;
  }
  return true;
}

size_t FormatH264AccessUnit(const H264AuConfig& config, bool lengthPrefixed, bool syncPoint, const uint8_t* sample,
                            size_t size, uint8_t* out, size_t capacity, AuStatus* status) {
  const size_t prefix = static_cast<size_t>(config.nalLengthSize);
  // A zero-length prefix would never advance through the sample.
  if (lengthPrefixed && (prefix < 1 || prefix > 4)) return Fail(status, AuStatus::BadConfig);
  Output o{out, capacity};
  // A length-prefixed sample that opens with its own 2-byte delimiter NAL keeps it alone.
  const bool hasDelimiter =
      lengthPrefixed && prefix == 4 && size >= 5 && ReadBigEndian(sample, 4) == 2 && sample[4] == 0x09;
  if (!hasDelimiter) {
    // A sync picture is announced as I slices only (primary_pic_type 0): segmenters find the
    // random access points from the delimiter alone.
    AccessUnitDelimiter delimiter = config.accessUnitDelimiter;
    if (syncPoint) delimiter[5] = kSyncPictureDelimiter;
    o.Put(delimiter.data(), delimiter.size());
  }
  if (syncPoint) o.Put(config.parameterSets.data(), config.parameterSets.size());
  if (!lengthPrefixed) {
    o.Put(sample, size);
  } else {
    size_t pos = 0;
    while (pos < size) {
      if (size - pos < prefix) return Fail(status, AuStatus::BadNalLength);
      const size_t length = ReadBigEndian(sample + pos, prefix);
      pos += prefix;
      if (length > size - pos) return Fail(status, AuStatus::BadNalLength);
      o.Put(kStartCode, sizeof kStartCode);
      o.Put(sample + pos, length);
      pos += length;
    }
  }
  if (o.overflow) return Fail(status, AuStatus::BufferTooSmall);
  *status = AuStatus::Ok;
  return o.used;
}

int32_t KitAacProfile(int objectType) {
  static constexpr int32_t kProfiles[] = {4, 1, 8, 2, 16};
  return objectType >= 1 && objectType <= 5 ? kProfiles[objectType - 1] : 0;
}

std::optional<AdtsPrefix> AdtsPrefixFromConfig(const uint8_t* config, size_t size) {
  if (config == nullptr || size < 2) return std::nullopt;
  const int objectType = config[0] >> 3;
  const int frequencyIndex = ((config[0] & 0x07) << 1) | (config[1] >> 7);
  const int channels = (config[1] >> 3) & 0x0F;
  if (objectType < 1 || objectType > 5 || frequencyIndex > 12) return std::nullopt;
  // ADTS has two profile bits (object type - 1). SBR (type 5) rides on an AAC-LC core, which is
  // what a decoder of the ADTS stream must be told; it finds the SBR data implicitly.
  const int profile = objectType == 5 ? 1 : objectType - 1;
  return AdtsPrefix{0xFF, 0xF1, static_cast<uint8_t>((profile << 6) | (frequencyIndex << 2) | (channels >> 2)),
                    static_cast<uint8_t>((channels << 6) & 0xFF)};
}

size_t FormatAdtsFrame(const AdtsPrefix& prefix, const uint8_t* raw, size_t size, uint8_t* out, size_t capacity,
                       AuStatus* status) {
  if (size > kMaxAdtsFrame - kAdtsHeaderSize) return Fail(status, AuStatus::TooLong);
  const size_t length = size + kAdtsHeaderSize;
  if (length > capacity) return Fail(status, AuStatus::BufferTooSmall);
  out[0] = prefix[0];
  out[1] = prefix[1];
  out[2] = prefix[2];
  out[3] = static_cast<uint8_t>(prefix[3] | ((length >> 11) & 0x03));
  out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>((length & 0x07) << 5);
  out[6] = 0;
  if (size > 0) std::memcpy(out + kAdtsHeaderSize, raw, size);
  *status = AuStatus::Ok;
  return length;
}

}  // namespace tswriter
