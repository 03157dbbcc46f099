// File name, extension, base name, size and times of a UTF-8 path (also used by the thumbnail maker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pindrel {

class PathFacts {
 public:
  explicit PathFacts(const std::string& path);
  std::optional<std::string> FileName() const;
  std::optional<std::string> Extension() const;
  std::optional<std::string> BaseName() const;
  std::optional<int64_t> Size() const;
  std::optional<std::string> SizeText() const;
  std::optional<std::string> ModifiedTimeText() const;

 private:
  bool Complete() const;
  static std::optional<std::string> NonEmpty(const std::string& s, bool ok);

  std::string name_;
  std::string ext_;
  bool hasName_ = false;
  bool hasExt_ = false;
  bool stat_ = false;
  int64_t size_ = 0;
  std::string modified_;
};

// MIME type by the extension table (last matching rule wins); empty when none matches.
std::string MimeType(const std::string& path);

// "hh:mm:ss" with at least two digits each.
std::string DurationText(double seconds);

}  // namespace pindrel
