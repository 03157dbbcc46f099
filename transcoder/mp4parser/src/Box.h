// Box base, the child loop, the top-level walk and the file-level boxes (ftyp, pdin, free, mdat).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BitStream.h"

class CBox;
// Lets every box class be built from a parsed header through its inherited constructors.
struct BoxHeaderRef {
  BoxHeaderRef(const CBox& h) : h(h) {}
  const CBox& h;
};

class CBox {
 public:
  CBox() = default;
  // Construction from a parsed header copies the header fields; children start empty.
  CBox(const CBox& header);
  CBox(BoxHeaderRef header) : CBox(header.h) {}
  CBox& operator=(const CBox&) = delete;
  virtual ~CBox();
  // Plain CBox: reads the header. Box classes override it to read their body.
  virtual int ParseBox(CBitStreamReader& r);

  CBox* RetrieveChildBox(uint32_t value, bool byType) const;
  void AddChild(std::unique_ptr<CBox> box);

  int64_t offset = 0;
  const uint8_t* start = nullptr;
  uint32_t size = 0;
  uint64_t largesize = 0;
  uint32_t type = 0;
  uint8_t usertype[16] = {};
  std::vector<std::unique_ptr<CBox>> children;
};

class CFullBox : public CBox {
 public:
  using CBox::CBox;
  CFullBox() = default;
  // Reads version and flags only.
  int ParseBox(CBitStreamReader& r) override;
  uint32_t version = 0;
  uint32_t flags = 0;
};

// What a container does with one child (step 6 of the child loop).
struct ChildAction {
  enum Kind {
    Parse,        // run box->ParseBox on the child's sub-reader
    KeepPlain,    // keep a plain CBox made from the header, body skipped, counted as parsed
    KeepSkipped,  // keep `box` unparsed, body skipped (a deferred box)
    Drop,         // body skipped, nothing kept, the loop goes on
    Fail,         // the container fails with -1 (texts printed by the dispatcher)
    FailChild     // as Fail, after the container's child-failure text
  };
  Kind kind = Fail;
  std::unique_ptr<CBox> box;

  static ChildAction Make(std::unique_ptr<CBox> b) { return {Parse, std::move(b)}; }
  static ChildAction Keep() { return {KeepPlain, nullptr}; }
  static ChildAction Defer(std::unique_ptr<CBox> b) { return {KeepSkipped, std::move(b)}; }
  static ChildAction Skip() { return {Drop, nullptr}; }
  static ChildAction Refuse() { return {Fail, nullptr}; }
  static ChildAction RefuseChild() { return {FailChild, nullptr}; }
};

struct ChildTexts {
  const char* headerFail = nullptr;
  const char* childFail = nullptr;
  const char* success = nullptr;
};

using ChildDispatch = std::function<ChildAction(const CBox& header)>;

// Dispatch by table: each container lists its child types once, with what to do with each.
// `make` decides (usually: create the class and parse it); `line` is printed before it, a
// "%s" in it taking the type's text (null prints nothing). `unknown` serves every type that
// has no row: it keeps a plain box or fails the container, after printing its line.
using ChildMaker = ChildAction (*)(const CBox& header, CBox& parent);
struct ChildRule {
  uint32_t type;
  ChildMaker make;
  const char* line;
};
struct ChildTable {
  const ChildRule* rules;
  size_t count;
  ChildRule unknown;
};
template <size_t N>
constexpr ChildTable MakeChildTable(const ChildRule (&rules)[N], ChildRule unknown) {
  return ChildTable{rules, N, unknown};
}
template <class T>
ChildAction MakeChild(const CBox& header, CBox&) {
  return ChildAction::Make(std::make_unique<T>(header));
}
ChildAction KeepChild(const CBox& header, CBox& parent);
ChildAction RefuseChild(const CBox& header, CBox& parent);
ChildAction SkipChild(const CBox& header, CBox& parent);
// Prints the matching row's line and runs its maker.
ChildAction DispatchChild(const ChildTable& table, const CBox& header, CBox& parent);
// The child loop with every child chosen by `table`.
int RunChildTable(CBox& parent, CBitStreamReader& r, const ChildTexts& texts, const ChildTable& table,
                  int64_t exactCount = -1);

// Reads the children of `parent` from `r`. With exactCount >= 0 the loop runs exactly that many
// times whatever bits are left (dref, stsd); otherwise it runs until the reader is used up.
int RunChildLoop(CBox& parent, CBitStreamReader& r, const ChildTexts& texts, const ChildDispatch& dispatch,
                 int64_t exactCount = -1);

// Reads one box header into `header` from `r` with the given file offset.
int ParseHeader(CBox& header, CBitStreamReader& r, int64_t offset);

// Reads the one box that stands at the reader's position as class T, through a sub-reader over
// it as the child loop makes one, and advances `r` by what that reader consumed. With
// `headerFailed` given, an unreadable header stops there (and is reported through it); without,
// the header's result is not tested. Returns the box's result; the box is in `out` on success.
template <class T>
int ParseBoxAt(const CBox& parent, CBitStreamReader& r, std::unique_ptr<CBox>& out, bool* headerFailed = nullptr) {
  const int64_t off = parent.offset + int64_t(r.BytePosition());
  const uint64_t peeked = r.PeekChildBoxSize();
  CBitStreamReader sub = peeked != 0 ? r.SubReader(peeked) : r.SubReader(UINT64_MAX);
  CBox header;
  const bool bad = ParseHeader(header, sub, off) != 0;
  if (headerFailed) {
    *headerFailed = bad;
    if (bad) return -1;
  }
  auto box = std::make_unique<T>(header);
  const int res = box->ParseBox(sub);
  r.AdvanceBytes(sub.position >> 3);
  if (res == 0) out = std::move(box);
  return res;
}

// Blanks that indent a hash-sign line at a nesting depth.
const char* Indent(int blanks);

class CFileTypeBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t majorBrand = 0;
  uint32_t minorVersion = 0;
  std::vector<uint32_t> compatibleBrands;
};

class CProgressiveDownloadbox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  struct Entry {
    uint32_t rate;
    uint32_t initialDelay;
  };
  std::vector<Entry> entries;
};

class CFreeSpaceBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  std::vector<uint8_t> data;
};

class CFLVTag;
class CMediaDataBox : public CBox {
 public:
  CMediaDataBox(const CBox& header, bool f4v);
  ~CMediaDataBox() override;
  int ParseBox(CBitStreamReader& r) override;
  bool f4v = false;
  // Body bytes that stayed in the file: an ordinary mdat is skipped by seeking, not read.
  uint64_t bytesNotRead = 0;
  std::vector<std::unique_ptr<CFLVTag>> tags;
  std::vector<uint32_t> previousTagSizes;
};

class CMP4Parser {
 public:
  explicit CMP4Parser(CReadBitStreamFile* file) : file(file) {}
  virtual ~CMP4Parser() = default;
  int ParseFile();
  int RetrieveBoxInfo(CBitStreamReader& r, uint64_t bytesNotRead = 0);

  CReadBitStreamFile* file = nullptr;
  std::vector<std::unique_ptr<CBox>> topLevel;
  int64_t currentPosition = 0;
  bool f4v = false;
};
