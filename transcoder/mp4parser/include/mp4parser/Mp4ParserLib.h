// Entry object of the box parser: opens a file and walks its top-level boxes into a tree.
// The box classes themselves are private to the parser; callers reach the tree only through
// the display-matrix reader (Mp4MoovParser.h), which derives from this class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CBox;
class CMP4Parser;
class CReadBitStreamFile;

class CMP4ParserLib {
 public:
  CMP4ParserLib();
  virtual ~CMP4ParserLib();
  CMP4ParserLib(const CMP4ParserLib&) = delete;
  CMP4ParserLib& operator=(const CMP4ParserLib&) = delete;

  // Opens `path` and makes the parser ready; 0, or -1 when the file cannot be opened.
  // A caller that initialises again calls Uninit first.
  int Init(const std::u16string& path);
  // Walks the whole file into the box tree; 0 when the end of the file was reached, else -1
  // (the boxes read before the failure stay in the tree until Uninit).
  int Go();
  // Frees the tree and closes the file; the stored path stays.
  void Uninit();
  // Reads up to 32 bytes at `offset` of the stored path into `buffer`; the count read, or -1.
  int RetrieveBoxBinData(int64_t offset, uint8_t* buffer);

  // The parser with its top-level list; null before the first successful Init and after Uninit.
  CMP4Parser* Parser() const { return m_parser.get(); }

 protected:
  std::unique_ptr<CReadBitStreamFile> m_file;
  std::unique_ptr<CMP4Parser> m_parser;
  std::u16string m_path;
};
