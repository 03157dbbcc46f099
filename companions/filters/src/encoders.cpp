/*
 * Turns raw pictures or 16-bit PCM into H.264, MPEG-2 or AAC packets through libavcodec, with one
 * filter class serving four kinds. Settings are stored first; connecting the input then opens the
 * codec from them and builds the output types, so the output side can only be negotiated after the
 * input. Receive hands each sample to SendFrame, audio by way of a converter and a FIFO, and
 * DeliverPackets pushes whatever the codec has ready downstream on the same thread. An open
 * m_codec is the shared state that refuses new settings and admits types and samples.
 */
#include "encoders.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

// The marker wins over a set rate, and a set rate over the source's. A set value of 0, below 0 or
// from 1000 up counts as not set. For example, 23.976 becomes 2997/125, while a source of 0/1 is
// passed over and ends at 25/1.
AVRational EncoderFrameRate(double set, bool marker, AVRational source) {
  if (marker) return AVRational{30000, 1001};
  if (set > 0 && set < 1000) return av_d2q(set, 100000);
  if (source.num > 0 && source.den > 0) return source;
  return AVRational{25, 1};
}

CAvEncoder::CAvEncoder(LPUNKNOWN pUnk, EncoderKind kind, REFCLSID clsid)
    : CTransformFilter("encoder", pUnk, clsid), m_kind(kind) {
  m_packet = av_packet_alloc();
  m_frame = av_frame_alloc();
  // 77 is Main in H.264. The other kinds keep 0, which is also the one value SetProfile takes for
  // AAC.
  if (kind == EncoderKind::H264V4 || kind == EncoderKind::H264Ipp) m_profile = 77;
}

CAvEncoder::~CAvEncoder() {
  Close();
  // The packet and the frame outlive each codec: Close leaves them alone so that a later Open can
  // use them again, and they go only with the filter.
  av_packet_free(&m_packet);
  av_frame_free(&m_frame);
}

CUnknown* CAvEncoder::CreateV4(LPUNKNOWN pUnk, HRESULT*) {
  return new (std::nothrow) CAvEncoder(pUnk, EncoderKind::H264V4, CLSID_QviH264V4Encoder);
}
CUnknown* CAvEncoder::CreateIpp(LPUNKNOWN pUnk, HRESULT*) {
  return new (std::nothrow) CAvEncoder(pUnk, EncoderKind::H264Ipp, CLSID_QviIppH264Encoder);
}
CUnknown* CAvEncoder::CreateMpeg2(LPUNKNOWN pUnk, HRESULT*) {
  return new (std::nothrow) CAvEncoder(pUnk, EncoderKind::Mpeg2, CLSID_UmcMpeg2Encoder);
}
CUnknown* CAvEncoder::CreateIppAac(LPUNKNOWN pUnk, HRESULT*) {
  return new (std::nothrow) CAvEncoder(pUnk, EncoderKind::Aac, CLSID_IppAacEncoder);
}

STDMETHODIMP CAvEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  switch (m_kind) {
    case EncoderKind::H264V4:
      // The class has several interface bases, each with its own table of methods, so the cast
      // must name the one asked for; a plain `this` would hand out the wrong table.
      if (riid == IID_IQviH264V4Encoder) return GetInterface(static_cast<IQviH264V4Encoder*>(this), ppv);
      break;
    case EncoderKind::H264Ipp:
      if (riid == IID_IQviUmcH264Encoder) return GetInterface(static_cast<IQviUmcH264Encoder*>(this), ppv);
      break;
    case EncoderKind::Mpeg2:
      if (riid == IID_IUmcMpeg2Encoder) return GetInterface(static_cast<IUmcMpeg2Encoder*>(this), ppv);
      break;
    case EncoderKind::Aac:
      if (riid == IID_IAacEncoder) return GetInterface(static_cast<IAacEncoder*>(this), ppv);
      break;
  }
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// ---- settings

HRESULT CAvEncoder::Settable() {
  CAutoLock lock(&m_csFilter);
  // An open codec has already taken its settings, so they stay fixed until Close frees it, for
  // instance when the input disconnects.
  return m_codec ? E_FAIL : S_OK;
}

// One setting: refused once the codec is open or when `valid` is false, else stored.
template <class Store>
HRESULT CAvEncoder::Set(bool valid, Store store) {
  // Asked before `valid`, so a bad value given to an open codec returns E_FAIL, not E_INVALIDARG.
  HRESULT hr = Settable();
  if (FAILED(hr)) return hr;
  if (!valid) return E_INVALIDARG;
  // Open holds this lock while it copies the settings into the codec, so a store can't land
  // halfway through its reading.
  CAutoLock lock(&m_settingsLock);
  store();
  return S_OK;
}

STDMETHODIMP CAvEncoder::SetFrameRate(int32_t rate, BOOL) {
  return Set(true, [&] {
    // A rate of 25 clears the marker and stores 25; a rate of 100 sets the marker and stores 0, so
    // no earlier rate stays behind it. Zero and negative rates are accepted and later count as not
    // set.
    m_fpsMarker = rate == 100;
    m_fps = m_fpsMarker ? 0 : rate;
  });
}

STDMETHODIMP CAvEncoder::SetFrameRate(double fps) {
  return Set(true, [&] {
    m_fpsMarker = fps == 1000.0;
    m_fps = m_fpsMarker ? 0 : fps;
  });
}

STDMETHODIMP CAvEncoder::SetIdrInterval(int32_t frames) {
  // Zero is valid and leaves the interval to Open, which then works it out from the frame rate.
  return Set(frames >= 0, [&] { m_gop = frames; });
}

STDMETHODIMP CAvEncoder::SetBitrate(int32_t bitsPerSecond) {
  // Zero is valid too: Open then leaves the codec context's own default bit rate in place.
  return Set(bitsPerSecond >= 0, [&] { m_bitrate = bitsPerSecond; });
}

STDMETHODIMP CAvEncoder::SetProfile(int32_t profile) {
  // H.264: Baseline, Main, High. AAC: only AAC-LC here (FFmpeg's encoder has no SBR).
  const bool ok = m_kind == EncoderKind::Aac ? profile == 0 : (profile == 66 || profile == 77 || profile == 100);
  return Set(ok, [&] { m_profile = profile; });
}

STDMETHODIMP CAvEncoder::SetThreads(int32_t threads) {
  return Set(true, [&] { m_threads = threads < 0 ? 1 : threads; });  // 0: libavcodec chooses
}

STDMETHODIMP CAvEncoder::SetPictureSize(int32_t width, int32_t height, int32_t, int32_t, bool) {
  HRESULT hr = Settable();
  if (FAILED(hr)) return hr;
  // The decoder in front scales (the loader wrote its size back): the encoder takes the
  // picture it is given, so a size is only checked.
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 ? S_OK : E_INVALIDARG;
}

// ---- types

HRESULT CAvEncoder::CheckInputType(const CMediaType* mt) {
  // This test comes before the casts here and in Open, which read fields straight from the format
  // block without looking at its length.
  if (!IsFormatBlockValid(*mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (Video()) {
    if (mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_YV12) return VFW_E_TYPE_NOT_ACCEPTED;
    return mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_VideoInfo2 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM || mt->formattype != FORMAT_WaveFormatEx)
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->Format());
  // ReceiveAudio counts two bytes per channel and sets the converter up for signed 16-bit input,
  // so other sample sizes have to be refused here.
  return wf->wBitsPerSample == 16 && wf->nChannels >= 1 && wf->nChannels <= 2 && wf->nSamplesPerSec > 0
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAvEncoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
  if (direction != PINDIR_INPUT) return S_OK;
  // The codec opens while the pins connect, not when streaming starts, because the output types
  // are built from the opened codec's parameters. A failure in Open is returned as the failure to
  // set the type.
  return Open(*pmt);
}

HRESULT CAvEncoder::BreakConnect(PIN_DIRECTION dir) {
  // Losing the output leaves the codec open, so the same types can be offered to another input
  // pin.
  if (dir == PINDIR_INPUT) Close();
  return S_OK;
}

HRESULT CAvEncoder::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  // Close does not clear the stored types, so this test is what keeps those of an earlier
  // connection from being matched.
  if (!m_codec) return VFW_E_TYPE_NOT_ACCEPTED;
  // Only an MPEG-2 Open gives m_altType a video major type; for the other kinds it stays empty and
  // can't match.
  const bool alt = m_altType.majortype == MEDIATYPE_Video && mtOut->subtype == m_altType.subtype;
  return mtOut->subtype == m_outType.subtype || alt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAvEncoder::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (!m_codec) return E_UNEXPECTED;
  if (iPosition == 0) return pMediaType->Set(m_outType);
  if (iPosition == 1 && m_altType.majortype == MEDIATYPE_Video) return pMediaType->Set(m_altType);
  return VFW_S_NO_MORE_ITEMS;
}

HRESULT CAvEncoder::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  pprop->cBuffers = std::max<LONG>(pprop->cBuffers, 4);
  // One packet must fit in one buffer, or DeliverPackets fails. Three bytes a pixel is twice the
  // raw YV12 size: 720x576 asks for 1,244,160 bytes against 622,080. Small pictures are lifted to
  // 65,536, as 160x120 would give only 57,600.
  pprop->cbBuffer = Video() ? std::max<LONG>(m_width * m_height * 3, 1 << 16) : (1 << 16);
  pprop->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAllocator->SetProperties(pprop, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties can succeed and still grant less than was asked, so the size it reports is
  // compared.
  return actual.cbBuffer < pprop->cbBuffer ? E_FAIL : S_OK;
}

// ---- the codec

HRESULT CAvEncoder::Open(const CMediaType& input) {
  Close();
  const char* name = m_kind == EncoderKind::Mpeg2 ? "mpeg2video" : m_kind == EncoderKind::Aac ? "aac" : "libx264";
  // Looking up by name pins the implementation. FFmpeg has libx264 only when built with it;
  // without it the input type is refused.
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return VFW_E_TYPE_NOT_ACCEPTED;
  m_codec = avcodec_alloc_context3(codec);
  if (!m_codec) return E_OUTOFMEMORY;
  CAutoLock settings(&m_settingsLock);
  // The codec counts in the units of the sample times, so H.264 and audio times need no
  // conversion. MPEG-2 replaces this time base further down.
  m_codec->time_base = kUnits;
  m_codec->pkt_timebase = kUnits;
  if (m_bitrate > 0) m_codec->bit_rate = m_bitrate;
  m_codec->thread_count = m_threads;
  if (Video()) {
    const BITMAPINFOHEADER& bmi = input.formattype == FORMAT_VideoInfo2
                                      ? reinterpret_cast<const VIDEOINFOHEADER2*>(input.Format())->bmiHeader
                                      : reinterpret_cast<const VIDEOINFOHEADER*>(input.Format())->bmiHeader;
    const REFERENCE_TIME avg = input.formattype == FORMAT_VideoInfo2
                                   ? reinterpret_cast<const VIDEOINFOHEADER2*>(input.Format())->AvgTimePerFrame
                                   : reinterpret_cast<const VIDEOINFOHEADER*>(input.Format())->AvgTimePerFrame;
    m_width = bmi.biWidth;
    // A negative height only tells the row order in a bitmap header; the encoder needs the size
    // alone.
    m_height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    // 4:2:0 chroma has half the width and half the height, so both must be even.
    if (m_width <= 0 || m_height <= 0 || m_width % 2 || m_height % 2) {
      Close();
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    m_codec->width = m_width;
    m_codec->height = m_height;
    m_codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // The average time is in 100 ns units: 400000 gives 25 frames a second. When it is missing,
    // 0/1 makes EncoderFrameRate go on to its default.
    const AVRational source = avg > 0 ? av_d2q(1e7 / static_cast<double>(avg), 100000) : AVRational{0, 1};
    m_codec->framerate = EncoderFrameRate(m_fps, m_fpsMarker, source);
    // MPEG-2 counts time in frames of one of its own rates (ISO/IEC 13818-2 6.3.3 frame_rate_code).
    if (m_kind == EncoderKind::Mpeg2) m_codec->time_base = av_inv_q(m_codec->framerate);
    // Without a set interval a key frame comes about every two seconds: 50 frames at 25/1, and 59
    // at 30000/1001, as the division cuts off the fraction.
    m_codec->gop_size = m_gop > 0 ? m_gop : 2 * m_codec->framerate.num / std::max(1, m_codec->framerate.den);
    m_codec->max_b_frames = 0;
    if (m_kind != EncoderKind::Mpeg2) {
      av_opt_set(m_codec->priv_data, "profile", m_profile == 66 ? "baseline" : m_profile == 100 ? "high" : "main", 0);
      av_opt_set(m_codec->priv_data, "preset", "veryfast", 0);
      // The parameter sets go into the type's sequence header, where the writers take them.
      m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
  } else {
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(input.Format());
    m_codec->sample_rate = static_cast<int>(wf->nSamplesPerSec);
    av_channel_layout_default(&m_codec->ch_layout, wf->nChannels);
    m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig for the type
  }
  if (avcodec_open2(m_codec, codec, nullptr) < 0) {
    Close();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (!Video()) {
    // Rate and layout are the same on both sides, so the converter only turns interleaved 16-bit
    // samples into planar float and their number stays the same.
    AVChannelLayout in{};
    av_channel_layout_default(&in, m_codec->ch_layout.nb_channels);
    if (swr_alloc_set_opts2(&m_swr, &m_codec->ch_layout, AV_SAMPLE_FMT_FLTP, m_codec->sample_rate, &in,
                            AV_SAMPLE_FMT_S16, m_codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(m_swr) < 0) {
      Close();
      return E_FAIL;
    }
    // The codec's frame size is known only after avcodec_open2. Four frames is just a starting
    // size, as the FIFO grows when more is written.
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_codec->ch_layout.nb_channels, m_codec->frame_size * 4);
    if (!m_fifo) {
      Close();
      return E_OUTOFMEMORY;
    }
  }
  // The output type: MPEG-2 as the TS writer takes it, else as the sources' mapping gives it.
  m_outType.InitMediaType();
  // Both types are emptied on every Open, so nothing of an earlier input stays in them.
  // GetMediaType and CheckTransform take an empty m_altType to mean there is no second type.
  m_altType.InitMediaType();
  if (m_kind == EncoderKind::Mpeg2) {
    m_outType.SetType(&MEDIATYPE_Video);
    m_outType.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    m_outType.SetFormatType(&FORMAT_MPEG2Video);
    m_outType.SetTemporalCompression(TRUE);
    auto* info =
        reinterpret_cast<MPEG2VIDEOINFO*>(m_outType.AllocFormatBuffer(static_cast<ULONG>(kMpeg2VideoInfoFixed)));
    if (!info) return E_OUTOFMEMORY;
    std::memset(info, 0, kMpeg2VideoInfoFixed);
    info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->hdr.bmiHeader.biWidth = m_width;
    info->hdr.bmiHeader.biHeight = m_height;
    info->hdr.dwBitRate = static_cast<DWORD>(m_codec->bit_rate);
    // The rate is turned over into a duration and rounded to the nearest unit: 30000/1001 gives
    // 333667.
    info->hdr.AvgTimePerFrame = av_rescale(kUnitsPerSecond, m_codec->framerate.den, m_codec->framerate.num);
    info->dwProfile = 4;  // Main
    info->dwLevel = 8;
  }
  // The codec's parameters through the mapping the sources use (for MPEG-2 the second type).
  CMediaType& mapped = m_kind == EncoderKind::Mpeg2 ? m_altType : m_outType;
  // MediaTypeFromStream wants an AVStream, so a temporary context is made just to hold one.
  // Freeing the context frees the stream with it, and null is accepted if the allocation failed.
  AVFormatContext* holder = avformat_alloc_context();
  AVStream* st = holder ? avformat_new_stream(holder, nullptr) : nullptr;
  bool ok = st && avcodec_parameters_from_context(st->codecpar, m_codec) >= 0;
  if (ok) {
    st->time_base = kUnits;
    st->avg_frame_rate = m_codec->framerate;
    ok = MediaTypeFromStream(st, &mapped);
  }
  avformat_free_context(holder);
  if (!ok) {
    Close();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

// Can be called at any stage, also twice or after a half-finished Open. The FFmpeg calls taking an
// address accept null and clear the pointer; av_audio_fifo_free does not clear it, so that is done
// by hand.
void CAvEncoder::Close() {
  avcodec_free_context(&m_codec);
  swr_free(&m_swr);
  if (m_fifo) av_audio_fifo_free(m_fifo);
  m_fifo = nullptr;
  m_samplesOut = 0;
  // -1 means no audio has come yet, so the next sample sets the start time again.
  m_audioStart = -1;
}

HRESULT CAvEncoder::DeliverPackets() {
  for (;;) {
    int r = avcodec_receive_packet(m_codec, m_packet);
    // EAGAIN means the codec wants more input first, EOF that it is fully drained. Both are normal
    // ends of the loop.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
    if (r < 0) return E_FAIL;
    av_packet_rescale_ts(m_packet, m_codec->time_base, kUnits);
    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) {
      av_packet_unref(m_packet);
      return hr;
    }
    BYTE* buf = nullptr;
    out->GetPointer(&buf);
    if (out->GetSize() < m_packet->size) {
      out->Release();
      av_packet_unref(m_packet);
      return E_FAIL;
    }
    std::memcpy(buf, m_packet->data, static_cast<size_t>(m_packet->size));
    out->SetActualDataLength(m_packet->size);
    // A packet without a duration still gets a stop time one unit after its start.
    REFERENCE_TIME start = m_packet->pts, stop = m_packet->pts + std::max<int64_t>(m_packet->duration, 1);
    out->SetTime(&start, &stop);
    out->SetSyncPoint((m_packet->flags & AV_PKT_FLAG_KEY) ? TRUE : FALSE);
    av_packet_unref(m_packet);
    hr = m_pOutput->Deliver(out);
    out->Release();
    // S_FALSE from downstream also ends the loop and goes back to the caller, so upstream learns
    // that no more samples are wanted.
    if (hr != S_OK) return hr;
  }
}

HRESULT CAvEncoder::SendFrame(AVFrame* frame) {
  int r = avcodec_send_frame(m_codec, frame);
  // EAGAIN here means the codec's output must be taken before it accepts more. The frame was not
  // consumed, so the same one is offered again after the packets have gone out.
  if (r == AVERROR(EAGAIN)) {
    HRESULT hr = DeliverPackets();
    if (hr != S_OK) return hr;
    r = avcodec_send_frame(m_codec, frame);
  }
  if (r < 0 && r != AVERROR_EOF) return E_FAIL;
  return DeliverPackets();
}

HRESULT CAvEncoder::ReceiveAudio(const BYTE* data, LONG len, REFERENCE_TIME start, bool timed) {
  const int channels = m_codec->ch_layout.nb_channels;
  // Bytes beyond the last whole sample are dropped: 4098 bytes of stereo give 1024 samples per
  // channel.
  const int in_samples = len / (2 * channels);
  if (m_audioStart < 0) m_audioStart = timed ? start : 0;
  uint8_t** planes = nullptr;
  if (av_samples_alloc_array_and_samples(&planes, nullptr, channels, in_samples + 32, AV_SAMPLE_FMT_FLTP, 0) < 0)
    return E_OUTOFMEMORY;
  const uint8_t* in[1] = {data};
  const int got = swr_convert(m_swr, planes, in_samples + 32, in, in_samples);
  if (got > 0) av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(planes), got);
  // All channels share one block that starts at planes[0], and the pointer array is an allocation
  // of its own, hence two frees.
  av_freep(&planes[0]);
  av_freep(&planes);
  HRESULT hr = S_OK;
  // The encoder takes frames of exactly its own size, and the rest waits for the next call. With
  // 1024 a frame, 2500 samples make two frames and leave 452.
  while (hr == S_OK && av_audio_fifo_size(m_fifo) >= m_codec->frame_size) {
    av_frame_unref(m_frame);
    m_frame->nb_samples = m_codec->frame_size;
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
    m_frame->sample_rate = m_codec->sample_rate;
    if (av_frame_get_buffer(m_frame, 0) < 0) return E_OUTOFMEMORY;
    av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->data), m_codec->frame_size);
    // The time comes from the total count, not from adding rounded frame durations, so rounding
    // errors don't pile up. At 48000 Hz the second frame of 1024 starts 213333 units after the
    // first.
    m_frame->pts = m_audioStart + av_rescale(m_samplesOut, kUnitsPerSecond, m_codec->sample_rate);
    m_samplesOut += m_codec->frame_size;
    hr = SendFrame(m_frame);
  }
  return hr;
}

HRESULT CAvEncoder::Receive(IMediaSample* pSample) {
  if (!m_codec) return VFW_E_WRONG_STATE;
  AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
  if (props->dwStreamId != AM_STREAM_MEDIA) return S_OK;
  BYTE* data = nullptr;
  pSample->GetPointer(&data);
  const LONG len = pSample->GetActualDataLength();
  const bool timed = (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
  if (!Video()) return len > 0 ? ReceiveAudio(data, len, props->tStart, timed) : S_OK;
  const int cw = m_width / 2, ch = m_height / 2;
  // For 720x576 a whole picture is 414,720 luma bytes plus twice 103,680 for chroma. A shorter
  // sample is skipped with S_OK, so the stream goes on.
  if (len < m_width * m_height + 2 * cw * ch) return S_OK;  // not a whole picture
  av_frame_unref(m_frame);
  m_frame->format = AV_PIX_FMT_YUV420P;
  m_frame->width = m_width;
  m_frame->height = m_height;
  // YV12 as it lies in the sample: Y, then V, then U.
  m_frame->data[0] = data;
  // FFmpeg's planar order is Y, U, V, so the plane that comes second in memory goes to data[2].
  // The pointers only borrow the sample's memory; as the frame owns no buffer, avcodec_send_frame
  // copies the picture.
  m_frame->data[2] = data + m_width * m_height;
  m_frame->data[1] = data + m_width * m_height + cw * ch;
  m_frame->linesize[0] = m_width;
  m_frame->linesize[1] = m_frame->linesize[2] = cw;
  m_frame->pts = timed ? av_rescale_q(props->tStart, kUnits, m_codec->time_base) : AV_NOPTS_VALUE;
  return SendFrame(m_frame);
}

HRESULT CAvEncoder::EndOfStream() {
  {
    CAutoLock lock(&m_csReceive);
    // Draining comes before the end of stream is passed on, so the last packets arrive ahead of
    // it. The lock keeps a Receive on another thread out of the codec meanwhile.
    if (m_codec) SendFrame(nullptr);
  }
  return m_pOutput->DeliverEndOfStream();
}

// Passed on without taking m_csReceive: a Receive blocked downstream may be holding that lock
// until the flush lets it go.
HRESULT CAvEncoder::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }

HRESULT CAvEncoder::EndFlush() {
  {
    // After a seek the codec starts again from its settings and the current input type.
    CAutoLock lock(&m_csReceive);
    // Reopening throws away frames still in the codec and samples still in the FIFO, and the next
    // audio sample sets a new start time.
    if (m_codec) Open(m_pInput->CurrentMediaType());
  }
  return m_pOutput->DeliverEndFlush();
}
