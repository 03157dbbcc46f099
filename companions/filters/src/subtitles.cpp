/*
 * Draws subtitles into YV12 pictures on their way through a DirectShow transform. When streaming
 * starts, the chosen file is decoded into a temporary ASS script and a libavfilter graph is built
 * around it: buffer source, subtitles filter, buffer sink. Each picture is then copied to the
 * output sample and, if a graph exists and subtitles are not hidden, sent through the graph and
 * written back over the copy. Stopping frees the graph and deletes the script. File name, font and
 * hide flag share one lock; the first two are read when the graph is built, so changing them
 * mid-stream waits for the next start.
 */
#include "subtitles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

#include <unistd.h>

#include "avtypes.h"
#include "compat/system.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

// Pointers into a caller's buffer, which this does not own. Rows are packed: w bytes apart in Y,
// cw in U and V.
struct Planes {
  BYTE* y;
  BYTE* u;
  BYTE* v;
  int w, h, cw, ch;
};

// YV12: Y, then V, then U.
Planes Yv12Planes(BYTE* buf, int w, int h) {
  // Chroma sizes round up for odd pictures. For 5x3, cw is 3 and ch is 2, so Y takes 15 bytes, V
  // starts at 15, U at 21, and the picture ends at 27.
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  return Planes{buf, buf + w * h + cw * ch, buf + w * h, w, h, cw, ch};
}

// Reads the picture size from either video format block and returns the height as positive, since
// a negative biHeight marks row order and not size.
bool VideoSize(const CMediaType& mt, int* w, int* h) {
  const BITMAPINFOHEADER* bmi = nullptr;
  if (mt.formattype == FORMAT_VideoInfo) {
    bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader;
  } else if (mt.formattype == FORMAT_VideoInfo2) {
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format())->bmiHeader;
  } else {
    return false;
  }
  // The range is tested before the sign is dropped, because negating the lowest LONG would
  // overflow.
  if (bmi->biHeight < -16384 || bmi->biHeight > 16384) return false;
  *w = bmi->biWidth;
  *h = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  // The 16384 limit also keeps later size sums within an int: the largest YV12 picture needs
  // 402,653,184 bytes.
  return *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

}  // namespace

CVobSubFilter::CVobSubFilter(LPUNKNOWN pUnk, HRESULT*) : CTransformFilter("DirectVobSub", pUnk, CLSID_DirectVobSub) {
  // These defaults are the baseline BuildRenderer compares with: while m_font equals them, no
  // style override is passed and the script's own style stands.
  m_defaultFont.lfHeight = 18;
  m_defaultFont.lfWeight = 400;
  m_defaultFont.lfCharSet = 1;
  m_font = m_defaultFont;
  // Holds just the size and format the graph was built for; no pixels are stored in it.
  m_frame = av_frame_alloc();
}

CVobSubFilter::~CVobSubFilter() {
  FreeRenderer();
  av_frame_free(&m_frame);
}

CUnknown* CVobSubFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CVobSubFilter(pUnk, phr);
}

STDMETHODIMP CVobSubFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IDirectVobSub) return GetInterface(static_cast<IDirectVobSub*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CVobSubFilter::get_FileName(WCHAR* fn) {
  if (!fn) return E_POINTER;
  CAutoLock lock(&m_settingsLock);
  // Writes at most kMaxPath characters, terminator included, so the caller's buffer must have that
  // much room.
  size_t n = std::min<size_t>(m_fileName.size(), kMaxPath - 1);
  std::memcpy(fn, m_fileName.data(), n * sizeof(WCHAR));
  fn[n] = 0;
  return S_OK;
}

STDMETHODIMP CVobSubFilter::put_FileName(WCHAR* fn) {
  if (!fn) return E_POINTER;
  // The scan is bounded, so a missing terminator ends in E_INVALIDARG. The longest accepted name
  // has kMaxPath - 1 characters, which get_FileName can return whole.
  size_t len = 0;
  while (len < kMaxPath && fn[len]) ++len;
  if (len == 0 || len >= kMaxPath) return E_INVALIDARG;
  std::u16string name(fn, len);
  // Only a file FFmpeg reads as a subtitle is taken.
  AVFormatContext* fmt = nullptr;
  std::string path = ToUtf8(name);
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return E_FAIL;
  bool subtitle = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0 &&
                  fmt->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
  avformat_close_input(&fmt);
  if (!subtitle) return E_FAIL;
  // The lock is taken after the file has been probed, so slow reading does not hold up Transform,
  // which takes the same lock for each picture. A rejected file leaves the previous name in place.
  CAutoLock lock(&m_settingsLock);
  m_fileName = name;
  return S_OK;
}

STDMETHODIMP CVobSubFilter::get_LanguageCount(int* n) {
  if (!n) return E_POINTER;
  *n = 1;
  return S_OK;
}
STDMETHODIMP CVobSubFilter::get_LanguageName(int, WCHAR** ppName) {
  if (!ppName) return E_POINTER;
  *ppName = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP CVobSubFilter::get_SelectedLanguage(int* i) {
  if (!i) return E_POINTER;
  *i = 0;
  return S_OK;
}
STDMETHODIMP CVobSubFilter::get_HideSubtitles(bool* f) {
  if (!f) return E_POINTER;
  CAutoLock lock(&m_settingsLock);
  *f = m_hide;
  return S_OK;
}
STDMETHODIMP CVobSubFilter::put_HideSubtitles(bool f) {
  CAutoLock lock(&m_settingsLock);
  // Takes effect with the next picture, as Transform reads the flag every time.
  m_hide = f;
  return S_OK;
}
STDMETHODIMP CVobSubFilter::get_PreBuffering(bool* f) {
  if (!f) return E_POINTER;
  *f = false;
  return S_OK;
}
STDMETHODIMP CVobSubFilter::get_Placement(bool* f, int* x, int* y) {
  if (!f || !x || !y) return E_POINTER;
  *f = false;
  *x = *y = 0;
  return S_OK;
}
STDMETHODIMP CVobSubFilter::put_Placement(bool, int, int) { return S_OK; }
STDMETHODIMP CVobSubFilter::get_VobSubSettings(bool* a, bool* b, bool* c) {
  if (!a || !b || !c) return E_POINTER;
  *a = *b = *c = false;
  return S_OK;
}

STDMETHODIMP CVobSubFilter::get_TextSettings(void* lf, int lflen, COLORREF* color, bool* fShadow, bool* fOutline,
                                             bool* fAdvancedRenderer) {
  if (!lf || !color || !fShadow || !fOutline || !fAdvancedRenderer) return E_POINTER;
  // The whole structure is copied, so the caller's size has to match exactly.
  if (lflen != static_cast<int>(sizeof(LOGFONTW))) return E_INVALIDARG;
  CAutoLock lock(&m_settingsLock);
  std::memcpy(lf, &m_font, sizeof m_font);
  *color = 0x00FFFFFF;
  *fShadow = true;
  *fOutline = true;
  *fAdvancedRenderer = false;
  return S_OK;
}

// Keeps the font alone; colour, shadow, outline and renderer choice are accepted and ignored, and
// get_TextSettings reports fixed values for them.
STDMETHODIMP CVobSubFilter::put_TextSettings(void* lf, int lflen, COLORREF, bool, bool, bool) {
  if (!lf) return E_POINTER;
  if (lflen != static_cast<int>(sizeof(LOGFONTW))) return E_INVALIDARG;
  CAutoLock lock(&m_settingsLock);
  std::memcpy(&m_font, lf, sizeof m_font);
  return S_OK;
}

HRESULT CVobSubFilter::CheckInputType(const CMediaType* mtIn) {
  int w = 0, h = 0;
  if (mtIn->majortype != MEDIATYPE_Video || mtIn->subtype != MEDIASUBTYPE_YV12 || !VideoSize(*mtIn, &w, &h)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

// Input and output types must be equal because Transform copies the picture byte for byte and
// draws in place.
HRESULT CVobSubFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  return *mtIn == *mtOut ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVobSubFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return pMediaType->Set(m_pInput->CurrentMediaType());
}

HRESULT CVobSubFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* req) {
  int w = 0, h = 0;
  if (!VideoSize(m_pInput->CurrentMediaType(), &w, &h)) return E_UNEXPECTED;
  req->cBuffers = std::max<LONG>(req->cBuffers, 4);
  // Room for a full YV12 picture with rounded-up chroma: 1920x1080 needs 3,110,400 bytes.
  req->cbBuffer = std::max<LONG>(req->cbBuffer, w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
  if (req->cbAlign <= 0) req->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(req, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may settle on other values than requested; a smaller buffer could not hold the
  // picture.
  return actual.cbBuffer < req->cbBuffer ? E_FAIL : S_OK;
}

// Can be called repeatedly and on a half-built renderer. Freeing the graph also frees the filters
// in it, so m_in and m_out are just cleared. The null m_graph left behind tells Transform to pass
// pictures through undrawn.
void CVobSubFilter::FreeRenderer() {
  avfilter_graph_free(&m_graph);
  m_in = m_out = nullptr;
  if (!m_assPath.empty()) std::remove(m_assPath.c_str());
  m_assPath.clear();
}

namespace {

// Formats milliseconds as ASS time, cutting to hundredths: 3723456 becomes 1:02:03.45. Negative
// times become zero.
std::string AssTime(int64_t ms) {
  if (ms < 0) ms = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%02d", static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                static_cast<int>(ms / 1000 % 60), static_cast<int>(ms / 10 % 100));
  return buf;
}

// "ReadOrder,Layer,Style,..." as the decoders give it -> "Dialogue: Layer,Start,End,Style,...".
std::string Dialogue(const char* ass, int64_t start, int64_t end) {
  // With start 1000 and end 2500, "0,0,Default,,0,0,0,,Hi" becomes "Dialogue:
  // 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi". Text with fewer than two commas gives an empty
  // string, which adds nothing to the script.
  std::string line(ass);
  size_t first = line.find(',');
  if (first == std::string::npos) return std::string();
  size_t second = line.find(',', first + 1);
  if (second == std::string::npos) return std::string();
  return "Dialogue: " + line.substr(first + 1, second - first - 1) + "," + AssTime(start) + "," + AssTime(end) +
         line.substr(second) + "\n";
}

// One line of the script to be, with times in milliseconds.
struct Event {
  int64_t start;
  int64_t end;  // -1: until the next event
  std::string text;
};

}  // namespace

// Decodes every event of the subtitle file and writes them as one ASS script. A subtitle that
// fails to decode is left out (FFmpeg's own renderer gives up on the whole file when the last
// one fails, as a SAMI file's closing blank does).
std::string CVobSubFilter::WriteAss(const std::string& source) {
  // Returns the script's path, or an empty string on failure; the caller must delete the file.
  // Once the input is open, failures fall through to the shared cleanup at the end.
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, source.c_str(), nullptr, nullptr) < 0) return std::string();
  std::string out;
  AVCodecContext* dec = nullptr;
  if (avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0 &&
      fmt->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    AVStream* st = fmt->streams[0];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    // The decoder needs the stream's time base to fill in sub.pts; without it the events would
    // lose their start times and land at zero.
    if (dec) dec->pkt_timebase = st->time_base;
    if (dec && avcodec_parameters_to_context(dec, st->codecpar) >= 0 && avcodec_open2(dec, codec, nullptr) >= 0 &&
        dec->subtitle_header) {
      std::vector<Event> events;
      AVPacket* pkt = av_packet_alloc();
      while (pkt && av_read_frame(fmt, pkt) >= 0) {
        AVSubtitle sub{};
        int got = 0;
        if (pkt->stream_index == 0 && avcodec_decode_subtitle2(dec, &sub, &got, pkt) >= 0 && got) {
          // As FFmpeg's renderer reads them: the start from the subtitle's time, the display time as
          // the duration (unknown: until the next subtitle).
          int64_t start = sub.pts != AV_NOPTS_VALUE ? av_rescale_q(sub.pts, AV_TIME_BASE_Q, AVRational{1, 1000}) : 0;
          // A start of 5000 shown for 2000 ms ends at 7000; the largest value means unknown and is
          // kept as -1 until all events are read.
          int64_t end = sub.end_display_time == UINT32_MAX ? -1 : start + sub.end_display_time;
          for (unsigned i = 0; i < sub.num_rects; ++i) {
            if (sub.rects[i]->ass) events.push_back(Event{start, end, sub.rects[i]->ass});
          }
          avsubtitle_free(&sub);
        }
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      std::string script(reinterpret_cast<const char*>(dec->subtitle_header),
                         static_cast<size_t>(dec->subtitle_header_size));
      for (size_t i = 0; i < events.size(); ++i) {
        int64_t end = events[i].end;
        // An open event starting at 1000 ends at 4000 if the next starts there; the last one gets
        // 24 hours.
        if (end < 0) end = i + 1 < events.size() ? events[i + 1].start : events[i].start + 24LL * 3600 * 1000;
        script += Dialogue(events[i].text.c_str(), events[i].start, end);
      }
      // Process id plus an atomic counter keep names distinct between filters in one process and
      // between running processes.
      static std::atomic<unsigned> counter{0};
      std::string name =
          "vobsub-" + std::to_string(compat::GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".ass";
      int fd = compat::CreatePrivateFile(name);
      if (fd >= 0) {
        // A short write counts as failure, and the file is removed so that the renderer is not
        // handed a truncated script.
        bool ok = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
        ::close(fd);
        out = compat::PrivateDir() + "/" + name;
        if (!ok) {
          std::remove(out.c_str());
          out.clear();
        }
      }
    }
  }
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return out;
}

HRESULT CVobSubFilter::BuildRenderer(int w, int h) {
  FreeRenderer();
  std::u16string file;
  LOGFONTW font{};
  {
    // Settings are copied out so that decoding the file below runs without the lock.
    CAutoLock lock(&m_settingsLock);
    file = m_fileName;
    font = m_font;
  }
  if (file.empty()) return S_OK;  // nothing to draw
  m_graph = avfilter_graph_alloc();
  if (!m_graph) return E_OUTOFMEMORY;
  char args[160];
  // The time base is the 100 ns unit of REFERENCE_TIME, so Transform can use sample times as pts
  // unconverted.
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/10000000:pixel_aspect=1/1", w, h,
                AV_PIX_FMT_YUV420P);
  AVFilterContext* subs = nullptr;
  if (avfilter_graph_create_filter(&m_in, avfilter_get_by_name("buffer"), "in", args, nullptr, m_graph) < 0 ||
      avfilter_graph_create_filter(&m_out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, m_graph) < 0) {
    FreeRenderer();
    return E_FAIL;
  }
  const AVFilter* renderer = avfilter_get_by_name("subtitles");
  // Allocated without initialising, because the options below must be set before
  // avfilter_init_str.
  subs = renderer ? avfilter_graph_alloc_filter(m_graph, renderer, "subtitles") : nullptr;
  if (!subs) {
    FreeRenderer();
    return E_FAIL;
  }
  // Options are set one by one, never through a filter-graph text: the path stays a path.
  std::string style;
  // Only differences from the defaults are passed on. A height of -24 with weight 700 gives
  // "Fontsize=24,Bold=1"; the sign is dropped because LOGFONT heights may be negative.
  if (font.lfHeight != m_defaultFont.lfHeight && font.lfHeight != 0) {
    style += "Fontsize=" + std::to_string(std::labs(font.lfHeight));
  }
  if (font.lfWeight != m_defaultFont.lfWeight && font.lfWeight > 0) {
    style += std::string(style.empty() ? "" : ",") + "Bold=" + (font.lfWeight >= 700 ? "1" : "0");
  }
  // Stored in the member at once, so FreeRenderer deletes the script if a later step fails.
  m_assPath = WriteAss(ToUtf8(file));
  if (m_assPath.empty()) {
    FreeRenderer();
    return E_FAIL;
  }
  // The order matters: options, initialisation, links, then configuration of the whole graph. The
  // chain stops at the first failure.
  if (av_opt_set(subs, "filename", m_assPath.c_str(), AV_OPT_SEARCH_CHILDREN) < 0 ||
      (!style.empty() && av_opt_set(subs, "force_style", style.c_str(), AV_OPT_SEARCH_CHILDREN) < 0) ||
      avfilter_init_str(subs, nullptr) < 0 || avfilter_link(m_in, 0, subs, 0) < 0 ||
      avfilter_link(subs, 0, m_out, 0) < 0 || avfilter_graph_config(m_graph, nullptr) < 0) {
    FreeRenderer();
    return E_FAIL;
  }
  m_frame->width = w;
  m_frame->height = h;
  m_frame->format = AV_PIX_FMT_YUV420P;
  return S_OK;
}

HRESULT CVobSubFilter::StartStreaming() {
  int w = 0, h = 0;
  if (!VideoSize(m_pInput->CurrentMediaType(), &w, &h)) return E_UNEXPECTED;
  return BuildRenderer(w, h);
}

HRESULT CVobSubFilter::StopStreaming() {
  FreeRenderer();
  return S_OK;
}

HRESULT CVobSubFilter::Transform(IMediaSample* pIn, IMediaSample* pOut) {
  BYTE *src = nullptr, *dst = nullptr;
  pIn->GetPointer(&src);
  pOut->GetPointer(&dst);
  LONG len = pIn->GetActualDataLength();
  if (len > pOut->GetSize()) return E_FAIL;
  // The plain picture is copied first, so the early S_OK returns below still deliver a complete,
  // undrawn picture.
  std::memcpy(dst, src, static_cast<size_t>(len));
  HRESULT hr = pOut->SetActualDataLength(len);
  if (FAILED(hr)) return hr;
  bool hide = false;
  {
    CAutoLock lock(&m_settingsLock);
    hide = m_hide;
  }
  REFERENCE_TIME start = 0, stop = 0;
  if (!m_graph || hide || FAILED(pIn->GetTime(&start, &stop))) return S_OK;
  int w = m_frame->width, h = m_frame->height;
  // Data too short for the configured size is passed on as copied, since reading the planes would
  // run past it.
  if (len < w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)) return S_OK;
  Planes p = Yv12Planes(dst, w, h);
  // Subtitle times are media times: the picture's time plus the segment's start.
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  if (!in || !out) {
    av_frame_free(&in);
    av_frame_free(&out);
    return E_OUTOFMEMORY;
  }
  in->width = w;
  in->height = h;
  in->format = AV_PIX_FMT_YUV420P;
  // A picture at 20,000,000 in a segment starting at 600,000,000 gets pts 620,000,000, or 62
  // seconds into the file.
  in->pts = start + m_pInput->CurrentStartTime();
  hr = E_FAIL;
  if (av_frame_get_buffer(in, 0) >= 0) {
    // Copied plane by plane because libav frames may pad their rows while the sample's rows are
    // packed.
    av_image_copy_plane(in->data[0], in->linesize[0], p.y, w, w, h);
    av_image_copy_plane(in->data[1], in->linesize[1], p.u, p.cw, p.cw, p.ch);
    av_image_copy_plane(in->data[2], in->linesize[2], p.v, p.cw, p.cw, p.ch);
    // The output size is checked because the drawn picture goes back into planes laid out for w by
    // h. If the graph yields no such frame, the result stays E_FAIL.
    if (av_buffersrc_add_frame(m_in, in) >= 0 && av_buffersink_get_frame(m_out, out) >= 0 && out->width == w &&
        out->height == h) {
      av_image_copy_plane(p.y, w, out->data[0], out->linesize[0], w, h);
      av_image_copy_plane(p.u, p.cw, out->data[1], out->linesize[1], p.cw, p.ch);
      av_image_copy_plane(p.v, p.cw, out->data[2], out->linesize[2], p.cw, p.ch);
      hr = S_OK;
    }
  }
  av_frame_free(&in);
  av_frame_free(&out);
  return hr;
}
