// Display-matrix reader: the tkhd matrix of the first track whose handler is "vide".
#pragma once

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

  bool Initilize(const std::u16string& path);
  bool GetDisplayMatrix(double out[9]);
  bool InternalGetDisplayMatrix(double out[9]);
  void FindBox(CBox* box, std::vector<CBox*>& list, uint32_t type);

 private:
  void Log(int level, const char* function, const std::string& text, int line = 0);
  std::shared_ptr<IMoovParserLogger> m_logger;
};

}  // namespace qvi::xcoder::imp
