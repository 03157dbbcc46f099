/*
 * Translates stream descriptions between FFmpeg and DirectShow in both directions.
 * MediaTypeFromStream turns a demuxed stream into a media type with a filled format block, and
 * CodecParametersFromMediaType rebuilds codec parameters from such a block. H.264 parameter sets
 * travel between them as a list of NAL units with 16-bit lengths, whichever framing the stream
 * uses; other codecs carry their private data unchanged behind the header. The remaining functions
 * map error codes, build and recognise tag-based subtypes, and copy a file name for a COM caller.
 */
#include "avtypes.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace {

// Writes the high byte first and keeps just the low 16 bits, so callers must make sure that n is
// at most 0xFFFF.
void PutBe16(std::vector<BYTE>& v, size_t n) {
  v.push_back(static_cast<BYTE>(n >> 8));
  v.push_back(static_cast<BYTE>(n));
}

// One NAL unit behind its 16-bit length, appended to `nals`, as both the avcC record and the
// sequence header of a format block hold them; false when the buffer ends first.
bool TakeSizedNal(const uint8_t* p, size_t n, size_t* pos, std::vector<std::vector<BYTE>>* nals) {
  // *pos must not be past n, or the unsigned subtraction wraps. Comparing what is left, rather
  // than adding to *pos, keeps a large length from overflowing.
  if (n - *pos < 2) return false;
  const size_t len = size_t(p[*pos]) << 8 | p[*pos + 1];
  *pos += 2;
  if (n - *pos < len) return false;
  nals->emplace_back(p + *pos, p + *pos + len);
  *pos += len;
  return true;
}

// The parameter sets of an avcC record (ISO/IEC 14496-15, 5.2.4.1.1), in order.
bool NalsFromAvcC(const uint8_t* p, size_t n, std::vector<std::vector<BYTE>>* nals, int* lengthSize) {
  // Seven bytes cover the five fixed ones and the two list counts; the first byte is the record
  // version.
  if (n < 7 || p[0] != 1) return false;
  *lengthSize = (p[4] & 3) + 1;
  // Byte 5 holds the SPS count in its low five bits (0xE1 means one), and the PPS count is a full
  // byte after the last SPS. Anything behind the PPS list is ignored.
  size_t pos = 5;
  for (int list = 0; list < 2; ++list) {
    if (pos >= n) return false;
    int count = list == 0 ? (p[pos] & 0x1F) : p[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (!TakeSizedNal(p, n, &pos, nals)) return false;
    }
  }
  return true;
}

// NAL units of an Annex B buffer, without their start codes.
void NalsFromAnnexB(const uint8_t* p, size_t n, std::vector<std::vector<BYTE>>* nals) {
  // SIZE_MAX means that no start code has been seen, so bytes before the first one are dropped.
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // Zeros before a start code belong to the framing, not to the NAL. In 00 00 00 01 67 AA 00
        // 00 00 01 68 the second match is at index 7; stepping back over the zero at index 6
        // leaves 67 AA.
        size_t end = i;
        while (end > start && p[end - 1] == 0) --end;
        nals->emplace_back(p + start, p + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) nals->emplace_back(p + start, p + n);
}

void FillVideoHeader(const AVStream* st, const AVCodecParameters* par, DWORD compression, VIDEOINFOHEADER2* h) {
  h->rcSource = RECT{0, 0, par->width, par->height};
  h->rcTarget = h->rcSource;
  // A rate that is unknown or too large is written as 0.
  h->dwBitRate = static_cast<DWORD>(par->bit_rate > 0 && par->bit_rate < INT32_MAX ? par->bit_rate : 0);
  // The average frame rate is preferred, with r_frame_rate as the fallback. A frame lasts den/num
  // seconds, so 25/1 gives 400000 in units of 100 ns. When neither rate is usable the field is
  // left as it was.
  AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (fr.num > 0 && fr.den > 0) h->AvgTimePerFrame = av_rescale(kUnitsPerSecond, fr.den, fr.num);
  // The pixel shape as ffprobe reports it: the container's (an MP4 pasp box, a Matroska display
  // size) before the codec's.
  AVRational sar = av_guess_sample_aspect_ratio(nullptr, const_cast<AVStream*>(st), nullptr);
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
  // Picture aspect is the size multiplied by the pixel shape: 720x576 with 16:15 pixels gives
  // 11520:8640, which reduces to 4:3. A height of 0 is replaced by 1 to keep the denominator
  // valid.
  AVRational dar = av_mul_q(AVRational{par->width, par->height > 0 ? par->height : 1}, sar);
  av_reduce(&dar.num, &dar.den, dar.num, dar.den, 1 << 30);
  h->dwPictAspectRatioX = static_cast<DWORD>(dar.num);
  h->dwPictAspectRatioY = static_cast<DWORD>(dar.den);
  h->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  h->bmiHeader.biWidth = par->width;
  h->bmiHeader.biHeight = par->height;
  h->bmiHeader.biPlanes = 1;
  h->bmiHeader.biBitCount = 24;
  h->bmiHeader.biCompression = compression;
}

bool H264Type(const AVStream* st, CMediaType* out) {
  const AVCodecParameters* par = st->codecpar;
  std::vector<std::vector<BYTE>> nals;
  int lengthSize = 0;
  // An avcC record starts with version byte 1, whereas Annex B data starts with a zero. The choice
  // also sets the subtype below: AVC1 for length-prefixed samples, H264 for start codes.
  bool avcc = par->extradata_size > 0 && par->extradata[0] == 1;
  if (avcc) {
    if (!NalsFromAvcC(par->extradata, par->extradata_size, &nals, &lengthSize)) return false;
  } else if (par->extradata_size > 0) {
    NalsFromAnnexB(par->extradata, par->extradata_size, &nals);
  }
  std::vector<BYTE> seq;
  for (auto& nal : nals) {
    // A longer unit would not fit the 16-bit length in front of it.
    if (nal.size() > 0xFFFF) return false;
    PutBe16(seq, nal.size());
    seq.insert(seq.end(), nal.begin(), nal.end());
  }
  out->InitMediaType();
  out->SetType(&MEDIATYPE_Video);
  out->SetSubtype(avcc ? &MEDIASUBTYPE_AVC1 : &MEDIASUBTYPE_H264);
  out->SetFormatType(&FORMAT_MPEG2Video);
  out->SetTemporalCompression(TRUE);
  out->SetVariableSize();
  auto* info =
      reinterpret_cast<MPEG2VIDEOINFO*>(out->AllocFormatBuffer(static_cast<ULONG>(kMpeg2VideoInfoFixed + seq.size())));
  if (!info) return false;
  FillVideoHeader(st, par, avcc ? MakeFourCC('A', 'V', 'C', '1') : MakeFourCC('H', '2', '6', '4'), &info->hdr);
  info->cbSequenceHeader = static_cast<DWORD>(seq.size());
  // profile_idc alone: libavcodec adds its constraint flags above bit 7 (Constrained Baseline is
  // 66 | FF_PROFILE_H264_CONSTRAINED), and a format block carries the syntax element's value.
  info->dwProfile = par->profile > 0 ? static_cast<DWORD>(par->profile) & 0xFFu : 0;
  info->dwLevel = par->level > 0 ? static_cast<DWORD>(par->level) : 0;
  // Carries the size of the NAL length field, 1 to 4, for AVC1; it stays 0 for Annex B input.
  // CodecParametersFromMediaType reads it back when it rebuilds the avcC record.
  info->dwFlags = static_cast<DWORD>(lengthSize);
  if (!seq.empty()) std::memcpy(MPEG2VIDEOINFO_SEQHEADER(info), seq.data(), seq.size());
  return true;
}

// Codecs that have no RIFF tag in libavformat but a four-character code that DirectShow graphs
// use for them: without one, such a stream would get no pin and the job would lose its picture.
struct ExtraVideoTag {
  AVCodecID codec;
  DWORD tag;
};
constexpr ExtraVideoTag kExtraVideoTags[] = {
    {AV_CODEC_ID_HEVC, MakeFourCC('H', 'E', 'V', 'C')},
};

// Returns 0 when neither table knows the codec, and OtherVideoType then refuses the stream.
unsigned VideoTag(AVCodecID codec) {
  const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
  if (const unsigned tag = av_codec_get_tag(tags, codec)) return tag;
  for (const ExtraVideoTag& extra : kExtraVideoTags)
    if (extra.codec == codec) return extra.tag;
  return 0;
}

// The inverse of VideoTag, searching the tables in the same order. A codec added to
// kExtraVideoTags therefore works in both directions.
AVCodecID VideoCodec(DWORD tag) {
  const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
  const AVCodecID codec = av_codec_get_id(tags, tag);
  if (codec != AV_CODEC_ID_NONE) return codec;
  for (const ExtraVideoTag& extra : kExtraVideoTags)
    if (extra.tag == tag) return extra.codec;
  return AV_CODEC_ID_NONE;
}

// Any other codec by its RIFF tag, in a VIDEOINFOHEADER2 so that the picture aspect travels with
// it as it does with H.264; the codec's private data follows the header.
bool OtherVideoType(const AVStream* st, CMediaType* out) {
  const AVCodecParameters* par = st->codecpar;
  unsigned tag = VideoTag(par->codec_id);
  if (!tag) return false;
  out->InitMediaType();
  out->SetType(&MEDIATYPE_Video);
  GUID sub = FourCCGuid(tag);
  out->SetSubtype(&sub);
  out->SetFormatType(&FORMAT_VideoInfo2);
  out->SetTemporalCompression(TRUE);
  out->SetVariableSize();
  size_t extra = par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0;
  BYTE* block = out->AllocFormatBuffer(static_cast<ULONG>(sizeof(VIDEOINFOHEADER2) + extra));
  if (!block) return false;
  VIDEOINFOHEADER2 h{};
  FillVideoHeader(st, par, tag, &h);
  // Must follow FillVideoHeader, which sets biSize to the bare header. The size stored here also
  // counts the private data appended below.
  h.bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra);
  std::memcpy(block, &h, sizeof h);
  if (extra) std::memcpy(block + sizeof(VIDEOINFOHEADER2), par->extradata, extra);
  return true;
}

bool AudioType(const AVStream* st, CMediaType* out) {
  const AVCodecParameters* par = st->codecpar;
  const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
  unsigned tag = av_codec_get_tag(tags, par->codec_id);
  // wFormatTag has 16 bits, so a larger tag can't be represented.
  if (!tag || tag > 0xFFFF) return false;
  size_t extra = par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0;
  // Keeps header and private data together within 65535 bytes, so that the 16-bit cbSize can hold
  // the length.
  if (extra > 0xFFFF - sizeof(WAVEFORMATEX)) return false;
  out->InitMediaType();
  out->SetType(&MEDIATYPE_Audio);
  GUID sub = FourCCGuid(tag);
  out->SetSubtype(&sub);
  out->SetFormatType(&FORMAT_WaveFormatEx);
  BYTE* block = out->AllocFormatBuffer(static_cast<ULONG>(sizeof(WAVEFORMATEX) + extra));
  if (!block) return false;
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = static_cast<WORD>(tag);
  wfx.nChannels = static_cast<WORD>(par->ch_layout.nb_channels);
  wfx.nSamplesPerSec = static_cast<DWORD>(par->sample_rate);
  wfx.nAvgBytesPerSec = static_cast<DWORD>(par->bit_rate > 0 ? par->bit_rate / 8 : 0);
  wfx.nBlockAlign = static_cast<WORD>(par->block_align > 0 ? par->block_align : 1);
  wfx.wBitsPerSample = static_cast<WORD>(par->bits_per_coded_sample);
  wfx.cbSize = static_cast<WORD>(extra);
  if (tag == WAVE_FORMAT_PCM) {
    out->SetSampleSize(wfx.nBlockAlign);
    // For PCM the byte rate follows from the layout and replaces the value taken from bit_rate:
    // blocks of 4 bytes at 44100 Hz give 176400.
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * wfx.nSamplesPerSec;
  } else {
    out->SetVariableSize();
  }
  std::memcpy(block, &wfx, sizeof wfx);
  if (extra) std::memcpy(block + sizeof(WAVEFORMATEX), par->extradata, extra);
  return true;
}

// Replaces the private data with a copy that par owns. The size is cleared first, so a failed
// allocation leaves an empty but consistent state; n of 0 simply clears it.
bool SetExtradata(AVCodecParameters* par, const BYTE* p, size_t n) {
  av_freep(&par->extradata);
  par->extradata_size = 0;
  if (n == 0) return true;
  // FFmpeg requires zeroed padding behind extradata because its bit readers may read beyond the
  // end.
  par->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, p, n);
  par->extradata_size = static_cast<int>(n);
  return true;
}

}  // namespace

// Gives common system errors their Win32 counterparts, so callers can tell a full disk from a
// refused or missing path. Any other code yields the caller's own fallback.
HRESULT HresultFromAvError(int error, HRESULT other) {
  switch (error) {
    case AVERROR(ENOSPC):
    case AVERROR(EDQUOT):
      return MakeHresult(0x80070070u);  // ERROR_DISK_FULL
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return MakeHresult(0x80070005u);  // ERROR_ACCESS_DENIED
    case AVERROR(EROFS):
      return MakeHresult(0x80070013u);  // ERROR_WRITE_PROTECT
    case AVERROR(ENOENT):
      return MakeHresult(0x80070003u);  // ERROR_PATH_NOT_FOUND
    case AVERROR(ENETUNREACH):
      return MakeHresult(0x800704CFu);  // ERROR_NETWORK_UNREACHABLE
    case AVERROR(EHOSTUNREACH):
      return MakeHresult(0x800704D0u);  // ERROR_HOST_UNREACHABLE
    default:
      return other;
  }
}

// Rebuilds the GUID from its first 32 bits and compares the whole, so a match means that Data1
// really is a tag.
bool IsFourCCGuid(const GUID& g) {
  GUID pattern = FourCCGuid(g.Data1);
  return pattern == g;
}

// Tag-based subtypes share all fields but Data1, so the PCM subtype serves as the template. Audio
// format tags work too: 0x55 goes into Data1 as 0x00000055.
GUID FourCCGuid(DWORD tag) {
  GUID g = MEDIASUBTYPE_PCM;
  g.Data1 = tag;
  return g;
}

// An empty header succeeds with no units. On a truncated one the result is false, but the units
// read before the break stay in the list.
bool SplitSequenceHeader(const BYTE* p, size_t n, std::vector<std::vector<BYTE>>* nals) {
  size_t pos = 0;
  while (pos < n) {
    if (!TakeSizedNal(p, n, &pos, nals)) return false;
  }
  return true;
}

bool MediaTypeFromStream(const AVStream* st, CMediaType* out) {
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      // Cover art appears as a video stream holding a still picture, and must not be taken for the
      // film's video.
      if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) return false;
      return st->codecpar->codec_id == AV_CODEC_ID_H264 ? H264Type(st, out) : OtherVideoType(st, out);
    case AVMEDIA_TYPE_AUDIO:
      return AudioType(st, out);
    default:
      return false;
  }
}

// Fills par step by step, so after false it may be partly written and should not be used.
bool CodecParametersFromMediaType(const CMediaType& mt, AVCodecParameters* par) {
  const BYTE* fmt = mt.Format();
  ULONG cb = mt.FormatLength();
  if (mt.majortype == MEDIATYPE_Video) {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    const BITMAPINFOHEADER* bmi = nullptr;
    if (mt.formattype == FORMAT_MPEG2Video && cb >= kMpeg2VideoInfoFixed) {
      const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(fmt);
      bmi = &info->hdr.bmiHeader;
      if (mt.subtype != MEDIASUBTYPE_AVC1 && mt.subtype != MEDIASUBTYPE_H264) return false;
      par->codec_id = AV_CODEC_ID_H264;
      std::vector<std::vector<BYTE>> nals;
      if (!SplitSequenceHeader(fmt + kMpeg2VideoInfoFixed, info->cbSequenceHeader, &nals)) return false;
      std::vector<BYTE> extra;
      if (mt.subtype == MEDIASUBTYPE_AVC1) {
        // Rebuild the avcC record the decoder expects for length-prefixed input.
        std::vector<std::vector<BYTE>> sps, pps;
        // The low five bits of the first byte are the NAL type: 0x67 gives 7, an SPS. Every other
        // non-empty unit goes to the PPS list.
        for (auto& n : nals) {
          if (n.empty()) continue;
          ((n[0] & 0x1F) == 7 ? sps : pps).push_back(n);
        }
        // Bytes 1 to 3 of the first SPS are copied into the record, hence the minimum of four. The
        // counts must fit their fields, five bits for SPS and eight for PPS.
        if (sps.empty() || sps[0].size() < 4 || sps.size() > 31 || pps.size() > 255) return false;
        DWORD lengthSize = info->dwFlags >= 1 && info->dwFlags <= 4 ? info->dwFlags : 4;
        // With 4-byte lengths and one SPS the last two bytes are 0xFC | 3 = 0xFF and 0xE0 | 1 =
        // 0xE1.
        extra = {1,
                 sps[0][1],
                 sps[0][2],
                 sps[0][3],
                 static_cast<BYTE>(0xFC | (lengthSize - 1)),
                 static_cast<BYTE>(0xE0 | sps.size())};
        for (auto& n : sps) {
          PutBe16(extra, n.size());
          extra.insert(extra.end(), n.begin(), n.end());
        }
        extra.push_back(static_cast<BYTE>(pps.size()));
        for (auto& n : pps) {
          PutBe16(extra, n.size());
          extra.insert(extra.end(), n.begin(), n.end());
        }
      } else {
        // Without length prefixes the decoder expects Annex B, so each unit gets a four-byte start
        // code.
        for (auto& n : nals) {
          extra.insert(extra.end(), {0, 0, 0, 1});
          extra.insert(extra.end(), n.begin(), n.end());
        }
      }
      if (!SetExtradata(par, extra.data(), extra.size())) return false;
    } else if (mt.formattype == FORMAT_VideoInfo && cb >= sizeof(VIDEOINFOHEADER)) {
      bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(fmt)->bmiHeader;
      // Data1 may be read as a tag only after this check; an unrelated GUID could hold any number
      // there.
      if (!IsFourCCGuid(mt.subtype)) return false;
      par->codec_id = VideoCodec(mt.subtype.Data1);
      if (!SetExtradata(par, fmt + sizeof(VIDEOINFOHEADER), cb - sizeof(VIDEOINFOHEADER))) return false;
    } else if (mt.formattype == FORMAT_VideoInfo2 && cb >= sizeof(VIDEOINFOHEADER2)) {
      bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(fmt)->bmiHeader;
      if (!IsFourCCGuid(mt.subtype)) return false;
      par->codec_id = VideoCodec(mt.subtype.Data1);
      if (!SetExtradata(par, fmt + sizeof(VIDEOINFOHEADER2), cb - sizeof(VIDEOINFOHEADER2))) return false;
    } else {
      return false;
    }
    par->width = bmi->biWidth;
    // Sizes beyond any picture are refused before they are used (INT_MIN has no magnitude).
    if (bmi->biWidth <= 0 || bmi->biWidth > 16384 || bmi->biHeight < -16384 || bmi->biHeight > 16384) return false;
    // A negative height marks a top-down bitmap; the picture size is its magnitude.
    par->height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
    return par->codec_id != AV_CODEC_ID_NONE && par->width > 0 && par->height > 0;
  }
  if (mt.majortype == MEDIATYPE_Audio && mt.formattype == FORMAT_WaveFormatEx && cb >= sizeof(WAVEFORMATEX)) {
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, fmt, sizeof wfx);
    // The block was already found to hold a full header, so the subtraction can't wrap. This keeps
    // the private data copied below inside the block.
    if (wfx.cbSize > cb - sizeof(WAVEFORMATEX)) return false;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
    par->codec_id = av_codec_get_id(tags, wfx.wFormatTag);
    if (wfx.wFormatTag == WAVE_FORMAT_PCM)
      par->codec_id = wfx.wBitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = static_cast<int>(wfx.nSamplesPerSec);
    // A layout may own memory, so it is released before the default for the channel count is set.
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, wfx.nChannels);
    par->block_align = wfx.nBlockAlign;
    par->bit_rate = int64_t(wfx.nAvgBytesPerSec) * 8;
    par->bits_per_coded_sample = wfx.wBitsPerSample;
    if (!SetExtradata(par, fmt + sizeof(WAVEFORMATEX), wfx.cbSize)) return false;
    return par->codec_id != AV_CODEC_ID_NONE && wfx.nChannels > 0 && par->sample_rate > 0;
  }
  return false;
}

// The name is copied with its terminator into COM task memory, which the caller must free with
// CoTaskMemFree; "abc" takes (3 + 1) * 2 = 8 bytes. pmt is optional and comes back zeroed, even
// when the allocation fails.
HRESULT CopyCurFile(const std::u16string& name, LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (!ppszFileName) return E_POINTER;
  if (pmt) std::memset(pmt, 0, sizeof *pmt);
  const size_t bytes = (name.size() + 1) * sizeof(WCHAR);
  *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*ppszFileName) return E_OUTOFMEMORY;
  std::memcpy(*ppszFileName, name.c_str(), bytes);
  return S_OK;
}
