/*
 * Turns RGB24 pictures by an affine map and delivers them as YV12. SetTransformMatrix only stores
 * the map; completing the input connection plans the geometry from it, builds the one output type
 * on offer and opens the scaler, so the matrix has to be set before the input pin is connected and
 * a later change waits for the next connection. Buffers are sized from that geometry. For each
 * sample, Transform warps the input into m_work, still blue-green-red, and the scaler then
 * converts it into the output buffer at the same size.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "sorveth_filter.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

constexpr DWORD kFourccYv12 = 0x32315659;  // "YV12"
// The scaler reads and writes whole 16-byte words: a row whose end is not on one reaches past
// the picture, so the work picture and every output buffer have this much room behind them.
constexpr size_t kScalerSlack = 64;

// The result points into the format block of mt, so it lasts no longer than that block. Null means
// another format type or a block too short for its header; CompleteConnect refuses on null and can
// then cast the same block without checking its length again.
const BITMAPINFOHEADER* Bitmap(const CMediaType& mt) {
  if (mt.formattype == FORMAT_VideoInfo2 && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format())->bmiHeader;
  if (mt.formattype == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader;
  return nullptr;
}

}  // namespace

CSorveth::CSorveth(LPUNKNOWN pUnk) : CTransformFilter("QVI Image Transform Filter", pUnk, CLSID_Sorveth) {}

CSorveth::~CSorveth() { sws_freeContext(m_sws); }

CUnknown* CSorveth::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* filter = new (std::nothrow) CSorveth(pUnk);
  if (phr != nullptr) *phr = filter != nullptr ? S_OK : E_OUTOFMEMORY;
  return filter;
}

STDMETHODIMP CSorveth::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_ISorveth) return GetInterface(static_cast<ISorveth*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSorveth::SetTransformMatrix(const double* matrix) {
  if (matrix == nullptr) return E_POINTER;
  std::copy(matrix, matrix + 6, m_matrix);
  return S_OK;
}

HRESULT CSorveth::CheckInputType(const CMediaType* mtIn) {
  if (mtIn == nullptr) return E_POINTER;
  const BYTE* fourcc = reinterpret_cast<const BYTE*>(&mtIn->subtype);
  DbgLog((LOG_CUSTOM1, 2, "input pin subtype= %c%c%c%c", fourcc[0], fourcc[1], fourcc[2], fourcc[3]));
  return mtIn->majortype == MEDIATYPE_Video && mtIn->subtype == MEDIASUBTYPE_RGB24 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Runs before CompleteConnect, which reads the copy kept here. The output type is not stored,
// because CompleteConnect builds it itself.
HRESULT CSorveth::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
  if (direction == PINDIR_OUTPUT) return S_OK;
  if (pmt == nullptr) return E_POINTER;
  m_mtIn = *pmt;
  return S_OK;
}

HRESULT CSorveth::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (pMediaType == nullptr) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_mtOut;
  return S_OK;
}

// The output must equal the planned type in full. Transform writes rows of exactly the planned
// width, so a type with another size or a wider row would not match what it delivers.
HRESULT CSorveth::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (mtIn == nullptr || mtOut == nullptr) return E_POINTER;
  return *mtOut == m_mtOut ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// All the work is on the input side. Each step that returns an error comes before the first member
// is written, so a refused connection leaves the earlier type, geometry and scaler together.
HRESULT CSorveth::CompleteConnect(PIN_DIRECTION direction, IPin*) {
  if (direction == PINDIR_OUTPUT) return S_OK;
  const BITMAPINFOHEADER* bmi = Bitmap(m_mtIn);
  if (bmi == nullptr || bmi->biWidth <= 0 || bmi->biHeight == 0) return E_FAIL;
  const int width = bmi->biWidth;
  const int height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  AffineGeometry g{};
  // A zero or singular matrix would collapse the picture.
  if (!PlanAffine(m_matrix, width, height, &g)) return E_FAIL;
  // The box is logged in the map's own coordinates, with the added translation taken off again. A
  // clockwise quarter turn of 1920 x 1080 has m[2] = 1079 and m[5] = 0, which gives (-1079, 0) to
  // (0, 1919).
  DbgLog((LOG_CUSTOM1, 1, "bounding box of [%d, %d]= (%0.3lf, %0.3lf), (%0.3lf, %0.3lf)", width, height, -g.m[2],
          -g.m[5], g.width - 1 - g.m[2], g.height - 1 - g.m[5]));
  // Plain rounding: the exact one takes the converter off its fast paths for a difference of
  // one level at most.
  SwsContext* sws = sws_getContext(g.width, g.height, AV_PIX_FMT_BGR24, g.width, g.height, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) return E_FAIL;

  VIDEOINFOHEADER2 out{};
  DWORD aspectX = 0, aspectY = 0;
  if (m_mtIn.formattype == FORMAT_VideoInfo2) {
    out = *reinterpret_cast<const VIDEOINFOHEADER2*>(m_mtIn.Format());
    aspectX = out.dwPictAspectRatioX;
    aspectY = out.dwPictAspectRatioY;
  } else {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(m_mtIn.Format());
    out.dwBitRate = vih->dwBitRate;
    out.dwBitErrorRate = vih->dwBitErrorRate;
    out.AvgTimePerFrame = vih->AvgTimePerFrame;
    out.bmiHeader = vih->bmiHeader;
    // This header has no aspect ratio, so the pixels are taken as square: 854 x 480 has a divisor
    // of 2 and gives 427:240, which a quarter turn makes 240:427.
    const unsigned gcd = std::gcd(static_cast<unsigned>(width), static_cast<unsigned>(height));
    aspectX = static_cast<DWORD>(width) / gcd;
    aspectY = static_cast<DWORD>(height) / gcd;
  }
  // A quarter turn turns the picture's shape too.
  out.dwPictAspectRatioX = g.swapsAxes ? aspectY : aspectX;
  out.dwPictAspectRatioY = g.swapsAxes ? aspectX : aspectY;
  out.rcSource = RECT{0, 0, g.width, g.height};
  out.rcTarget = out.rcSource;
  out.dwBitRate = static_cast<DWORD>(static_cast<double>(out.dwBitRate) * width * height /
                                     (static_cast<double>(g.width) * g.height));
  out.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  out.bmiHeader.biWidth = g.width;
  out.bmiHeader.biHeight = g.height;
  out.bmiHeader.biPlanes = 1;
  // 8 bits of luma for each pixel, and two chroma planes of a quarter the size add 2 bits each.
  out.bmiHeader.biBitCount = 12;
  out.bmiHeader.biCompression = kFourccYv12;
  out.bmiHeader.biSizeImage = 0;
  out.bmiHeader.biXPelsPerMeter = 1;
  out.bmiHeader.biYPelsPerMeter = 1;
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YV12);
  mt.SetVariableSize();
  mt.SetTemporalCompression(TRUE);
  mt.SetFormatType(&FORMAT_VideoInfo2);
  if (!mt.SetFormat(reinterpret_cast<const BYTE*>(&out), sizeof out)) {
    // The new scaler is not yet in m_sws, so the destructor would not free it.
    sws_freeContext(sws);
    return E_OUTOFMEMORY;
  }
  m_mtOut = mt;
  m_width = width;
  m_height = height;
  // Rows of a 24-bit bitmap are padded to 4 bytes; a positive height stores them bottom-up.
  m_stride = (static_cast<ptrdiff_t>(width) * 3 + 3) & ~static_cast<ptrdiff_t>(3);
  m_bottomUp = bmi->biHeight > 0;
  m_geometry = g;
  // Rows are packed at 3 bytes a pixel without padding, the stride Transform passes on. The casts
  // come first so that the product is formed in size_t, not int.
  m_work.assign(static_cast<size_t>(g.width) * static_cast<size_t>(g.height) * 3 + kScalerSlack, 0);
  // The old scaler goes only now that its successor exists. On a first connection m_sws is null,
  // which sws_freeContext accepts.
  sws_freeContext(m_sws);
  m_sws = sws;
  return S_OK;
}

HRESULT CSorveth::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (pAllocator == nullptr || pprop == nullptr) return E_POINTER;
  // The width stays 0 until an input connection has been completed, and without it there is no
  // size to ask for.
  if (m_geometry.width == 0) return E_FAIL;
  pprop->cbAlign = 4;
  if (pprop->cBuffers < 2) pprop->cBuffers = 2;
  // Both sides are even, so the division is exact: 1080 x 1920 takes 3,110,400 bytes plus the
  // slack.
  pprop->cbBuffer = m_geometry.width * m_geometry.height * 3 / 2 + static_cast<LONG>(kScalerSlack);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = pAllocator->SetProperties(pprop, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < pprop->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CSorveth::Transform(IMediaSample* pIn, IMediaSample* pOut) {
  const int w = m_geometry.width, h = m_geometry.height;
  if (m_sws == nullptr || pOut->GetSize() < w * h * 3 / 2) return E_FAIL;
  const LONG length = pIn->GetActualDataLength();
  // An empty sample is dropped without failing the stream.
  if (length == 0) return S_FALSE;
  // The length must match exactly: 854 x 480 has rows of 2,564 bytes, so 1,230,720 in all, and one
  // byte less is an error.
  if (length != m_stride * m_height) return E_FAIL;
  BYTE* in = nullptr;
  BYTE* out = nullptr;
  pIn->GetPointer(&in);
  pOut->GetPointer(&out);
  // The input is read where it lies, bottom-up or not; it belongs to the upstream filter.
  const uint8_t* first = m_bottomUp ? in + (m_height - 1) * m_stride : in;
  // For bottom-up storage the walk starts at the last stored row and steps backwards, which reads
  // the picture from its top. With 480 rows of 2,564 bytes, first lies 1,228,156 bytes in.
  WarpAffine(first, m_bottomUp ? -m_stride : m_stride, m_width, m_height, m_geometry, m_work.data(), 3 * w);
  // BT.601 (the scaler's default) from blue-green-red; YV12 keeps V before U.
  const uint8_t* srcPlanes[1] = {m_work.data()};
  const int srcStrides[1] = {3 * w};
  // The scaler's planes are Y, U, V, so the second pointer is the one further back. At 480 x 854,
  // V starts at 409,920 and U at 512,400.
  uint8_t* dstPlanes[3] = {out, out + w * h + (w / 2) * (h / 2), out + w * h};
  const int dstStrides[3] = {w, w / 2, w / 2};
  // sws_scale returns the number of rows written; anything but the full height means an incomplete
  // picture.
  if (sws_scale(m_sws, srcPlanes, srcStrides, 0, h, dstPlanes, dstStrides) != h) return E_FAIL;
  pOut->SetActualDataLength(w * h * 3 / 2);
  return S_OK;
}

HRESULT Sorveth_DllRegisterServer() {
  return CoRegisterClassFactory(CLSID_Sorveth, &CSorveth::CreateInstance, u"QVI Image Transform Filter");
}

HRESULT Sorveth_DllUnregisterServer() { return CoUnregisterClassFactory(CLSID_Sorveth); }
