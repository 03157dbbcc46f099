/*
 * Wraps an H.264 encoder as a DirectShow transform filter: YUY2 or YV12 pictures go in, coded
 * pictures go downstream. The encoder opens when the input pin connects, because the output type
 * must carry its SPS and PPS. Receive fits frame times to the job's rate, EncodePicture parks an
 * output sample in m_mapPending under its buffer address and calls the encoder, and the callback
 * ends in DeliverPicture, which takes that sample back and sends it on. m_csEncoder guards the
 * encoder and m_mtxPending the map; DeliverPicture takes just the latter, so it can run while
 * another thread drains under m_csEncoder. A drained encoder must be replaced through
 * ReopenEncoder before it codes again.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <set>
#include <thread>

#include "h264kernels/KernelTable.h"
#include "marvolt_filter.h"
#include "packed_yuv.h"
#include "tswriter/media_sample_ex.h"

using namespace marvolt;

namespace {

// The values SetPreset accepts; InitializeEncoder passes the chosen one on unchanged as
// encoder_option.
const std::set<int> g_PresetSet = {201, 72, 0, 32};
// Reference times count units of 100 ns, so an AvgTimePerFrame of 400000 means 25 pictures per
// second.
constexpr double kUnitsPerSecond = 10000000.0;
constexpr size_t kParameterSetBuffer = 1024;
// The encoder's own limit on picture workers.
constexpr unsigned kMaxEncoderThreads = 16;
// The lowest byte comes first in memory: 0x48 is 'H', then 0x32, 0x36 and 0x34 are '2', '6' and
// '4'.
constexpr DWORD kFourccH264 = 0x34363248;  // "H264"

// The video header of an input type: its bitmap header and frame duration; false for any other
// format type.
bool VideoHeader(const CMediaType& mt, const BITMAPINFOHEADER** bmi, REFERENCE_TIME* avgTimePerFrame) {
  // The length is tested before the cast, so a format block too short for its header ends in false
  // and is not read past its end. The returned bitmap header points into mt's own block and lives
  // no longer than that block.
  if (mt.formattype == FORMAT_VideoInfo2 && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format());
    *bmi = &vih->bmiHeader;
    *avgTimePerFrame = vih->AvgTimePerFrame;
    return true;
  }
  if (mt.formattype == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    *bmi = &vih->bmiHeader;
    *avgTimePerFrame = vih->AvgTimePerFrame;
    return true;
  }
  return false;
}

// A negative height marks a top-down picture. It is widened to 64 bits before the sign change
// because the smallest LONG has no positive counterpart: -2147483648 becomes 2147483648, and -480
// becomes 480.
unsigned AbsHeight(LONG height) { return static_cast<unsigned>(height < 0 ? -static_cast<int64_t>(height) : height); }

void LogParam(const brolH264Param& p) {
  DbgLog((LOG_CUSTOM1, 2,
          "init param= \nwidth= %d, height= %d\ncrop_width= %d, crop_height= %d\nfps= %lf\nidr_interval= "
          "%d\ntwo_pass_encoding_mode= %d\ncbr_flag= %d\nbps= %d\nQP= %d\nchroma_QP_offset= %d\nmax_slice_len= "
          "%d\nnum_ref_frames= %d\nlevel= %d\nstart_code= %d\nencoder_option= %d\ncsp= %d\ndeblock_off= %d\nrc_type= "
          "%d\nnum_of_thread= %d",
          p.width, p.height, p.crop_width, p.crop_height, p.fps, p.idr_interval, p.two_pass_encoding_mode, p.cbr_flag,
          p.bps, p.QP, p.chroma_QP_offset, p.max_slice_len, p.num_ref_frames, p.level, p.start_code, p.encoder_option,
          p.csp, p.deblock_off, p.rc_type, p.num_of_thread));
}

}  // namespace

CMarvolt::CMarvolt(LPUNKNOWN pUnk) : CTransformFilter("QVI H264 Encoder", pUnk, CLSID_Marvolt) {}

// Closing the encoder here lets its last callbacks run while the map and the other members that
// DeliverPicture uses still exist.
CMarvolt::~CMarvolt() { ReleaseEncoder(); }

CUnknown* CMarvolt::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  // The nothrow form turns a failed allocation into E_OUTOFMEMORY, so no bad_alloc crosses the COM
  // boundary.
  auto* filter = new (std::nothrow) CMarvolt(pUnk);
  if (phr != nullptr) *phr = filter != nullptr ? S_OK : E_OUTOFMEMORY;
  return filter;
}

STDMETHODIMP CMarvolt::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // IMarvolt is answered here because the base class knows nothing of it; everything else is left
  // to the base class.
  if (riid == IID_IMarvolt) return GetInterface(static_cast<IMarvolt*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------------------------
// IMarvolt

STDMETHODIMP CMarvolt::SetFrameRate(double fps) {
  CAutoLock lock(&m_csEncoder);
  // An open encoder already works with the rate it was given, and Receive paces frames by
  // m_dUserFps, so the two must not drift apart. The setters with this test have to be called
  // before the input pin connects.
  if (IsOpen()) return E_FAIL;
  DbgLog((LOG_CUSTOM1, 3, "SetFrameRate= %lf", fps));
  m_dUserFps = fps;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetIdrInterval(int frames) {
  CAutoLock lock(&m_csEncoder);
  if (IsOpen()) return E_FAIL;
  DbgLog((LOG_CUSTOM1, 3, "SetIdrInterval= %d", frames));
  // Zero makes InitializeEncoder choose the interval itself, about one IDR picture per second.
  m_nIdrInterval = frames;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetReservedValue(int value) {
  CAutoLock lock(&m_csEncoder);
  if (IsOpen()) return E_FAIL;
  m_nReservedValue = value;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetBitrate(int bitsPerSecond) {
  CAutoLock lock(&m_csEncoder);
  if (IsOpen()) return E_FAIL;
  m_nBitrate = bitsPerSecond;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetProfile(int profileIdc) {
  CAutoLock lock(&m_csEncoder);
  if (IsOpen()) return E_FAIL;
  // 66 is the profile_idc of H.264 Baseline, the one profile accepted; BuildOutputType writes it
  // into the output type.
  if (profileIdc != 66) return E_INVALIDARG;
  m_nProfile = 66;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetReservedFlag(int value) {
  CAutoLock lock(&m_csEncoder);
  if (IsOpen()) return E_FAIL;
  m_bReservedFlag = static_cast<BYTE>(value & 0xFF);
  return S_OK;
}

STDMETHODIMP CMarvolt::SetSize(unsigned width, unsigned height) {
  // Both sides must be even because 4:2:0 chroma has half the width and half the height. The size
  // is read at the next input connection, where it has to equal the source's size: it acts as a
  // demand on the source and scales nothing.
  if (width % 2 != 0 || height % 2 != 0 || width < 64 || height < 64) return E_INVALIDARG;
  CAutoLock lock(&m_csEncoder);
  m_nWidth = width;
  m_nHeight = height;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetPreset(int preset) {
  if (g_PresetSet.count(preset) == 0) return E_INVALIDARG;
  CAutoLock lock(&m_csEncoder);
  m_nPreset = preset;
  return S_OK;
}

STDMETHODIMP CMarvolt::SetThreadCount(int threads) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  // InitializeEncoder later lowers the number to one worker per 80 rows and at most 16, so 720
  // rows allow 9.
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  CAutoLock lock(&m_csEncoder);
  m_nThreadCount = threads;
  return S_OK;
}

brolH264Param CMarvolt::OpenParam() {
  CAutoLock lock(&m_csEncoder);
  return m_param;
}

size_t CMarvolt::PendingCount() {
  // Counts the output samples the encoder still holds, that is, those whose callback has not yet
  // taken them.
  std::lock_guard<std::mutex> lock(m_mtxPending);
  return m_mapPending.size();
}

// ---------------------------------------------------------------------------------------------
// Types and connection

HRESULT CMarvolt::CheckInputType(const CMediaType* mtIn) {
  DbgLog((LOG_CUSTOM1, 2, "CQviX264Encoder::CheckInputType"));
  // Only the major type and pixel layout are judged here. The format block and the picture size
  // are checked when the pins connect, in InitializeEncoder.
  if (mtIn->majortype == MEDIATYPE_Video &&
      (mtIn->subtype == MEDIASUBTYPE_YUY2 || mtIn->subtype == MEDIASUBTYPE_YV12)) {
    if (*mtIn == m_mtIn) DbgLog((LOG_CUSTOM1, 3, "\tThe same media type"));
    return S_OK;
  }
  DbgLog((LOG_ERROR, 1, "\tVFW_E_TYPE_NOT_ACCEPTED"));
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMarvolt::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  // There is a single output type, the one BuildOutputType stored when the input connected, so
  // position 0 is also the last.
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_mtOut;
  return S_OK;
}

HRESULT CMarvolt::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  return *mtOut == m_mtOut ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMarvolt::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (pprop->cbAlign == 0) pprop->cbAlign = 1;
  // Each picture inside the encoder keeps an output sample until its callback, so the pool must
  // cover the pictures in flight as well as the samples held downstream.
  if (pprop->cBuffers < 32) pprop->cBuffers = 32;
  unsigned width = 0, height = 0;
  {
    CAutoLock lock(&m_csEncoder);
    width = m_param.width;
    height = m_param.height;
  }
  // Starts from the size of a raw 4:2:0 picture, 1382400 bytes for 1280x720, scales it by the
  // buffer factor and adds the allocator's prefix. The size comes from m_param, so the input must
  // be connected first.
  pprop->cbBuffer = static_cast<LONG>(static_cast<double>(width * height * 3 / 2) * m_dBufferFactor + pprop->cbPrefix);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAllocator->SetProperties(pprop, &actual);
  if (FAILED(hr)) return hr;
  // A smaller grant is refused, since a coded picture might then not fit into its sample.
  return actual.cbBuffer < pprop->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CMarvolt::StartStreaming() {
  CAutoLock lock(&m_csEncoder);
  // An encoder drained by an end of stream codes nothing more; a new run needs a fresh one.
  if (m_bDrained && !ReopenEncoder("StartStreaming")) return E_FAIL;
  // Makes Receive anchor its timeline on the next frame, while the zero count makes that frame an
  // IDR picture.
  m_bFirstFrame = true;
  m_nFrameCount = 0;
  return S_OK;
}

HRESULT CMarvolt::StopStreaming() {
  DbgLog((LOG_CUSTOM1, 3, "CMarvolt::StopStreaming"));
  // The encoder stays open between runs; a new connection or the destructor closes it.
  return S_OK;
}

HRESULT CMarvolt::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
  if (direction == PINDIR_INPUT) m_mtIn = *pmt;
  return S_OK;
}

bool CMarvolt::InitializeEncoder(const CMediaType& mt) {
  // The old contents, encoder handle included, are overwritten, so the caller must hold
  // m_csEncoder and have closed any earlier encoder.
  m_param = brolH264Param{};
  m_param.cbr_flag = 1;
  m_param.num_ref_frames = 1;
  m_param.start_code = 1;

  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME avgTimePerFrame = 0;
  if (!VideoHeader(mt, &bmi, &avgTimePerFrame)) return false;

  double fps = 0.0;
  if (m_dUserFps > 0) {
    fps = m_dUserFps;
    DbgLog((LOG_CUSTOM1, 1, "user specified FPS= %0.3lf", m_dUserFps));
  }
  if (avgTimePerFrame > 0) {
    // If the job names no rate, or one within 0.0001 of the source's, the source's rate is used,
    // capped at 60. Any other job rate stays in fps as set above. A duration of 333667 gives about
    // 29.97.
    const double src = kUnitsPerSecond / static_cast<double>(avgTimePerFrame);
    // A rate the job asks for is kept also above the source's declared (average) rate: a phone
    // clip's rate varies around that average, and the output follows the job's rate by dropping
    // and repeating pictures; the rate control then counts the pictures that are coded.
    if (std::fabs(src - m_dUserFps) < 0.0001 || m_dUserFps == 0) {
      DbgLog((LOG_CUSTOM1, 1, "source FPS= %0.3lf", src));
      fps = std::min(src, 60.0);
      // Zero switches off the dropping and repeating in Receive and lets BuildOutputType keep the
      // source's frame duration.
      m_dUserFps = 0.0;
    }
  }
  // Neither the job nor the source gave a rate.
  if (fps == 0) fps = 25.0;
  DbgLog((LOG_CUSTOM1, 1, "determined FPS= %0.3lf", fps));
  m_param.fps = fps;

  const unsigned inWidth = bmi->biWidth > 0 ? static_cast<unsigned>(bmi->biWidth) : 0;
  const unsigned inHeight = AbsHeight(bmi->biHeight);
  // The encoder reads planes of half the size for chroma: an odd size has no 4:2:0 layout.
  if (inWidth == 0 || inHeight == 0 || inWidth % 2 != 0 || inHeight % 2 != 0) return false;
  if (m_nWidth != 0 && m_nHeight != 0 && (m_nWidth != inWidth || m_nHeight != inHeight)) {
    if (mt.subtype == MEDIASUBTYPE_YV12) return false;
    m_param.width = m_nWidth;
    m_param.height = m_nHeight;
  } else {
    m_param.width = inWidth;
    m_param.height = inHeight;
  }

  // Adding 0.5 rounds to the nearest whole number, so 29.97 gives an IDR picture every 30
  // pictures.
  m_param.idr_interval = m_nIdrInterval != 0 ? static_cast<unsigned>(m_nIdrInterval) : static_cast<unsigned>(fps + 0.5);
  m_param.encoder_option = m_nPreset;
  m_param.bps = static_cast<unsigned>(m_nBitrate);
  // More workers than the encoder takes would make it refuse to open.
  m_param.num_of_thread = std::min({static_cast<unsigned>(m_nThreadCount), m_param.height / 80, kMaxEncoderThreads});
  DbgLog((LOG_CUSTOM1, 1, "thread count= %d", m_param.num_of_thread));
  m_param.deblock_off = m_nDeblockOff;
  m_param.callback = &CMarvolt::OnEncodedPicture;
  // YUY2 interleaves its samples and is converted to planar I420 before coding; YV12 is planar
  // already and goes in as it comes, with its own csp value for the swapped chroma planes.
  m_bPackedInput = mt.subtype == MEDIASUBTYPE_YUY2;
  m_param.csp = m_bPackedInput ? H264_CSP_I420 : H264_CSP_YV12;

  // Copied before the call because opening writes the encoder handle into m_param. ReopenEncoder
  // needs the bare settings, without the handle of an encoder that has since been closed.
  const brolH264Param saved = m_param;
  const int rc = brolH264EncodeInit(&m_param);
  LogParam(m_param);
  if (rc != H264_ENCODE_OK) {
    DbgLog((LOG_CUSTOM1, 0, "brolH264EncodeInit failed at InitializeEncoder= %d", rc));
    // A failed open can still leave a handle behind, which must be closed before m_param is
    // cleared or it would be lost.
    if (m_param.encoder != nullptr) brolH264EncodeClose(&m_param);
    m_param = brolH264Param{};
    return false;
  }
  // Once per encoder, not per worker: every worker detects the same instruction sets.
  uint32_t cpu = 0;
  DetectCpu(&cpu);
  DbgLog((LOG_CUSTOM1, 1, "encoder instruction sets= %s", CpuLevelName(cpu).c_str()));
  m_savedParam = saved;
  m_bDrained = false;
  // Holds one I420 picture, 460800 bytes for 640x480. EncodePicture refills it for each YUY2 frame
  // under m_csEncoder.
  if (m_bPackedInput) m_planar.assign(static_cast<size_t>(inWidth) * inHeight * 3 / 2, 0);
  return true;
}

void CMarvolt::CloseEncoder() {
  if (!IsOpen()) return;
  // Draining first hands the pictures still in work to the callback, so their output samples are
  // given back before the encoder goes. The caller holds m_csEncoder.
  brolH264EncodeLast(&m_param);
  brolH264EncodeClose(&m_param);
  m_param = brolH264Param{};
}

bool CMarvolt::ReopenEncoder(const char* where) {
  if (IsOpen()) {
    // After an end of stream or a flush the encoder has been drained already, so that step is
    // skipped.
    if (!m_bDrained) brolH264EncodeLast(&m_param);
    DbgLog((LOG_CUSTOM1, 3, "\tcall brolH264EncodeClose"));
    const int rc = brolH264EncodeClose(&m_param);
    if (rc != H264_ENCODE_OK) DbgLog((LOG_ERROR, 0, "brolH264EncodeClose failed= %d", rc));
    m_param.encoder = nullptr;
  }
  // Starts again from the settings of the last successful InitializeEncoder, so a connection must
  // have been made before. If the open fails, m_param is reset and the graph is told to abort.
  m_param = m_savedParam;
  DbgLog((LOG_CUSTOM1, 3, "\tcall brolH264EncodeInit"));
  const int rc = brolH264EncodeInit(&m_param);
  if (rc != H264_ENCODE_OK) {
    DbgLog((LOG_ERROR, 0, "brolH264EncodeInit at %s failed= %d", where, rc));
    m_param = brolH264Param{};
    NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    return false;
  }
  m_bDrained = false;
  return true;
}

HRESULT CMarvolt::BuildOutputType(const BYTE* sps, size_t spsLength, const BYTE* pps, size_t ppsLength) {
  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME avgTimePerFrame = 0;
  if (!VideoHeader(m_mtIn, &bmi, &avgTimePerFrame)) return VFW_E_TYPE_NOT_ACCEPTED;
  // Each parameter set is stored behind a two-byte length, so an SPS of 12 bytes and a PPS of 4
  // take 20 bytes.
  const size_t sequenceHeader = spsLength + 2 + ppsLength + 2;
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  mt.SetVariableSize();
  mt.SetTemporalCompression(TRUE);
  mt.lSampleSize = 1;
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(
      mt.AllocFormatBuffer(static_cast<ULONG>(kMpeg2VideoInfoFixed + sequenceHeader)));
  if (info == nullptr) return E_OUTOFMEMORY;
  VIDEOINFOHEADER2& hdr = info->hdr;
  if (m_mtIn.formattype == FORMAT_VideoInfo2) {
    hdr = *reinterpret_cast<const VIDEOINFOHEADER2*>(m_mtIn.Format());
  } else {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(m_mtIn.Format());
    hdr.rcSource = vih->rcSource;
    hdr.rcTarget = vih->rcTarget;
    hdr.dwBitErrorRate = vih->dwBitErrorRate;
    hdr.AvgTimePerFrame = vih->AvgTimePerFrame;
    hdr.bmiHeader = vih->bmiHeader;
    // The plain header has no aspect ratio: square pixels.
    const unsigned w = static_cast<unsigned>(bmi->biWidth), h = AbsHeight(bmi->biHeight);
    // Dividing by the common divisor reduces the ratio: 1920x1080 has the divisor 120 and gives
    // 16:9. The divisor is 0 only if both sides are 0.
    const unsigned g = std::gcd(w, h);
    hdr.dwPictAspectRatioX = g != 0 ? w / g : 0;
    hdr.dwPictAspectRatioY = g != 0 ? h / g : 0;
  }
  hdr.dwBitRate = static_cast<DWORD>(m_nBitrate);
  // When frames are dropped or repeated to meet the job's rate, the source's duration no longer
  // describes the output. At 25 pictures per second the field becomes 400000.
  if (m_dUserFps > 0 || hdr.AvgTimePerFrame == 0)
    hdr.AvgTimePerFrame = static_cast<REFERENCE_TIME>(kUnitsPerSecond / m_param.fps);
  hdr.bmiHeader.biPlanes = 1;
  hdr.bmiHeader.biBitCount = 24;
  hdr.bmiHeader.biCompression = kFourccH264;
  hdr.bmiHeader.biSizeImage = 0;
  hdr.bmiHeader.biXPelsPerMeter = 1;
  hdr.bmiHeader.biYPelsPerMeter = 1;
  info->dwStartTimeCode = 0;
  info->cbSequenceHeader = static_cast<DWORD>(sequenceHeader);
  info->dwProfile = static_cast<DWORD>(m_nProfile);
  info->dwLevel = static_cast<DWORD>(m_param.level);
  info->dwFlags = 4;
  BYTE* out = MPEG2VIDEOINFO_SEQHEADER(info);
  // The length goes in high byte first, whatever the machine's byte order: 300 is stored as 1, 44.
  // The SPS must precede the PPS.
  for (const auto& [nal, length] : {std::pair{sps, spsLength}, std::pair{pps, ppsLength}}) {
    *out++ = static_cast<BYTE>(length >> 8);
    *out++ = static_cast<BYTE>(length);
    std::memcpy(out, nal, length);
    out += length;
  }
  // Assigned only once the type is complete, so a failure above leaves the previous output type as
  // it was.
  m_mtOut = mt;
  return S_OK;
}

HRESULT CMarvolt::CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin) {
  if (direction == PINDIR_OUTPUT) {
    // On a reconnection the earlier pointer must be dropped first, or QueryInterface would
    // overwrite it and its reference would leak.
    m_pDownstream.Release();
    return pReceivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pDownstream));
  }
  CAutoLock lock(&m_csEncoder);
  DbgLog((LOG_CUSTOM1, 2, "CQviX264Encoder::SetMediaType"));
  // A connection made again starts from a fresh encoder; the old one must not leak its threads.
  CloseEncoder();
  if (!InitializeEncoder(m_mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME avgTimePerFrame = 0;
  VideoHeader(m_mtIn, &bmi, &avgTimePerFrame);
  // Nothing here scales, so a requested size must match the source. InitializeEncoder refuses a
  // mismatch for YV12 itself but opens the encoder for YUY2, which is why the test is needed here
  // too.
  if (m_nWidth != 0 && m_nHeight != 0 &&
      (m_nWidth != static_cast<unsigned>(bmi->biWidth) || m_nHeight != AbsHeight(bmi->biHeight))) {
    CloseEncoder();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  BYTE sps[kParameterSetBuffer];
  BYTE pps[kParameterSetBuffer];
  m_param.out_buf = sps;
  // With start_code set, the output begins with a four-byte start code. A length of 4 or less
  // therefore holds no parameter set and is refused.
  if (brolH264EncodeSeqPara(&m_param) != H264_ENCODE_OK || m_param.out_len <= 4 || m_param.out_len > sizeof sps) {
    DbgLog((LOG_ERROR, 0, "\tbrolH264EncodeSeqPara != H264_ENCODE_OK"));
    CloseEncoder();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The output type stores the parameter sets without start codes, so 16 bytes from the encoder
  // count as 12 and the copy begins at sps + 4.
  const size_t spsLength = m_param.out_len - 4;
  m_param.out_buf = pps;
  if (brolH264EncodePicPara(&m_param) != H264_ENCODE_OK || m_param.out_len <= 4 || m_param.out_len > sizeof pps) {
    DbgLog((LOG_ERROR, 0, "\tbrolH264EncodePicPara != H264_ENCODE_OK"));
    CloseEncoder();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  const size_t ppsLength = m_param.out_len - 4;
  // The buffers live on this function's stack, so m_param must not go on pointing at them.
  m_param.out_buf = nullptr;
  const HRESULT hr = BuildOutputType(sps + 4, spsLength, pps + 4, ppsLength);
  if (FAILED(hr)) CloseEncoder();
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Streaming

HRESULT CMarvolt::Receive(IMediaSample* pSample) {
  // Frames arriving during a flush are accepted and discarded, so the source sees no error.
  if (m_bFlushing) return S_OK;
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  // Samples of other streams are not pictures and pass downstream untouched.
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pDownstream ? m_pDownstream->Receive(pSample) : E_UNEXPECTED;
  const LONG length = pSample->GetActualDataLength();
  if (length == 0) return S_FALSE;

  const double fps = m_param.fps;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(pSample->GetTime(&start, &stop))) {
    // A frame without a time still belongs in the stream: it follows the previous frame.
    start = m_bFirstFrame ? 0 : m_tPrevStart + static_cast<REFERENCE_TIME>(kUnitsPerSecond / fps);
  }
  const double t = static_cast<double>(start) / kUnitsPerSecond;
  if (m_bFirstFrame) {
    m_dPrevTime = t;
    DbgLog((LOG_CUSTOM1, 1, "CQviX264Encoder pre time: %0.3lf\n", t));
  } else if (t <= m_dPrevTime) {
    DbgLog((LOG_ERROR, 1, "not monotonic PTS(prev=%0.3lf, cur=%0.3lf)", m_dPrevTime, t));
    return S_OK;
  } else {
    m_dPrevTime = t;
    DbgLog((LOG_CUSTOM1, 4, "CQviX264Encoder pre time: %0.3lf\n", t));
  }
  m_tPrevStart = start;

  BYTE* input = nullptr;
  pSample->GetPointer(&input);
  // Paces frames onto a grid of output slots, with x and m_dNextFrameTime both counted in output
  // pictures. At a job rate of 25, frames at 0, 0.1 and 0.2 s have x = 0, 2.5 and 5: the first
  // fills slot 0, the second repeats the first in slot 1 and fills slot 2, and the third repeats
  // the second in slots 3 and 4 and fills slot 5.
  if (m_dUserFps > 0) {
    const double x = fps * t;
    if (m_bFirstFrame) {
      DbgLog((LOG_CUSTOM1, 1, "the first CQviX264Encoder::Transform"));
      m_dNextFrameTime = x;
      m_held.clear();
    }
    // The next slot is not due yet. With 50 frames per second coming in and 25 wanted, x runs 0,
    // 0.5, 1, and the frame at 0.5 stops here.
    if (x < m_dNextFrameTime) {
      // Dropped; it is the picture a slot left empty later shows.
      m_held.assign(input, input + length);
      return S_OK;
    }
    if (x - m_dNextFrameTime >= kMaxRepeatSeconds * fps || m_held.empty()) {
      // A jump in time, not a slower stretch: the slots before it stay empty.
      m_dNextFrameTime += std::floor(x - m_dNextFrameTime);
    }
    // Slots the source left empty show the picture before them.
    for (; m_dNextFrameTime + 1 <= x; m_dNextFrameTime += 1) {
      const HRESULT hr = EncodePicture(pSample, m_held.data(), static_cast<LONG>(m_held.size()),
                                       static_cast<REFERENCE_TIME>(m_dNextFrameTime / fps * kUnitsPerSecond));
      if (hr != S_OK) return hr;
    }
    // The picture takes the time of its slot, not its own, so the output stays evenly spaced.
    start = static_cast<int64_t>(m_dNextFrameTime / fps * kUnitsPerSecond);
    while (m_dNextFrameTime <= x) m_dNextFrameTime += 1;
    m_held.assign(input, input + length);
  }
  const HRESULT hr = EncodePicture(pSample, input, length, start);
  // Cleared only on success, so if the first picture fails, the next frame starts the timeline
  // anew.
  if (hr == S_OK) m_bFirstFrame = false;
  return hr;
}

HRESULT CMarvolt::EncodePicture(IMediaSample* pSample, BYTE* input, LONG length, REFERENCE_TIME start) {
  int idrRequest = 0;
  // With an interval of 25, pictures 0, 25, 50 and so on ask for an IDR. Repeated pictures count
  // as well, since they are coded too.
  if (m_param.idr_interval != 0 && m_nFrameCount % m_param.idr_interval == 0) {
    idrRequest = 1;
    m_nFrameCount = 0;
  }
  m_nFrameCount += 1;
  m_param.frame_flag = 1;

  DbgLog((LOG_CUSTOM1, 4, "alloc sample"));
  IMediaSample* out = nullptr;
  // Fetched before m_csEncoder is taken: this call can block until downstream returns a buffer,
  // and BeginFlush needs that lock in the meantime.
  HRESULT hr = InitializeOutputSample(pSample, &out);
  if (FAILED(hr)) return hr;
  BYTE* outBuffer = nullptr;
  out->GetPointer(&outBuffer);
  DbgLog((LOG_CUSTOM1, 4, "get sample buffer= %p", static_cast<void*>(outBuffer)));

  {
    CAutoLock lock(&m_csEncoder);
    // Tested again because a flush may have begun while this thread waited for a sample or for the
    // lock. Until the sample is in the map, each early exit must release it here.
    if (m_bFlushing) {
      DbgLog((LOG_CUSTOM1, 2, "skip encoding due to flushing"));
      out->Release();
      return S_OK;
    }
    if (m_bDrained || !IsOpen()) {
      // After the end of stream the encoder codes nothing more: the frame would be lost and its
      // output sample held for ever.
      out->Release();
      return VFW_E_SAMPLE_REJECTED_EOS;
    }
    const BITMAPINFOHEADER* bmi = nullptr;
    REFERENCE_TIME unused = 0;
    VideoHeader(m_mtIn, &bmi, &unused);
    if (m_bPackedInput) {
      const unsigned w = static_cast<unsigned>(bmi->biWidth), h = AbsHeight(bmi->biHeight);
      // YUY2 takes two bytes per pixel, 614400 for 640x480; a shorter sample would make the
      // conversion read past its end.
      if (static_cast<size_t>(length) < static_cast<size_t>(w) * h * 2) {
        out->Release();
        return E_INVALIDARG;
      }
      PackedYuy2ToI420(input, w, h, m_planar.data());
      m_param.input = m_planar.data();
      m_param.in_size = static_cast<unsigned>(m_planar.size());
    } else {
      m_param.input = input;
      m_param.in_size = static_cast<unsigned>(length);
    }
    m_param.out_buf = outBuffer;
    m_param.out_size = static_cast<unsigned>(out->GetSize());
    m_param.pts = start;

    // The entry must exist before the encoder can hand the frame on: its callback may come at once.
    {
      std::lock_guard<std::mutex> pending(m_mtxPending);
      if (!m_mapPending.emplace(outBuffer, out).second) {
        DbgLog((LOG_ERROR, 0, "duplicate sample buffer= %p", static_cast<void*>(outBuffer)));
        out->Release();
        return E_FAIL;
      }
    }
    DbgLog((LOG_CUSTOM1, 4, "call brolH264Encode"));
    // Raised before the call because the callback, which lowers it, may run before brolH264Encode
    // returns.
    const long count = ++m_lIoCount;
    const int rc = brolH264Encode(&m_param, idrRequest, this);
    if (rc != H264_ENCODE_OK) {
      --m_lIoCount;
      DbgLog((LOG_ERROR, 0, "brolH264Encode error= %d", rc));
      // The sample belongs to whoever takes it out of the map. If the callback was faster, this
      // returns null and the sample is not released twice.
      IMediaSample* taken = TakePending(outBuffer);
      if (taken != nullptr) taken->Release();
      return E_FAIL;
    }
    DbgLog((LOG_CUSTOM1, 4, "leave brolH264Encode with count= %ld", count));
  }
  return S_OK;
}

// Finding and erasing happen under one lock, so two threads cannot both get the same sample. The
// caller takes over the map's reference and must release it.
IMediaSample* CMarvolt::TakePending(uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(m_mtxPending);
  auto it = m_mapPending.find(buffer);
  if (it == m_mapPending.end()) return nullptr;
  IMediaSample* sample = it->second;
  m_mapPending.erase(it);
  return sample;
}

void CMarvolt::OnEncodedPicture(brolH264Output* out, void* user) {
  if (out == nullptr || user == nullptr) return;
  // user is the filter that EncodePicture passed to brolH264Encode as this.
  static_cast<CMarvolt*>(user)->DeliverPicture(*out);
}

void CMarvolt::DeliverPicture(const brolH264Output& out) {
  if (out.buf == nullptr) return;
  const long count = --m_lIoCount;
  DbgLog((LOG_CUSTOM1, 4, "Release buffer= %p with count= %ld", static_cast<void*>(out.buf), count));
  // From here on this function owns the sample, and each path below has to release it.
  IMediaSample* sample = TakePending(out.buf);
  if (sample == nullptr) return;
  // A picture without data still gives its sample back: the allocator has only so many.
  if (out.size <= 0) {
    sample->Release();
    return;
  }
  const double startSeconds = static_cast<double>(out.start) / kUnitsPerSecond;
  const double stopSeconds = static_cast<double>(out.stop) / kUnitsPerSecond;
  if (m_bFlushing) {
    DbgLog((LOG_CUSTOM1, 4, "CMarvolt flushing time= (%0.3lf, %0.3lf), type=%d, size= %u\n", startSeconds, stopSeconds,
            out.type, static_cast<unsigned>(out.size)));
    sample->Release();
    return;
  }
  const HRESULT hr = sample->SetActualDataLength(out.size);
  if (FAILED(hr)) {
    DbgLog((LOG_ERROR, 0, "SetActualDataLength failed= %08X", static_cast<unsigned>(hr)));
    sample->Release();
    return;
  }
  if (out.truncated) {
    // The picture did not fit into its sample and lost macroblocks: decodable, but not what was
    // asked for, so the job is told rather than left to show a damaged picture.
    DbgLog((LOG_ERROR, 0, "[ERROR] picture truncated to its buffer= %d", out.size));
    NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  }
  // Type 5 is H.264's NAL unit type for a slice of an IDR picture, where decoding can start.
  sample->SetSyncPoint(out.type == 5 ? TRUE : FALSE);
  REFERENCE_TIME start = out.start, stop = out.start;
  sample->SetTime(&start, &stop);
  IMediaSampleEx* ex = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)))) {
    DbgLog((LOG_CUSTOM1, 4, "CMarvolt post time= (%0.3lf, %0.3lf), type=%d, size= %u\n", startSeconds, stopSeconds,
            out.type, static_cast<unsigned>(out.size)));
    // The full interval travels here with a time scale of 10000000, the same 100 ns units; the
    // plain sample time above carries the start in both fields.
    const int64_t exStart = out.start, exStop = out.stop;
    ex->SetTimeEx(&exStart, &exStop, 10000000);
    ex->Release();
  }
  if (hr == S_OK) {
    if (m_pDownstream) m_pDownstream->Receive(sample);
    m_bSampleSkipped = FALSE;
  } else {
    m_bSampleSkipped = TRUE;
    if (!m_bQualityChanged) {
      NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
      m_bQualityChanged = TRUE;
    }
  }
  sample->Release();
}

HRESULT CMarvolt::EndOfStream() {
  DbgLog((LOG_CUSTOM1, 1, "enter CMarvolt::EndOfStream"));
  HRESULT hr = S_OK;
  if (m_pOutput != nullptr) {
    {
      CAutoLock lock(&m_csEncoder);
      if (IsOpen() && !m_bDrained) {
        // The drain comes before the end of stream is passed on, so the last pictures reach
        // downstream ahead of it. m_bDrained then keeps a later flush from draining again and
        // makes EncodePicture reject further frames.
        brolH264EncodeLast(&m_param);
        m_bDrained = true;
      }
    }
    hr = m_pOutput->DeliverEndOfStream();
  }
  DbgLog((LOG_CUSTOM1, 1, "leave CMarvolt::EndOfStream"));
  return hr;
}

HRESULT CMarvolt::BeginFlush() {
  DbgLog((LOG_CUSTOM1, 3, "Enter CMarvolt::BeginFlush"));
  // Set before any lock is taken, so Receive drops new frames and DeliverPicture discards finished
  // ones at once. It stays set until EndFlush.
  m_bFlushing = true;
  HRESULT hr = S_OK;
  if (m_pOutput != nullptr) {
    // Downstream first: the output thread may be blocked delivering into a full queue there, and
    // the drain below waits for that thread.
    hr = m_pOutput->DeliverBeginFlush();
    if (FAILED(hr)) DbgLog((LOG_ERROR, 0, "DeliverBeginFlush at BeginFlush failed= %08X", static_cast<unsigned>(hr)));
    CAutoLock lock(&m_csEncoder);
    if (IsOpen() && !m_bDrained) {
      DbgLog((LOG_CUSTOM1, 3, "\tcall brolH264EncodeLast"));
      const int rc = brolH264EncodeLast(&m_param);
      if (rc != H264_ENCODE_OK) DbgLog((LOG_ERROR, 0, "brolH264EncodeLast failed= %d", rc));
      m_bDrained = true;
      DbgLog((LOG_CUSTOM1, 3, "\tleave brolH264EncodeLast"));
    }
    DbgLog((LOG_CUSTOM1, 2, "encoder IO count= %ld", m_lIoCount.load()));
  }
  DbgLog((LOG_CUSTOM1, 3, "Leave CMarvolt::BeginFlush"));
  return hr;
}

HRESULT CMarvolt::EndFlush() {
  DbgLog((LOG_CUSTOM1, 3, "Enter CMarvolt::EndFlush"));
  {
    // The streaming thread's state (first frame, frame count, the record) changes here: a
    // Receive still on its way out of the flush finishes first.
    CAutoLock receive(&m_csReceive);
    // Taken after m_csReceive, the same order as on the streaming path, where EncodePicture takes
    // m_csEncoder during a Receive; the reverse order could deadlock.
    CAutoLock lock(&m_csEncoder);
    if (!ReopenEncoder("EndFlush")) return E_FAIL;
    m_nFrameCount = 0;
    m_bFirstFrame = true;
    // Cleared last, when a fresh encoder is ready. If reopening fails, the flag stays set and
    // Receive goes on discarding frames.
    m_bFlushing = false;
  }
  DbgLog((LOG_CUSTOM1, 3, "Leave CMarvolt::EndFlush"));
  const HRESULT hr = m_pOutput->DeliverEndFlush();
  if (FAILED(hr)) DbgLog((LOG_ERROR, 0, "DeliverEndFlush at EndFlush failed= %08X", static_cast<unsigned>(hr)));
  return hr;
}

void CMarvolt::ReleaseEncoder() {
  {
    CAutoLock lock(&m_csEncoder);
    if (IsOpen()) {
      // CloseEncoder drains the encoder, and with this flag set DeliverPicture releases those
      // pictures without sending them downstream.
      m_bFlushing = true;
      CloseEncoder();
    }
  }
  m_mtOut.ResetFormatBuffer();
  {
    std::lock_guard<std::mutex> lock(m_mtxPending);
    // Whatever is left had no callback. The map holds the last use of these references, so they
    // are given back to the allocator here.
    for (auto& entry : m_mapPending) entry.second->Release();
    m_mapPending.clear();
  }
  m_bFlushing = false;
  m_pDownstream.Release();
}

// ---------------------------------------------------------------------------------------------
// Registration

HRESULT Marvolt_DllRegisterServer() {
  return CoRegisterClassFactory(CLSID_Marvolt, &CMarvolt::CreateInstance, u"QVI H264 Encoder");
}

HRESULT Marvolt_DllUnregisterServer() { return CoUnregisterClassFactory(CLSID_Marvolt); }
