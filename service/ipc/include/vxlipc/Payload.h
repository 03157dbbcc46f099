#pragma once
// A record to and from its payload text: one top-level object per archive.
#include <boost/archive/archive_exception.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "vxlipc/Archive.h"
#include "vxlipc/Records.h"

namespace vxlipc {

// The payload is the stream's text while the archive is still open (a closing line end is not
// part of it). Empty optional when the archive failed; the two console lines say why.
template <class Record>
std::optional<std::string> writeRecord(const Record& record) {
  std::ostringstream os;
  try {
    DmsOArchive ar(os);
    ar << record;
    return os.str();
  } catch (const boost::archive::archive_exception& e) {
    std::printf("Archive Exception during deserializing:\n%s\n", e.what());
    return std::nullopt;
  }
}

// False when the payload is not an archive of the expected record; `record` is then unspecified.
template <class Record>
bool readRecord(std::string_view payload, Record& record) {
  try {
    std::istringstream is(std::string(payload), std::ios::in | std::ios::binary);
    DmsIArchive ar(is, payload.size());
    ar >> record;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vxlipc
