// The subtitle renderer against ffmpeg's own subtitles filter on the same picture and file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "graphs.h"
#include "media.h"
#include "standin/filters.h"

namespace {

using standin_test::Pin;
using standin_test::RunToFirstEvent;
using standin_test::Wide;

// Plays a generated clip through source, decoder, subtitle renderer and null renderer, and
// compares the first picture byte for byte with the one ffmpeg's subtitles filter draws. An
// observer on the null renderer keeps the first non-empty sample. A helper builds the graph, sets
// the subtitle file and text settings before connecting the pins, runs to the first event and
// returns that picture. The test calls it twice, with different SAMI text under the same file
// name.
class FirstFrame : public CRendererObserver {
 public:
  void OnSample(IMediaSample* s, const CMediaType&) override {
    if (!frame.empty()) return;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // Copied because the buffer belongs to the sample and may be reused after release; the actual
    // length leaves out unused space at its end.
    frame.assign(reinterpret_cast<char*>(p), static_cast<size_t>(s->GetActualDataLength()));
  }
  std::string frame;
};

// Plays the clip through the subtitle renderer; the first picture the renderer got.
std::string FirstPictureWith(const std::string& clip, const std::string& smi) {
  FirstFrame first;
  // ASSERT macros return void, so they need a void lambda inside a function that returns a string.
  // If one fails before a picture came, the frame stays empty and the caller's size check catches
  // it. The observer is declared outside so that it outlives the graph using its address.
  [&] {
    CComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, graph.CoCreateInstance(CLSID_FilterGraph));
    CComPtr<IMediaFilter> mf;
    graph.QueryInterface(&mf);
    mf->SetSyncSource(nullptr);
    CComPtr<IBaseFilter> src, dec, vob, ren;
    src.CoCreateInstance(CLSID_LAVSource);
    dec.CoCreateInstance(CLSID_FfdshowVideoDecoder);
    ASSERT_EQ(S_OK, vob.CoCreateInstance(CLSID_DirectVobSub));
    ren.CoCreateInstance(CLSID_NullRenderer);
    graph->AddFilter(src, u"LAV Source");
    graph->AddFilter(dec, u"video decoder");
    graph->AddFilter(vob, u"DirectVobSub");
    graph->AddFilter(ren, u"Null Renderer");
    CComPtr<IFileSourceFilter> file;
    src.QueryInterface(&file);
    ASSERT_EQ(S_OK, file->Load(Wide(clip).c_str(), nullptr));

    CComPtr<IDirectVobSub> settings;
    ASSERT_EQ(S_OK, vob.QueryInterface(&settings));
    std::u16string notSubtitle = Wide(clip);
    // Both refusals come before the good name, so the test also shows that a failed call does not
    // block a later one.
    ASSERT_EQ(E_FAIL, settings->put_FileName(notSubtitle.data()));
    std::u16string tooLong(300, u'a');
    ASSERT_EQ(E_INVALIDARG, settings->put_FileName(tooLong.data()));
    std::u16string name = Wide(smi);
    ASSERT_EQ(S_OK, settings->put_FileName(name.data()));
    ASSERT_EQ(S_OK, settings->put_Placement(false, 0, 0));
    LOGFONTW lf{};
    COLORREF cr = 0;
    bool sh = false, ol = false, ar = false;
    ASSERT_EQ(S_OK, settings->get_TextSettings(&lf, sizeof lf, &cr, &sh, &ol, &ar));
    lf.lfCharSet = 129;  // as the transcoder sets it; size and weight stay
    ASSERT_EQ(S_OK, settings->put_TextSettings(&lf, sizeof lf, cr, sh, ol, ar));

    ASSERT_EQ(S_OK, graph->ConnectDirect(Pin(src, u"Video"), Pin(dec, u"In"), nullptr));
    ASSERT_EQ(S_OK, graph->ConnectDirect(Pin(dec, u"Out"), Pin(vob, u"XForm In"), nullptr));
    ASSERT_EQ(S_OK, graph->ConnectDirect(Pin(vob, u"Out"), Pin(ren, u"In"), nullptr));
    CComPtr<IRendererProbe> probe;
    ren.QueryInterface(&probe);
    probe->SetObserver(&first);
    ASSERT_EQ(EC_COMPLETE, RunToFirstEvent(graph));
    probe->SetObserver(nullptr);
  }();
  return first.frame;
}

TEST(DirectVobSub, BurnsTheSubtitleAsFfmpegDoes) {
  long objects = CUnknown::ObjectCount();
  StandInRegisterFilters();
  std::string clip = standin_test::MakeMedia(
      "subclip.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  std::string smi = standin_test::WorkDir() + "/clip.smi";
  std::ofstream(smi) << "<SAMI>\n<BODY>\n<SYNC Start=0><P Class=KRCC>Hello subtitles\n"
                        "<SYNC Start=1500><P Class=KRCC>Second line\n</BODY>\n</SAMI>\n";
  std::string frame = FirstPictureWith(clip, smi);
  std::string plain =
      standin_test::Run("ffmpeg -nostdin -v error -i '" + clip + "' -frames:v 1 -pix_fmt yuv420p -f rawvideo -");
  std::string burnt = standin_test::Run("ffmpeg -nostdin -v error -i '" + clip + "' -vf subtitles='" + smi +
                                        "' -frames:v 1 -pix_fmt yuv420p -f rawvideo -");
  size_t luma = 320 * 240, chroma = luma / 4;
  ASSERT_EQ(luma + 2 * chroma, frame.size());
  ASSERT_EQ(frame.size(), burnt.size());
  // The renderer delivers V before U, ffmpeg's yuv420p U before V. At 320x240 luma takes 76800
  // bytes and each chroma plane 19200, so V starts at 76800 and U at 96000; the two are swapped
  // here.
  std::string asI420 = frame.substr(0, luma) + frame.substr(luma + chroma) + frame.substr(luma, chroma);
  EXPECT_NE(plain, burnt) << "ffmpeg drew nothing: no fonts?";
  size_t vsPlain = 0, vsBurnt = 0;
  for (size_t i = 0; i < burnt.size(); ++i) {
    vsPlain += asI420[i] != plain[i];
    vsBurnt += asI420[i] != burnt[i];
  }
  // Every byte must match. The other count only helps to read a failure: zero there means the
  // renderer drew no subtitle at all.
  EXPECT_EQ(0u, vsBurnt) << vsPlain << " bytes differ from the picture without subtitles";
  // A SAMI file closing with a blank entry, which FFmpeg's own renderer gives up on, still plays.
  std::ofstream(smi) << "<SAMI>\n<BODY>\n<SYNC Start=0><P Class=KRCC>Hello subtitles\n"
                        "<SYNC Start=1500><P Class=KRCC>&nbsp;\n</BODY>\n</SAMI>\n";
  // Only the entry at 1500 ms changed, so the picture at time 0 must be the same as before.
  EXPECT_EQ(frame, FirstPictureWith(clip, smi));
  EXPECT_EQ(objects, CUnknown::ObjectCount());
}

}  // namespace
