/*
 * Converts PCM or float audio to 16-bit PCM with libswresample. The format stored by
 * SetOutputFormat is what GetMediaType offers downstream; CheckTransform then reads both agreed
 * types and opens the resampler for them, so a format set after that does not reach the open
 * resampler. Transform converts sample by sample and keeps an incomplete frame for the next one.
 * EndOfStream draws out what the resampler still holds, while EndFlush throws it away. The
 * resampler and its settings are changed only under m_resamplerLock, as streaming and negotiation
 * share them.
 */
#include <new>

#include "yarrowin_filter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr WORD kWaveFormatPcm = 1;
constexpr WORD kWaveFormatFloat = 3;
constexpr WORD kWaveFormatExtensible = 0xFFFE;
// Rates the job's audio may have; anything else is a broken format block, not audio.
constexpr uint32_t kMinRate = 8000, kMaxRate = 96000;
constexpr WORD kMaxInputChannels = 8;
// A conversion that fails this many times in a row stops the stream.
constexpr int32_t kMaxFaults = 3;

// What a wave format block comes down to. format is what the resampler is fed, frameSize the bytes
// of one frame as they arrive. The two differ for packed 24-bit input: stereo arrives as 6 bytes a
// frame but is fed as two 32-bit samples.
struct InputFormat {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  bool packed24 = false;
  WORD channels = 0;
  uint32_t rate = 0;
  int32_t frameSize = 0;
};

bool RateInRange(uint32_t rate) { return rate >= kMinRate && rate <= kMaxRate; }

// The sample format a wave format block describes, when its subtype, tag and width agree.
bool ReadInput(const CMediaType& mt, InputFormat* in) {
  // The length is checked before the cast, and again below before the longer extensible header is
  // read.
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx ||
      mt.FormatLength() < sizeof(WAVEFORMATEX))
    return false;
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
  WORD tag = wfx->wFormatTag;
  if (tag == kWaveFormatExtensible) {
    if (mt.FormatLength() < sizeof(WAVEFORMATEXTENSIBLE)) return false;
    const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx)->SubFormat;
    // An extensible block names its real format in SubFormat. One that is neither PCM nor float
    // becomes tag 0, which matches no branch below and so is refused.
    tag = sub == MEDIASUBTYPE_PCM ? kWaveFormatPcm : sub == MEDIASUBTYPE_IEEE_FLOAT ? kWaveFormatFloat : 0;
  }
  const WORD bits = wfx->wBitsPerSample;
  if (mt.subtype == MEDIASUBTYPE_PCM && tag == kWaveFormatPcm) {
    in->packed24 = bits == 24;
    // 24-bit samples are declared as 32-bit because Transform widens them first. Another width,
    // such as 20, ends as NONE.
    in->format = bits == 8                  ? AV_SAMPLE_FMT_U8
                 : bits == 16               ? AV_SAMPLE_FMT_S16
                 : bits == 24 || bits == 32 ? AV_SAMPLE_FMT_S32
                                            : AV_SAMPLE_FMT_NONE;
  } else if (mt.subtype == MEDIASUBTYPE_IEEE_FLOAT && tag == kWaveFormatFloat && bits == 32) {
    in->format = AV_SAMPLE_FMT_FLT;
  }
  // Relies on the caller passing a fresh InputFormat, whose format starts as NONE: when subtype,
  // tag and width disagree, nothing above writes it.
  if (in->format == AV_SAMPLE_FMT_NONE) return false;
  if (wfx->nChannels == 0 || wfx->nChannels > kMaxInputChannels || !RateInRange(wfx->nSamplesPerSec)) return false;
  in->channels = wfx->nChannels;
  in->rate = wfx->nSamplesPerSec;
  in->frameSize = wfx->nChannels * (bits / 8);
  return true;
}

}  // namespace

CYarrowin::CYarrowin(LPUNKNOWN pUnk) : CTransformFilter("QVI PCM Resampler", pUnk, CLSID_Yarrowin) {
  m_outFormat.wFormatTag = kWaveFormatPcm;
  m_outFormat.nChannels = 2;
  m_outFormat.nSamplesPerSec = 44100;
  // 44,100 frames of 4 bytes each second. This format is offered when SetOutputFormat is not
  // called.
  m_outFormat.nAvgBytesPerSec = 176400;
  m_outFormat.nBlockAlign = 4;
  m_outFormat.wBitsPerSample = 16;
  m_outFormat.cbSize = 0;
}

CYarrowin::~CYarrowin() {
  CAutoLock lock(&m_resamplerLock);
  FreeContext();
}

CUnknown* CYarrowin::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* filter = new (std::nothrow) CYarrowin(pUnk);
  if (phr != nullptr) *phr = filter != nullptr ? S_OK : E_OUTOFMEMORY;
  return filter;
}

STDMETHODIMP CYarrowin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IYarrowin) return GetInterface(static_cast<IYarrowin*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Only stores the format, with the derived fields kept consistent: 1 channel at 48,000 Hz gives a
// block of 2 bytes and 96,000 bytes a second. A refused call leaves the former format as it was.
STDMETHODIMP CYarrowin::SetOutputFormat(uint32_t channels, int32_t samplesPerSecond) {
  if (channels == 0 || channels > 2 || samplesPerSecond < 0 || !RateInRange(static_cast<uint32_t>(samplesPerSecond)))
    return E_INVALIDARG;
  m_outFormat.wFormatTag = kWaveFormatPcm;
  m_outFormat.nChannels = static_cast<WORD>(channels);
  m_outFormat.nSamplesPerSec = static_cast<DWORD>(samplesPerSecond);
  m_outFormat.nBlockAlign = static_cast<WORD>(channels * 2);
  m_outFormat.nAvgBytesPerSec = m_outFormat.nBlockAlign * m_outFormat.nSamplesPerSec;
  m_outFormat.wBitsPerSample = 16;
  m_outFormat.cbSize = 0;
  return S_OK;
}

// A coarse check of major type and subtype. Width, channel count and rate are left to
// CheckTransform, so an input type can pass here and still be refused there.
HRESULT CYarrowin::CheckInputType(const CMediaType* mtIn) {
  if (mtIn->majortype == MEDIATYPE_Audio &&
      (mtIn->subtype == MEDIASUBTYPE_PCM || mtIn->subtype == MEDIASUBTYPE_IEEE_FLOAT))
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CYarrowin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (m_pInput == nullptr) return VFW_E_NOT_CONNECTED;
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Audio);
  pMediaType->SetSubtype(&MEDIASUBTYPE_PCM);
  pMediaType->SetSampleSize(m_outFormat.nBlockAlign);
  pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
  if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&m_outFormat), sizeof m_outFormat)) return E_OUTOFMEMORY;
  return S_OK;
}

// More than a check: accepting a pair of types also opens the resampler for it, and Transform
// works with the pair accepted last. Types refused by the checks before the lock leave the current
// resampler alone; if opening fails there is none, and Transform returns E_UNEXPECTED.
HRESULT CYarrowin::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (mtIn == nullptr || mtOut == nullptr) return E_POINTER;
  InputFormat in;
  if (!ReadInput(*mtIn, &in)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtOut->majortype != MEDIATYPE_Audio || mtOut->subtype != MEDIASUBTYPE_PCM ||
      mtOut->formattype != FORMAT_WaveFormatEx || mtOut->FormatLength() < sizeof(WAVEFORMATEX))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* out = reinterpret_cast<const WAVEFORMATEX*>(mtOut->Format());
  if (out->wFormatTag != kWaveFormatPcm || out->wBitsPerSample != 16 || out->nChannels == 0 || out->nChannels > 2 ||
      !RateInRange(out->nSamplesPerSec))
    return VFW_E_TYPE_NOT_ACCEPTED;
  CAutoLock lock(&m_resamplerLock);
  m_inChannels = in.channels;
  m_inRate = static_cast<int>(in.rate);
  m_inFormat = in.format;
  m_packed24 = in.packed24;
  m_outChannels = out->nChannels;
  m_outRate = static_cast<int>(out->nSamplesPerSec);
  if (!OpenContext()) return VFW_E_TYPE_NOT_ACCEPTED;
  m_inFrameSize = in.frameSize;
  m_outFrameSize = out->nChannels * 2;
  m_faults = 0;
  // Bytes kept from the former format would shift the frames of the new one.
  m_carry.clear();
  return S_OK;
}

// The caller holds m_resamplerLock. Freeing first makes m_context null, so swr_alloc_set_opts2
// allocates a new context instead of reconfiguring the old one, and no held samples survive.
bool CYarrowin::OpenContext() {
  FreeContext();
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, m_inChannels);
  av_channel_layout_default(&outLayout, m_outChannels);
  const int rc = swr_alloc_set_opts2(&m_context, &outLayout, AV_SAMPLE_FMT_S16, m_outRate, &inLayout,
                                     static_cast<AVSampleFormat>(m_inFormat), m_inRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  // A context that cannot be initialised is freed at once, so a non-null m_context is one ready to
  // convert.
  if (rc < 0 || m_context == nullptr || swr_init(m_context) < 0) {
    FreeContext();
    return false;
  }
  return true;
}

// swr_free also sets the pointer to null and accepts a null one, so repeated calls do no harm.
void CYarrowin::FreeContext() { swr_free(&m_context); }

HRESULT CYarrowin::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (pAllocator == nullptr || pprop == nullptr) return E_POINTER;
  if (pprop->cbAlign == 0) pprop->cbAlign = 4;
  if (pprop->cBuffers < 2) pprop->cBuffers = 2;
  // One second of output, from the connected format's own channels and rate.
  const auto* out = reinterpret_cast<const WAVEFORMATEX*>(m_pOutput->CurrentMediaType().Format());
  if (out == nullptr) return E_UNEXPECTED;
  // Stereo at 44,100 Hz asks for 176,400 bytes, plus the prefix.
  pprop->cbBuffer = static_cast<LONG>(out->nChannels * 2 * out->nSamplesPerSec) + pprop->cbPrefix;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = pAllocator->SetProperties(pprop, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < pprop->cbBuffer ? E_FAIL : S_OK;
}

// S_FALSE means there is nothing to deliver for this sample, and the stream goes on.
HRESULT CYarrowin::Transform(IMediaSample* pIn, IMediaSample* pOut) {
  if (m_firstTransform) {
    DbgLog((LOG_TRACE, 1, "@@@@@@@@ the first CYarrowin::Transform\n"));
    m_firstTransform = false;
  }
  BYTE* inBuffer = nullptr;
  BYTE* outBuffer = nullptr;
  pIn->GetPointer(&inBuffer);
  pOut->GetPointer(&outBuffer);
  const LONG length = pIn->GetActualDataLength();
  if (length <= 0) return S_FALSE;
  CAutoLock lock(&m_resamplerLock);
  if (m_context == nullptr || m_inFrameSize <= 0 || m_outFrameSize <= 0) return E_UNEXPECTED;
  const BYTE* data = inBuffer;
  size_t bytes = static_cast<size_t>(length);
  // Whole frames with nothing carried over are read in place; otherwise the bytes go through
  // m_joined. With 4-byte frames, a sample of 10 bytes converts 8 and carries 2; the next 10 bytes
  // then make 12, three frames with nothing left.
  if (!m_carry.empty() || bytes % static_cast<size_t>(m_inFrameSize) != 0) {
    // A frame split across samples is joined, not dropped.
    m_joined.assign(m_carry.begin(), m_carry.end());
    m_joined.insert(m_joined.end(), inBuffer, inBuffer + bytes);
    const size_t whole = m_joined.size() / static_cast<size_t>(m_inFrameSize) * static_cast<size_t>(m_inFrameSize);
    // m_joined already has its own copy of the old carry, so the carry can be overwritten. data
    // points into m_joined from here on, so m_joined must not change before the conversion.
    m_carry.assign(m_joined.begin() + static_cast<std::ptrdiff_t>(whole), m_joined.end());
    data = m_joined.data();
    bytes = whole;
  }
  const int frames = static_cast<int>(bytes / static_cast<size_t>(m_inFrameSize));
  // Counted in frames, as swr_convert expects. Output beyond this room stays inside the resampler
  // for a later call.
  const int capacity = pOut->GetSize() / m_outFrameSize;
  const uint8_t* input = data;
  if (m_packed24) {
    // libswresample has no packed 24-bit format: widen to 32 bits, the low byte zero.
    m_widened.resize(static_cast<size_t>(frames) * static_cast<size_t>(m_inChannels));
    for (size_t k = 0; k < m_widened.size(); ++k) {
      const BYTE* s = data + 3 * k;
      // The bytes come lowest first: 56 34 12 (hex) becomes 0x12345600. The top byte lands on the
      // sign bit, so FF FF FF becomes -256, which is -1 at the wider scale. Shifting as unsigned
      // avoids overflowing a signed value.
      m_widened[k] = static_cast<int32_t>(static_cast<uint32_t>(s[0]) << 8 | static_cast<uint32_t>(s[1]) << 16 |
                                          static_cast<uint32_t>(s[2]) << 24);
    }
    input = reinterpret_cast<const uint8_t*>(m_widened.data());
  }
  uint8_t* output = outBuffer;
  const int converted = swr_convert(m_context, &output, capacity, &input, frames);
  if (converted > 0 && converted <= capacity) {
    m_faults = 0;
    pOut->SetActualDataLength(converted * m_outFrameSize);
    return S_OK;
  }
  if (converted == 0) return S_FALSE;  // the resampler holds what it took for its filter
  // Three failures in a row each drop their sample; the fourth returns E_FAIL. A successful
  // conversion with output resets the count, one that yields nothing leaves it as it is.
  ++m_faults;
  DbgLog((LOG_ERROR, 0, "resample error: input_data_size= %d at %p", static_cast<int>(length),
          static_cast<void*>(inBuffer)));
  return m_faults > kMaxFaults ? E_FAIL : S_FALSE;
}

HRESULT CYarrowin::EndOfStream() {
  // The resampler's filter still holds the last few milliseconds: they belong to the stream.
  IMediaSample* out = nullptr;
  // Without a resampler or a free output buffer there is no tail to send, and the end of stream is
  // still passed on.
  if (m_context != nullptr && SUCCEEDED(m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0))) {
    BYTE* buffer = nullptr;
    out->GetPointer(&buffer);
    int converted = 0;
    {
      // The lock covers only the conversion, not the wait for a buffer or the delivery downstream.
      // The context is tested again because it may have changed during that wait. Null input tells
      // swr_convert to give out what it holds.
      CAutoLock lock(&m_resamplerLock);
      if (m_context != nullptr && m_outFrameSize > 0)
        converted = swr_convert(m_context, &buffer, out->GetSize() / m_outFrameSize, nullptr, 0);
    }
    if (converted > 0) {
      out->SetActualDataLength(converted * m_outFrameSize);
      // Has to come before the base class passes on the end of stream, or the tail would arrive
      // after it.
      m_pOutput->DownstreamInput()->Receive(out);
    }
    out->Release();
  }
  return CTransformFilter::EndOfStream();
}

HRESULT CYarrowin::BeginFlush() { return m_pOutput != nullptr ? m_pOutput->DeliverBeginFlush() : S_OK; }

HRESULT CYarrowin::EndFlush() {
  {
    // What the resampler held belongs before the seek: a fresh context starts clean.
    CAutoLock lock(&m_resamplerLock);
    // The bytes after a seek begin a new frame, so half of an old one must not be put in front of
    // them.
    m_carry.clear();
    // A null context means no types have been agreed yet, so there is nothing to rebuild. If
    // rebuilding fails, the graph is told with EC_ERRORABORT, as no further sample could be
    // converted.
    if (m_context != nullptr && !OpenContext()) {
      NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
      return E_FAIL;
    }
  }
  return CTransformFilter::EndFlush();
}

// Makes the class id known within the process; CoCreateInstance finds the filter only after this
// call.
HRESULT Yarrowin_DllRegisterServer() {
  return CoRegisterClassFactory(CLSID_Yarrowin, &CYarrowin::CreateInstance, u"QVI PCM Resampler");
}

HRESULT Yarrowin_DllUnregisterServer() { return CoUnregisterClassFactory(CLSID_Yarrowin); }
