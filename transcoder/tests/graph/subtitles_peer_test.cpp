// Subtitle loading: the two range requests against a scripted loopback server (a good one, one
// that lies about the total, one that goes silent, one without a range), and DirectVobSub in the
// graph with the file and the font settings.
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "graph_fixture.h"
#include "velmora/ExceptInfo.h"

namespace qvt::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

enum class Mode { Good, HugeTotal, ShortBody, Silent, NoRange, NotFound };

// Answers each request on one connection as the mode says, and keeps the requests it read.
class SubtitleServer {
 public:
  // The socket is bound and listening, and port_ is filled in, before the thread starts. A client
  // that connects at once therefore waits in the backlog instead of being refused. Binding to port
  // 0 lets the system pick a free port, which local_endpoint then gives back.
  SubtitleServer(Mode mode, std::string body) : mode_(mode), body_(std::move(body)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~SubtitleServer() { Finish(); }
  // Ends the server (a connection of its own wakes an accept still waiting) and joins it; the
  // requests are read after this.
  void Finish() {
    // After an explicit Finish the thread is no longer joinable, so the destructor's second call
    // does nothing.
    if (!thread_.joinable()) return;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    // The error is ignored on purpose. If Serve has already accepted its client, this connection
    // just sits in the backlog, and the join below waits for that client's exchange to end.
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> requests;

 private:
  // Serves one connection and at most two requests on it, then returns, which closes the socket.
  // No lock guards requests; the join in Finish is what makes them readable from the test's
  // thread.
  void Serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    asio::streambuf buf;
    for (int n = 0; n < 2; ++n) {
      // read_until may take in more than the header block. got counts only up to and including the
      // blank line, so consume removes just that part and what follows stays in buf for the next
      // round.
      const size_t got = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) return;
      requests.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + got);
      buf.consume(got);
      if (mode_ == Mode::Silent) {
        // Say nothing until the client gives up and closes.
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        return;
      }
      std::string answer;
      if (mode_ == Mode::NotFound) {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      } else if (mode_ == Mode::NoRange) {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      } else if (n == 0) {
        // Only the total in the first answer is false here. The client has to refuse it before it
        // sends the second request or reserves room for the body.
        const std::string total = mode_ == Mode::HugeTotal ? "999999999999" : std::to_string(body_.size());
        answer = "HTTP/1.1 206 Partial Content\r\nContent-range: bytes 0-1/" + total + "\r\nContent-Length: 2\r\n\r\n" +
                 body_.substr(0, 2);
      } else if (mode_ == Mode::ShortBody) {
        // Announces the whole subtitle, sends half of it and hangs up.
        answer = "HTTP/1.1 206 Partial Content\r\n\r\n" + body_.substr(0, body_.size() / 2);
      } else {
        // Range ends are inclusive, so a body of 100 bytes is announced as "bytes 0-99/100".
        answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(body_.size() - 1) + "/" +
                 std::to_string(body_.size()) + "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                 body_;
      }
      asio::write(s, asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  Mode mode_;
  std::string body_;
  asio::io_context io_;
  // Built from io_, so it has to be declared after it.
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
};

const std::string kSami =
    "<SAMI><BODY><SYNC Start=0><P Class=KRCC>first line</P><SYNC Start=1000><P Class=KRCC>&nbsp;</P></BODY></SAMI>\n";

struct Folder {
  Folder() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velmora-sub-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Folder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  size_t Files() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
  fs::path path;
};

// Builds a profile whose subtitle has a token, a negative font size and a weight, all of which the
// download test looks for again. A proxy port of 0 leaves the proxy element out.
std::unique_ptr<CProfile> KtuSubtitle(const std::string& url, int port_for_proxy = 0) {
  std::string proxy = port_for_proxy ? "<proxy><ip_address>127.0.0.1</ip_address><port>" +
                                           std::to_string(port_for_proxy) + "</port></proxy>"
                                     : "";
  return Profile(
      "", "<source capture=\"ktucloud\"><url>http://127.0.0.1:1/a.mp4</url>" + proxy + "<subtitle><url>" + url +
              "</url><fontSize>-20</fontSize><weight>700</weight><auth><token>tk</token></auth></subtitle></source>");
}

TEST(SubtitleDownload, TwoRangeRequestsIntoATemporaryFile) {
  Folder temp;
  for (bool proxied : {false, true}) {
    SubtitleServer server(Mode::Good, kSami);
    const std::string port = std::to_string(server.Port());
    // Through a proxy the request goes to the proxy's address (here the same server).
    auto p = KtuSubtitle("http://127.0.0.1:" + port + "/s/a.smi?x=1", proxied ? server.Port() : 0);
    SubtitleDownloadLimits limits;
    limits.m_temp_dir = temp.path;
    auto info = CDSTranscoder::LoadSubtitle(nullptr, *p->GetSource(), limits);
    // Joins the server thread before its requests are looked at.
    server.Finish();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->m_delete_on_close);
    // The size is held unsigned, so -20 from the profile wraps to 4294967276 and still reads as
    // -20 when cast back.
    EXPECT_EQ(info->m_font_size, static_cast<uint32_t>(-20));
    EXPECT_EQ(info->m_weight, 700);
    const fs::path file(info->m_path);
    // The extension comes from the path of the URL without its query: "a.smi?x=1" gives ".smi".
    EXPECT_EQ(file.extension(), ".smi");
    EXPECT_EQ(file.filename().string().rfind("qvi", 0), 0u);
    std::ifstream in(file, std::ios::binary);
    // The file holds the second answer alone. The two bytes of the first request only served to
    // learn the total and must not appear twice.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kSami);
    ASSERT_EQ(server.requests.size(), 2u);
    // The same text is expected in both passes: through the proxy, too, the request line has the
    // bare path and Host names the subtitle's server.
    EXPECT_EQ(server.requests[0],
              "GET /s/a.smi?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nRange: bytes=0-1\r\nConnection: Keep-Alive\r\nXKD-Service: /download/multi\r\n"
                  "XKD-Token: tk\r\n\r\n");
    EXPECT_NE(server.requests[1].find("Range: bytes=0-" + std::to_string(kSami.size() - 1) + "\r\n"),
              std::string::npos);
    info.reset();
    EXPECT_FALSE(fs::exists(file));  // deleted with the record
  }
}

TEST(SubtitleDownload, HostileAndRefusingServersGiveNothingAndLeaveNoFile) {
  Folder temp;
  for (Mode mode : {Mode::HugeTotal, Mode::ShortBody, Mode::Silent, Mode::NoRange, Mode::NotFound}) {
    SubtitleServer server(mode, kSami);
    auto p = KtuSubtitle("http://127.0.0.1:" + std::to_string(server.Port()) + "/a.smi");
    SubtitleDownloadLimits limits;
    limits.m_temp_dir = temp.path;
    limits.m_timeout = std::chrono::milliseconds(300);  // the silent server is given up on
    EXPECT_FALSE(CDSTranscoder::LoadSubtitle(nullptr, *p->GetSource(), limits)) << static_cast<int>(mode);
    // The folder belongs to this test alone, so any entry in it would be a partial download left
    // behind.
    EXPECT_EQ(temp.Files(), 0u);
    server.Finish();
    // Only the short body passes the first answer and gets a second request. The other modes fail
    // on the first one, and the silent server records its request before it goes quiet.
    EXPECT_EQ(server.requests.size(), mode == Mode::ShortBody ? 2u : 1u) << static_cast<int>(mode);
  }
  // https and other schemes are not fetched; a file subtitle is its path.
  for (const char* url : {"https://127.0.0.1:1/a.smi", "ftp://127.0.0.1/a.smi", "no-scheme"}) {
    EXPECT_FALSE(CDSTranscoder::LoadSubtitle(nullptr, *KtuSubtitle(url)->GetSource())) << url;
  }
  auto local =
      Profile("", "<source capture=\"url\"><url>/a.mp4</url><subtitle><url>C:\\subs\\a.smi</url></subtitle></source>");
  auto info = CDSTranscoder::LoadSubtitle(nullptr, *local->GetSource());
  ASSERT_TRUE(info);
  // The drive letter is dropped and the backslashes are turned, and the file is used where it
  // lies. It is not a download, so it must not be deleted with the record.
  EXPECT_EQ(info->m_path, u"/subs/a.smi");
  EXPECT_FALSE(info->m_delete_on_close);
}

using SubtitleFilter = GraphTest;

TEST_F(SubtitleFilter, DirectVobSubWithTheFileAndFont) {
  Folder temp;
  const fs::path file = temp.path / "a.smi";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the filter opens it.
  std::ofstream(file) << kSami;
  SubtitleFileInfo info;
  info.m_path = file.u16string();
  info.m_font_size = 30;
  info.m_weight = 700;
  CDSTranscoder t;
  auto res = t.LoadSubtitleFilter(graph_, info);
  ASSERT_EQ(res.second, Ok);
  EXPECT_EQ(Names().count(u"DirectVobSub"), 1u);
  CComPtr<IDirectVobSub> vob;
  ASSERT_EQ(S_OK, res.first.QueryInterface(&vob));
  LOGFONTW lf{};
  COLORREF cr;
  bool a, b, c;
  ASSERT_EQ(S_OK, vob->get_TextSettings(&lf, sizeof lf, &cr, &a, &b, &c));
  EXPECT_EQ(lf.lfHeight, 30);
  EXPECT_EQ(lf.lfWeight, 700);
  // Nothing in info sets the character set, so this value has to come without the caller's help.
  EXPECT_EQ(lf.lfCharSet, 129);

  // Taken after the good load, so it already contains one DirectVobSub. The failed loads below
  // must bring the graph back to exactly these names.
  const auto before = Names();
  SubtitleFileInfo missing;
  missing.m_path = (temp.path / "none.smi").u16string();
  EXPECT_EQ(t.LoadSubtitleFilter(graph_, missing).second, InvalidSubtitle);
  SubtitleFileInfo too_long;
  too_long.m_path = u"/" + std::u16string(300, u'a');
  EXPECT_EQ(t.LoadSubtitleFilter(graph_, too_long).second, InvalidSubtitle);
  EXPECT_EQ(Names(), before);  // DirectVobSub removed again
  // From here on the filter cannot be created at all. The same good info now gives a different
  // status, which tells a missing filter from a bad subtitle. This step comes last because no
  // later load in the test could succeed.
  CoUnregisterClassFactory(CLSID_DirectVobSub);
  EXPECT_EQ(t.LoadSubtitleFilter(graph_, info).second, LoadDirectVobSubFailed);
}

}  // namespace
}  // namespace qvt::test
