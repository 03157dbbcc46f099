// Media types from FFmpeg stream parameters and back. H.264 travels as AVC1 (length-prefixed
// NAL units) or H264 (Annex B) in an MPEG-2 video format block whose sequence header holds the
// parameter sets, each behind a 16-bit big-endian length; other video as VideoInfo with the
// codec's extra data after the header; audio as a wave format with its extra data (for AAC the
// AudioSpecificConfig) behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dshow/streams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
constexpr AVRational kUnits{1, 10000000};

// A type for the stream; false when this layer has no type for its codec.
bool MediaTypeFromStream(const AVStream* st, CMediaType* out);
// Fills codec type, id, extra data and the basic sizes; false for a type no codec matches.
// The type's format block must have been checked (IsFormatBlockValid).
bool CodecParametersFromMediaType(const CMediaType& mt, AVCodecParameters* par);

// Parameter sets of a sequence header (16-bit length + NAL unit each); false on a bad length.
bool SplitSequenceHeader(const BYTE* p, size_t n, std::vector<std::vector<BYTE>>* nals);

// The HRESULT of the Win32 code a libavformat I/O error stands for (a full disk, a refused
// write, a missing folder, a network without a route), `other` for any other error; the
// transcoder names these in its report.
HRESULT HresultFromAvError(int error, HRESULT other);
// A read that ended before the source's known duration (ERROR_HANDLE_EOF).
constexpr HRESULT kEndedEarly = MakeHresult(0x80070026u);
// A read that failed (ERROR_READ_FAULT) and a write that failed (ERROR_WRITE_FAULT).
constexpr HRESULT kReadFault = MakeHresult(0x8007001Eu);
constexpr HRESULT kWriteFault = MakeHresult(0x8007001Du);

bool IsFourCCGuid(const GUID& g);
GUID FourCCGuid(DWORD tag);

// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD).
std::string ToUtf8(const std::u16string& s);

// IFileSourceFilter::GetCurFile of a filter whose name is `name`: a CoTaskMemAlloc'ed copy; the
// media type, when asked for, is left empty.
HRESULT CopyCurFile(const std::u16string& name, LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt);
