/*
 * Turns compressed input samples into raw pictures or 16-bit PCM through libavcodec and hands them
 * to the output pin. Setting the input type opens the codec, and the output types are then derived
 * from that open codec, so the input side has to be connected first. Receive copies a sample into
 * a packet, and DrainFrames passes each decoded frame to the DeliverFrame of the video or audio
 * class. Video frames are either plane-copied or given to the scaling lanes, whose finished
 * samples go out on a later call; audio frames go through swresample at once. Times stay in 100 ns
 * units from input sample to output sample.
 */
#include "decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

// Ties a media subtype to the pixel format the picture is written in; bits and compression go
// unchanged into the bitmap header that GetMediaType builds.
struct OutputFormat {
  const GUID* subtype;
  AVPixelFormat pixfmt;
  WORD bits;
  DWORD compression;
};
// Offered in this order: planar 4:2:0 with V before U, packed 4:2:2, bottom-up BGR.
const OutputFormat kVideoOutputs[] = {
    {&MEDIASUBTYPE_YV12, AV_PIX_FMT_YUV420P, 12, MakeFourCC('Y', 'V', '1', '2')},
    {&MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, 16, MakeFourCC('Y', 'U', 'Y', '2')},
    {&MEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 24, BI_RGB},
};

// Null for a subtype not in the table, which is how CheckTransform refuses a type. The pointer
// leads into a static table, so it stays valid.
const OutputFormat* FindOutput(const GUID& subtype) {
  for (const auto& f : kVideoOutputs) {
    if (*f.subtype == subtype) return &f;
  }
  return nullptr;
}

// Pictures converted at once: a 1080p -> 720p bicubic pass takes a few milliseconds, so three
// lanes keep up with any decoder; each holds one output sample meanwhile.
int ScaleLanes() { return std::max(1, std::min(3, av_cpu_count())); }
constexpr LONG kDeliveryBuffers = 4;
// The scaler writes whole 8- and 16-byte words: a row whose end is not on one spills past the
// picture, so every buffer has this much room behind it.
constexpr LONG kScalerSlack = 64;

// Bytes of one picture as DeliverFrame lays it out, so both must use the same strides. RGB rows
// are padded to 4 bytes and chroma sides round up: a 5x3 picture takes 16 * 3 = 48 bytes in RGB24
// and 15 + 2 * 3 * 2 = 27 in YV12.
LONG ImageSize(const OutputFormat& f, int w, int h) {
  if (f.pixfmt == AV_PIX_FMT_BGR24) return ((w * 3 + 3) & ~3) * h;
  if (f.pixfmt == AV_PIX_FMT_YUYV422) return w * 2 * h;
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}
}  // namespace

// ---- common decoder

CAvDecoder::CAvDecoder(LPCTSTR name, LPUNKNOWN pUnk, REFCLSID clsid) : CTransformFilter(name, pUnk, clsid) {
  // A constructor has no result to return, so a failed allocation shows up later, when OpenCodec
  // tests m_frame.
  m_frame = av_frame_alloc();
}

CAvDecoder::~CAvDecoder() {
  CloseCodec();
  av_frame_free(&m_frame);
}

// Accepts a type when it converts to codec parameters, is of the derived class's kind and
// libavcodec has a decoder for it. Nothing is kept from this trial; OpenCodec converts the type
// again.
HRESULT CAvDecoder::CheckInputType(const CMediaType* mtIn) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return E_OUTOFMEMORY;
  bool ok =
      CodecParametersFromMediaType(*mtIn, par) && par->codec_type == Kind() && avcodec_find_decoder(par->codec_id);
  avcodec_parameters_free(&par);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Replaces any codec from an earlier connection. GetMediaType reads sizes, rates and channels from
// the context opened here, so this has to succeed before the output pin can offer a type.
HRESULT CAvDecoder::OpenCodec(const CMediaType& input) {
  CloseCodec();
  m_params = avcodec_parameters_alloc();
  if (!m_params || !m_frame) return E_OUTOFMEMORY;
  if (!CodecParametersFromMediaType(input, m_params)) return VFW_E_TYPE_NOT_ACCEPTED;
  const AVCodec* codec = avcodec_find_decoder(m_params->codec_id);
  if (!codec) return VFW_E_TYPE_NOT_ACCEPTED;
  m_codec = avcodec_alloc_context3(codec);
  if (!m_codec) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(m_codec, m_params) < 0) return VFW_E_TYPE_NOT_ACCEPTED;
  // Packets carry REFERENCE_TIME values, so the codec has to be told that one tick is 1/10000000
  // second.
  m_codec->pkt_timebase = kUnits;
  // Must be set before avcodec_open2, which starts the threads; a later setThreadCount acts at the
  // next open.
  m_codec->thread_count = ThreadCount();
  if (avcodec_open2(m_codec, codec, nullptr) < 0) {
    // The other methods take a non-null m_codec as ready for use, so a context that failed to open
    // is not left behind.
    CloseCodec();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

// Both free calls accept null and reset the pointer, so this may run repeatedly or with nothing
// open.
void CAvDecoder::CloseCodec() {
  avcodec_free_context(&m_codec);
  avcodec_parameters_free(&m_params);
}

// Only the input side has work to do: DeliverFrame reads the output type from the pin each time,
// so there is nothing to store for it.
HRESULT CAvDecoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
  if (direction == PINDIR_INPUT) return OpenCodec(*pmt);
  return S_OK;
}

HRESULT CAvDecoder::BreakConnect(PIN_DIRECTION dir) {
  if (dir == PINDIR_INPUT) CloseCodec();
  return S_OK;
}

// Prefers libavcodec's estimate, which can fill in for a missing or unreliable pts. The result may
// still be AV_NOPTS_VALUE, so callers test it before setting a sample time.
REFERENCE_TIME CAvDecoder::FrameStart(const AVFrame* frame) const {
  return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
}

// EAGAIN means the codec needs more input, EOF that it has been fully drained; both are normal
// ends. Any delivery result other than S_OK, S_FALSE included, stops the loop and goes back to the
// caller.
HRESULT CAvDecoder::DrainFrames() {
  for (;;) {
    int r = avcodec_receive_frame(m_codec, m_frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
    if (r < 0) return S_OK;  // a broken frame is skipped; the next key frame recovers
    HRESULT hr = DeliverFrame(m_frame);
    // Released before hr is tested, so that the frame's buffers are let go even when delivery was
    // refused. A DeliverFrame that needs the picture for longer must take its own hold on it.
    av_frame_unref(m_frame);
    if (hr != S_OK) return hr;
  }
}

HRESULT CAvDecoder::Receive(IMediaSample* pSample) {
  if (!m_codec) return VFW_E_WRONG_STATE;
  AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
  // Data on another stream id is not for the codec; it is taken and ignored rather than refused.
  if (props->dwStreamId != AM_STREAM_MEDIA) return S_OK;
  BYTE* data = nullptr;
  pSample->GetPointer(&data);
  LONG len = pSample->GetActualDataLength();
  if (len <= 0) return S_OK;
  AVPacket* pkt = av_packet_alloc();
  // The input is copied because decoders may read past the end of a packet, and av_new_packet adds
  // the zeroed padding they need for that.
  if (!pkt || av_new_packet(pkt, len) < 0) {
    av_packet_free(&pkt);
    return E_OUTOFMEMORY;
  }
  std::memcpy(pkt->data, data, static_cast<size_t>(len));
  // A sample without a time must not pass for time 0; with AV_NOPTS_VALUE the codec can work out a
  // time from its neighbours.
  pkt->pts = (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) ? props->tStart : AV_NOPTS_VALUE;
  if (props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) pkt->flags |= AV_PKT_FLAG_KEY;
  int r = avcodec_send_packet(m_codec, pkt);
  av_packet_free(&pkt);
  if (r == AVERROR(EAGAIN)) {
    // The codec wants its output taken first.
    HRESULT hr = DrainFrames();
    if (hr != S_OK) return hr;
  } else if (r < 0 && r != AVERROR_INVALIDDATA) {
    // Damaged data does not end up here: AVERROR_INVALIDDATA falls through to the drain below, so
    // one bad sample does not stop the stream.
    return E_FAIL;
  }
  return DrainFrames();
}

HRESULT CAvDecoder::EndOfStream() {
  if (m_codec) {
    // A null packet switches the codec to draining, so it gives out the frames it held for
    // reordering or threading. DrainFrames may put the last of them into the lanes, hence
    // DeliverPending after it and not before.
    avcodec_send_packet(m_codec, nullptr);
    DrainFrames();
    DeliverPending();
    // Ready for more input after a seek.
    avcodec_flush_buffers(m_codec);
  }
  // Passed on whatever the drain gave, and without a codec too, so that downstream still learns of
  // the end.
  return m_pOutput->DeliverEndOfStream();
}

// Takes no lock, because the streaming thread may be blocked downstream inside Receive while
// holding it; passing the flush on is what lets that thread return.
HRESULT CAvDecoder::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }

HRESULT CAvDecoder::EndFlush() {
  {
    // The upstream thread has left Receive once flushing began; wait for it, then drop what the
    // codec holds.
    CAutoLock lock(&m_csReceive);
    DropPending();
    if (m_codec) avcodec_flush_buffers(m_codec);
  }
  // Sent last, once pictures from before the flush are gone, so that none of them can follow it
  // downstream.
  return m_pOutput->DeliverEndFlush();
}

// The codec stays open and only loses its held frames, so streaming can start again without a new
// connection.
HRESULT CAvDecoder::StopStreaming() {
  DropPending();
  if (m_codec) avcodec_flush_buffers(m_codec);
  return S_OK;
}

// ---- video

CVideoDecoder::CVideoDecoder(LPUNKNOWN pUnk, HRESULT*)
    : CAvDecoder("video decoder", pUnk, CLSID_FfdshowVideoDecoder), m_lanes(ScaleLanes()) {}

// The lanes may still hold output samples, which have to be released while m_lanes exists. The
// base destructor could not do it, as virtual calls there no longer reach this class.
CVideoDecoder::~CVideoDecoder() { DropPending(); }

CUnknown* CVideoDecoder::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CVideoDecoder(pUnk, phr);
}

STDMETHODIMP CVideoDecoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IffdshowBaseW) return GetInterface(static_cast<IffdshowBaseW*>(this), ppv);
  if (riid == IID_IffdshowDecVideoW) return GetInterface(static_cast<IffdshowDecVideoW*>(this), ppv);
  if (riid == IID_IffdshowDecVideoA) return GetInterface(static_cast<IffdshowDecVideoA*>(this), ppv);
  return CAvDecoder::NonDelegatingQueryInterface(riid, ppv);
}

// Any id is stored, but only the resize ids are read in this class, by OutputSize. A new size
// matters when an output type is offered or checked; DeliverFrame keeps to the size of the
// connected type.
STDMETHODIMP CVideoDecoder::putParam(unsigned int paramID, int value) {
  CAutoLock lock(&m_paramLock);
  m_params2[paramID] = value;
  return S_OK;
}

// An id that was never set reads as 0, the same default OutputSize uses.
STDMETHODIMP CVideoDecoder::getParam(unsigned int paramID, int* value) {
  if (!value) return E_POINTER;
  CAutoLock lock(&m_paramLock);
  auto it = m_params2.find(paramID);
  *value = it == m_params2.end() ? 0 : it->second;
  return S_OK;
}

// Gives the codec's picture size, before any resize set through putParam.
STDMETHODIMP CVideoDecoder::getOutputDimensions(unsigned int* x, unsigned int* y) {
  if (!x || !y) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  if (!m_codec) return E_UNEXPECTED;
  *x = static_cast<unsigned>(m_codec->width);
  *y = static_cast<unsigned>(m_codec->height);
  return S_OK;
}

STDMETHODIMP CVideoDecoder::setThreadCount(int threads) {
  CAutoLock lock(&m_paramLock);
  // Clamped to 1..16, so a request for 0 becomes 1 and not libavcodec's automatic choice.
  m_threads = std::max(1, std::min(threads, 16));
  return S_OK;
}

// The caller must hold m_paramLock, since the parameter map is read here. The resize counts only
// when it is switched on and both sides are positive: 1280x720 replaces 1920x1080, but 1280x0
// leaves the codec's size. Without a codec or a resize the result is 0x0.
void CVideoDecoder::OutputSize(int* w, int* h) const {
  *w = m_codec ? m_codec->width : 0;
  *h = m_codec ? m_codec->height : 0;
  auto get = [this](unsigned id) {
    auto it = m_params2.find(id);
    return it == m_params2.end() ? 0 : it->second;
  };
  if (get(kFfdshowIsResize) && get(kFfdshowResizeDx) > 0 && get(kFfdshowResizeDy) > 0) {
    *w = get(kFfdshowResizeDx);
    *h = get(kFfdshowResizeDy);
  }
}

// The position indexes kVideoOutputs, so the table's order is the order of preference. Each type
// has the size OutputSize gives at that moment.
HRESULT CVideoDecoder::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition >= static_cast<int>(sizeof kVideoOutputs / sizeof kVideoOutputs[0])) return VFW_S_NO_MORE_ITEMS;
  if (!m_codec) return E_UNEXPECTED;
  const OutputFormat& f = kVideoOutputs[iPosition];
  int w = 0, h = 0;
  {
    CAutoLock lock(&m_paramLock);
    OutputSize(&w, &h);
  }
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Video);
  pmt->SetSubtype(f.subtype);
  pmt->SetFormatType(&FORMAT_VideoInfo);
  pmt->SetTemporalCompression(FALSE);
  pmt->SetSampleSize(static_cast<ULONG>(ImageSize(f, w, h)));
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  if (!vih) return E_OUTOFMEMORY;
  const auto* in = m_pInput->CurrentMediaType().Format();
  if (m_pInput->CurrentMediaType().formattype == FORMAT_VideoInfo) {
    vih->AvgTimePerFrame = reinterpret_cast<const VIDEOINFOHEADER*>(in)->AvgTimePerFrame;
  } else if (m_pInput->CurrentMediaType().FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
    // Also serves the MPEG-2 video block that H.264 arrives in, as that block begins with a
    // VIDEOINFOHEADER2; the length test keeps the read inside the format block.
    vih->AvgTimePerFrame = reinterpret_cast<const VIDEOINFOHEADER2*>(in)->AvgTimePerFrame;
  }
  vih->rcSource = RECT{0, 0, w, h};
  vih->rcTarget = vih->rcSource;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = w;
  vih->bmiHeader.biHeight = h;  // positive: RGB rows bottom-up
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = f.bits;
  vih->bmiHeader.biCompression = f.compression;
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(ImageSize(f, w, h));
  return S_OK;
}

// The input type is not looked at, because the open codec already stands for it. The size must
// equal OutputSize, so downstream cannot ask for scaling by proposing another size; only the
// resize parameters do that.
HRESULT CVideoDecoder::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  if (mtOut->majortype != MEDIATYPE_Video || !FindOutput(mtOut->subtype)) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER* bmi = nullptr;
  if (mtOut->formattype == FORMAT_VideoInfo) {
    bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(mtOut->Format())->bmiHeader;
  } else if (mtOut->formattype == FORMAT_VideoInfo2) {
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(mtOut->Format())->bmiHeader;
  } else {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  int w = 0, h = 0;
  {
    CAutoLock lock(&m_paramLock);
    OutputSize(&w, &h);
  }
  return bmi->biWidth == w && (bmi->biHeight == h || bmi->biHeight == -h) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoDecoder::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* req) {
  const CMediaType& mt = m_pOutput->CurrentMediaType();
  const OutputFormat* f = FindOutput(mt.subtype);
  if (!f) return E_UNEXPECTED;
  int w = 0, h = 0;
  {
    CAutoLock lock(&m_paramLock);
    OutputSize(&w, &h);
  }
  // The lanes hold theirs while they convert; downstream keeps as many as before.
  req->cBuffers = std::max<LONG>(req->cBuffers, kDeliveryBuffers + ScaleLanes());
  // For 1280x720 in YV12 this is 921600 + 460800 + 64 = 1382464 bytes, unless downstream asked for
  // more.
  req->cbBuffer = std::max(req->cbBuffer, ImageSize(*f, w, h) + kScalerSlack);
  if (req->cbAlign <= 0) req->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(req, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may settle on other values than those requested, so success alone does not prove
  // the buffers are large enough.
  return actual.cbBuffer < req->cbBuffer ? E_FAIL : S_OK;
}

// Takes an output buffer, describes its planes, then either copies the picture or submits it to
// the lanes. The one reference from GetDeliveryBuffer is released exactly once: here on the copy
// and error paths, or in DeliverScaled, DeliverPending or DropPending once a lane has taken the
// sample.
HRESULT CVideoDecoder::DeliverFrame(AVFrame* frame) {
  const CMediaType& mt = m_pOutput->CurrentMediaType();
  const OutputFormat* f = FindOutput(mt.subtype);
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
  if (!f) return E_UNEXPECTED;
  // The output type is the decoder's own (GetMediaType), so its size is sane.
  int w = vih->bmiHeader.biWidth;
  int h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* buf = nullptr;
  out->GetPointer(&buf);
  LONG size = ImageSize(*f, w, h);
  if (out->GetSize() < size) {
    out->Release();
    return E_FAIL;
  }
  uint8_t* planes[4] = {};
  int strides[4] = {};
  if (f->pixfmt == AV_PIX_FMT_YUV420P) {
    // Rounded up, so that an odd last column or row still has its chroma sample.
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    planes[0] = buf;
    // FFmpeg's index 1 is U and 2 is V, so the indices run against the memory order. At 1280x720,
    // V starts at 921600 and U at 921600 + 640 * 360 = 1152000.
    planes[2] = buf + w * h;            // V comes second in YV12
    planes[1] = buf + w * h + cw * ch;  // then U
    strides[0] = w;
    strides[1] = strides[2] = cw;
  } else if (f->pixfmt == AV_PIX_FMT_YUYV422) {
    planes[0] = buf;
    strides[0] = w * 2;
  } else {
    int stride = (w * 3 + 3) & ~3;
    // The plane starts at the last row in memory and the negative stride walks back, so the
    // picture's top row lands at the end. With a 5x3 picture the stride is 16 and the top row
    // begins at byte 32.
    planes[0] = buf + (h - 1) * stride;  // bottom-up rows
    strides[0] = -stride;
  }
  out->SetActualDataLength(size);
  REFERENCE_TIME start = FrameStart(frame);
  if (start != AV_NOPTS_VALUE) {
    REFERENCE_TIME duration = frame->pkt_duration > 0 ? frame->pkt_duration : vih->AvgTimePerFrame;
    // With no known duration the sample still gets one unit, so that stop lies after start.
    REFERENCE_TIME stop = start + (duration > 0 ? duration : 1);
    out->SetTime(&start, &stop);
  }
  out->SetSyncPoint(TRUE);
  if (frame->format == AV_PIX_FMT_YUV420P && f->pixfmt == AV_PIX_FMT_YUV420P && frame->width == w &&
      frame->height == h) {
    // Same layout, same size: plane copies, without the scaler's per-line work, after the
    // pictures before it.
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    av_image_copy_plane(planes[0], strides[0], frame->data[0], frame->linesize[0], w, h);
    av_image_copy_plane(planes[1], strides[1], frame->data[1], frame->linesize[1], cw, ch);
    av_image_copy_plane(planes[2], strides[2], frame->data[2], frame->linesize[2], cw, ch);
    hr = DeliverPending();
    // If an earlier picture was refused, this one is not offered but only released.
    if (hr == S_OK) hr = m_pOutput->Deliver(out);
    out->Release();
    return hr;
  }
  // The sample travels as the tag, so that it comes back with its finished picture. What Submit
  // puts in done is a picture ready to go out, if there is one, and this frame's own sample may
  // follow only on a later call or in DeliverPending.
  const CScaleLanes::Target target{
      {planes[0], planes[1], planes[2], planes[3]}, {strides[0], strides[1], strides[2], strides[3]}, w, h, f->pixfmt};
  CScaleLanes::Finished done;
  if (!m_lanes.Submit(frame, target, out, &done)) {
    // The lanes did not take the sample, so it is still ours to release. A finished picture may
    // have come back all the same and is delivered before the failure is reported.
    out->Release();
    hr = DeliverScaled(done);
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  return DeliverScaled(done);
}

// A null tag means no picture was ready, which is no error. A failed conversion is released
// undelivered and reported as E_FAIL.
HRESULT CVideoDecoder::DeliverScaled(const CScaleLanes::Finished& done) {
  auto* sample = static_cast<IMediaSample*>(done.tag);
  if (!sample) return S_OK;
  const HRESULT hr = done.ok ? m_pOutput->Deliver(sample) : E_FAIL;
  sample->Release();
  return hr;
}

HRESULT CVideoDecoder::DeliverPending() {
  HRESULT first = S_OK;
  CScaleLanes::Finished done;
  while (m_lanes.Next(&done)) {
    // After a refusal the rest is still taken back, so that no sample stays held.
    if (first == S_OK) {
      first = DeliverScaled(done);
    } else {
      static_cast<IMediaSample*>(done.tag)->Release();
    }
  }
  return first;
}

// Empties the lanes like DeliverPending, but releases the samples without sending them on.
void CVideoDecoder::DropPending() {
  CScaleLanes::Finished done;
  while (m_lanes.Next(&done)) static_cast<IMediaSample*>(done.tag)->Release();
}

// ---- audio

CAudioDecoder::CAudioDecoder(LPUNKNOWN pUnk, HRESULT*) : CAvDecoder("audio decoder", pUnk, CLSID_LAVAudioDecoder) {}

CAudioDecoder::~CAudioDecoder() { swr_free(&m_swr); }

CUnknown* CAudioDecoder::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CAudioDecoder(pUnk, phr);
}

STDMETHODIMP CAudioDecoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_ILAVAudioSettings) return GetInterface(static_cast<ILAVAudioSettings*>(this), ppv);
  return CAvDecoder::NonDelegatingQueryInterface(riid, ppv);
}

// Offers a single type, 16-bit PCM with the codec's own rate and channel count, so both must
// already be known from the input type.
HRESULT CAudioDecoder::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (!m_codec) return E_UNEXPECTED;
  int channels = m_codec->ch_layout.nb_channels;
  if (channels <= 0 || m_codec->sample_rate <= 0) return E_UNEXPECTED;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_PCM);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(pmt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  if (!wfx) return E_OUTOFMEMORY;
  wfx->wFormatTag = WAVE_FORMAT_PCM;
  wfx->nChannels = static_cast<WORD>(channels);
  wfx->nSamplesPerSec = static_cast<DWORD>(m_codec->sample_rate);
  wfx->wBitsPerSample = 16;
  // Two bytes for each channel: stereo gives 4, and at 48000 Hz the byte rate below becomes
  // 192000.
  wfx->nBlockAlign = static_cast<WORD>(2 * channels);
  wfx->nAvgBytesPerSec = wfx->nBlockAlign * wfx->nSamplesPerSec;
  wfx->cbSize = 0;
  pmt->SetSampleSize(wfx->nBlockAlign);
  return S_OK;
}

// Compares with the one offered type as a whole, so another rate, channel count or sample size is
// refused.
HRESULT CAudioDecoder::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  CMediaType mine;
  if (GetMediaType(0, &mine) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  return mine == *mtOut ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioDecoder::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* req) {
  req->cBuffers = std::max<LONG>(req->cBuffers, 16);
  // 262144 bytes hold 65536 stereo sample frames; a longer result is spread over several buffers
  // by DeliverFrame.
  req->cbBuffer = std::max<LONG>(req->cbBuffer, 1 << 18);
  if (req->cbAlign <= 0) req->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(req, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < req->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CAudioDecoder::DeliverFrame(AVFrame* frame) {
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(m_pOutput->CurrentMediaType().Format());
  int channels = wfx->nChannels;
  // The output side is fixed by the connected type, but a stream may change its rate, format or
  // channel count midway. The resampler is then rebuilt for the new input, and downstream sees no
  // change.
  if (!m_swr || m_swrRate != frame->sample_rate || m_swrFormat != frame->format ||
      m_swrChannels != frame->ch_layout.nb_channels) {
    swr_free(&m_swr);
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels);
    int r = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(wfx->nSamplesPerSec),
                                &frame->ch_layout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                nullptr);
    av_channel_layout_uninit(&outLayout);
    if (r < 0 || swr_init(m_swr) < 0) {
      // Leaves m_swr null, so the next frame tries the setup again instead of using a half-built
      // context.
      swr_free(&m_swr);
      return E_FAIL;
    }
    m_swrRate = frame->sample_rate;
    m_swrFormat = frame->format;
    m_swrChannels = frame->ch_layout.nb_channels;
  }
  REFERENCE_TIME start = FrameStart(frame);
  // extended_data is used because frame->data has room for only 8 planes, and planar audio has one
  // for each channel.
  const uint8_t** in = const_cast<const uint8_t**>(frame->extended_data);
  int inCount = frame->nb_samples;
  // Converted output goes out in as many samples as it needs.
  for (;;) {
    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* buf = nullptr;
    out->GetPointer(&buf);
    // Counted in sample frames, not bytes, as swr_convert expects. Interleaved output has a single
    // plane, so the address of buf serves as its plane list.
    int capacity = out->GetSize() / (2 * channels);
    int got = swr_convert(m_swr, &buf, capacity, in, inCount);
    in = nullptr;
    // The input is handed over once; later rounds pass none and only collect what swresample still
    // holds.
    inCount = 0;
    // Zero is a normal end, reached for instance when the round before filled its buffer exactly;
    // the unused buffer goes back undelivered.
    if (got <= 0) {
      out->Release();
      return got < 0 ? E_FAIL : S_OK;
    }
    out->SetActualDataLength(got * 2 * channels);
    if (start != AV_NOPTS_VALUE) {
      // 1024 frames at 48000 Hz last 213333 units. The next buffer of the same frame starts where
      // this one stops, so there is no gap between them.
      REFERENCE_TIME stop = start + av_rescale(got, kUnitsPerSecond, wfx->nSamplesPerSec);
      out->SetTime(&start, &stop);
      start = stop;
    }
    out->SetSyncPoint(TRUE);
    hr = m_pOutput->Deliver(out);
    out->Release();
    if (hr != S_OK) return hr;
    // A buffer left partly empty shows that nothing more is waiting; a full one calls for another
    // round.
    if (got < capacity) return S_OK;
  }
}
