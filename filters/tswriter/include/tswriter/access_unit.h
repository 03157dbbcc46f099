// Turns encoder outputs into elementary-stream access units for the muxer: Annex B H.264 with an
// access unit delimiter (and the parameter sets in front of sync pictures), and AAC with an ADTS
// header. Pure functions over caller memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tswriter {

enum class AuStatus {
  Ok,
  BufferTooSmall,  // the access unit does not fit the output buffer
  BadNalLength,    // a length prefix runs past the sample
  BadConfig,       // the format gave no usable NAL length size or AAC configuration
  TooLong,         // larger than the syntax can state (ADTS frame_length)
};

// The start code and access unit delimiter NAL (ITU-T H.264 7.3.2.4): primary_pic_type 1
// (I and P slices) for profiles below Main, 2 (I, P and B) otherwise. Both allow I pictures, so
// a sync picture always sits behind a delimiter that admits it.
using AccessUnitDelimiter = std::array<uint8_t, 6>;
AccessUnitDelimiter AccessUnitDelimiterFor(int32_t profile);

struct H264AuConfig {
  // Default when the format names no profile: any slice type.
  AccessUnitDelimiter accessUnitDelimiter{0x00, 0x00, 0x00, 0x01, 0x09, 0x50};
  std::vector<uint8_t> parameterSets;  // 00 00 00 01 SPS 00 00 00 01 PPS
  int32_t nalLengthSize = 0;           // length-prefixed input only: 1 to 4
};

// Reads the sequence header of an MPEG-2 video format block: a 16-bit big-endian length and the
// SPS, then a 16-bit big-endian length and the PPS. False when a length runs past the block.
bool ParseParameterSets(const uint8_t* header, size_t size, std::vector<uint8_t>* parameterSets);

// Writes one Annex B access unit for a sample of subtype H264 (Annex B, `lengthPrefixed` false)
// or AVC1 (length-prefixed NAL units). Returns the bytes written; 0 with `status` set on error.
size_t FormatH264AccessUnit(const H264AuConfig& config, bool lengthPrefixed, bool syncPoint, const uint8_t* sample,
                            size_t size, uint8_t* out, size_t capacity, AuStatus* status);

// The first four ADTS header bytes (ISO/IEC 14496-3 1.A.2.2) for a two-byte AudioSpecificConfig
// of object type 1 to 5; none for other types or a sampling index ADTS cannot carry.
using AdtsPrefix = std::array<uint8_t, 4>;
std::optional<AdtsPrefix> AdtsPrefixFromConfig(const uint8_t* config, size_t size);
// The kit's profile code of an AAC object type (1..5 -> 4, 1, 8, 2, 16); 0 for others.
int32_t KitAacProfile(int objectType);

// Writes an ADTS frame (7-byte header, buffer fullness 0, one raw data block) around a raw AAC
// frame. Returns the bytes written; 0 with `status` set on error.
size_t FormatAdtsFrame(const AdtsPrefix& prefix, const uint8_t* raw, size_t size, uint8_t* out, size_t capacity,
                       AuStatus* status);

}  // namespace tswriter
