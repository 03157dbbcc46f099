// CreateObject items: parse, then the values an upload takes from a parsed item.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dmstransfer/UploadObject.h"

using namespace dmstransfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  UPnPCDSObject item;
  if (ParseUPnPCDSObject(text, &item) != 0) return 0;
  PublishedProtocolInfo(item);
  ResourceTypeForClass(item.upnpClass.value_or(""));
  if (item.title && IsAcceptableTitle(*item.title)) {
    const std::string name = UploadFileName(item);
    // A file name never leaves the upload folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") __builtin_trap();
  }
  return 0;
}
