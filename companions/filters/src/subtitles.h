// The subtitle renderer: a transform on YV12 pictures that draws the subtitle of each picture's
// time with libavfilter's libass renderer. The file is read when the stream starts; font size
// and weight set through the text settings become the style's Fontsize and Bold.
#pragma once

#include <string>

#include "dshow/streams.h"
#include "standin/filters.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

class CVobSubFilter : public CTransformFilter, public IDirectVobSub {
 public:
  CVobSubFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CVobSubFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP get_FileName(WCHAR* fn) override;
  STDMETHODIMP put_FileName(WCHAR* fn) override;
  STDMETHODIMP get_LanguageCount(int* n) override;
  STDMETHODIMP get_LanguageName(int, WCHAR** ppName) override;
  STDMETHODIMP get_SelectedLanguage(int* i) override;
  STDMETHODIMP put_SelectedLanguage(int) override { return S_OK; }
  STDMETHODIMP get_HideSubtitles(bool* f) override;
  STDMETHODIMP put_HideSubtitles(bool f) override;
  STDMETHODIMP get_PreBuffering(bool* f) override;
  STDMETHODIMP put_PreBuffering(bool) override { return S_OK; }
  STDMETHODIMP get_Placement(bool* f, int* x, int* y) override;
  STDMETHODIMP put_Placement(bool f, int x, int y) override;
  STDMETHODIMP get_VobSubSettings(bool* a, bool* b, bool* c) override;
  STDMETHODIMP put_VobSubSettings(bool, bool, bool) override { return S_OK; }
  STDMETHODIMP get_TextSettings(void* lf, int lflen, COLORREF* color, bool* fShadow, bool* fOutline,
                                bool* fAdvancedRenderer) override;
  STDMETHODIMP put_TextSettings(void* lf, int lflen, COLORREF color, bool fShadow, bool fOutline,
                                bool fAdvancedRenderer) override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;

 private:
  HRESULT BuildRenderer(int w, int h);
  void FreeRenderer();
  static std::string WriteAss(const std::string& source);

  CCritSec m_settingsLock;
  std::u16string m_fileName;
  LOGFONTW m_font{};
  LOGFONTW m_defaultFont{};
  bool m_hide = false;
  AVFilterGraph* m_graph = nullptr;
  AVFilterContext* m_in = nullptr;
  AVFilterContext* m_out = nullptr;
  AVFrame* m_frame = nullptr;
  std::string m_assPath;  // the script the renderer reads, in the private folder
};
