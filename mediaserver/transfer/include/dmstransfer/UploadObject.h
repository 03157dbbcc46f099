// The DIDL-Lite item of a CreateObject request: parsing into UPnPCDSObject, its checks, and the
// values an upload takes from it (file extension, resource type, published protocolInfo,
// file name). No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dmstransfer {

// The parsed item; absent fields stay empty optionals. Texts are UTF-8.
struct UPnPCDSObject {
  std::optional<std::string> parentId;  // set by CreateObject, not by the parser
  std::optional<std::string> title;
  std::optional<std::string> upnpClass;
  std::optional<std::string> date;
  std::optional<std::string> restricted;
  std::optional<std::string> protocolInfo;  // cut before the first ';' of its fourth field
  std::optional<std::string> mimeType;      // third protocolInfo field
  std::optional<std::string> artist;
  std::optional<std::string> creator;
  std::optional<std::string> dlnaManaged;
  std::optional<std::string> size;
  std::optional<std::string> uploadItemId;
  std::optional<std::string> uploadDeviceType;
  std::optional<std::string> uploadDeviceName;
};

// 0 with the record, or 712 (bad metadata). `elements` is the CreateObject argument; when it is
// still entity-escaped ("&lt;DIDL-Lite ...") it is unescaped once first.
int ParseUPnPCDSObject(std::string_view elements, UPnPCDSObject* out);

// Extension for the first MIME type of the table found in the protocolInfo after its first
// character (".mp3" for audio/mpeg); empty when none matches.
std::string ExtensionForProtocolInfo(std::string_view protocolInfo);

// Resource type from the class: audio 1, image 0, video 2, text 3, anything else 4.
int ResourceTypeForClass(std::string_view upnpClass);

// protocolInfo published for the new object's resource.
std::string PublishedProtocolInfo(const UPnPCDSObject& object);

// A title that can name a file inside the upload folder: not empty, not "." or "..", no '/',
// no NUL. Other characters a file name should not hold are replaced by SafeFileName.
bool IsAcceptableTitle(std::string_view title);
std::string SafeFileName(std::string_view title);

// File name of the upload: the safe title, plus the extension unless the title already has it.
std::string UploadFileName(const UPnPCDSObject& object);

}  // namespace dmstransfer
