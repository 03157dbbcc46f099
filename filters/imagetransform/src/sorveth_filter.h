// CSorveth: a transform filter that turns RGB24 pictures by an affine map (the rotation of a
// phone's video) and delivers them as YV12 at the turned picture's size.
#pragma once

#include <cstdint>
#include <vector>

#include "affine_warp.h"
#include "dshow/transform.h"
#include "imagetransform/sorveth.h"

struct SwsContext;

class CSorveth : public CTransformFilter, public ISorveth {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  ~CSorveth() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetTransformMatrix(const double* matrix) override;

  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
  HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin) override;

  const AffineGeometry& Geometry() const { return m_geometry; }

 private:
  explicit CSorveth(LPUNKNOWN pUnk);

  CMediaType m_mtIn;
  CMediaType m_mtOut;
  double m_matrix[6] = {0, 0, 0, 0, 0, 0};
  int m_width = 0, m_height = 0;  // source picture
  ptrdiff_t m_stride = 0;         // source rows: 3 bytes a pixel, padded to 4 bytes
  bool m_bottomUp = true;
  AffineGeometry m_geometry{};
  std::vector<uint8_t> m_work;  // the turned picture, BGR top-down
  SwsContext* m_sws = nullptr;
};
