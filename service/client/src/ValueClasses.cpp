// The value classes handed to applications: plain fields, texts owned as new[] copies.
#include <new>

#include "quenwick/Brannock.h"
#include "vxlipc/VeskUtil.h"

namespace {

// Releases the stored text, then stores a copy of the argument (null for null).
void setText(char16_t*& field, const char16_t* text) {
  // delete[] on null does nothing, so a field that holds no text needs no check. Pointers handed
  // out earlier by the getter end here.
  delete[] field;
  // The copy has to come from new[], because the delete[] above and the destructors release it.
  field = vxlipc::VeskDuplicateWideText(text);
}

}  // namespace

int ClientInfo::getIpaddrA() { return ipaddrA; }
// The four address parts are stored as given, without a range check: 300 comes back as 300.
void ClientInfo::setIpaddrA(int v) { ipaddrA = v; }
int ClientInfo::getIpaddrB() { return ipaddrB; }
void ClientInfo::setIpaddrB(int v) { ipaddrB = v; }
int ClientInfo::getIpaddrC() { return ipaddrC; }
void ClientInfo::setIpaddrC(int v) { ipaddrC = v; }
int ClientInfo::getIpaddrD() { return ipaddrD; }
void ClientInfo::setIpaddrD(int v) { ipaddrD = v; }
// The text getters lend the object's own buffer: the caller must not free it, and it lasts only
// until the next set of that field or the object's end. Copy it to keep it longer.
const char16_t* ClientInfo::getMacAddress() { return macAddress; }
void ClientInfo::setMacAddress(const char16_t* text) { setText(macAddress, text); }
const char16_t* ClientInfo::getUserAgentName() { return userAgentName; }
void ClientInfo::setUserAgentName(const char16_t* text) { setText(userAgentName, text); }
int ClientInfo::getPort() { return port; }
void ClientInfo::setPort(int p) { port = p; }
const char16_t* ClientInfo::getNickname() { return nickname; }
void ClientInfo::setNickname(const char16_t* text) { setText(nickname, text); }
Accessibility ClientInfo::getAccessibility() { return accessibility; }
void ClientInfo::setAccessibility(Accessibility a) { accessibility = a; }
// Each field filled through setText needs its delete[] here; a text field added to the class needs
// one too.
ClientInfo::~ClientInfo() {
  delete[] macAddress;
  delete[] userAgentName;
  delete[] nickname;
}

ScanningInfo::~ScanningInfo() { delete[] folderPath; }
ScanningState ScanningInfo::getScanningState() { return scanningState; }
void ScanningInfo::setScanningState(ScanningState s) { scanningState = s; }
int ScanningInfo::getTotalFileNumber() { return totalFileNumber; }
void ScanningInfo::setTotalFileNumber(int n) { totalFileNumber = n; }
int ScanningInfo::getScanCount() { return scanCount; }
void ScanningInfo::setScanCount(int n) { scanCount = n; }
const char16_t* ScanningInfo::getFolderPath() { return folderPath; }
// An empty path is stored as null, so u"" reads back as nullptr while u"/a" is copied. The null
// test comes first, so *text is read only for a real pointer. The other text setters pass an empty
// text on unchanged.
void ScanningInfo::setFolderPath(const char16_t* text) { setText(folderPath, text && *text ? text : nullptr); }

UploadInfo::~UploadInfo() {
  delete[] filepath;
  delete[] cpName;
  delete[] objectId;
  delete[] cpType;
}
const char16_t* UploadInfo::getFilepath() { return filepath; }
void UploadInfo::setFilepath(const char16_t* text) { setText(filepath, text); }
MediaType UploadInfo::getMediaType() { return mediaType; }
void UploadInfo::setMediaType(MediaType t) { mediaType = t; }
int32_t UploadInfo::getUploadSize() { return uploadSize; }
// Stored independently of totalSize: neither setter compares the two.
void UploadInfo::setUploadSize(int32_t n) { uploadSize = n; }
int32_t UploadInfo::getTotalSize() { return totalSize; }
void UploadInfo::setTotalSize(int32_t n) { totalSize = n; }
const char16_t* UploadInfo::getCpName() { return cpName; }
void UploadInfo::setCpName(const char16_t* text) { setText(cpName, text); }
const char16_t* UploadInfo::getObjectId() { return objectId; }
void UploadInfo::setObjectId(const char16_t* text) { setText(objectId, text); }
const char16_t* UploadInfo::getCpType() { return cpType; }
void UploadInfo::setCpType(const char16_t* text) { setText(cpType, text); }
UploadState UploadInfo::getUploadState() { return uploadState; }
void UploadInfo::setUploadState(UploadState s) { uploadState = s; }
void UploadInfo::setResourceID(int id) { resourceID = id; }
int UploadInfo::getResourceID() { return resourceID; }

MediaInfo::~MediaInfo() { delete[] filepath; }
const char16_t* MediaInfo::getFilepath() { return filepath; }
void MediaInfo::setFilepath(const char16_t* text) { setText(filepath, text); }
MediaType MediaInfo::getMediaType() { return mediaType; }
void MediaInfo::setMediaType(MediaType t) { mediaType = t; }

// With nothrow, a failed allocation of the object gives null instead of an exception, so callers
// must check the result.
extern "C" ClientInfo* getClientInfoInstance() { return new (std::nothrow) ClientInfo(); }
// Ends an object from getClientInfoInstance along with its texts; null is accepted.
extern "C" void deleteClientInfoInstance(ClientInfo* info) { delete info; }
