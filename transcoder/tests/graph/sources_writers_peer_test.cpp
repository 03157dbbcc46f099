// The source loader on files, udp, rtp and http sources made by ffmpeg and a loopback server;
// the writer loader with the real TS and MP4 writers (checked with ffprobe) and with the writer
// double for the outputs whose writers come later; the bypass checked by frame hashes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "graph/SingleSourceLoader.h"
#include "loopback_server.h"
#include "media.h"
#include "graph_fixture.h"
#include "velmora/ExceptInfo.h"
#include "writer_double.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

using standin_test::Run;

// A directory of its own for each test, deleted with its contents when the object goes out of
// scope.
struct TempDir {
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/velmora-graph-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure instead of throwing, which matters inside a
    // destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A free loopback UDP port, for a sender ffmpeg starts.
int FreeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is left at zero, so the system picks a free one; getsockname then
  // reads back which. The socket is closed before returning so that the reader under test can bind
  // the port.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// ffmpeg sending the clip in real time to a loopback port; waited for at the end.
class Sender {
 public:
  explicit Sender(const std::string& args) {
    // -re makes ffmpeg send at the clip's own speed, so packets are still arriving when the loader
    // starts to listen. exec puts ffmpeg in place of the shell, and its errors go into the pipe.
    // The arguments pass through the shell, so callers quote their paths.
    pipe_ = popen(("exec ffmpeg -v error -re " + args + " 2>&1").c_str(), "r");
  }
  ~Sender() {
    // pclose waits for ffmpeg to exit, so a test with a Sender lasts at least until the clip has
    // been sent. A popen that failed left a null pointer and there is nothing to wait for.
    if (pipe_) pclose(pipe_);
  }

 private:
  FILE* pipe_;
};

// ffprobe's value lines, without the empty side-data columns and lines some containers add.
std::string Values(const std::string& text) {
  // Drops the commas first and then the lines left empty: "h264,", an empty line and "aac" become
  // "h264" and "aac". It suits output with one value per line, because "a,b" would run together as
  // "ab".
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove(line.begin(), line.end(), ','), line.end());
    if (!line.empty()) out += line + "\n";
  }
  return out;
}

// Gives the codec names in stream order, one per line, so tests can compare the start of the text.
std::string Probe(const fs::path& file) {
  return Values(Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file.string() + "'"));
}

// The video frames' hashes, without their times (a remux may move the time base).
std::vector<std::string> FrameHashes(const std::string& file) {
  std::istringstream in(Run("ffmpeg -v error -i '" + file + "' -map 0:v -f framemd5 -"));
  std::vector<std::string> hashes;
  for (std::string line; std::getline(in, line);) {
    // Lines starting with # are the header of the framemd5 format. In the others the hash is the
    // last comma-separated field: "0, 0, 0, 1, 86400, abc" gives " abc". The leading space stays,
    // which does no harm as both lists compared are cut the same way.
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

using SourceLoader = GraphTest;

// Calls the loader's overload for files directly, without going through a profile document. When
// no module is given an empty one is passed, meaning that the profile names no user filter.
LoadResult<IBaseFilter> LoadFile(IGraphBuilder* g, const std::string& path, CSingleSourceLoader** keep = nullptr,
                                 const CSourceProfile::FilterModule* module = nullptr) {
  static CSourceProfile::FilterModule none;
  CSingleSourceLoader loader(g, module ? module : &none, nullptr);
  CFileSourceProfile file;
  file.m_path = path;
  return loader(file);
}

// The three files are loaded into one graph, so their source filters stand side by side in it.
TEST_F(SourceLoader, FilesOfEveryContainer) {
  for (const std::string ext : {".mp4", ".mkv", ".ts"}) {
    auto res = LoadFile(graph_, Clip(ext));
    EXPECT_EQ(res.second, Ok) << ext;
    ASSERT_TRUE(res.first) << ext;
    EXPECT_TRUE(Pin(res.first, u"Video")) << ext;
    EXPECT_TRUE(Pin(res.first, u"Audio")) << ext;
  }
  const auto names = Names();
  // rfind with position 0 tests for a prefix, which also finds the names the graph has added a
  // number to.
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(), [](const std::u16string& n) { return n.rfind(u"LAV Source", 0) == 0; }),
      3);  // the graph numbers repeated names
}

TEST_F(SourceLoader, DisplayMatrixOfARotatedMp4) {
  // The streams are copied and only the rotation is added, so the matrix is the difference from
  // the plain clip.
  const std::string rotated = vxl::testing::CachedMedia("-i '" + Clip() + "' -c copy -metadata:s:v rotate=90", ".mp4");
  CSourceProfile::FilterModule none;
  CSingleSourceLoader loader(graph_, &none, nullptr);
  CFileSourceProfile file;
  file.m_path = rotated;
  ASSERT_EQ(loader(file).second, Ok);
  // A quarter turn has zeros on the diagonal of its upper 2 x 2 part and 1 and -1 beside it. Which
  // of the two is negative depends on the direction, so the signs are left out of the check.
  double m[9];
  // The matrix is kept in the loader by the load before it, so it must be asked of the same
  // object.
  ASSERT_TRUE(loader.GetVideoDisplayMatrix(m));
  EXPECT_EQ(m[0], 0);
  EXPECT_EQ(std::abs(m[1]), 1);
  EXPECT_EQ(std::abs(m[3]), 1);
  EXPECT_EQ(m[8], 1);
  // An unrotated file has the identity; a matroska file has no thread and no matrix.
  CSingleSourceLoader plain(graph_, &none, nullptr);
  file.m_path = Clip(".mkv");
  // A separate loader is used, so a matrix left over from the rotated file cannot be mistaken for
  // this one's.
  ASSERT_EQ(plain(file).second, Ok);
  EXPECT_FALSE(plain.GetVideoDisplayMatrix(m));
}

// A user filter whose Load fails, to reach the fallback to the default filter.
DEFINE_GUID(CLSID_FailingUserFilter, 0x6B1E7D50, 0x1C2A, 0x4F3B, 0x9D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
// Can be created and added to a graph like a real source filter but refuses in Load, so the loader
// gets as far as opening the file before it has to fall back.
class CFailingUserFilter : public CBaseFilter, public IFileSourceFilter {
 public:
  explicit CFailingUserFilter(LPUNKNOWN unk)
      : CBaseFilter("failing user filter", unk, &m_lock, CLSID_FailingUserFilter) {}
  // The function the class factory calls. The object starts with a reference count of zero, as
  // usual for the DirectShow base classes, and the factory takes the first reference.
  static CUnknown* Create(LPUNKNOWN unk, HRESULT*) { return new CFailingUserFilter(unk); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The base class does not know IFileSourceFilter. Without this line a query for it would fail
    // and Load would not be reached.
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Load(LPCOLESTR, const AM_MEDIA_TYPE*) override { return E_FAIL; }
  STDMETHODIMP GetCurFile(LPOLESTR*, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  // No pins are needed, because the filter is given up as soon as Load has failed.
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

 private:
  CCritSec m_lock;
};

// Applies a loader to the source of a profile document.
StatusCode LoadFrom(IGraphBuilder* g, const std::string& source_xml, LoadResult<IBaseFilter>* out = nullptr) {
  auto p = Profile("", source_xml);
  // The loader gets a pointer to the module inside the parsed profile, so p has to outlive the
  // loader. std::visit then picks the overload for the kind of source that the document described.
  CSingleSourceLoader loader(g, &p->GetSource()->m_filter_module, nullptr);
  auto res = std::visit(loader, p->GetSource()->m_source);
  // Copied out before the result is moved, so the return value does not depend on a moved-from
  // object.
  const StatusCode status = res.second;
  if (out) *out = std::move(res);
  return status;
}

// Without a module id the module element is left out, and the loader goes directly to its default
// filter.
std::string FileSource(const std::string& path, const std::string& module_id = "") {
  std::string module = module_id.empty() ? "" : "<module><name>m</name><id>" + module_id + "</id></module>";
  return "<source capture=\"url\"><url>" + path + "</url>" + module + "</source>";
}

// The statuses are reached in a fixed order: first with all classes registered, then with the
// test's own filter added, then with classes taken away. A case placed after a removal depends on
// what is missing at that point.
TEST_F(SourceLoader, FailureStatuses) {
  TempDir dir;
  const fs::path text = dir.path / "notes.txt";
  std::ofstream(text) << "not a media file\n";
  EXPECT_EQ(LoadFrom(graph_, FileSource((dir.path / "missing.mp4").string())), FileNotFound);
  // A url source without a url has an empty path, and that counts as a missing file.
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"url\"/>"), FileNotFound);
  // The file exists, so it passes the check for a missing one and fails only when the filter finds
  // no media in it.
  EXPECT_EQ(LoadFrom(graph_, FileSource(text.string())), LoadingMediaFileFailed);
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"sugarsync\"><url>https://s/a</url></source>"),
            LoadCloudStorageReaderFailed);
  // A user filter that fails: the default is tried; when that fails too the map gives 327 or 328.
  EXPECT_EQ(LoadFrom(graph_, FileSource(text.string(), "fd501041-8ebe-11ce-8183-00aa00577da2")),
            LoadMyFreeCodecFilterFailed);
  EXPECT_EQ(LoadFrom(graph_, FileSource(text.string(), "11111111-2222-3333-4444-555555555555")),
            LoadSourceFilterFailed);
  CoRegisterClassFactory(CLSID_FailingUserFilter, &CFailingUserFilter::Create, u"failing");
  LoadResult<IBaseFilter> res;
  // The clip itself is good, so the default filter opens it and the user filter's failure does not
  // show in the status.
  EXPECT_EQ(LoadFrom(graph_, FileSource(Clip(), "6b1e7d50-1c2a-4f3b-9d11-223344556677"), &res), Ok);
  EXPECT_EQ(Names().count(u"ASF Reader"), 0u);  // the failed user filter left the graph
  // This class belongs to the test alone, so the test removes it again itself.
  CoUnregisterClassFactory(CLSID_FailingUserFilter);
  CoUnregisterClassFactory(CLSID_LAVSource);
  EXPECT_EQ(LoadFrom(graph_, FileSource(Clip())), LoadLavSourceFailed);
  CoUnregisterClassFactory(CLSID_WMAsfReader);
  // An mms address takes the ASF reader's route: the LAV source is also missing here, yet the
  // status names the ASF reader.
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"url\"><url>mms://127.0.0.1:1/a</url></source>"), LoadAsfReaderFailed);
  StandInRegisterFilters();
  // Nothing listens on port 1: the reader's MMS over HTTP and over TCP both fail.
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"url\"><url>mms://127.0.0.1:1/a</url></source>"),
            LoadingMediaFileFailed);
  CoUnregisterClassFactory(CLSID_RtpReader);
  // The reader cannot be created, so the status comes back without waiting for packets on the
  // port.
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"url\"><url>udp://@:1234</url></source>"), LoadSourceFilterFailed);
}

// The RTP reader receives the datagrams and a splitter behind it offers the streams. The filter
// returned is the splitter, which is why its Input must be connected and its Video pin is the one
// to continue from.
TEST_F(SourceLoader, UdpThroughTheRtpReaderAndASplitter) {
  const int port = FreeUdpPort();
  const std::string ts = Clip(".ts");
  // 1316 bytes are seven transport stream packets of 188 bytes, so no packet is split between two
  // datagrams.
  Sender sender("-i '" + ts + "' -c copy -f mpegts udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316");
  LoadResult<IBaseFilter> res;
  ASSERT_EQ(LoadFrom(graph_, "<source capture=\"url\"><url>udp://@:" + std::to_string(port) + "</url></source>", &res),
            Ok);
  EXPECT_EQ(Names().count(u"RTP Reader"), 1u);
  EXPECT_EQ(Names().count(u"LAV Source"), 1u);
  EXPECT_TRUE(Pin(res.first, u"Video"));
  EXPECT_TRUE(Connected(Pin(res.first, u"Input")));
}

TEST_F(SourceLoader, RtpThroughTheSourceFilter) {
  // Clears the lowest bit to get an even port, as RTP by convention takes an even one and leaves
  // the next odd one to RTCP: 50001 becomes 50000.
  const int port = FreeUdpPort() & ~1;
  Sender sender("-i '" + Clip(".ts") + "' -c copy -f rtp_mpegts rtp://127.0.0.1:" + std::to_string(port));
  LoadResult<IBaseFilter> res;
  ASSERT_EQ(LoadFrom(graph_, "<source capture=\"url\"><url>rtp://127.0.0.1:" + std::to_string(port) + "</url></source>",
                     &res),
            Ok);
  EXPECT_EQ(Names().count(u"LAV Source"), 1u);
  EXPECT_TRUE(Pin(res.first, u"Video"));
}

// The splitter follows from the content: the MP4 file gets the LAV filter and the TS file the
// Vorlick one. The filters of successful loads stay in the graph, so each count is taken when its
// name first appears.
TEST_F(SourceLoader, HttpSourcesWithTheirSplitters) {
  TempDir dir;
  fs::copy_file(Clip(), dir.path / "a.mp4");
  fs::copy_file(Clip(".ts"), dir.path / "a.ts");
  fs::copy_file(Clip(), dir.path / "secret.mp4");
  // Declared after the directory, so the server is destroyed before the files it serves are
  // deleted.
  standin_test::LoopbackServer server(dir.path.string(), (dir.path / "requests.log").string());
  ASSERT_NE(server.port_, 0);
  // Written with X-B first on purpose. The log check below expects X-A first, so it fails if the
  // loader keeps the order of the document.
  const std::string headers =
      "<header><name>X-B</name><value>2</value></header><header><name>X-A</name><value>1</value></header>";
  LoadResult<IBaseFilter> res;
  EXPECT_EQ(
      LoadFrom(graph_,
               "<source capture=\"http\"><path><url>" + server.Url("a.mp4") + "</url>" + headers + "</path></source>",
               &res),
      Ok);
  EXPECT_TRUE(Pin(res.first, u"Video"));
  EXPECT_EQ(Names().count(u"HTTP Source"), 1u);
  EXPECT_EQ(Names().count(u"LAV Source"), 1u);
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"ktucloud\"><url>" + server.Url("a.ts") +
                                 "</url><auth><token>ok</token></auth></source>"),
            Ok);
  EXPECT_EQ(Names().count(u"Vorlick Splitter"), 1u);
  // A refused token has a status of its own, different from the general loading failure that a
  // file missing on the server gives in the next case.
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"ktucloud\"><url>" + server.Url("secret.mp4") +
                                 "</url><auth><token>no</token></auth></source>"),
            MediaAccessAuthFailed);
  EXPECT_EQ(
      LoadFrom(graph_, "<source capture=\"http\"><path><url>" + server.Url("none.mp4") + "</url></path></source>"),
      LoadingMediaFileFailed);
  const std::string log = server.Log();
  // The profile's headers go with the first request, in name order; the duration once known.
  EXPECT_NE(log.find("XKD-Service: /download/multi\nX-A: 1\nX-B: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("XKD-Token: ok"), std::string::npos);
  // The classes are removed from the end of the chain backwards: the TS splitter, the MP4 splitter
  // and finally the HTTP source. The source has to go last, because a splitter is not reached
  // without it.
  CoUnregisterClassFactory(CLSID_VorlickSplitter);
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"ktucloud\"><url>" + server.Url("a.ts") + "</url></source>"),
            LoadVorlickSourceFailed);
  CoUnregisterClassFactory(CLSID_LAVSplitter);
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"ktucloud\"><url>" + server.Url("a.mp4") + "</url></source>"),
            LoadLavSourceFailed);
  CoUnregisterClassFactory(CLSID_HttpSource);
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"ktucloud\"><url>" + server.Url("a.mp4") + "</url></source>"),
            LoadHttpSourceFilterFailed);
  // A proxy port beyond 16 bits is an argument error, before any request.
  StandInRegisterFilters();
  // Cut down to 16 bits, 70000 would turn into the valid-looking port 4464. The classes had to be
  // registered again above, or the missing HTTP source could decide the status.
  EXPECT_EQ(LoadFrom(graph_, "<source capture=\"ktucloud\"><url>" + server.Url("a.mp4") +
                                 "</url><proxy><ip_address>127.0.0.1</ip_address><port>70000</port></proxy></source>"),
            InvalidArgument);
}

// ---- writers

using Writers = GraphTest;

// The full path for each container: decoders, the own encoders, then the writer. The encoders
// return unconnected output pins, and LoadSinkFilter connects them to the writer before the graph
// runs.
TEST_F(Writers, TsAndMp4FilesFromTheOwnEncoders) {
  TempDir dir;
  for (const std::string kind : {"ts", "mp4"}) {
    SCOPED_TRACE(kind);
    // A fresh graph for each container, so filters of the previous round neither run again nor
    // count in the names. The macro leaves the test if an assertion inside NewGraph failed.
    ASSERT_NO_FATAL_FAILURE(NewGraph());
    auto src = Source(Clip());
    auto p = Profile(
        "<video><capture><fps>25</fps></capture><encode "
        "codec=\"h.264\"><profile>baseline</profile><rc><kbps>300</kbps></rc></encode></video>"
        "<audio><encode codec=\"aac-lc\"><rc><kbps>64</kbps></rc></encode></audio>"
        "<format muxer=\"" +
        kind + "\"/><output><url>" + (dir.path / ("out." + kind)).string() + "</url></output>");
    CDSTranscoder t;
    auto video = t.LoadVideoEncoder(*p->GetJob(0).GetVideoProfile(), DecodedVideo(src), graph_);
    auto audio = t.LoadAudioEncoder(*p->GetJob(0).GetAudioProfile(), DecodedAudio(src), graph_);
    ASSERT_EQ(video.second, Ok);
    ASSERT_EQ(audio.second, Ok);
    auto writer = t.LoadSinkFilter(*p->GetJob(0).GetOutputProfile(), OutputPins({video.first, audio.first}), graph_, 0);
    ASSERT_EQ(writer.second, Ok);
    EXPECT_EQ(Names().count(kind == "ts" ? u"Tovalen" : u"UMC MP4 Writer"), 1u);
    RunToEnd();
    // "h264" and "aac" with their line ends are 4 + 1 + 3 + 1 = 9 characters. The pins were passed
    // as video and then audio, and the streams are expected in that order.
    EXPECT_EQ(Probe(dir.path / ("out." + kind)).substr(0, 9), "h264\naac\n");  // then the TS program's list
  }
}

// The own AAC encoder makes HE-AAC v2 (SBR with parametric stereo) from a stereo source.
TEST_F(Writers, HeAacV2FromTheOwnEncoder) {
  TempDir dir;
  // Parametric stereo rebuilds two channels from one coded channel, so the clip must be made with
  // two channels for it to have something to describe.
  auto src = Source(Clip(".mp4", "-ac 2"));
  const fs::path out = dir.path / "v2.ts";
  auto p = Profile(
      "<audio><encode codec=\"he-aacv2\"><rc><kbps>32</kbps></rc></encode></audio>"
      "<format muxer=\"ts\"/><output><url>" +
      out.string() + "</url></output>");
  CDSTranscoder t;
  auto audio = t.LoadAudioEncoder(*p->GetJob(0).GetAudioProfile(), DecodedAudio(src), graph_);
  ASSERT_EQ(audio.second, Ok);
  ASSERT_EQ(t.LoadSinkFilter(*p->GetJob(0).GetOutputProfile(), OutputPins({audio.first}), graph_, 0).second, Ok);
  RunToEnd();
  // The raw output is used here and not Values, because the comma separates the two fields being
  // checked.
  const std::string probed = standin_test::Run(
      "ffprobe -v error -select_streams a:0 -show_entries stream=profile,channels -of csv=p=0 '" + out.string() + "'");
  EXPECT_EQ(probed.rfind("HE-AACv2,2", 0), 0u) << probed;  // profile and channel count
}

TEST_F(Writers, OutsideEncoderStandInsIntoFiles) {
  TempDir dir;
  struct Case {
    std::string video;
    std::string codec;
    std::string muxer;
  } cases[] = {
      {"<encode codec=\"h.264\" module=\"qviv4\"><profile>main</profile><rc><kbps>300</kbps></rc></encode>", "h264",
       "ts"},
      {"<encode codec=\"h.264\" module=\"ipp\"><profile>baseline</profile></encode>", "h264", "ts"},
      // The TS writer does not carry MPEG-2 video yet; the MP4 writer does.
      {"<encode codec=\"mpeg2\"><rc><kbps>800</kbps></rc></encode>", "mpeg2video", "mp4"},
  };
  // Numbers the output files, as two of the cases write a .ts into the same directory.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    ASSERT_NO_FATAL_FAILURE(NewGraph());
    auto src = Source(Clip());
    const fs::path out = dir.path / ("outside" + std::to_string(n++) + "." + c.muxer);
    // No frame rate in the profile: the encoder takes the source's.
    auto p = Profile("<video>" + c.video +
                     "</video><audio><encode codec=\"aac-lc\" module=\"ipp\"><rc><kbps>64</kbps>"
                     "</rc></encode></audio><format muxer=\"" +
                     c.muxer + "\"/><output><url>" + out.string() + "</url></output>");
    CDSTranscoder t;
    auto video = t.LoadVideoEncoder(*p->GetJob(0).GetVideoProfile(), DecodedVideo(src), graph_);
    auto audio = t.LoadAudioEncoder(*p->GetJob(0).GetAudioProfile(), DecodedAudio(src), graph_);
    ASSERT_EQ(video.second, Ok);
    ASSERT_EQ(audio.second, Ok);
    ASSERT_EQ(
        t.LoadSinkFilter(*p->GetJob(0).GetOutputProfile(), OutputPins({video.first, audio.first}), graph_, 0).second,
        Ok);
    RunToEnd();
    // The 5 covers the line end after the codec name plus "aac" with its own: "mpeg2video" needs
    // 10 + 5 = 15 characters.
    EXPECT_EQ(Probe(out).substr(0, c.codec.size() + 5), c.codec + "\naac\n");
    // The stream's line comes first (a TS repeats it for its program).
    EXPECT_EQ(Values(standin_test::Run(
                         "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" +
                         out.string() + "'"))
                  .substr(0, 5),
              "25/1\n");
    // Decodes and counts the frames. 50 frames at 25 per second are the whole two-second clip, so
    // none was dropped or doubled on the way through the encoder.
    EXPECT_EQ(Values(standin_test::Run(
                         "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                         "-of csv=p=0 '" +
                         out.string() + "'"))
                  .substr(0, 3),
              "50\n");
  }
}

// Connects the source's compressed video directly to the writer, with no decoder or encoder
// between, and checks that the decoded pictures are unchanged.
TEST_F(Writers, BypassedVideoKeepsEveryFrame) {
  TempDir dir;
  auto src = Source(Clip());
  auto p = Profile(
      "<video bypass_mode=\"1\"><capture><fps>25</fps><resize><width>320</width><height>180</height></resize></capture>"
      "<encode codec=\"h.264\" module=\"qviv4\"><profile>main</profile><rc><kbps>2000</kbps></rc></encode></video>"
      "<format muxer=\"ts\"/><output><url>" +
      (dir.path / "bypass.ts").string() + "</url></output>");
  CDSTranscoder t;
  // Encoding may be skipped when the source already is what the profile asks for: here 320 x 180
  // matches the clip. The second profile asks for 160 x 90, which needs a real encode although
  // bypass_mode is set there too.
  ASSERT_TRUE(t.IsSkipVideoEncoding(*p->GetJob(0).GetVideoProfile(), Pin(src, u"Video")));
  auto small = Profile(
      "<video bypass_mode=\"1\"><capture><fps>25</fps><resize><width>160</width><height>90</height></resize></capture>"
      "<encode codec=\"h.264\" module=\"qviv4\"><rc><kbps>2000</kbps></rc></encode></video>");
  EXPECT_FALSE(t.IsSkipVideoEncoding(*small->GetJob(0).GetVideoProfile(), Pin(src, u"Video")));
  auto writer = t.LoadSinkFilter(*p->GetJob(0).GetOutputProfile(), {Pin(src, u"Video")}, graph_, 0);
  ASSERT_EQ(writer.second, Ok);
  RunToEnd();
  const auto source = FrameHashes(Clip());
  // FrameHashes returns an empty list when ffmpeg produces nothing. Fixing the count first keeps
  // two empty lists from passing as equal.
  EXPECT_EQ(source.size(), 50u);
  EXPECT_EQ(FrameHashes((dir.path / "bypass.ts").string()), source);
}

// Checks what LoadSinkFilter tells each writer and in what order. The double must be registered
// first so that it is created in place of the writers, and it records each call as a line of text.
TEST_F(Writers, OutputsThroughTheWriterDouble) {
  RegisterWriterDouble();
  auto src = Source(Clip());
  const std::vector<CComPtr<IPin>> pins = {Pin(src, u"Video"), Pin(src, u"Audio")};
  CDSTranscoder t;
  struct Case {
    std::string job;
    StatusCode status;
    // Compared in exact order. Settings absent from the profile, such as the ttl, produce no call,
    // but an absent nic is still passed as an empty string. C:\hls\i.m3u8 is expected as
    // /hls/i.m3u8, and 10 of buffering with segments of 4 gives a count of 2, the whole part of
    // 2.5. With no segment duration the PC segment output is refused before the writer receives a
    // call.
    std::vector<std::string> calls;
    // Null for the case that is refused, where there is no writer to look for or remove.
    const char16_t* name;
  } cases[] = {
      {"<format muxer=\"rtp\"/><output><url>rtp://127.0.0.1:5004</url></output>",
       Ok,
       {"SetNic ", "SetPlayTime 20000000", "Initialize rtp://127.0.0.1:5004"},
       u"QVI RTP Writer"},
      {"<format "
       "muxer=\"tsrtp\"><max_packet_size>1316</max_packet_size></format><output><url>rtp://h:1</url><ttl>4</ttl>"
       "<nic>lo</nic></output>",
       Ok,
       {"SetMaxPacketSize 1316", "SetTtl 4", "SetNic lo", "SetPlayTime 20000000", "Initialize rtp://h:1"},
       u"UMC TS RTP Writer"},
      {"<format muxer=\"ts_segment\"><segment_duration>4</segment_duration><index><path>C:\\hls\\i.m3u8</path>"
       "<max_item_count>5</max_item_count></index></format><output sink=\"segment\"/>",
       Ok,
       {"SetIndex 5 /hls/i.m3u8", "SetSegmentDuration 4", "SetPlaybackRate 1", "Initialize"},
       u"UMC TS Segment Writer"},
      {"<format "
       "muxer=\"ts_segment\"><segment_duration>4</segment_duration><best_effort_buffering_time>10</"
       "best_effort_buffering_time>"
       "<index><path>/hls/pc.m3u8</path></index></format><output sink=\"pc_orbelune_segment\"/>",
       Ok,
       {"SetIndexFilePath /hls/pc.m3u8", "SetBestEffort 4 2", "SetFileSink 4 /hls 20000000"},
       u"UMC TS Segment Writer"},
      {"<format muxer=\"ts_segment\"><index><path>/hls/pc.m3u8</path></index></format><output "
       "sink=\"pc_orbelune_segment\"/>",
       InvalidArgument,
       {},
       nullptr},
      {"<format "
       "muxer=\"ts_segment_vod\"><segment_duration>6</segment_duration><best_effort_buffering><segment_duration>2"
       "</segment_duration><segment_count>3</segment_count></best_effort_buffering><index><path>/v/i.m3u8</path></"
       "index>"
       "<segment_directory>/v</segment_directory></format>",
       Ok,
       {"SetIndexFilePath /v/i.m3u8", "SetBestEffort 2 3", "SetFileSink 6 /v 20000000"},
       u"UMC TS Segment Writer"},
      {"<format muxer=\"ts_segment_vod\"><segment_duration>6</segment_duration><network_endpoint><address>127.0.0.1"
       "</address><port>9000</port></network_endpoint></format>",
       Ok,
       {"SetBestEffort 0 0", "SetSocketSink 6 127.0.0.1 9000 20000000"},
       u"UMC TS Segment Writer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    // Clears the calls recorded by the previous case, which would otherwise be compared again.
    Script() = WriterScript{};
    auto p = Profile(c.job);
    // The play time given here, 20000000, is the number that reappears in the expected SetPlayTime
    // and sink calls.
    auto res = t.LoadSinkFilter(*p->GetJob(0).GetOutputProfile(), pins, graph_, 20000000);
    EXPECT_EQ(res.second, c.status);
    EXPECT_EQ(Script().calls, c.calls);
    if (c.name) {
      EXPECT_EQ(Names().count(c.name), 1u);
      CComPtr<IPin> in;
      EXPECT_EQ(VFW_E_NOT_FOUND, FindUnconnectedPin(res.first, PINDIR_INPUT, &in));  // both streams connected
      graph_->RemoveFilter(res.first);  // frees the source's pins for the next case
    }
  }
}

// Each case makes one step of setting up the writer fail. Whatever the step, the result must hold
// no filter and the graph must have the same names as before the call.
TEST_F(Writers, FailureStatusesLeaveNoWriterBehind) {
  RegisterWriterDouble();
  auto src = Source(Clip());
  const std::vector<CComPtr<IPin>> pins = {Pin(src, u"Video")};
  CDSTranscoder t;
  const auto before = Names();
  struct Case {
    std::string job;
    // Sets which call on the double fails. The last case leaves the script alone, because port
    // 70000 does not fit in 16 bits and is refused without the writer's help.
    void (*script)(WriterScript&);
    StatusCode status;
  } cases[] = {
      {"<format muxer=\"ts\"/><output><url>/x.ts</url></output>", [](WriterScript& s) { s.set_file_name = E_FAIL; },
       InvalidArgument},
      {"<format muxer=\"ts\"/><output><url>/x.ts</url></output>", [](WriterScript& s) { s.initialize = E_FAIL; },
       FailedToInitializeTsWriter},
      {"<format muxer=\"rtp\"/><output><url>rtp://h:1</url></output>", [](WriterScript& s) { s.initialize = E_FAIL; },
       FailedToInitializeRtpWriter},
      {"<format muxer=\"ts_segment\"/><output sink=\"segment\"/>", [](WriterScript& s) { s.set_index = E_INVALIDARG; },
       InvalidArgument},
      {"<format muxer=\"ts_segment\"/><output sink=\"segment\"/>",
       [](WriterScript& s) { s.set_duration = E_INVALIDARG; }, InvalidArgument},
      {"<format muxer=\"ts_segment\"><segment_duration>4</segment_duration></format><output "
       "sink=\"pc_orbelune_segment\"/>",
       [](WriterScript& s) { s.file_sink = E_FAIL; }, FailedToInitializeTsWriter},
      {"<format "
       "muxer=\"ts_segment_vod\"><segment_duration>4</segment_duration><network_endpoint><address>127.0.0.1</address>"
       "<port>70000</port></network_endpoint></format>",
       [](WriterScript&) {}, InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    // Reset before the case's own change, so that a failure set for the previous case does not
    // remain in force.
    Script() = WriterScript{};
    c.script(Script());
    auto p = Profile(c.job);
    auto res = t.LoadSinkFilter(*p->GetJob(0).GetOutputProfile(), pins, graph_, 0);
    EXPECT_EQ(res.second, c.status);
    EXPECT_FALSE(res.first);
    EXPECT_EQ(Names(), before);
  }
  // More streams than free inputs: the third throws, and the writer leaves the graph.
  auto ts = Profile("<format muxer=\"ts\"/><output><url>/x.ts</url></output>");
  CComPtr<IBaseFilter> tee = t.LoadTeeFilter(Pin(src, u"Audio"), graph_);
  // One video pin and two entries from the tee make three streams.
  std::vector<CComPtr<IPin>> three = {Pin(src, u"Video")};
  for (int i = 0; i < 2; ++i) {
    CComPtr<IPin> out;
    FindUnconnectedPin(tee, PINDIR_OUTPUT, &out);
    three.push_back(out);
  }
  // Taken again because the tee now belongs to the graph and has to survive the failed load.
  const auto with_tee = Names();
  // A failed connection is thrown rather than returned as a status, so this also checks that the
  // writer is removed while the exception unwinds.
  EXPECT_THROW(t.LoadSinkFilter(*ts->GetJob(0).GetOutputProfile(), three, graph_, 0), CDshowExceptInfo);
  EXPECT_EQ(Names(), with_tee);
  CoUnregisterClassFactory(CLSID_QviRtpWriter);
  // The temporary profile lives until the end of the whole expression, so the reference into it
  // stays valid during the call.
  EXPECT_EQ(
      t.LoadSinkFilter(*Profile("<format muxer=\"rtp\"/><output/>")->GetJob(0).GetOutputProfile(), pins, graph_, 0)
          .second,
      LoadQviRtpWriterFailed);
  CoUnregisterClassFactory(CLSID_Tovalen);
  EXPECT_EQ(t.LoadSinkFilter(*ts->GetJob(0).GetOutputProfile(), pins, graph_, 0).second, LoadTovalenFailed);
  CoUnregisterClassFactory(CLSID_UmcMp4Writer);
  EXPECT_EQ(t.LoadSinkFilter(
                 *Profile("<format muxer=\"mp4\"/><output><url>/x.mp4</url></output>")->GetJob(0).GetOutputProfile(),
                 pins, graph_, 0)
                .second,
            LoadMp4MuxerFailed);
}

}  // namespace
}  // namespace qvt::test
