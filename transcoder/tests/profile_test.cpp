// The job profile model over tables of documents: every source kind, every video, audio and
// output alternative, missing and malformed elements, and the failures they give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "Profile.h"
#include "Transcoder.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {
namespace {

// The byte count goes in explicitly. An empty string would pass 0, which the constructor takes as
// "read up to the terminator", as DocumentShape shows. What the constructor throws passes straight
// to the caller.
std::unique_ptr<CProfile> Load(const std::string& xml) {
  return std::make_unique<CProfile>(xml.data(), static_cast<int32_t>(xml.size()), nullptr);
}

// A profile with one source and one job whose body is `job`.
std::string Doc(const std::string& source, const std::string& job, const std::string& version = "0") {
  // The pieces are spliced in unescaped, so source and job have to be XML fragments already. The
  // version attribute is written even when the caller leaves it at "0".
  return "<profile version=\"" + version + "\">" + source + "<job id=\"j1\">" + job + "</job></profile>";
}

// A source that loads without error, so that a failure in a job test comes from the job part of
// the document.
const std::string kUrlSource = "<source capture=\"url\"><url>C:\\m\\a.mp4</url></source>";

// The version selects how the capture rate is read: VideoCaptureAndResize uses "0" for fps and "1"
// for framerate.
std::unique_ptr<CProfile> LoadJob(const std::string& job, const std::string& version = "0") {
  return Load(Doc(kUrlSource, job, version));
}

// The exception a document fails with, checked by its expression and description.
void ExpectCheck(const std::string& xml, const std::string& expression, const std::string& description) {
  // A plain try block instead of EXPECT_THROW, because the text of the exception has to be
  // inspected. An exception of another type is not caught here and fails the test through gtest.
  try {
    Load(xml);
    ADD_FAILURE() << "no exception for " << xml;
  } catch (const CExceptInfo& e) {
    const std::string text = e.what();
    // The line feed closes the match, so an expected "module" does not pass for a longer
    // expression that merely starts with it.
    EXPECT_NE(text.find("throw: " + expression + "\n"), std::string::npos) << text;
    // An empty description is an assertion too: the text must then hold no description line at
    // all.
    if (description.empty()) {
      EXPECT_EQ(text.find("description: "), std::string::npos) << text;
    } else {
      // No line feed is appended here, so this is a prefix match: "unknown attribute: " would also
      // be met by "unknown attribute: ftp".
      EXPECT_NE(text.find("description: " + description), std::string::npos) << text;
    }
  }
}

// Dereferences without a check, so it suits only documents that have a source element; without one
// GetSource() tests false.
const CSourceProfile& Source(const CProfile& p) { return *p.GetSource(); }

TEST(Profile, SourceKindsByUrl) {
  struct Case {
    std::string url;
    size_t kind;
  } cases[] = {
      {"C:\\media\\a.mp4", 0}, {"\\\\nas\\v\\a.mp4", 0}, {"/srv/a.mp4", 0},   {"\"c:\\a.mp4\"", 0},
      {"MMS://host/a", 1},     {"udp://@:1234", 2},      {"rtp://h:5004", 3},
  };
  // The kind is the index of the variant alternative: 0 for a local file, 1 for mms, 2 for udp, 3
  // for rtp. Drive, share and rooted paths all count as files, and so does a path wrapped in
  // quotes.
  for (const auto& c : cases) {
    auto p = Load(Doc("<source capture=\"Url\"><url>" + c.url + "</url></source>", ""));
    EXPECT_EQ(Source(*p).m_source.index(), c.kind) << c.url;
  }
  // The scheme is recognised in capitals, yet the address is stored exactly as written.
  auto mms = Load(Doc("<source capture=\"URL\"><url>MMS://host/a</url></source>", ""));
  EXPECT_EQ(std::get<CMmsSourceProfile>(Source(*mms).m_source).m_url, u"MMS://host/a");
  // The path rule drops the drive letter and turns backslashes round: C:\media\a.mp4 becomes
  // /media/a.mp4.
  auto file = Load(Doc("<source capture=\"url\"><url>C:\\media\\a.mp4</url></source>", ""));
  EXPECT_EQ(std::get<CFileSourceProfile>(Source(*file).m_source).m_path, "/media/a.mp4");
  // With no url element the source is a file with an empty path. A url element that is present but
  // empty is an error instead, as the loop below checks.
  auto none = Load(Doc("<source capture=\"url\"/>", ""));
  EXPECT_EQ(Source(*none).m_source.index(), 0u);
  EXPECT_TRUE(std::get<CFileSourceProfile>(Source(*none).m_source).m_path.empty());

  // An http address is refused under capture "url"; it has its own capture kind, tested in
  // HttpSource.
  for (const char* bad : {"http://h/a.mp4", ""}) {
    ExpectCheck(Doc(std::string("<source capture=\"url\"><url>") + bad + "</url></source>", ""), "source",
                "source node has invalid URL");
  }
  // A missing capture attribute reads as an empty string, which is why nothing follows the colon
  // in the message.
  ExpectCheck(Doc("<source/>", ""), "capture_attr", "unknown attribute: ");
  ExpectCheck(Doc("<source capture=\"ftp\"/>", ""), "capture_attr", "unknown attribute: ftp");
}

TEST(Profile, SourceAttributesAndModule) {
  auto p =
      Load(Doc("<source capture=\"url\" start_time=\"12\" playback_rate=\"-2\"><url>C:\\a</url>"
               "<module><name>My</name><id>fd501041-8ebe-11ce-8183-00aa00577da2</id></module></source>",
               ""));
  EXPECT_EQ(Source(*p).m_start_time, 12u);
  EXPECT_EQ(Source(*p).m_playback_rate, -2);
  EXPECT_EQ(Source(*p).m_filter_module.m_name, u"My");
  // The id is given in lower case without braces, and is printed in upper case with them.
  EXPECT_EQ(GuidToString(Source(*p).m_filter_module.m_clsid), "{FD501041-8EBE-11CE-8183-00AA00577DA2}");

  // An absent start_time gives the all-ones value, while one that is present but not a number
  // gives 0 without an error. The temporary profile lives until the comparison is done, so reading
  // through the returned reference works.
  EXPECT_EQ(Source(*Load(Doc(kUrlSource, ""))).m_start_time, 0xFFFFFFFFu);
  EXPECT_EQ(Source(*Load(Doc("<source capture=\"url\" start_time=\"soon\"/>", ""))).m_start_time, 0u);
  // The module element is optional, but once it is there it must carry an id.
  ExpectCheck(Doc("<source capture=\"url\"><module/></source>", ""), "id_node", "missing id node");
  // The same GUID that loads above is refused here only because of its braces.
  ExpectCheck(
      Doc("<source capture=\"url\"><module><id>{fd501041-8ebe-11ce-8183-00aa00577da2}</id></module></source>", ""),
      "0L == UuidFromStringW(clsid, &m_filter_module.m_clsid)", "invalid GUID format");
}

TEST(Profile, SubtitlesPerCapture) {
  auto p =
      Load(Doc("<source capture=\"url\"><url>C:\\a</url><subtitle><url>C:\\a.srt</url><fontSize>-1</fontSize>"
               "<weight>700</weight></subtitle></source>",
               ""));
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(Source(*p).m_subtitle);
  const auto& file = std::get<0>(*Source(*p).m_subtitle);
  EXPECT_EQ(file.m_url, u"/a.srt");  // a local file: the profile's one path rule
  // The text "-1" is accepted and wraps modulo 2^32: 4294967296 - 1 = 4294967295.
  EXPECT_EQ(file.m_font_size, 4294967295u);
  EXPECT_EQ(file.m_weight, 700);

  // An empty url means no subtitle; its fontSize is not even read then.
  auto empty = Load(
      Doc("<source capture=\"url\"><url>C:\\a</url><subtitle><url/><fontSize>x</fontSize></subtitle></source>", ""));
  EXPECT_FALSE(Source(*empty).m_subtitle);
  // Once the subtitle has a url its fontSize is parsed strictly, and the trailing "pt" makes the
  // whole conversion fail.
  EXPECT_THROW(Load(Doc("<source capture=\"url\"><url>C:\\a</url><subtitle><url>s</url><fontSize>12pt</fontSize>"
                        "</subtitle></source>",
                        "")),
               boost::bad_lexical_cast);

  auto sugar =
      Load(Doc("<source capture=\"sugarsync\"><url>https://s/a</url><auth><token>T1</token></auth>"
               "<subtitle><url>https://s/b</url><auth><token>T2</token></auth></subtitle></source>",
               ""));
  // Source and subtitle each have their own auth element, and the two different tokens show that
  // neither is taken for the other.
  EXPECT_EQ(std::get<CSugarsyncSourceProfile>(Source(*sugar).m_source).m_token, u"T1");
  EXPECT_EQ(std::get<1>(*Source(*sugar).m_subtitle).m_token, u"T2");

  auto ktu = Load(
      Doc("<source capture=\"KTUCLOUD\"><url>https://k/a</url><proxy><ip_address>10.1.1.1</ip_address><port>8080</port>"
          "</proxy><subtitle><url>https://k/s</url><auth><token>T3</token></auth></subtitle></source>",
          ""));
  const auto& kind = std::get<CKtucloudSourceProfile>(Source(*ktu).m_source);
  EXPECT_EQ(kind.m_ip_address, "10.1.1.1");
  EXPECT_EQ(kind.m_port, 8080);
  const auto& ksub = std::get<2>(*Source(*ktu).m_subtitle);
  EXPECT_EQ(ksub.m_token, "T3");
  // The subtitle element names no proxy; its address and port are copied from the proxy of the
  // source around it.
  EXPECT_EQ(ksub.m_proxy_address, "10.1.1.1");
  EXPECT_EQ(ksub.m_proxy_port, 8080);
  // Here a proxy with an address but no port is an error, since the absent port is converted as
  // empty text.
  EXPECT_THROW(
      Load(Doc("<source capture=\"ktucloud\"><url>u</url><proxy><ip_address>a</ip_address></proxy></source>", "")),
      boost::bad_lexical_cast);
  // These two kinds insist on a url element, unlike capture "url", which falls back to an empty
  // file path.
  ExpectCheck(Doc("<source capture=\"ktucloud\"/>", ""), "url_node", "missing url tag");
  ExpectCheck(Doc("<source capture=\"sugarsync\"/>", ""), "url_node", "missing url tag");
}

TEST(Profile, HttpSource) {
  auto p =
      Load(Doc("<source capture=\"http\"><path><url>http://h/a.mp4</url>"
               "<header><name>X-A</name><value>1</value></header><header><name>X-A</name><value>2</value></header>"
               "<header><name>X-B</name><value/></header></path>"
               "<proxy><ip_address>127.0.0.1</ip_address><port>3128</port></proxy>"
               "<subtitle><url>ignored</url><fontSize>bad</fontSize></subtitle></source>",
               ""));
  const auto& http = std::get<CHttpSourceProfile>(Source(*p).m_source);
  EXPECT_EQ(http.m_url, u"http://h/a.mp4");
  // Three header elements leave one entry: the second X-A replaces the first, and X-B is not
  // stored because its value is empty.
  ASSERT_EQ(http.m_headers.size(), 1u);
  EXPECT_EQ(http.m_headers.at("X-A"), "2");
  ASSERT_TRUE(http.m_proxy);
  EXPECT_EQ(http.m_proxy->GetIpAddress(), "127.0.0.1");
  EXPECT_EQ(http.m_proxy->GetPort(), 3128);
  // Subtitles are not read for this capture kind. If they were, the fontSize "bad" would have made
  // the load throw.
  EXPECT_FALSE(Source(*p).m_subtitle);

  // 65536 is one more than 16 bits can hold. It parses as a number and fails only when narrowed,
  // hence an overflow rather than bad_lexical_cast.
  EXPECT_THROW(
      Load(Doc("<source capture=\"http\"><proxy><ip_address>a</ip_address><port>65536</port></proxy></source>", "")),
      boost::numeric::positive_overflow);
  // Without an address the proxy object still exists, but the port in the document is passed over:
  // it says 1 and the result is 0.
  auto no_address = Load(Doc("<source capture=\"http\"><proxy><port>1</port></proxy></source>", ""));
  const auto& proxy = std::get<CHttpSourceProfile>(Source(*no_address).m_source).m_proxy;
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetPort(), 0);
}

TEST(Profile, DocumentShape) {
  auto three = Load(
      "<profile version=\"1x\"><job id=\"a\"/><job/><job id=\"c\"><video/><video bypass_mode=\"9\"/></job></profile>");
  // The version is read from its leading digits, so "1x" counts as 1.
  EXPECT_EQ(three->GetVersion(), 1);
  ASSERT_EQ(three->GetJobCount(), 3u);
  EXPECT_EQ(three->GetJob(0).GetId(), "a");
  EXPECT_EQ(three->GetJob(1).GetId(), "");
  EXPECT_FALSE(three->GetJob(1).GetVideoProfile());
  EXPECT_TRUE(three->GetJob(2).GetVideoProfile());  // the second video element is ignored
  EXPECT_FALSE(three->GetSource());
  try {
    // With three jobs the valid indexes are 0 to 2; an index equal to the count must throw, with
    // this exact message.
    three->GetJob(3);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
  }

  // A root element of another name is not an error. The profile comes out empty, and neither its
  // version nor its job is picked up.
  auto other_root = Load("<other version=\"3\"><job/></other>");
  EXPECT_EQ(other_root->GetVersion(), 0);
  EXPECT_EQ(other_root->GetJobCount(), 0u);

  const std::string text = "<profile><job id=\"z\"/></profile>";
  // A length of 0 means the buffer is a terminated string whose end the constructor finds itself.
  CProfile by_string(text.c_str(), 0, nullptr);
  EXPECT_EQ(by_string.GetJob(0).GetId(), "z");
  EXPECT_THROW(CProfile(text.c_str(), 10, nullptr), CExceptInfo);  // only the first 10 bytes

  // UTF-16 with a byte-order mark loads when its length is given.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character followed by a zero byte is its little-endian UTF-16 form. The braces
  // build a string of two characters; with parentheses the first argument would be a repeat count.
  // Those zero bytes are also why the length must be given: a terminator search would stop after
  // the first character.
  for (char c : text) utf16 += std::string{c, '\0'};
  CProfile wide(utf16.data(), static_cast<int32_t>(utf16.size()), nullptr);
  EXPECT_EQ(wide.GetJob(0).GetId(), "z");

  try {
    Load("<profile><job></profile>");
    ADD_FAILURE();
  } catch (const CExceptInfo& e) {
    // The description is the XML parser's own message for the unclosed job element, and its
    // closing line feed is part of it.
    EXPECT_EQ(WideToUtf8(e.GetDescription()), "Start-end tags mismatch\n");
    // Expression, caller and code path are matched as one block, which fixes their order as well
    // as their wording.
    EXPECT_NE(std::string(e.what()).find("throw: parse_res.status == pugi::status_ok\ncaller: qvt::CProfile::CProfile\n"
                                         "code path: Profile\n"),
              std::string::npos);
  }
}

TEST(Profile, VideoCaptureAndResize) {
  auto v0 = LoadJob("<video><capture><fps>23.976</fps></capture></video>");
  // The fraction is cut off, not rounded: 23.976 gives 23.
  EXPECT_EQ(v0->GetJob(0).GetVideoProfile()->GetFrameRate(), 23);
  // In a version 0 document a capture element needs fps; its absence is converted as empty text
  // and throws.
  EXPECT_THROW(LoadJob("<video><capture/></video>"), boost::bad_lexical_cast);

  struct RateCase {
    const char* max_rate;
    int32_t rate;
  } rates[] = {{"29.97", 1000}, {"29.975", 1000}, {"30", 30}, {"25", 25}};
  // Version 1 takes the rate from max_rate. A whole number is kept, so 30 stays 30, while both
  // fractional values come out as 1000.
  for (const auto& c : rates) {
    auto p = LoadJob(std::string("<video><capture><framerate><max_rate>") + c.max_rate +
                         "</max_rate><new_pts>TRUE</new_pts></framerate></capture></video>",
                     "1");
    EXPECT_EQ(p->GetJob(0).GetVideoProfile()->GetFrameRate(), c.rate) << c.max_rate;
    EXPECT_TRUE(p->GetJob(0).GetVideoProfile()->IsNewPts());
  }
  auto pts = LoadJob(
      "<video><capture><framerate><max_rate>25</max_rate><new_pts>no</new_pts></framerate></capture></video>", "1");
  EXPECT_FALSE(pts->GetJob(0).GetVideoProfile()->IsNewPts());
  // Version 1 does not look at fps, so a document that has only that element is left with a rate
  // of 0.
  auto fps_only = LoadJob("<video><capture><fps>25</fps></capture></video>", "1");
  EXPECT_EQ(fps_only->GetJob(0).GetVideoProfile()->GetFrameRate(), 0);
  // "inf" is valid text for a floating-point number, so parsing succeeds and the failure comes
  // from the conversion to an integer. EXPECT_THROW also accepts types derived from the one named.
  EXPECT_THROW(LoadJob("<video><capture><fps>inf</fps></capture></video>"), boost::numeric::bad_numeric_cast);

  auto r = LoadJob(
      "<video><capture><fps>30</fps><resize><width>640</width><height>480</height><type>letterbox</type>"
      "<disable_upscaling>Yes</disable_upscaling><method>Bicubic</method><force_16x16><bound>IN</bound></force_16x16>"
      "</resize></capture></video>");
  const auto& resize = r->GetJob(0).GetVideoProfile()->GetResize();
  EXPECT_EQ(resize.m_size.cx, 640);
  EXPECT_EQ(resize.m_type, 1);
  EXPECT_TRUE(resize.m_disable_upscaling);
  // The names are translated to numbers through tables: here letterbox gives 1, Bicubic 4 and the
  // bound IN 1.
  EXPECT_EQ(resize.m_method, 4);
  EXPECT_EQ(resize.m_bound, 1);
  // With a zero height neither type nor method is read, so a bad type is no error.
  auto half =
      LoadJob("<video><capture><fps>30</fps><resize><width>640</width><type>odd</type></resize></capture></video>");
  // 0x200 is the method value that stays when the method element is not read.
  EXPECT_EQ(half->GetJob(0).GetVideoProfile()->GetResize().m_method, 0x200);
  ExpectCheck(Doc(kUrlSource,
                  "<video><capture><fps>1</fps><resize><width>2</width><height>2</height><type>odd</type></resize></"
                  "capture></video>"),
              "aspect_ratio != TYPE_MAP.end()", "");
  ExpectCheck(Doc(kUrlSource,
                  "<video><capture><fps>1</fps><resize><width>2</width><height>2</height><method>x</method></resize></"
                  "capture></video>"),
              "method_itr != METHOD_MAP.end()", "");
}

TEST(Profile, VideoBypassAndModules) {
  EXPECT_EQ(LoadJob("<video/>")->GetJob(0).GetVideoProfile()->GetBypassMode(), CVideoProfile::Mode0);
  EXPECT_EQ(LoadJob("<video bypass_mode=\"1\"/>")->GetJob(0).GetVideoProfile()->GetBypassMode(), CVideoProfile::Mode1);
  // Text that is not a number reads as 0 and so gives Mode0, the same as no attribute. Only a
  // number outside the table, such as 2 below, is refused.
  EXPECT_EQ(LoadJob("<video bypass_mode=\"x\"/>")->GetJob(0).GetVideoProfile()->GetBypassMode(), CVideoProfile::Mode0);
  ExpectCheck(Doc(kUrlSource, "<video bypass_mode=\"2\"/>"), "found_itr != BYPASS_MODE_MAP.cend()", "");

  const std::string id = "id=\"fd501041-8ebe-11ce-8183-00aa00577da2\"";
  auto p = LoadJob("<video><capture><fps>1</fps><module name=\"qvi_ffdshow\" " + id +
                   "><threads>3</threads><skip_frame>1</skip_frame><codec><fourcc>H264</fourcc><fourcc/>"
                   "<fourcc>AVC1</fourcc></codec></module><module name=\"QVI_FFDSHOW\" " +
                   id + "><threads>9</threads><codec/></module></capture></video>");
  const auto& modules = p->GetJob(0).GetVideoProfile()->GetDecoderModules();
  // The list has one entry per non-empty fourcc, not per module element. The first module has
  // three fourcc elements, one of them empty, and yields two entries; the second has none and
  // yields nothing.
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].m_fourcc, "H264");
  EXPECT_EQ(modules[1].m_fourcc, "AVC1");
  // The settings are those of the module element around the fourcc, so the 9 threads of the second
  // element must not show up here.
  EXPECT_EQ(modules[1].m_settings.m_threads, 3);
  EXPECT_EQ(modules[1].m_settings.m_skip_frame, 1);
  EXPECT_EQ(modules[0].m_module_name, u"qvi_ffdshow");
  auto defaults = LoadJob("<video><capture><fps>1</fps><module name=\"x\" " + id +
                          "><codec><fourcc>X</fourcc></codec></module></capture></video>");
  // Without a threads element the count is that of the machine. hardware_concurrency() may return
  // 0 when it cannot tell, so 1 is the lower limit.
  EXPECT_EQ(defaults->GetJob(0).GetVideoProfile()->GetDecoderModules()[0].m_settings.m_threads,
            static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));

  // Each of these documents breaks one rule and satisfies the others, so the expected expression
  // can only come from that rule.
  ExpectCheck(Doc(kUrlSource, "<video><capture><fps>1</fps><module><codec/></module></capture></video>"), "id_attr",
              "missing id attribute");
  ExpectCheck(Doc(kUrlSource, "<video><capture><fps>1</fps><module id=\"nope\"><codec/></module></capture></video>"),
              "0L == UuidFromStringW(clsid, &module.m_module_clsid)", "invalid GUID format");
  ExpectCheck(Doc(kUrlSource, "<video><capture><fps>1</fps><module " + id + "/></capture></video>"), "codec_node",
              "missing codec node");
}

TEST(Profile, VideoEncodingAlternatives) {
  struct Case {
    std::string encode;
    size_t index;
  } cases[] = {
      {"<encode codec=\"H.264\"/>", 2},
      {"<encode codec=\"h.264\" module=\"QVIV4\"/>", 0},
      {"<encode codec=\"h.264\" module=\"ipp\"/>", 3},
      {"<encode codec=\"mpeg2\"/>", 1},
      {"<encode codec=\"vp8\"/>", 0},
      {"<encode/>", 0},
  };
  // For h.264 the module picks the alternative: none gives 2, qviv4 gives 0, ipp gives 3. Index 0
  // is also where an unknown or missing codec ends up, so the index alone does not prove that a
  // codec was selected.
  for (const auto& c : cases) {
    auto p = LoadJob("<video>" + c.encode + "</video>");
    EXPECT_EQ(p->GetJob(0).GetVideoProfile()->GetEncodingProfile().index(), c.index) << c.encode;
  }
  // An unselected codec keeps the default-built settings (ref_dist 0); an element-built one has 3.
  auto unknown = LoadJob("<video><encode codec=\"vp8\"/></video>");
  EXPECT_EQ(std::get<0>(unknown->GetJob(0).GetVideoProfile()->GetEncodingProfile()).GetRefDist(), 0);

  auto h264 = LoadJob(
      "<video><encode codec=\"h.264\" module=\"qviv4\"><profile>Baseline</profile><rc><kbps>1.5</kbps>"
      "<vbv_buffer_size>2000</vbv_buffer_size></rc><gop><size>30</size></gop><frame><deblock_off>1</deblock_off></"
      "frame>"
      "<threads>4</threads><preset/></encode></video>");
  const auto& s = std::get<0>(h264->GetJob(0).GetVideoProfile()->GetEncodingProfile());
  EXPECT_EQ(s.GetProfile(), 66);
  // The element is in kilobits and may have a fraction: 1.5 * 1000 = 1500. The buffer size below
  // is kept as written, without that factor.
  EXPECT_EQ(s.GetBitrate(), 1500u);
  EXPECT_EQ(s.GetVbvBufferSize(), 2000);
  EXPECT_EQ(s.GetGopSize(), 30);
  EXPECT_EQ(s.GetRefDist(), 3);
  ASSERT_TRUE(s.GetFrame());
  // The frame element holds only deblock_off, so slice keeps 0.
  EXPECT_EQ(s.GetFrame()->m_slice, 0);
  EXPECT_EQ(s.GetDeblockOff(), 1);
  EXPECT_EQ(s.GetThreads(), 4);
  // An empty preset is read as 0, whereas an empty gop size throws, as the end of this test shows.
  EXPECT_EQ(s.GetPreset(), 0);
  const CH264EncodingProfile copy = s;
  EXPECT_EQ(copy.GetFrame().get(), s.GetFrame().get());  // copies share the Frame record

  auto mpeg2 = LoadJob("<video><encode codec=\"mpeg2\"><rc><kbps>800</kbps></rc></encode></video>");
  EXPECT_EQ(std::get<1>(mpeg2->GetJob(0).GetVideoProfile()->GetEncodingProfile()).GetBitrate(), 800000);

  // The module name is put in lower case before it is compared and reported, so "X264" appears as
  // "x264".
  ExpectCheck(Doc(kUrlSource, "<video><encode codec=\"h.264\" module=\"X264\"/></video>"), "module",
              "invalid encode h.264 module attribute: x264");
  // An empty module attribute is not the same as a missing one: missing selects alternative 2,
  // empty is refused.
  ExpectCheck(Doc(kUrlSource, "<video><encode codec=\"h.264\" module=\"\"/></video>"), "module",
              "invalid encode h.264 module attribute: ");
  // An empty profile element is looked up like any other name and is not found; leaving the
  // element out is accepted.
  ExpectCheck(Doc(kUrlSource, "<video><encode codec=\"h.264\"><profile/></encode></video>"),
              "profile_itr != PROFILE_MAP.end()", "");
  // 4294967.296 * 1000 is 4294967296, or 2^32, the first value that no longer fits an unsigned
  // 32-bit bitrate.
  EXPECT_THROW(LoadJob("<video><encode codec=\"h.264\"><rc><kbps>4294967.296</kbps></rc></encode></video>"),
               boost::numeric::positive_overflow);
  EXPECT_THROW(LoadJob("<video><encode codec=\"h.264\"><rc/></encode></video>"), boost::bad_lexical_cast);
  EXPECT_THROW(LoadJob("<video><encode codec=\"h.264\"><gop><size/></gop></encode></video>"), boost::bad_lexical_cast);
}

TEST(Profile, AudioAlternatives) {
  auto a = LoadJob(
      "<audio bypass_mode=\"1\"><capture><samplerate>48000</samplerate><channel>2</channel></capture>"
      "<encode codec=\"aac-lc\"/></audio>");
  const CAudioProfile& audio = *a->GetJob(0).GetAudioProfile();
  EXPECT_EQ(audio.GetBypassMode(), CAudioProfile::Mode1);
  EXPECT_EQ(audio.GetSampleRate(), 48000);
  EXPECT_EQ(audio.GetChannel(), 2);
  // The module chooses the alternative, 0 without one and 1 for ipp, while the codec name becomes
  // a number inside it: aac-lc is 0, HE-AAC is 1 and HE-AACv2 is 2.
  EXPECT_EQ(audio.GetEncodingProfile().index(), 0u);
  EXPECT_EQ(std::get<0>(audio.GetEncodingProfile()).GetCodec(), 0);

  auto ipp = LoadJob("<audio><encode codec=\"HE-AAC\" module=\"IPP\"><rc><kbps>128</kbps></rc></encode></audio>");
  const auto& enc = ipp->GetJob(0).GetAudioProfile()->GetEncodingProfile();
  EXPECT_EQ(enc.index(), 1u);
  EXPECT_EQ(std::get<1>(enc).GetCodec(), 1);
  EXPECT_EQ(std::get<1>(enc).GetBitrate(), 128000);
  auto v2 = LoadJob("<audio><encode codec=\"HE-AACv2\"/></audio>");
  EXPECT_EQ(std::get<0>(v2->GetJob(0).GetAudioProfile()->GetEncodingProfile()).GetCodec(), 2);

  // A codec the profile does not select keeps the defaults, whatever else the element holds.
  auto other = LoadJob("<audio><encode codec=\"mp3\" module=\"zzz\"><rc><kbps>x</kbps></rc></encode></audio>");
  // The default codec is 1, the number HE-AAC also has. The unknown module "zzz" and the bitrate
  // "x" would both throw if they were read.
  EXPECT_EQ(std::get<0>(other->GetJob(0).GetAudioProfile()->GetEncodingProfile()).GetCodec(), 1);
  EXPECT_EQ(std::get<0>(other->GetJob(0).GetAudioProfile()->GetEncodingProfile()).GetBitrate(), 0);

  // An audio capture element needs both samplerate and channel; the missing channel is converted
  // as empty text.
  EXPECT_THROW(LoadJob("<audio><capture><samplerate>48000</samplerate></capture></audio>"), boost::bad_lexical_cast);
  // The audio bitrate must be a whole number of kilobits, while the video encoder accepts this
  // same 1.5.
  EXPECT_THROW(LoadJob("<audio><encode codec=\"aac-lc\"><rc><kbps>1.5</kbps></rc></encode></audio>"),
               boost::bad_lexical_cast);
  // The failed expression is itself a string literal, so the expected text includes the L prefix
  // and the quotes.
  ExpectCheck(Doc(kUrlSource, "<audio><encode codec=\"aac-lc\" module=\"x\"/></audio>"),
              "L\"unknown module attribute\"", "");
  ExpectCheck(Doc(kUrlSource, "<audio bypass_mode=\"-1\"/>"), "found_itr != BYPASS_MODE_MAP.cend()", "");
}

TEST(Profile, OutputAlternatives) {
  struct Case {
    std::string job;
    size_t index;
  } cases[] = {
      {"<output><url>rtp://h</url></output><format muxer=\"RTP\"/>", 0},
      {"<format muxer=\"rtp\"/><output/>", 0},
      {"<format muxer=\"mp4\"/><output><url>C:\\o.mp4</url></output>", 1},
      {"<format muxer=\"ts\"/><output/>", 2},
      {"<format muxer=\"tsrtp\"/><output/>", 3},
      {"<format muxer=\"ts_segment\"/><output sink=\"SEGMENT\"/>", 4},
      {"<format muxer=\"ts_segment\"/><output sink=\"pc_orbelune_segment\"/>", 5},
      {"<format muxer=\"ts_segment\"/><output/>", 0},
      {"<format muxer=\"ts_segment_vod\"><segment_duration>10</segment_duration></format>", 6},
  };
  // Output and format may come in either order. For ts_segment the sink attribute picks the
  // alternative, and without one the result is index 0, which rtp also has. ts_segment_vod manages
  // without an output element.
  for (const auto& c : cases) {
    auto p = LoadJob(c.job);
    EXPECT_EQ(p->GetJob(0).GetOutputProfile()->GetOutput().index(), c.index) << c.job;
  }
  auto rtp = LoadJob(
      "<output><url>rtp://h:1</url><nic>eth0</nic><ttl>4</ttl></output>"
      "<format muxer=\"tsrtp\" playback_rate=\"2x\"><max_packet_size>1316</max_packet_size></format>");
  const auto& out = *rtp->GetJob(0).GetOutputProfile();
  // As with the version, leading digits are enough: "2x" is 2. Without the attribute the rate is
  // 1.
  EXPECT_EQ(out.GetPlaybackRate(), 2);
  const auto& r = std::get<3>(out.GetOutput());
  EXPECT_EQ(r.GetUrl(), u"rtp://h:1");
  EXPECT_EQ(r.GetTtl(), 4);
  EXPECT_EQ(r.GetMaxPacketSize(), 1316);
  EXPECT_EQ(LoadJob("<format muxer=\"ts\"/><output/>")->GetJob(0).GetOutputProfile()->GetPlaybackRate(), 1);
  // The files written go through the one path rule, as the source's path does.
  auto mp4 = LoadJob("<format muxer=\"mp4\"/><output><url>C:\\out\\o.mp4</url></output>");
  EXPECT_EQ(std::get<1>(mp4->GetJob(0).GetOutputProfile()->GetOutput()).GetUrl(), u"/out/o.mp4");
  auto ts = LoadJob("<format muxer=\"ts\"/><output><url>\\\\nas\\o.ts</url></output>");
  // A share path maps to /net followed by the host name, so \\nas\o.ts becomes /net/nas/o.ts.
  EXPECT_EQ(std::get<2>(ts->GetJob(0).GetOutputProfile()->GetOutput()).GetUrl(), u"/net/nas/o.ts");

  auto seg = LoadJob(
      "<format muxer=\"ts_segment\"><segment_duration>4</segment_duration><initial_segment><duration>1</duration>"
      "<count>3</count></initial_segment><index mode=\"one_shot\"><path>C:/hls/index.m3u8</path>"
      "<max_item_count>5</max_item_count></index></format><output sink=\"segment\"/>");
  const auto& s = std::get<4>(seg->GetJob(0).GetOutputProfile()->GetOutput());
  EXPECT_EQ(s.GetMode(), 1);
  // A drive path written with forward slashes goes through the same rule and loses its drive
  // letter.
  EXPECT_EQ(s.GetIndexPath(), u"/hls/index.m3u8");
  EXPECT_EQ(s.GetMaxItemCount(), 5);
  ASSERT_TRUE(s.GetInitialSegment());
  EXPECT_EQ(s.GetInitialSegment()->m_count, 3);

  auto pc = LoadJob(
      "<format muxer=\"ts_segment\"><index><destination_port>65535</destination_port>"
      "<destination_ip>127.0.0.1</destination_ip><path>\\\\nas\\x</path></index></format><output "
      "sink=\"pc_orbelune_segment\"/>");
  const auto& pcs = std::get<5>(pc->GetJob(0).GetOutputProfile()->GetOutput());
  // 65535 is the highest port accepted; the loop further down tries 65536.
  EXPECT_EQ(pcs.m_index_destination_port, 65535);
  EXPECT_EQ(pcs.GetIndexPath(), u"/net/nas/x");

  auto vod = LoadJob(
      "<format muxer=\"ts_segment_vod\"><segment_duration>6</segment_duration>"
      "<best_effort_buffering><segment_duration>2</segment_duration><segment_count>3</segment_count>"
      "</best_effort_buffering><index><path>D:\\v\\i.m3u8</path></index>"
      "<segment_directory>D:\\v</segment_directory><network_endpoint><address>127.0.0.1</address>"
      "<port>9000</port></network_endpoint></format>");
  const auto& v = std::get<6>(vod->GetJob(0).GetOutputProfile()->GetOutput());
  EXPECT_EQ(v.GetSegmentDuration(), 6);
  EXPECT_EQ(v.GetBestEffortSegmentCount(), 3);
  EXPECT_EQ(v.GetIndexPath(), "/v/i.m3u8");
  // The document has both a segment directory and a network endpoint, and the endpoint wins. The
  // ASSERT guards the std::get<1> that follows.
  ASSERT_EQ(v.GetDestination().index(), 1u);
  EXPECT_EQ(std::get<1>(v.GetDestination()).m_port, 9000);
  auto dir = LoadJob(
      "<format "
      "muxer=\"ts_segment_vod\"><segment_duration>6</segment_duration><segment_directory>D:\\v</segment_directory></"
      "format>");
  // With only a directory, alternative 0 is chosen and holds the mapped path: D:\v becomes /v.
  EXPECT_EQ(std::get<0>(std::get<6>(dir->GetJob(0).GetOutputProfile()->GetOutput()).GetDestination()), "/v");

  // The rtp muxer needs an output element and stops with an error when there is none.
  ExpectCheck(Doc(kUrlSource, "<format muxer=\"rtp\"/>"), "output_node", "");
  // The index mode is matched by exact case: "one_shot" loads above, "One_Shot" does not. Muxer
  // and sink names do not have this restriction.
  ExpectCheck(
      Doc(kUrlSource, "<format muxer=\"ts_segment\"><index mode=\"One_Shot\"/></format><output sink=\"segment\"/>"),
      "MODE_MAP.find(mode_attr.value()) != MODE_MAP.end()", "invalid mode attribute");
  // "-1" fails the same upper-bound comparison as 65536, because it arrives there as a large
  // unsigned number.
  for (const char* port : {"65536", "-1"}) {
    ExpectCheck(Doc(kUrlSource, std::string("<format muxer=\"ts_segment\"><index><destination_port>") + port +
                                    "</destination_port></index></format><output sink=\"pc_orbelune_segment\"/>"),
                "index_profile.m_index_destination_port <= 0xffffui16", "");
  }
  ExpectCheck(Doc(kUrlSource, "<format muxer=\"FLV\"/>"), "muxer", "flv");
  // A missing muxer fails on the same expression as an unknown one, but as the name is empty there
  // is no description line.
  ExpectCheck(Doc(kUrlSource, "<format/>"), "muxer", "");
  ExpectCheck(Doc(kUrlSource, "<format muxer=\"ts_segment_vod\"/>"), "segment_duration_node",
              "missing node: segment_duration");
  // The port element exists but has no content, and the check asks for both.
  ExpectCheck(Doc(kUrlSource,
                  "<format muxer=\"ts_segment_vod\"><segment_duration>1</segment_duration>"
                  "<network_endpoint><address>a</address><port/></network_endpoint></format>"),
              "port_node && port_node.first_child()", "");
  // An initial_segment needs its count as well as its duration.
  EXPECT_THROW(LoadJob("<format muxer=\"ts_segment\"><initial_segment><duration>1</duration></initial_segment></format>"
                       "<output sink=\"segment\"/>"),
               boost::bad_lexical_cast);
}

// A failed check carries only its expression: the FATAL line still says which one.
TEST(Profile, SetProfileLogsTheWholeExceptionText) {
  // The process id in the name keeps test runs that share a temporary directory apart.
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("velmora_profile_log_" + std::to_string(::getpid()));
  {
    auto logger = std::make_shared<CLogger>(log);
    std::unique_ptr<CProfile> held;
    std::u16string error;
    const std::string xml = Doc(kUrlSource, "<audio><encode codec=\"aac-lc\" module=\"x\"/></audio>");
    // The exception does not leave LoadProfileInto: it comes back as the code 10000, and held
    // stays empty. The logger goes out of scope with this block, before the log is opened for
    // reading.
    EXPECT_EQ(LoadProfileInto(xml.data(), static_cast<int32_t>(xml.size()), logger, held, error), 10000);
    EXPECT_FALSE(held);
  }
  std::ifstream in(log);
  // The parentheses around the first iterator are needed; without them the line would declare a
  // function instead of a string.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t fatal = text.find("[FATAL] [qvt::CDSTranscoder::SetProfile|");
  ASSERT_NE(fatal, std::string::npos) << text;
  // The search starts at the FATAL entry, so the same words earlier in the log would not satisfy
  // it.
  EXPECT_NE(text.find("unknown module attribute", fatal), std::string::npos) << text;
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace qvt
