#include "mp4parser/Mp4MoovParser.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include <vxl/text/Utf.h>

#include "BitStream.h"
#include "Box.h"
#include "MovieBoxes.h"

namespace qvi::xcoder::imp {

namespace {
unsigned long ThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

// Enter and Leave lines around a function, when there is a logger.
class ScopeTrace {
 public:
  ScopeTrace(IMoovParserLogger* log, const char* fn) : m_log(log), m_fn(fn) {
    if (m_log) m_log->Scope(m_fn, true);
  }
  ~ScopeTrace() {
    if (m_log) m_log->Scope(m_fn, false);
  }

 private:
  IMoovParserLogger* m_log;
  const char* m_fn;
};

const char kInitilize[] = "qvi::xcoder::imp::CMp4MoovParser::Initilize";
const char kGetDisplayMatrix[] = "qvi::xcoder::imp::CMp4MoovParser::GetDisplayMatrix";
const char kInternal[] = "qvi::xcoder::imp::CMp4MoovParser::InternalGetDisplayMatrix";
const char kFindBox[] = "qvi::xcoder::imp::CMp4MoovParser::FindBox";
}  // namespace

CMp4MoovParser::CMp4MoovParser(std::shared_ptr<IMoovParserLogger> logger) : m_logger(std::move(logger)) {}

CMp4MoovParser::~CMp4MoovParser() { m_logger.reset(); }

void CMp4MoovParser::Log(int level, const char* function, const std::string& text, int line) {
  if (!m_logger) return;
  std::ostringstream s;
  s << "[" << function << "|";
  if (line) s << line << "|Mp4MoovParser|";
  s << ThreadId() << "] " << text;
  m_logger->Write(level, s.str());
}

bool CMp4MoovParser::Initilize(const std::u16string& path) {
  try {
    Uninit();
    if (Init(path) != 0) return false;
    if (Go() == 0) return true;
    // The walk stopped at a box it cannot read: a movie box read up to there still answers.
    for (const auto& box : Parser()->topLevel)
      if (box->type == 0x6d6f6f76) return true;  // moov
    return false;
  } catch (...) {
    Log(5, kInitilize, "failed to Initilize", 65);
    return false;
  }
}

bool CMp4MoovParser::GetDisplayMatrix(double out[9]) {
  try {
    return InternalGetDisplayMatrix(out);
  } catch (...) {
    Log(5, kGetDisplayMatrix, "failed to GetDisplayMatrix", 78);
    return false;
  }
}

namespace {
// Measures the file once for one search: reading each box's first bytes again through a fresh
// open cost more than parsing the file (a fragmented file has a box or more per frame), and
// whether 32 bytes can be read at an offset follows from the size alone.
class SearchScope {
 public:
  SearchScope(int64_t& size, const std::u16string& path) : m_size(size) {
    struct stat st {};
    const std::string narrow = vxl::text::Utf16ToUtf8(path);
    int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (::fstat(fd, &st) == 0) m_size = int64_t(st.st_size);
      ::close(fd);
    }
  }
  ~SearchScope() { m_size = -1; }
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;

 private:
  int64_t& m_size;
};
}  // namespace

bool CMp4MoovParser::BoxHeadReadable(int64_t offset) {
  if (m_searchSize < 0) {
    uint8_t head[32];
    return RetrieveBoxBinData(offset, head) == 32;
  }
  return offset >= 0 && offset <= m_searchSize - 32;
}

bool CMp4MoovParser::InternalGetDisplayMatrix(double out[9]) {
  ScopeTrace trace(m_logger.get(), kInternal);
  SearchScope scope(m_searchSize, m_path);
  CMP4Parser* parser = Parser();
  const size_t outmost = parser ? parser->topLevel.size() : 0;
  Log(1, kInternal, "found outmost box count= " + std::to_string(outmost));
  std::vector<CBox*> tracks;
  for (size_t i = 0; i < outmost; ++i) FindBox(parser->topLevel[i].get(), tracks, 0x7472616b);  // trak
  Log(1, kInternal, "found box count= " + std::to_string(tracks.size()));
  for (CBox* track : tracks) {
    std::vector<CBox*> headers, handlers;
    FindBox(track, headers, 0x746b6864);   // tkhd
    FindBox(track, handlers, 0x68646c72);  // hdlr
    if (headers.empty() || handlers.empty()) continue;
    Log(1, kInternal, "found tkhd and hdlr");
    auto* tkhd = dynamic_cast<CTrackHeaderBox*>(headers.front());
    auto* hdlr = dynamic_cast<CHandlerBox*>(handlers.front());
    // A box of that type kept as a plain box (inside a container that keeps unknown
    // children) carries no fields to read.
    if (!tkhd || !hdlr) continue;
    if (hdlr->handlerType != 0x76696465)  // vide
      continue;
    Log(1, kInternal, "found vide");
    for (uint32_t row = 0; row < 3; ++row)
      for (uint32_t col = 0; col < 3; ++col) out[row * 3 + col] = tkhd->GetMatrixElement(row, col);
    std::ostringstream s;
    s << "found matrix= [";
    for (int i = 0; i < 9; ++i) s << (i ? ", " : "") << out[i];
    s << "]";
    Log(1, kInternal, s.str());
    return true;
  }
  return false;
}

void CMp4MoovParser::FindBox(CBox* box, std::vector<CBox*>& list, uint32_t type) {
  ScopeTrace trace(m_logger.get(), kFindBox);
  if (!BoxHeadReadable(box->offset)) {
    Log(4, kFindBox, "RetrieveBoxBinData != 32");
    return;
  }
  if (box->type == type) list.push_back(box);
  for (auto& child : box->children) FindBox(child.get(), list, type);
}

}  // namespace qvi::xcoder::imp
