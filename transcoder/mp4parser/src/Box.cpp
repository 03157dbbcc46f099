/*
 * Turns the bytes of an MP4 or F4V file into a tree of boxes. ParseFile steps from one top-level
 * box to the next and hands RetrieveBoxInfo a reader over each, which reads the header, picks a
 * class from a table and has it parse the body. RunChildLoop does the same one level down for a
 * container, giving each child a sub-reader limited to the child's size. Headers are read before
 * the box object exists, so a body parser starts at the first byte after the header. The parser's
 * f4v flag carries over from a bootstrap box to later mdat boxes, so the order of the boxes in the
 * file matters. In CMP4ParserLib, Init must succeed before Go can run, and Uninit destroys the
 * tree.
 */
#include "Box.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "F4vBoxes.h"
#include "FlvTag.h"
#include "FragmentBoxes.h"
#include "MetaBoxes.h"
#include "MovieBoxes.h"
#include "mp4parser/Mp4ParserLib.h"

const uint8_t kXmpUserType[16] = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                  0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};

// Returns a pointer into the tail of one static string, so nothing is allocated and the result
// stays valid. Indent(4) points at blank 36 of 40 and so yields 4 blanks; depths outside 0 to 40
// are clamped to keep the pointer inside the string.
const char* Indent(int blanks) {
  static const char spaces[] = "                                        ";  // 40 blanks
  if (blanks < 0) blanks = 0;
  if (blanks > 40) blanks = 40;
  return spaces + (40 - blanks);
}

// ---- CBox ----

CBox::CBox(const CBox& h)
    : offset(h.offset), start(h.start), size(h.size), largesize(h.size == 1 ? h.largesize : 0), type(h.type) {
  std::memcpy(usertype, h.usertype, sizeof usertype);
}

CBox::~CBox() = default;

// Consumes 8 header bytes, 8 more when the 32-bit size is 1 and the real size follows as 64 bits,
// and 16 more for a uuid type. On -1 the fields read before the shortage stay set.
int CBox::ParseBox(CBitStreamReader& r) {
  // This points into the buffer of the enclosing top-level box, which ParseFile frees after
  // parsing that box, so it must not be followed once the walk has moved on.
  start = r.CurrentByte();
  ParserDebugPrint("[CBox::ParseBox] start_offset: %lld", (long long)offset);
  if (r.ReadBits(size, 32) != 0 || r.ReadBits(type, 32) != 0) return -1;
  ParserDebugPrint(" [CBox::ParseBox] Box Type - %s", BoxTypeToString(type).c_str());
  if (size == 1) {
    if (r.Read64(largesize) != 0) return -1;
    ParserDebugPrint(" [CBox::ParseBox] Box Size - %llu", (unsigned long long)largesize);
  } else if (size == 0) {
    ParserDebugPrint("[CBox::ParseBox] - box_size - 0,,,,  ");
  } else {
    ParserDebugPrint(" [CBox::ParseBox] Box Size - %u", size);
  }
  if (type == FourCC("uuid")) {
    for (int i = 0; i < 16; ++i) {
      uint32_t b = 0;
      if (r.ReadBits(b, 8) != 0) return -1;
      usertype[i] = uint8_t(b);
    }
    ParserDebugPrint(" [CBox::ParseBox] user_type - %s", BytesToHexString(usertype, 16).c_str());
  }
  return 0;
}

// The value is an index into the children, or a four-character code when byType is set. By type,
// the first match in file order wins, so further children of the same type are reached only by
// index. The box returned stays owned by this one.
CBox* CBox::RetrieveChildBox(uint32_t value, bool byType) const {
  if (!byType) return value < children.size() ? children[value].get() : nullptr;
  for (const auto& c : children) {
    if (c->type == value) {
      ParserDebugPrint("[CBox::RetrieveChildBox] box_type : %s ", BoxTypeToString(value).c_str());
      return c.get();
    }
  }
  return nullptr;
}

void CBox::AddChild(std::unique_ptr<CBox> box) {
  // A null box is ignored; the child loop relies on this when a child is dropped.
  if (box) children.push_back(std::move(box));
}

// Expects the box header to have been consumed already, so it does not call the base ParseBox,
// which would take body bytes for a second header.
int CFullBox::ParseBox(CBitStreamReader& r) {
  if (r.ReadBits(version, 8) != 0 || r.ReadBits(flags, 24) != 0) return -1;
  ParserDebugPrint("[Full Box] Version :(%ld)", long(version));
  ParserDebugPrint("[Full Box] Flags :(0x%x)", flags);
  return 0;
}

int ParseHeader(CBox& header, CBitStreamReader& r, int64_t offset) {
  header.offset = offset;
  // The qualified call bypasses virtual dispatch, so just the header is read whatever the dynamic
  // type of the box.
  return header.CBox::ParseBox(r);
}

// ---- the child loop ----

int RunChildLoop(CBox& parent, CBitStreamReader& r, const ChildTexts& texts, const ChildDispatch& dispatch,
                 int64_t exactCount) {
  // An empty container succeeds, but only without an exact count. With a count above zero and no
  // bits left, the first header read below fails and the container returns -1.
  if (exactCount < 0 && !r.HasBits()) {
    if (texts.success) ParserDebugPrint("%s", texts.success);
    return 0;
  }
  // The reader counts its position from the parent's own header, so adding the parent's file
  // offset gives the file offset of the first child.
  int64_t childOffset = parent.offset + int64_t(r.BytePosition());
  for (int64_t n = 0; exactCount < 0 || n < exactCount; ++n) {
    uint64_t peeked = r.PeekChildBoxSize();
    // The declared size includes the child's header, so the sub-reader starts at that header. A
    // size peeked as 0 gives the child everything that remains, and an oversized one is cut to
    // what remains. A size of 4 leaves too few bits for the type, so the header read fails and so
    // does the container.
    CBitStreamReader sub = peeked != 0 ? r.SubReader(peeked) : r.SubReader(UINT64_MAX);
    CBox header;
    if (ParseHeader(header, sub, childOffset) != 0) {
      if (texts.headerFail) ParserDebugPrint("%s", texts.headerFail);
      return -1;
    }
    // The dispatcher sees a complete header, and the sub-reader now stands at the child's body.
    ChildAction action = dispatch(header);
    int result = 0;
    std::unique_ptr<CBox> child;
    switch (action.kind) {
      case ChildAction::Parse:
        child = std::move(action.box);
        result = child ? child->ParseBox(sub) : -1;
        break;
      case ChildAction::KeepPlain:
        child = std::make_unique<CBox>(header);
        sub.SkipBytes();
        break;
      case ChildAction::KeepSkipped:
        child = std::move(action.box);
        sub.SkipBytes();
        break;
      case ChildAction::Drop:
        sub.SkipBytes();
        break;
      case ChildAction::Fail:
        return -1;
      case ChildAction::FailChild:
        if (texts.childFail) ParserDebugPrint("%s", texts.childFail);
        return -1;
    }
    // The parent moves by what the child consumed, not by its declared size. A child's ParseBox
    // must therefore use up its whole body: if a 24-byte child stops after 12 bytes, the next
    // header is read from inside it.
    r.AdvanceBytes(sub.position >> 3);
    // A failed child is discarded with whatever it had read, while siblings added earlier stay in
    // the parent.
    if (result < 0) {
      if (texts.childFail) ParserDebugPrint("%s", texts.childFail);
      return -1;
    }
    parent.AddChild(std::move(child));
    childOffset += int64_t(peeked);
    // Each pass consumes at least the 8 bytes of a header, so a loop without a count always
    // reaches this end.
    if (exactCount < 0 && !r.HasBits()) break;
  }
  if (texts.success) ParserDebugPrint("%s", texts.success);
  return 0;
}

ChildAction KeepChild(const CBox&, CBox&) { return ChildAction::Keep(); }
ChildAction RefuseChild(const CBox&, CBox&) { return ChildAction::Refuse(); }
ChildAction SkipChild(const CBox&, CBox&) { return ChildAction::Skip(); }

// Starts from the unknown rule and replaces it with the first row of the same type, so a maker is
// found for every header.
ChildAction DispatchChild(const ChildTable& table, const CBox& header, CBox& parent) {
  const ChildRule* rule = &table.unknown;
  for (size_t i = 0; i < table.count; ++i)
    if (table.rules[i].type == header.type) {
      rule = &table.rules[i];
      break;
    }
  // The check avoids building the type string when no sink is installed. The line serves as the
  // format itself, so it may hold at most one "%s".
  if (rule->line && ParserDebugEnabled()) ParserDebugPrint(rule->line, BoxTypeToString(header.type).c_str());
  return rule->make(header, parent);
}

int RunChildTable(CBox& parent, CBitStreamReader& r, const ChildTexts& texts, const ChildTable& table,
                  int64_t exactCount) {
  return RunChildLoop(
      parent, r, texts, [&](const CBox& h) { return DispatchChild(table, h, parent); }, exactCount);
}

// ---- file-level boxes ----

int CFileTypeBox::ParseBox(CBitStreamReader& r) {
  if (r.ReadBits(majorBrand, 32) != 0) return -1;
  ParserDebugPrint("[CFileTypeBox::ParseBox] major_brand : %s", BoxTypeToString(majorBrand).c_str());
  if (r.ReadBits(minorVersion, 32) != 0) return -1;
  ParserDebugPrint("[CFileTypeBox::ParseBox] minor_version : %ld", long(minorVersion));
  uint32_t brand = 0;
  while (r.ReadBits(brand, 32) == 0) {
    compatibleBrands.push_back(brand);
    ParserDebugPrint("[CFileTypeBox::ParseBox] compatible brands : %s", BoxTypeToString(brand).c_str());
  }
  return 0;
}

// After version and flags the body must be a whole number of 8-byte entries; a partial one returns
// -1, with the earlier entries kept.
int CProgressiveDownloadbox::ParseBox(CBitStreamReader& r) {
  if (CFullBox::ParseBox(r) != 0) return -1;
  for (long i = 0; r.HasBits(); ++i) {
    Entry e{};
    if (r.ReadBits(e.rate, 32) != 0 || r.ReadBits(e.initialDelay, 32) != 0) return -1;
    ParserDebugPrint("[CProgressiveDownloadbox::ParseBox] [%ld] rate: %ld, initial_delay: %ld", i, long(e.rate),
                     long(e.initialDelay));
    entries.push_back(e);
  }
  return 0;
}

int CFreeSpaceBox::ParseBox(CBitStreamReader& r) {
  // Only the held bytes are copied: a body cut short by the end of the file keeps what the
  // file has, and its declared length never sizes an allocation.
  uint64_t n = r.HeldBytes();
  // The pointer and count must be taken before SkipBytes, which moves the position they are
  // derived from.
  const uint8_t* p = r.CurrentByte();
  if (n && p) data.assign(p, p + n);
  r.SkipBytes();
  return 0;
}

CMediaDataBox::CMediaDataBox(const CBox& header, bool f4v) : CBox(header), f4v(f4v) {}
// Defined here because the header only forward-declares CFLVTag, and destroying the tag list needs
// the complete type.
CMediaDataBox::~CMediaDataBox() = default;

int CMediaDataBox::ParseBox(CBitStreamReader& r) {
  if (!f4v) {
    // When ParseFile passed over the body, the reader is already used up and the length comes from
    // bytesNotRead alone.
    uint64_t skipped = r.RemainingBytes() + bytesNotRead;
    r.SkipAllBits();
    ParserDebugPrint("[Media Data Box] - length : %lld bytes", (long long)skipped);
    return 0;
  }
  for (uint32_t index = 0; r.HasBits(); ++index) {
    // A previous-tag size stands before every tag but the first, so n tags come with n - 1 sizes.
    if (index > 0) {
      uint32_t prev = 0;
      if (r.ReadBits(prev, 32) != 0) return -1;
      previousTagSizes.push_back(prev);
      ParserDebugPrint("[CMediaDataBox::ParseBox] previous FLV Tag Size : %u", prev);
    }
    ParserDebugPrint("[CMediaDataBox::ParseBox] FLV Tag[%u]", index);
    auto tag = std::make_unique<CFLVTag>();
    tag->offset = offset + int64_t(r.BytePosition());
    if (tag->ParseTag(r) < 0) return -1;
    tags.push_back(std::move(tag));
  }
  return 0;
}

// ---- the top-level walk ----

int CMP4Parser::ParseFile() {
  if (!file) {
    ParserDebugPrint("[CMP4ParserLib::Go()] ReadBitStreamFile instance is null");
    return -1;
  }
  for (;;) {
    int64_t pos = file->Tell();
    if (pos >= file->fileSize) {
      ParserDebugPrint(" MP4 Parsing is completed..!!!");
      return 0;
    }
    // RetrieveBoxInfo takes the file offset of the box from here, so it must be set before either
    // path below.
    currentPosition = pos;
    // An ordinary media data box is passed over by seeking: only its header is read, so a
    // large mdat costs neither memory nor reading time.
    uint8_t head[16];
    if (!f4v && file->ReadAt(pos, head, 8) == 8 && std::memcmp(head + 4, "mdat", 4) == 0) {
      int64_t size = file->RetrieveBoxSize();
      uint32_t size32 = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
      // A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16 bytes
      // instead of 8.
      int64_t headerBytes = size32 == 1 ? 16 : 8;
      // A size smaller than its own header, or a header cut off by the end of the file, is left to
      // the general path below.
      if (size >= headerBytes && pos + headerBytes <= file->fileSize &&
          file->ReadAt(pos, head, headerBytes) == headerBytes) {
        int64_t inBuffer = size < kMaxBoxBuffer ? size : kMaxBoxBuffer;
        int64_t present = file->fileSize - pos;
        if (inBuffer > present) inBuffer = present;
        CBitStreamReader r(head, uint64_t(headerBytes));
        // The reader holds just the header, and the body length is passed as a number, capped by
        // the buffer limit and the end of the file. A complete 1000-byte mdat with a short header
        // passes 992.
        int result = RetrieveBoxInfo(r, uint64_t(inBuffer - headerBytes));
        // The jump uses the full declared size, not the capped one, so the next box is found even
        // behind a very large mdat.
        file->SkipBox(pos, size);
        if (result < 0) return -1;
        continue;
      }
    }
    std::unique_ptr<CBinaryData> data;
    // This also moves the file position on, so the next pass starts at the following box whatever
    // the parsing below consumes.
    int64_t got = file->ExtractBox(data);
    if (got <= 0 || !data) {
      ParserDebugPrint("[] Fail to Extract a Box");
      return -1;
    }
    CBitStreamReader r(data->buffer.get(), data->size, data->spanned);
    int result = RetrieveBoxInfo(r);
    data.reset();
    if (result < 0) return -1;
  }
}

namespace {
// The top-level dispatch table: a maker returns the box to parse, or null for a box kept
// plain with its body skipped.
using TopLevelMaker = std::unique_ptr<CBox> (*)(const CBox& header, CMP4Parser& parser);
struct TopLevelRule {
  uint32_t type;
  TopLevelMaker make;
  const char* line;  // printed before the box is made; a "%s" takes the type's text
};
template <class T>
std::unique_ptr<CBox> MakeTop(const CBox& h, CMP4Parser&) {
  return std::make_unique<T>(h);
}
// A bootstrap box marks the file as F4V: later mdat bodies are read as FLV tags.
template <class T>
std::unique_ptr<CBox> MakeF4vTop(const CBox& h, CMP4Parser& parser) {
  parser.f4v = true;
  return std::make_unique<T>(h);
}
std::unique_ptr<CBox> MakeMediaData(const CBox& h, CMP4Parser& parser) {
  return std::make_unique<CMediaDataBox>(h, parser.f4v);
}
// A uuid box is told apart by its 16-byte user type; for any other than XMP the null result makes
// RetrieveBoxInfo keep a plain box.
std::unique_ptr<CBox> MakeUserExtension(const CBox& h, CMP4Parser&) {
  if (std::memcmp(h.usertype, kXmpUserType, 16) == 0) return std::make_unique<CXMPMetadataBox>(h);
  return nullptr;
}

// Each type has one row, so the order of rows does not matter. A type without a row is handled as
// unknown in RetrieveBoxInfo.
const TopLevelRule kTopLevel[] = {
    {FourCC("abst"), &MakeF4vTop<CBootStrapInfoBox>, "##### Bootstrap Info Box('abst')"},
    {FourCC("afra"), &MakeF4vTop<CFragmentRandomAccessBox>, "##### Fragment Random Access Box('afra')"},
    {FourCC("free"), &MakeTop<CFreeSpaceBox>, "##### Free Sapce Box('%s')"},
    {FourCC("skip"), &MakeTop<CFreeSpaceBox>, "##### Free Sapce Box('%s')"},
    {FourCC("ftyp"), &MakeTop<CFileTypeBox>, "##### File Type Box('%s')"},
    {FourCC("styp"), &MakeTop<CFileTypeBox>, "##### File Type Box('%s')"},
    {FourCC("mdat"), &MakeMediaData, "##### Media Data Container Box('mdat')"},
    {FourCC("meco"), &MakeTop<CMecoBox>, "##### Additional Metadata Container Box('meco')"},
    {FourCC("meta"), &MakeTop<CMetaBox>, "##### Metadata Box('meta')"},
    {FourCC("mfra"), &MakeTop<CMovieFragmentRandomAccessBox>, "##### Movie Fragment Rancom Access Box('mfra')"},
    {FourCC("moof"), &MakeTop<CMovieFragmentBox>, "##### Movie Fragment Box('moof')"},
    {FourCC("moov"), &MakeTop<CMovieBox>, "##### Movie Box ('moov')"},
    {FourCC("pdin"), &MakeTop<CProgressiveDownloadbox>, "##### Progressive Download Information Box('pdin')"},
    {FourCC("prft"), &MakeTop<CProducerReferenceTimeBox>, "##### Producer Reference Time Box('prft')"},
    {FourCC("sidx"), &MakeTop<CSegmentIndexBox>, "##### Segment Index Box('sidx')"},
    {FourCC("ssix"), &MakeTop<CSubsegmentIndexBox>, "##### Subsegment Index Box('ssix')"},
    {FourCC("udta"), &MakeTop<CUserDataBox>, "##### User Data Box('udta')"},
    {FourCC("uuid"), &MakeUserExtension, "##### File('uuid')"},
};
}  // namespace

// Expects the reader to stand at a box header and to span that one box, so no sub-reader is made.
// A box is added to the top-level list even when its body fails, but not when its header does.
int CMP4Parser::RetrieveBoxInfo(CBitStreamReader& r, uint64_t bytesNotRead) {
  CBox header;
  if (ParseHeader(header, r, currentPosition) != 0) {
    ParserDebugPrint("[CMP4Parser::RetrieveBoxInfo] parsing error");
    return -1;
  }
  const TopLevelRule* rule = nullptr;
  for (const auto& row : kTopLevel)
    if (row.type == header.type) {
      rule = &row;
      break;
    }
  if (!rule) {
    ParserDebugPrint(" not supported to paring %s", BoxTypeToString(header.type).c_str());
    // An unknown first box means this is no ISO media file; later ones are kept plain.
    if (topLevel.empty()) return -1;
    r.SkipBytes();
    topLevel.push_back(std::make_unique<CBox>(header));
    return 0;
  }
  if (ParserDebugEnabled()) ParserDebugPrint(rule->line, BoxTypeToString(header.type).c_str());
  std::unique_ptr<CBox> box = rule->make(header, *this);
  if (!box) {
    r.SkipBytes();
    topLevel.push_back(std::make_unique<CBox>(header));
    return 0;
  }
  if (auto* mdat = dynamic_cast<CMediaDataBox*>(box.get())) mdat->bytesNotRead = bytesNotRead;
  int result = box->ParseBox(r);
  // Tag data that cannot be read to its end does not stop the walk: the tags parsed so far are
  // kept and the file position is already past the box.
  if (header.type == FourCC("mdat") && f4v) {
    r.SkipAllBits();
    result = 0;
  }
  // A box that stops part-way keeps the children read before the fault (a movie box keeps its
  // earlier tracks), so what was read can still be asked; the walk ends there.
  topLevel.push_back(std::move(box));
  return result;
}

// ---- CMP4ParserLib ----

CMP4ParserLib::CMP4ParserLib() = default;
CMP4ParserLib::~CMP4ParserLib() { Uninit(); }

int CMP4ParserLib::Init(const std::u16string& path) {
  if (!m_file) m_file = std::make_unique<CReadBitStreamFile>();
  if (m_file->Open(path) != 0) {
    ParserDebugPrint("[CMP4ParserLib::Init] Fail to ReadBitStreamFile Init()");
    return -1;
  }
  // The parser keeps a raw pointer to the file object, which must exist first and outlive it. A
  // failed open returns earlier, leaving the stored path as it was.
  if (!m_parser) m_parser = std::make_unique<CMP4Parser>(m_file.get());
  m_path = path;
  return 0;
}

int CMP4ParserLib::Go() {
  if (!m_parser) {
    ParserDebugPrint("[CMP4ParserLib::Go()] MP4 Parser instance is null");
    return -1;
  }
  if (m_parser->ParseFile() < 0) {
    ParserDebugPrint("[CMP4ParserLib::Go()] MP4 Parsing is failed.... ");
    return -1;
  }
  return 0;
}

// The parser goes first because it points at the file. Close must be called explicitly, as the
// file object's destructor does not release the descriptor. A second call finds both pointers null
// and does nothing, so the destructor may follow an explicit Uninit.
void CMP4ParserLib::Uninit() {
  if (m_parser) {
    m_parser.reset();
    ParserDebugPrint("[CMP4ParserLib::Uninit] MP4 Parser is Finalized.... ");
  }
  if (m_file) {
    m_file->Close();
    m_file.reset();
    ParserDebugPrint("[CMP4ParserLib::Uninit] BitStreamFile is Finalized.... ");
  }
}

int CMP4ParserLib::RetrieveBoxBinData(int64_t offset, uint8_t* buffer) {
  if (!buffer || offset < 0) return -1;
  // A separate file object leaves the walk's position and window untouched, and works after Uninit
  // because the path is kept.
  CReadBitStreamFile f;
  if (f.Open(m_path) != 0) return -1;
  ::lseek(f.fd, offset, SEEK_SET);
  // The buffer must have room for 32 bytes. Near the end fewer arrive: offset 90 in a 100-byte
  // file gives 10, and an offset at or past the end gives 0.
  ssize_t n = ::read(f.fd, buffer, 32);
  f.Close();
  return int(n);
}
