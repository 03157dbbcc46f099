// Byte 0 picks the format type, byte 1 the subtype; the rest is the format block.
#include <cstddef>
#include <cstdint>

#include "avtypes.h"

// Builds a media type from the input and converts it to codec parameters, then splits the same
// block as a sequence header. Types need not match: 0x82 as the first byte gives audio with
// FORMAT_MPEG2Video, since the top bit picks the major type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const GUID* const formats[] = {&FORMAT_VideoInfo, &FORMAT_VideoInfo2, &FORMAT_MPEG2Video,
                                        &FORMAT_WaveFormatEx};
  static const GUID* const subtypes[] = {&MEDIASUBTYPE_AVC1, &MEDIASUBTYPE_H264, &MEDIASUBTYPE_RAW_AAC1,
                                         &MEDIASUBTYPE_PCM,  &MEDIASUBTYPE_MP3,  &MEDIASUBTYPE_MP4V};
  CMediaType mt;
  mt.SetType(data[0] & 0x80 ? &MEDIATYPE_Audio : &MEDIATYPE_Video);
  mt.SetFormatType(formats[data[0] % 4]);
  mt.SetSubtype(subtypes[data[1] % 6]);
  if (!mt.SetFormat(data + 2, static_cast<ULONG>(size - 2))) return 0;
  // Only blocks that pass this check reach the conversion and the splitter.
  if (!IsFormatBlockValid(mt)) return 0;
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (par) CodecParametersFromMediaType(mt, par);
  avcodec_parameters_free(&par);
  std::vector<std::vector<BYTE>> nals;
  SplitSequenceHeader(data + 2, size - 2, &nals);
  return 0;
}
