// Display-matrix reader: the tkhd matrix of the first track whose handler is "vide".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4parser/Mp4ParserLib.h"

namespace qvi::xcoder::imp {

// Where the reader's lines go. The transcoder hands in its logger through this interface; the
// caller part ("[function|thread id] ") is already in `line`.
class IMoovParserLogger {
 public:
  virtual ~IMoovParserLogger() = default;
  virtual void Write(int level, const std::string& line) = 0;
  // Scope traces of the reader's functions (Enter on entry, Leave on exit).
  virtual void Scope(const char* function, bool enter) = 0;
};

class CMp4MoovParser : public CMP4ParserLib {
 public:
  // shared_ptr: the logger is the program's one logger, held by every object that logs.
  explicit CMp4MoovParser(std::shared_ptr<IMoovParserLogger> logger = nullptr);
  ~CMp4MoovParser() override;

  // Parses the whole file at `path` (again, when called a second time); true when the file was
  // opened and every box of it parsed, or when the walk stopped at a box it cannot read after a
  // movie box was read (in part: the tracks before the fault). Exceptions stay inside and give
  // false.
  bool Initilize(const std::u16string& path);
  // Writes the nine elements (row-major) of the first video track's tkhd matrix to `out`; true
  // when one was found, else `out` is left untouched. Call it only after Initilize gave true.
  bool GetDisplayMatrix(double out[9]);
  // As GetDisplayMatrix, without catching exceptions.
  bool InternalGetDisplayMatrix(double out[9]);
  // Appends every box of type `type` in the subtree of `box` (depth first, file order) to `list`.
  void FindBox(CBox* box, std::vector<CBox*>& list, uint32_t type);

 private:
  void Log(int level, const char* function, const std::string& text, int line = 0);
  // Whether the first 32 bytes of a box at `offset` can be read: FindBox leaves out a box that
  // starts fewer than 32 bytes before the end of the file, with its subtree.
  bool BoxHeadReadable(int64_t offset);
  std::shared_ptr<IMoovParserLogger> m_logger;
  // The file's size measured once per InternalGetDisplayMatrix search (-1 outside one).
  int64_t m_searchSize = -1;
};

}  // namespace qvi::xcoder::imp
