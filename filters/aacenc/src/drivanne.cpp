#include <algorithm>
#include <cstring>
#include <new>

#include "drivanne_filter.h"
#include "tswriter/media_sample_ex.h"

namespace {

constexpr double kUnitsPerSecond = 10000000.0;
constexpr WORD kWaveFormatRawAac = 0x00FF;
// Sample frames between a PCM sample going into the AAC-LC core and the same sample coming out of
// a decoder: one frame of decoder priming and the core's block-switching lookahead.

const WAVEFORMATEX* WaveFormat(const CMediaType& mt) {
  if (mt.formattype != FORMAT_WaveFormatEx || mt.FormatLength() < sizeof(WAVEFORMATEX)) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
}

REFERENCE_TIME ToUnits(double position, uint32_t rate) {
  return static_cast<REFERENCE_TIME>(position / rate * kUnitsPerSecond);
}

}  // namespace

CDrivanne::CDrivanne(LPUNKNOWN pUnk) : CTransformFilter("QVI AAC Encoder", pUnk, CLSID_Drivanne) {
  m_config.bitsPerSample = 16;
  m_config.channels = 2;
  m_config.bitRate = 32000;
  m_config.profile = 0;
  m_config.rawOutput = 1;
}

CDrivanne::~CDrivanne() {
  CAutoLock lock(&m_encoderLock);
  CloseInstance();
}

CUnknown* CDrivanne::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* filter = new (std::nothrow) CDrivanne(pUnk);
  if (phr != nullptr) *phr = filter != nullptr ? S_OK : E_OUTOFMEMORY;
  return filter;
}

STDMETHODIMP CDrivanne::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IAacEncoder) return GetInterface(static_cast<IAacEncoder*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

bool CDrivanne::HasInstance() {
  CAutoLock lock(&m_encoderLock);
  return m_config.instance != nullptr;
}

// ---------------------------------------------------------------------------------------------
// IAacEncoder

STDMETHODIMP CDrivanne::SetSampleRate(uint32_t rate) {
  CAutoLock lock(&m_encoderLock);
  if (m_config.instance != nullptr) return E_FAIL;
  m_rateOverride = rate;
  return S_OK;
}

STDMETHODIMP CDrivanne::SetProfile(int32_t profile) {
  CAutoLock lock(&m_encoderLock);
  if (m_config.instance != nullptr) return E_FAIL;
  if (profile < 0 || profile > 2) return E_INVALIDARG;
  m_config.profile = profile;
  return S_OK;
}

STDMETHODIMP CDrivanne::SetChannels(uint32_t channels) {
  if (channels == 0 || channels > 2) return E_INVALIDARG;
  CAutoLock lock(&m_encoderLock);
  m_config.channels = static_cast<uint16_t>(channels);
  return S_OK;
}

STDMETHODIMP CDrivanne::SetBitRate(int32_t bitsPerSecond) {
  CAutoLock lock(&m_encoderLock);
  if (m_config.instance != nullptr) return E_FAIL;
  m_config.bitRate = static_cast<uint32_t>(bitsPerSecond);
  return S_OK;
}

STDMETHODIMP CDrivanne::Reserved(int32_t) { return E_NOTIMPL; }

// ---------------------------------------------------------------------------------------------
// Types

HRESULT CDrivanne::CheckInputType(const CMediaType* mtIn) {
  if (mtIn == nullptr) return E_POINTER;
  DbgLog((LOG_CUSTOM1, 3, "examine media type"));
  const WAVEFORMATEX* wfx = WaveFormat(*mtIn);
  if (mtIn->majortype != MEDIATYPE_Audio || mtIn->subtype != MEDIASUBTYPE_PCM || wfx == nullptr ||
      wfx->wBitsPerSample != 16 || wfx->nChannels == 0 || wfx->nChannels > 2 ||
      // The encoder codes the PCM at the rate it says it has; stamping it with another would
      // play it at the wrong speed.
      (m_rateOverride != 0 && m_rateOverride != wfx->nSamplesPerSec)) {
    DbgLog((LOG_CUSTOM1, 2, "not acceptable media type"));
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (*mtIn == m_mtLastIn) {
    DbgLog((LOG_CUSTOM1, 3, "same media type"));
    return S_OK;
  }
  CAutoLock lock(&m_encoderLock);
  CloseInstance();
  m_mtOut.ResetFormatBuffer();
  m_config.channels = wfx->nChannels;
  m_config.sampleRate = wfx->nSamplesPerSec;
  m_outputRate = wfx->nSamplesPerSec;
  const brolHEAACConfig saved = m_config;
  DbgLog((LOG_CUSTOM1, 3, "call brolHEAACEncodeInit"));
  const int rc = brolHEAACEncodeInit(&m_config);
  if (rc != kHeAacOk) {
    DbgLog((LOG_ERROR, 0, "failed to call brolHEAACEncodeInit= %d", rc));
    m_config.instance = nullptr;
    m_config = saved;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  DbgLog((LOG_CUSTOM1, 3, "called brolHEAACEncodeInit"));
  m_blockBytes = brolHEAACGetInputSize(&m_config);
  m_staging.assign(static_cast<size_t>(m_blockBytes), 0);
  m_silence.assign(static_cast<size_t>(m_blockBytes), 0);
  m_frameBytes = m_config.channels * 2;
  m_blockFrames = m_blockBytes / m_frameBytes;
  m_stagedBytes = 0;
  m_firstSample = true;
  m_heldFrames = -1;
  m_position = 0;

  uint8_t asc[16] = {};
  brolHEAACBlob blob;
  blob.data = asc;
  blob.capacity = sizeof asc;
  if (brolHEAACGetAudioSpecificConfig(&m_config, &blob, 0) != kHeAacOk || blob.length > sizeof asc) {
    CloseInstance();
    m_config = saved;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
  mt.SetVariableSize();
  mt.SetTemporalCompression(FALSE);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* out =
      reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(static_cast<ULONG>(sizeof(WAVEFORMATEX) + blob.length)));
  if (out == nullptr) {
    CloseInstance();
    return E_OUTOFMEMORY;
  }
  out->wFormatTag = kWaveFormatRawAac;
  out->nChannels = m_config.channels;
  out->nSamplesPerSec = m_outputRate;
  out->nAvgBytesPerSec = m_config.bitRate >> 3;
  out->nBlockAlign = static_cast<WORD>(m_config.channels * 2);
  out->wBitsPerSample = 16;
  out->cbSize = static_cast<WORD>(blob.length);
  std::memcpy(reinterpret_cast<BYTE*>(out) + sizeof(WAVEFORMATEX), asc, blob.length);
  m_mtOut = mt;
  m_mtLastIn = *mtIn;
  m_savedConfig = saved;
  m_haveSaved = true;
  DbgLog((LOG_CUSTOM1, 2, "acceptable media type"));
  return S_OK;
}

HRESULT CDrivanne::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  if (mtOut == nullptr) return E_POINTER;
  return *mtOut == m_mtOut ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDrivanne::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (pMediaType == nullptr) return E_POINTER;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (iPosition < 0) return E_INVALIDARG;
  if (m_pInput == nullptr) return VFW_E_NOT_CONNECTED;
  *pMediaType = m_mtOut;
  return S_OK;
}

HRESULT CDrivanne::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (pAllocator == nullptr || pprop == nullptr) return E_POINTER;
  if (pprop->cbAlign == 0) pprop->cbAlign = 1;
  if (pprop->cBuffers < 64) pprop->cBuffers = 64;
  pprop->cbBuffer = m_blockBytes + pprop->cbPrefix;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = pAllocator->SetProperties(pprop, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < pprop->cbBuffer ? E_FAIL : S_OK;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void CDrivanne::CloseInstance() {
  if (m_config.instance != nullptr) brolHEAACEncodeClose(&m_config);
  m_config.instance = nullptr;
  m_heldFrames = -1;
}

bool CDrivanne::Reopen(const char* where) {
  CloseInstance();
  if (!m_haveSaved) return false;
  m_config = m_savedConfig;
  const int rc = brolHEAACEncodeInit(&m_config);
  if (rc != kHeAacOk) {
    DbgLog((LOG_ERROR, 0, "failed to call brolHEAACEncodeInit= %d at %s", rc, where));
    m_config.instance = nullptr;
    NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    return false;
  }
  m_firstSample = true;
  m_stagedBytes = 0;
  return true;
}

HRESULT CDrivanne::StartStreaming() {
  CAutoLock lock(&m_encoderLock);
  // A stop closed the encoder; a new run needs one, or the audio would be dropped silently.
  if (m_config.instance == nullptr && m_haveSaved && !Reopen("StartStreaming")) return E_FAIL;
  return S_OK;
}

HRESULT CDrivanne::StopStreaming() {
  DbgLog((LOG_CUSTOM1, 3, "Enter %s", "CDrivanne::StopStreaming"));
  {
    CAutoLock lock(&m_encoderLock);
    CloseInstance();
    m_stagedBytes = 0;
  }
  DbgLog((LOG_CUSTOM1, 3, "Leave %s", "CDrivanne::StopStreaming"));
  return S_OK;
}

HRESULT CDrivanne::BeginFlush() {
  DbgLog((LOG_TRACE, 15, "->: %s", "CDrivanne::BeginFlush"));
  m_flushing = true;
  HRESULT hr = S_OK;
  if (m_pOutput != nullptr) {
    hr = m_pOutput->DeliverBeginFlush();
    CAutoLock lock(&m_encoderLock);
    CloseInstance();
  }
  DbgLog((LOG_TRACE, 15, "<-: %s", "CDrivanne::BeginFlush"));
  return hr;
}

HRESULT CDrivanne::EndFlush() {
  DbgLog((LOG_TRACE, 15, "->: %s", "CDrivanne::EndFlush"));
  {
    CAutoLock receive(&m_csReceive);
    CAutoLock lock(&m_encoderLock);
    if (!Reopen("EndFlush")) {
      DbgLog((LOG_TRACE, 15, "<-: %s", "CDrivanne::EndFlush"));
      return E_FAIL;
    }
    m_flushing = false;
  }
  const HRESULT hr = m_pOutput->DeliverEndFlush();
  DbgLog((LOG_TRACE, 15, "<-: %s", "CDrivanne::EndFlush"));
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Streaming

HRESULT CDrivanne::DeliverFrame(IMediaSample* out, uint32_t bytes) {
  out->SetActualDataLength(static_cast<LONG>(bytes));
  // The frame out now is the block fed one call earlier.
  // Every frame takes one block of the time line, so that times stay unique after the tail; its
  // stop says how much of the block is real sound.
  // A decoder plays the encoder's delay (its priming) before the first sample: the frames are
  // stamped that much earlier, so that each sample is heard at its source time beside the
  // picture. The first frame of a stream then starts before zero; the writers take such a time
  // (the TS writers count from the earliest sample, MP4 keeps it in an edit list).
  const double first = m_position - static_cast<double>(brolHEAACGetDelay(&m_config));
  const REFERENCE_TIME start = ToUnits(first, m_outputRate);
  REFERENCE_TIME stop = ToUnits(first + static_cast<double>(std::max<int64_t>(m_heldFrames, 0)), m_outputRate);
  m_position += static_cast<double>(m_blockFrames);
  REFERENCE_TIME startCopy = start;
  out->SetTime(&startCopy, &stop);
  IMediaSampleEx* ex = nullptr;
  if (SUCCEEDED(out->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)))) {
    const int64_t t = start;
    ex->SetTimeEx(&t, &t, 10000000);
    ex->Release();
    DbgLog((LOG_CUSTOM1, 4, "CDrivanne time: %0.3lf", static_cast<double>(start) / kUnitsPerSecond));
  }
  out->SetSyncPoint(TRUE);
  const HRESULT hr = m_pOutput->DownstreamInput()->Receive(out);
  m_bSampleSkipped = FALSE;
  return hr;
}

HRESULT CDrivanne::EncodeBlock(const BYTE* block, int64_t realFrames, IMediaSample* in) {
  IMediaSample* out = nullptr;
  HRESULT hr =
      in != nullptr ? InitializeOutputSample(in, &out) : m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* buffer = nullptr;
  out->GetPointer(&buffer);
  brolHEAACBuffer io;
  io.input = reinterpret_cast<const int16_t*>(block);
  io.inputBytes = static_cast<uint32_t>(m_blockBytes);
  io.output = buffer;
  io.outputCapacity = static_cast<uint32_t>(out->GetSize());
  int rc = 0;
  {
    CAutoLock lock(&m_encoderLock);
    if (m_config.instance == nullptr) {
      out->Release();
      // A flush that began after this Receive passed its check closed the encoder: the block
      // belongs before the seek and is dropped, as the flush drops everything else. A failure
      // here would reach the source's thread and end the job.
      if (m_flushing) return S_FALSE;
      DbgLog((LOG_ERROR, 0, "no encoder instance"));
      return E_FAIL;
    }
    rc = brolHEAACEncode(&m_config, &io);
  }
  // Nothing taken means nothing coded: the block would be lost without a word.
  if (rc != 0 || io.consumedBytes != static_cast<uint32_t>(m_blockBytes)) {
    DbgLog((LOG_ERROR, 0, "brolHEAACEncode failed = %d", rc != 0 ? rc : -1));
    DbgLog((LOG_TRACE, 1, "Error from transform"));
    out->Release();
    return E_FAIL;
  }
  hr = S_OK;
  if (io.outputBytes > 0) hr = DeliverFrame(out, io.outputBytes);
  m_heldFrames = realFrames;
  out->Release();
  return hr;
}

HRESULT CDrivanne::Receive(IMediaSample* pSample) {
  if (m_flushing) return S_FALSE;
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->DownstreamInput()->Receive(pSample);
  if (m_blockBytes <= 0) return E_UNEXPECTED;
  if (m_firstSample) {
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(pSample->GetTime(&start, &stop))) {
      m_position = static_cast<double>(start) / kUnitsPerSecond * m_outputRate;
      DbgLog((LOG_CUSTOM1, 1, "the first CDrivanne::Receive at %0.3lf", static_cast<double>(start) / kUnitsPerSecond));
    }
    m_firstSample = false;
  }
  BYTE* data = nullptr;
  pSample->GetPointer(&data);
  int32_t length = pSample->GetActualDataLength();
  HRESULT result = S_OK;
  // The first failure stands: a later good block must not hide a lost one.
  auto keep = [&result](HRESULT hr) {
    if (SUCCEEDED(result) && FAILED(hr)) result = hr;
  };
  if (m_stagedBytes > 0) {
    if (m_stagedBytes + length < m_blockBytes) {
      std::memcpy(m_staging.data() + m_stagedBytes, data, static_cast<size_t>(length));
      m_stagedBytes += length;
      m_bSampleSkipped = TRUE;
      if (!m_bQualityChanged) {
        NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
        m_bQualityChanged = TRUE;
      }
      return S_OK;
    }
    const int32_t take = m_blockBytes - m_stagedBytes;
    std::memcpy(m_staging.data() + m_stagedBytes, data, static_cast<size_t>(take));
    m_stagedBytes = 0;
    data += take;
    length -= take;
    keep(EncodeBlock(m_staging.data(), m_blockFrames, pSample));
    if (m_flushing) return S_FALSE;
  }
  while (length >= m_blockBytes) {
    keep(EncodeBlock(data, m_blockFrames, pSample));
    if (m_flushing) return S_FALSE;  // the rest of the sample goes with the flush
    data += m_blockBytes;
    length -= m_blockBytes;
  }
  if (length > 0) {
    std::memcpy(m_staging.data(), data, static_cast<size_t>(length));
    m_stagedBytes = length;
  }
  return result;
}

HRESULT CDrivanne::FlushTail() {
  if (m_flushing) return S_OK;
  HRESULT result = S_OK;
  if (m_stagedBytes > 0) {
    // The partial block is padded with silence and coded like any other.
    std::fill(m_staging.begin() + m_stagedBytes, m_staging.end(), 0);
    const int64_t frames = m_stagedBytes / m_frameBytes;
    m_stagedBytes = 0;
    result = EncodeBlock(m_staging.data(), frames, nullptr);
  }
  if (m_heldFrames < 0) return result;
  // The last sound is still inside the encoder's delay: blocks of silence push it out until the
  // frames delivered cover it.
  const int64_t delay = brolHEAACGetDelay(&m_config);
  const int64_t flushes = (m_heldFrames + delay + m_blockFrames - 1) / m_blockFrames;
  for (int64_t k = 0; k < flushes; ++k) {
    const HRESULT hr = EncodeBlock(m_silence.data(), 0, nullptr);
    if (SUCCEEDED(result)) result = hr;
  }
  m_heldFrames = -1;
  return result;
}

HRESULT CDrivanne::EndOfStream() {
  DbgLog((LOG_CUSTOM1, 1, "enter CDrivanne::EndOfStream"));
  if (m_pOutput != nullptr) FlushTail();
  const HRESULT hr = m_pOutput != nullptr ? m_pOutput->DeliverEndOfStream() : S_OK;
  DbgLog((LOG_CUSTOM1, 1, "leave CDrivanne::EndOfStream"));
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Registration

HRESULT Drivanne_DllRegisterServer() {
  return CoRegisterClassFactory(CLSID_Drivanne, &CDrivanne::CreateInstance, u"QVI AAC Encoder");
}

HRESULT Drivanne_DllUnregisterServer() { return CoUnregisterClassFactory(CLSID_Drivanne); }
