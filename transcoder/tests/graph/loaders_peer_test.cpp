// The graph helpers, the decoder, rotation and encoder loaders in a real graph over an
// ffmpeg-made clip: the filters each adds, their connections, and every status it can return
// (class ids removed or replaced to reach the failures).
#include <unistd.h>

#include <cstdio>

#include "com/rot.h"
#include "graph/RunningObjectTableRegister.h"
#include "graph_fixture.h"
#include "velmora/ExceptInfo.h"

namespace qvt::test {
namespace {

using Helpers = GraphTest;

// The boolean argument picks the connection state to look for: false matches unconnected pins,
// true connected ones. The same Video pin therefore changes from one answer to the other once a
// decoder is joined to it.
TEST_F(Helpers, PinsByTypeStateAndDirection) {
  auto src = Source(Clip());
  CComPtr<IPin> video;
  ASSERT_EQ(S_OK, FindPinByMajorType(src, MEDIATYPE_Video, PINDIR_OUTPUT, false, &video));
  EXPECT_EQ(video.p(), Pin(src, u"Video").p());
  CComPtr<IPin> any;
  ASSERT_EQ(S_OK, FindPinByMajorType(src, ::GUID_NULL, PINDIR_OUTPUT, false, &any));
  EXPECT_EQ(any.p(), Pin(src, u"Video").p());  // the first unconnected output offering anything
  // Passed to the lookups that are expected to fail, so it holds no pin throughout the test.
  CComPtr<IPin> none;
  EXPECT_EQ(VFW_E_NOT_FOUND, FindPinByMajorType(src, MEDIATYPE_Video, PINDIR_INPUT, false, &none));
  EXPECT_EQ(E_POINTER, FindPinByMajorType(nullptr, MEDIATYPE_Video, PINDIR_OUTPUT, false, &none));

  // Joining a decoder takes the source's Video pin, so from here on the source has no free video
  // output and Audio becomes its first unconnected one.
  CComPtr<IPin> decoded = DecodedVideo(src);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(VFW_E_NOT_FOUND, FindPinByMajorType(src, MEDIATYPE_Video, PINDIR_OUTPUT, false, &none));
  CComPtr<IPin> connected;
  ASSERT_EQ(S_OK, FindPinByMajorType(src, MEDIATYPE_Video, PINDIR_OUTPUT, true, &connected));
  EXPECT_EQ(connected.p(), Pin(src, u"Video").p());
  CComPtr<IPin> free_out;
  ASSERT_EQ(S_OK, FindUnconnectedPin(src, PINDIR_OUTPUT, &free_out));
  EXPECT_EQ(free_out.p(), Pin(src, u"Audio").p());

  CComPtr<IBaseFilter> renderer;
  ASSERT_EQ(S_OK, AddFilterByCLSID(CLSID_NullRenderer, &renderer, graph_, u"Null Renderer"));
  CComPtr<IPin> first_in;
  ASSERT_EQ(S_OK, FindPinByIndex(renderer, PINDIR_INPUT, 0, &first_in));
  EXPECT_EQ(first_in.p(), Pin(renderer, u"In").p());
  // The index counts within one direction. The source has no input pins, so even index 0 is out of
  // range.
  EXPECT_EQ(VFW_E_NOT_FOUND, FindPinByIndex(src, PINDIR_INPUT, 0, &none));

  CComPtr<IBaseFilter> unknown;
  // No class is registered under GUID_NULL, and COM's own error is expected to come through
  // unchanged. The two calls after it give a null result pointer and a null graph, which are both
  // E_POINTER.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, AddFilterByCLSID(::GUID_NULL, &unknown, graph_, u"x"));
  EXPECT_EQ(E_POINTER, AddFilterByCLSID(CLSID_NullRenderer, nullptr, graph_, u"x"));
  EXPECT_EQ(E_POINTER, AddFilterByCLSID(CLSID_NullRenderer, &unknown, nullptr, u"x"));
}

// CSafeFilterRemover is a scope guard: it remembers the filters added through it and removes them
// from the graph in its destructor, unless Dismiss was called first.
TEST_F(Helpers, SafeRemoverTakesBackWhatItAddedUnlessDismissed) {
  const auto before = Names();
  {
    CSafeFilterRemover remover(graph_);
    CComPtr<IBaseFilter> a, b;
    ASSERT_EQ(S_OK, CreateFilter(CLSID_NullRenderer, &a));
    ASSERT_EQ(S_OK, CreateFilter(CLSID_InfTee, &b));
    EXPECT_EQ(S_OK, remover.AddFilter(a, u"A"));
    EXPECT_EQ(S_OK, remover.AddFilter(b, u"B"));
    EXPECT_EQ(Names().size(), before.size() + 2);
  }
  // The whole set of names is compared, not just its size, so a guard that removed some other
  // filter would be noticed. Releasing a and b does not empty the graph, since the graph holds its
  // own references.
  EXPECT_EQ(Names(), before);
  {
    CSafeFilterRemover remover(graph_);
    CComPtr<IBaseFilter> a;
    ASSERT_EQ(S_OK, CreateFilter(CLSID_NullRenderer, &a));
    EXPECT_EQ(S_OK, remover.AddFilter(a, u"Kept"));
    remover.Dismiss();
  }
  EXPECT_EQ(Names().count(u"Kept"), 1u);
}

// The source's video goes through the decoder into the tee, whose outputs then feed two renderers.
TEST_F(Helpers, TeeOffersAnOutputPerConnection) {
  auto src = Source(Clip());
  CDSTranscoder t;
  CComPtr<IBaseFilter> tee = t.LoadTeeFilter(DecodedVideo(src), graph_);
  ASSERT_TRUE(tee);
  EXPECT_TRUE(Connected(Pin(tee, u"Input")));
  // The second pass succeeds only if connecting the first output made the tee offer another free
  // one.
  for (int i = 0; i < 2; ++i) {
    CComPtr<IPin> out;
    ASSERT_EQ(S_OK, FindUnconnectedPin(tee, PINDIR_OUTPUT, &out));
    CComPtr<IBaseFilter> r;
    // SUCCEEDED rather than S_OK, because adding a filter to a graph can answer with other success
    // codes, for instance when a name had to be changed.
    ASSERT_TRUE(SUCCEEDED(AddFilterByCLSID(CLSID_NullRenderer, &r, graph_, nullptr)));
    ASSERT_EQ(S_OK, graph_->ConnectDirect(out, Pin(r, u"In"), nullptr));
  }
  // A tee on a pin that is already connected throws with the failed call's text.
  try {
    t.LoadTeeFilter(Pin(tee, u"Input"), graph_);
    ADD_FAILURE() << "no exception";
  } catch (const CDshowExceptInfo& e) {
    // The message holds the source text of the failed call, so renaming the variables in that call
    // inside LoadTeeFilter also means changing this string.
    EXPECT_NE(std::string(e.what()).find("builder->ConnectDirect(out_pin, tee_in_pin, NULL)"), std::string::npos);
  }
}

// The matrix is nine doubles, row by row. The loader returns the pin to continue from together
// with a status, and the decoded pin is reused from case to case, so a refused matrix must leave
// it unconnected.
TEST_F(Helpers, RotationByTheDisplayMatrix) {
  auto src = Source(Clip());
  CComPtr<IPin> decoded = DecodedVideo(src);
  CDSTranscoder t;
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The identity needs no filter: the pin that went in comes back, and the count of transform
  // filters below stays at zero.
  auto same = t.LoadVideoTransformer(identity, decoded, graph_);
  EXPECT_EQ(same.second, Ok);
  EXPECT_EQ(same.first.p(), decoded.p());
  // The first eight values are the same quarter turn that is accepted further down. The last
  // value, 0.5 in place of 1, is enough to have it refused.
  const double perspective[9] = {0, 1, 0, -1, 0, 0, 0, 0, 0.5};
  EXPECT_EQ(t.LoadVideoTransformer(perspective, decoded, graph_).second, InvalidVideoTransformMatrix);
  // NaN makes ordinary comparisons false, so a range check written the wrong way round would let
  // it through. This case pins down that it is refused.
  const double nan[9] = {1, 0, 0, 0, 1, 0, 0, 0, std::nan("")};
  EXPECT_EQ(t.LoadVideoTransformer(nan, decoded, graph_).second, InvalidVideoTransformMatrix);
  EXPECT_EQ(Names().count(u"Video Transform Filter"), 0u);

  // With the class factory gone the matrix is still valid but the filter cannot be created, which
  // gives the load status instead of the matrix one. The factory must be registered again before
  // the successful case below.
  CoUnregisterClassFactory(CLSID_Sorveth);
  const double quarter[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  EXPECT_EQ(t.LoadVideoTransformer(quarter, decoded, graph_).second, LoadVideoTransformFilterFailed);
  Sorveth_DllRegisterServer();

  auto turned = t.LoadVideoTransformer(quarter, decoded, graph_);
  ASSERT_EQ(turned.second, Ok);
  EXPECT_EQ(Names().count(u"Video Transform Filter"), 1u);
  AM_MEDIA_TYPE mt{};
  CComPtr<IBaseFilter> r;
  ASSERT_TRUE(SUCCEEDED(AddFilterByCLSID(CLSID_NullRenderer, &r, graph_, nullptr)));
  // A pin has a media type to report only while it is connected, so a renderer is attached before
  // asking for the size.
  ASSERT_EQ(S_OK, graph_->ConnectDirect(turned.first, Pin(r, u"In"), nullptr));
  // The format block may be either of two structures that keep the bitmap header at different
  // offsets, so formattype has to be checked before the cast. FreeMediaType releases the block
  // afterwards.
  ASSERT_EQ(S_OK, turned.first->ConnectionMediaType(&mt));
  // A quarter turn: the 320 x 180 picture comes out 180 x 320.
  const BITMAPINFOHEADER& bmi = mt.formattype == FORMAT_VideoInfo2
                                    ? reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader
                                    : reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  EXPECT_EQ(bmi.biWidth, 180);
  // The height of a bitmap header is negative for top-down pictures, so only its size is compared.
  EXPECT_EQ(std::abs(bmi.biHeight), 320);
  FreeMediaType(mt);
}

// A plain TEST without the fixture, so it registers the filter classes itself. It rebuilds the
// names under which CRunningObjectTableRegister should have entered the two graphs and asks the
// table about them.
TEST(RunningObjectTable, EachGraphItsOwnNameUntilDestroyed) {
  StandInRegisterFilters();
  CComPtr<IGraphBuilder> a, b;
  ASSERT_EQ(S_OK, a.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL));
  ASSERT_EQ(S_OK, b.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL));
  auto name = [](IUnknown* g) {
    char text[64];
    // The cast keeps the low 32 bits of the pointer: 0x7f1234567890 is written as 34567890, and
    // pid 4660 as 00001234. The text is 33 characters long, well inside the buffer. It must match
    // the registered name exactly, as monikers are found by comparing them.
    std::snprintf(text, sizeof text, "FilterGraph %08x pid %08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(g)),
                  static_cast<unsigned>(getpid()));
    return W(text);
  };
  CComPtr<IRunningObjectTable> table;
  ASSERT_EQ(S_OK, GetRunningObjectTable(0, &table));
  CComPtr<IMoniker> ma, mb;
  ASSERT_EQ(S_OK, CreateItemMoniker(u"!", name(a).c_str(), &ma));
  ASSERT_EQ(S_OK, CreateItemMoniker(u"!", name(b).c_str(), &mb));
  {
    CRunningObjectTableRegister ra(a), rb(b);
    // IsRunning answers S_FALSE for an absent entry, which is also a success code, so the checks
    // compare with S_OK itself.
    EXPECT_EQ(S_OK, table->IsRunning(ma));
    EXPECT_EQ(S_OK, table->IsRunning(mb));
    EXPECT_NE(name(a), name(b));
  }
  // Both graphs are still alive here, so it is the end of the two registration objects that takes
  // the entries out.
  EXPECT_NE(S_OK, table->IsRunning(ma));
  EXPECT_NE(S_OK, table->IsRunning(mb));
}

using Decoder = GraphTest;

// The 320 x 180 picture has to fit a 160 x 120 box with its shape kept. The factors are 160/320 =
// 0.5 and 120/180 = 0.67; the smaller one wins and gives 160 x 90.
TEST_F(Decoder, ScalesIntoTheBoxAndWritesTheSizeBack) {
  auto src = Source(Clip());
  auto p =
      Profile("<video><capture><fps>25</fps><resize><width>160</width><height>120</height></resize></capture></video>");
  // Points into the profile held by p, so the size the loader writes back can be read through it
  // after the call.
  CVideoProfile* video = p->GetJob(0).GetVideoProfile();
  CDSTranscoder t;
  auto res = t.LoadVideoFfdshow(video, Pin(src, u"Video"), graph_);
  ASSERT_EQ(res.second, Ok);
  EXPECT_EQ(Names().count(u"video decoder"), 1u);
  EXPECT_EQ(video->GetResize().m_size.cx, 160);
  EXPECT_EQ(video->GetResize().m_size.cy, 90);
  CComPtr<IBaseFilter> r;
  ASSERT_TRUE(SUCCEEDED(AddFilterByCLSID(CLSID_NullRenderer, &r, graph_, nullptr)));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(res.first, Pin(r, u"In"), nullptr));
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, res.first->ConnectionMediaType(&mt));
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
  EXPECT_EQ(vih->bmiHeader.biWidth, 160);
  EXPECT_EQ(std::abs(vih->bmiHeader.biHeight), 90);
  FreeMediaType(mt);
}

// A null video profile is accepted by the loader: the two calls that pass one fail for other
// reasons. The built-in decoder's class is removed last because the first case needs it.
TEST_F(Decoder, FailureStatuses) {
  auto src = Source(Clip());
  CDSTranscoder t;
  // The audio pin does not go into a video decoder: 304, the decoder stays.
  EXPECT_EQ(t.LoadVideoFfdshow(nullptr, Pin(src, u"Audio"), graph_).second, VideoDecoderNotAccept);
  EXPECT_EQ(Names().count(u"video decoder"), 1u);
  // A user decoder whose class is not there: 335.
  auto user = Profile(
      "<video><capture><fps>1</fps><module name=\"x\" id=\"11111111-2222-3333-4444-555555555555\">"
      "<codec><fourcc>AVC1</fourcc></codec></module></capture></video>");
  EXPECT_EQ(t.LoadVideoFfdshow(user->GetJob(0).GetVideoProfile(), Pin(src, u"Video"), graph_).second,
            LoadCustomVideoDecoderFailed);
  CoUnregisterClassFactory(CLSID_FfdshowVideoDecoder);
  EXPECT_EQ(t.LoadVideoFfdshow(nullptr, Pin(src, u"Video"), graph_).second, LoadVideoFfdshowFailed);
}

// The same profile shape as the failing user decoder above, but its module id belongs to a class
// that is registered, so loading goes through.
TEST_F(Decoder, UserModuleNamingTheDecoderGetsItsSettings) {
  auto src = Source(Clip());
  auto user = Profile(
      "<video><capture><fps>1</fps><module name=\"x\" id=\"04fe9017-f873-410e-871e-ab91661a4ef7\">"
      "<codec><fourcc>AVC1</fourcc></codec></module></capture></video>");
  CDSTranscoder t;
  EXPECT_EQ(t.LoadVideoFfdshow(user->GetJob(0).GetVideoProfile(), Pin(src, u"Video"), graph_).second, Ok);
}

using Encoders = GraphTest;

// Builds the job document for an H.264 encoder. The extra text goes inside the encode element
// after the rate, and capture replaces the default frame rate element when a test also needs a
// resize. The strings are inserted as they are, so they must already be valid XML.
std::string H264Job(const std::string& module, const std::string& profile, const std::string& extra = "",
                    const std::string& capture = "<fps>25</fps>") {
  return "<video><capture>" + capture + "</capture><encode codec=\"h.264\" module=\"" + module + "\"><profile>" +
         profile + "</profile><rc><kbps>300</kbps></rc>" + extra + "</encode></video>";
}

TEST_F(Encoders, OwnH264EncoderStatuses) {
  auto src = Source(Clip());
  CComPtr<IPin> decoded = DecodedVideo(src);
  CDSTranscoder t;
  // Preset 5 is refused before the profile is looked at.
  auto preset = Profile(H264Job("qviv2", "main", "<preset>5</preset>"));
  // Taken after the source and decoder are in the graph, so that it describes what both refused
  // profiles must leave untouched.
  auto before = Names();
  EXPECT_EQ(t.LoadVideoEncoder(*preset->GetJob(0).GetVideoProfile(), decoded, graph_).second, InvalidArgument);
  // An odd size: 336, nothing added.
  auto odd =
      Profile(H264Job("qviv2", "baseline", "", "<fps>25</fps><resize><width>161</width><height>90</height></resize>"));
  auto bad_size = t.LoadVideoEncoder(*odd->GetJob(0).GetVideoProfile(), decoded, graph_);
  EXPECT_EQ(bad_size.second, InvalidPixelSize);
  EXPECT_FALSE(bad_size.first);
  EXPECT_EQ(Names(), before);
  // The audio decoder's output does not go into a video encoder: 305, graph as it was.
  auto main = Profile(H264Job("qviv2", "main"));
  EXPECT_EQ(t.LoadVideoEncoder(*main->GetJob(0).GetVideoProfile(), DecodedAudio(src), graph_).second,
            VideoEncoderNotAccept);
  // DecodedAudio has added its own decoder by now, so the graph no longer equals the earlier
  // snapshot and the encoder is looked for by name.
  EXPECT_EQ(Names().count(u"QVI H264 Encoder"), 0u);
  // Main (the profile's default) is encoded as Constrained Baseline.
  auto ok = t.LoadVideoEncoder(*main->GetJob(0).GetVideoProfile(), decoded, graph_);
  EXPECT_EQ(ok.second, Ok);
  EXPECT_EQ(Names().count(u"QVI H264 Encoder"), 1u);
  CoUnregisterClassFactory(CLSID_Marvolt);
  // The decoded pin is already taken by the encoder above. The expected status is still the load
  // failure, since creating the filter comes before any connecting.
  EXPECT_EQ(t.LoadVideoEncoder(*main->GetJob(0).GetVideoProfile(), decoded, graph_).second, LoadMarvoltFailed);
}

TEST_F(Encoders, OutsideVideoEncodersThatAreNotThere) {
  auto src = Source(Clip());
  CDSTranscoder t;
  // All three classes are removed first. Each load then stops at creating the encoder, so the
  // source's compressed pin can be passed straight in and stays free for the next case.
  for (const GUID* clsid : {&CLSID_QviH264V4Encoder, &CLSID_QviIppH264Encoder, &CLSID_UmcMpeg2Encoder})
    CoUnregisterClassFactory(*clsid);
  struct Case {
    std::string job;
    StatusCode status;
  } cases[] = {{H264Job("qviv4", "main"), LoadQviH264V4EncoderFailed},
               {H264Job("ipp", "main"), LoadQviIppH264EncoderFailed},
               {"<video><encode codec=\"mpeg2\"/></video>", LoadUmcMpeg2EncoderFailed}};
  for (const auto& c : cases) {
    auto p = Profile(c.job);
    EXPECT_EQ(t.LoadVideoEncoder(*p->GetJob(0).GetVideoProfile(), Pin(src, u"Video"), graph_).second, c.status)
        << c.job;
  }
}

TEST_F(Encoders, AacEncoderStatuses) {
  auto src = Source(Clip());
  CComPtr<IPin> pcm = DecodedAudio(src);
  CDSTranscoder t;
  auto lc = Profile("<audio><encode codec=\"aac-lc\"><rc><kbps>64</kbps></rc></encode></audio>");
  auto he = Profile("<audio><encode codec=\"he-aac\"><rc><kbps>32</kbps></rc></encode></audio>");
  // Video into an audio encoder: 308.
  EXPECT_EQ(t.LoadAudioEncoder(*lc->GetJob(0).GetAudioProfile(), DecodedVideo(src), graph_).second,
            AudioEncoderNotAccept);
  EXPECT_EQ(Names().count(u"QVI AAC Encoder"), 0u);
  // HE-AAC the encoder takes: the whole profile.
  auto res = t.LoadAudioEncoder(*he->GetJob(0).GetAudioProfile(), pcm, graph_);
  EXPECT_EQ(res.second, Ok);
  EXPECT_TRUE(res.first);
  EXPECT_EQ(Names().count(u"QVI AAC Encoder"), 1u);
  auto ipp = Profile("<audio><encode codec=\"aac-lc\" module=\"ipp\"/></audio>");
  CoUnregisterClassFactory(CLSID_IppAacEncoder);
  EXPECT_EQ(t.LoadAudioEncoder(*ipp->GetJob(0).GetAudioProfile(), pcm, graph_).second, LoadIppAacEncoderFailed);
  // A profile the outside encoder refuses: 206.
  StandInRegisterFilters();
  // The classes were registered again just above; without that this case would end in the load
  // failure of the previous one instead of reaching the profile check.
  auto ipp_he = Profile("<audio><encode codec=\"he-aac\" module=\"ipp\"/></audio>");
  EXPECT_EQ(t.LoadAudioEncoder(*ipp_he->GetJob(0).GetAudioProfile(), pcm, graph_).second, InvalidArgument);
  CoUnregisterClassFactory(CLSID_Drivanne);
  EXPECT_EQ(t.LoadAudioEncoder(*lc->GetJob(0).GetAudioProfile(), pcm, graph_).second, LoadDrivanneFailed);
}

}  // namespace
}  // namespace qvt::test
