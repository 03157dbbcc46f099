/*
 * Copies, frees, checks and compares AM_MEDIA_TYPE descriptions. A type owns its pbFormat block,
 * allocated with CoTaskMemAlloc, and one reference on pUnk; the free functions at the top apply
 * that rule, and CMediaType builds on them. Its assignments go through Set, which makes a deep
 * copy, and its destructor frees what is held. The format buffer methods change cbFormat and
 * pbFormat together, so a nonzero size always goes with a block of that size.
 */
#include "dshow/mediatype.h"

#include <cstring>
#include <new>

// Clears what it frees, so a second call does nothing. The structure itself stays with the caller.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (!pmtTarget || !pmtSource) return E_POINTER;
  *pmtTarget = *pmtSource;
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
    pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (!pmtTarget->pbFormat) {
      // The plain assignment borrowed pUnk without a reference, so it is dropped here; freeing the
      // target later must not release it.
      pmtTarget->cbFormat = 0;
      pmtTarget->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
  } else {
    // A size without a block, or a block without a size, is copied as no format at all.
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
  }
  if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    // A failed copy owns neither a block nor a reference, so only the structure is freed.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

bool IsFormatBlockValid(const AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 && !mt.pbFormat) return false;
  const GUID& f = mt.formattype;
  if (f == FORMAT_VideoInfo) return mt.cbFormat >= sizeof(VIDEOINFOHEADER);
  if (f == FORMAT_VideoInfo2) return mt.cbFormat >= sizeof(VIDEOINFOHEADER2);
  if (f == FORMAT_MPEG2Video) {
    if (mt.cbFormat < kMpeg2VideoInfoFixed) return false;
    DWORD seq = 0;
    std::memcpy(&seq, mt.pbFormat + offsetof(MPEG2VIDEOINFO, cbSequenceHeader), sizeof seq);
    // The size check above keeps this subtraction from wrapping below zero.
    return seq <= mt.cbFormat - kMpeg2VideoInfoFixed;
  }
  if (f == FORMAT_WaveFormatEx) {
    if (mt.cbFormat < sizeof(WAVEFORMATEX)) return false;
    WORD extra = 0;
    std::memcpy(&extra, mt.pbFormat + offsetof(WAVEFORMATEX, cbSize), sizeof extra);
    // With the 18-byte WAVEFORMATEX and cbFormat 40, a cbSize of 22 passes and 23 is refused.
    if (extra > mt.cbFormat - sizeof(WAVEFORMATEX)) return false;
    WORD tag = 0;
    std::memcpy(&tag, mt.pbFormat, sizeof tag);
    if (tag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat < sizeof(WAVEFORMATEXTENSIBLE)) return false;
    return true;
  }
  return true;  // other format types carry blocks this layer does not interpret
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr) {
  InitMediaType();
  HRESULT hr = Set(mt);
  if (phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& mt, HRESULT* phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  HRESULT hr = Set(mt);
  if (phr) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
  Set(mt);
  return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& mt) {
  Set(mt);
  return *this;
}

// Sample size, compression flags and pUnk take no part in equality.
bool CMediaType::operator==(const CMediaType& mt) const {
  return majortype == mt.majortype && subtype == mt.subtype && formattype == mt.formattype && cbFormat == mt.cbFormat &&
         (cbFormat == 0 || std::memcmp(pbFormat, mt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& mt) { return Set(static_cast<const AM_MEDIA_TYPE&>(mt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
  if (&mt == this) return S_OK;
  AM_MEDIA_TYPE copy;
  // The copy is made before the old contents go, so a failed allocation leaves this object
  // unchanged.
  HRESULT hr = CopyMediaType(&copy, &mt);
  if (FAILED(hr)) return hr;
  FreeMediaType(*this);
  static_cast<AM_MEDIA_TYPE&>(*this) = copy;
  return S_OK;
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

bool CMediaType::SetFormat(const BYTE* pFormat, ULONG cb) {
  // A null buffer is the normal result for length 0 but means failure for any other length.
  if (!AllocFormatBuffer(cb)) return cb == 0;
  if (cb) std::memcpy(pbFormat, pFormat, cb);
  return true;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  // A block of the right size is reused with its old bytes; only a new one is zeroed.
  if (cbFormat == length) return pbFormat;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  std::memset(p, 0, length);
  CoTaskMemFree(pbFormat);
  pbFormat = p;
  cbFormat = length;
  return p;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  std::memset(p, 0, length);
  // Growing from 10 to 16 bytes keeps 10 and leaves 6 zero; shrinking to 6 keeps the first 6.
  if (pbFormat) std::memcpy(p, pbFormat, cbFormat < length ? cbFormat : length);
  CoTaskMemFree(pbFormat);
  pbFormat = p;
  cbFormat = length;
  return p;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

// Overwrites the pointers without freeing them, so it may run only on an object that owns nothing
// yet.
void CMediaType::InitMediaType() {
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
  formattype = GUID_NULL;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

// GUID_NULL in p matches anything, and the format blocks are compared only when p names a format
// type.
bool CMediaType::MatchesPartial(const CMediaType* p) const {
  if (p->majortype != GUID_NULL && majortype != p->majortype) return false;
  if (p->subtype != GUID_NULL && subtype != p->subtype) return false;
  if (p->formattype != GUID_NULL) {
    if (formattype != p->formattype) return false;
    if (cbFormat != p->cbFormat) return false;
    if (cbFormat && std::memcmp(pbFormat, p->pbFormat, cbFormat) != 0) return false;
  }
  return true;
}

bool CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}
