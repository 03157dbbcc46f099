// Entry object of the box parser: opens a file, walks its top-level boxes into a tree.
#pragma once

#include <memory>
#include <string>

#include "mp4parser/Box.h"

class CMP4ParserLib {
 public:
  CMP4ParserLib() = default;
  virtual ~CMP4ParserLib();
  CMP4ParserLib(const CMP4ParserLib&) = delete;
  CMP4ParserLib& operator=(const CMP4ParserLib&) = delete;

  int Init(const std::u16string& path);
  int Go();
  void Uninit();
  // Reads up to 32 bytes at `offset` through a fresh open of the stored path.
  int RetrieveBoxBinData(int64_t offset, uint8_t* buffer);

  // The parser with its top-level list; null before the first successful Init and after Uninit.
  CMP4Parser* Parser() const { return m_parser.get(); }

 protected:
  std::unique_ptr<CReadBitStreamFile> m_file;
  std::unique_ptr<CMP4Parser> m_parser;
  std::u16string m_path;
};
