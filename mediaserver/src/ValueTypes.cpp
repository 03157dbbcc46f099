// The value classes the facade exchanges with its host.
#include "Text.h"
#include "mediaserver/Brannock.h"

using brannock::CopyText;
using brannock::SetText;

// The defaulted constructor assigns nothing itself, so the text pointers need their null from
// initialisers in the class: SetText and the destructor delete[] whatever they hold.
ClientInfo::ClientInfo() = default;
// The object owns its three texts, each a new[] array from CopyText; a text that was not set is
// null, which delete[] accepts.
ClientInfo::~ClientInfo() {
  delete[] macAddress;
  delete[] nickname;
  delete[] userAgentName;
}
int ClientInfo::getIpaddrA() const { return ipaddrA; }
int ClientInfo::getIpaddrB() const { return ipaddrB; }
int ClientInfo::getIpaddrC() const { return ipaddrC; }
int ClientInfo::getIpaddrD() const { return ipaddrD; }
void ClientInfo::setIpaddrA(int v) { ipaddrA = v; }
void ClientInfo::setIpaddrB(int v) { ipaddrB = v; }
void ClientInfo::setIpaddrC(int v) { ipaddrC = v; }
void ClientInfo::setIpaddrD(int v) { ipaddrD = v; }
// Returns the object's own array, not a copy: the pointer dies with the next setMacAddress or with
// the object, so a caller that needs it longer must copy it.
const char16_t* ClientInfo::getMacAddress() const { return macAddress; }
// The caller keeps its own buffer, since the text is copied; u"" is stored as null, so
// getMacAddress can return null after a set.
void ClientInfo::setMacAddress(const char16_t* t) { SetText(&macAddress, t); }
const char16_t* ClientInfo::getUserAgentName() const { return userAgentName; }
void ClientInfo::setUserAgentName(const char16_t* t) { SetText(&userAgentName, t); }
int ClientInfo::getPort() const { return port; }
void ClientInfo::setPort(int p) { port = p; }
const char16_t* ClientInfo::getNickname() const { return nickname; }
void ClientInfo::setNickname(const char16_t* t) { SetText(&nickname, t); }
Accessibility ClientInfo::getAccessibility() const { return accessibility; }
void ClientInfo::setAccessibility(Accessibility a) { accessibility = a; }
// Returns a deep copy which the caller must delete; a field added to the class has to be added
// here too, or the clone keeps its default.
ClientInfo* ClientInfo::clone() const {
  ClientInfo* c = new ClientInfo();
  c->ipaddrA = ipaddrA;
  c->ipaddrB = ipaddrB;
  c->ipaddrC = ipaddrC;
  c->ipaddrD = ipaddrD;
  // Copying the array, not the pointer, keeps the two destructors from freeing the same memory.
  c->macAddress = CopyText(macAddress);
  c->userAgentName = CopyText(userAgentName);
  c->port = port;
  c->nickname = CopyText(nickname);
  c->accessibility = accessibility;
  return c;
}

MediaInfo::MediaInfo() = default;
MediaInfo::~MediaInfo() { delete[] filepath; }
const char16_t* MediaInfo::getFilepath() const { return filepath; }
void MediaInfo::setFilepath(const char16_t* t) { SetText(&filepath, t); }
MediaType MediaInfo::getMediaType() const { return mediaType; }
void MediaInfo::setMediaType(MediaType t) { mediaType = t; }
// The clone has its own path, so it stays valid after the source is changed or deleted.
MediaInfo* MediaInfo::clone() const {
  MediaInfo* c = new MediaInfo();
  c->filepath = CopyText(filepath);
  c->mediaType = mediaType;
  return c;
}

ScanningInfo::ScanningInfo() = default;
ScanningInfo::~ScanningInfo() { delete[] folderPath; }
ScanningState ScanningInfo::getScanningState() const { return scanningState; }
void ScanningInfo::setScanningState(ScanningState s) { scanningState = s; }
// The total and the scan count are set independently, and neither setter compares one with the
// other.
int ScanningInfo::getTotalFileNumber() const { return totalFileNumber; }
void ScanningInfo::setTotalFileNumber(int n) { totalFileNumber = n; }
int ScanningInfo::getScanCount() const { return scanCount; }
void ScanningInfo::setScanCount(int n) { scanCount = n; }
// Not const, unlike the other getters here, so it cannot be called through a const ScanningInfo.
const char16_t* ScanningInfo::getFolderPath() { return folderPath; }
void ScanningInfo::setFolderPath(const char16_t* t) { SetText(&folderPath, t); }
// The clone is a snapshot: later changes of state or counts in the source do not reach it.
ScanningInfo* ScanningInfo::clone() const {
  ScanningInfo* c = new ScanningInfo();
  c->scanningState = scanningState;
  c->totalFileNumber = totalFileNumber;
  c->scanCount = scanCount;
  c->folderPath = CopyText(folderPath);
  return c;
}

UploadInfo::UploadInfo() = default;
// Each text set through SetText needs its delete[] here; a new text field needs a line of its own.
UploadInfo::~UploadInfo() {
  delete[] filepath;
  delete[] cpName;
  delete[] objectId;
  delete[] cpType;
}
const char16_t* UploadInfo::getFilepath() const { return filepath; }
void UploadInfo::setFilepath(const char16_t* t) { SetText(&filepath, t); }
MediaType UploadInfo::getMediaType() const { return mediaType; }
void UploadInfo::setMediaType(MediaType t) { mediaType = t; }
int32_t UploadInfo::getUploadSize() const { return uploadSize; }
// Sizes are 32-bit signed, so the largest that fits is 2147483647; nothing checks the uploaded
// size against the total.
void UploadInfo::setUploadSize(int32_t n) { uploadSize = n; }
int32_t UploadInfo::getTotalSize() const { return totalSize; }
void UploadInfo::setTotalSize(int32_t n) { totalSize = n; }
const char16_t* UploadInfo::getCpName() const { return cpName; }
void UploadInfo::setCpName(const char16_t* t) { SetText(&cpName, t); }
const char16_t* UploadInfo::getObjectId() const { return objectId; }
void UploadInfo::setObjectId(const char16_t* t) { SetText(&objectId, t); }
const char16_t* UploadInfo::getCpType() const { return cpType; }
void UploadInfo::setCpType(const char16_t* t) { SetText(&cpType, t); }
UploadState UploadInfo::getUploadState() const { return uploadState; }
void UploadInfo::setUploadState(UploadState s) { uploadState = s; }
// Also not const, which is why a const UploadInfo cannot be asked for its resource ID.
int UploadInfo::getResourceID() { return resourceID; }
void UploadInfo::setResourceID(int id) { resourceID = id; }
// Reads the fields directly, so it works on a const source; the caller owns the result.
UploadInfo* UploadInfo::clone() const {
  UploadInfo* c = new UploadInfo();
  c->filepath = CopyText(filepath);
  c->mediaType = mediaType;
  c->uploadSize = uploadSize;
  c->totalSize = totalSize;
  c->cpName = CopyText(cpName);
  c->objectId = CopyText(objectId);
  c->cpType = CopyText(cpType);
  c->uploadState = uploadState;
  c->resourceID = resourceID;
  return c;
}

SearchCriteria::SearchCriteria() = default;
// Frees the four texts; those left unset are null and cost nothing.
SearchCriteria::~SearchCriteria() {
  delete[] title;
  delete[] album;
  delete[] artist;
  delete[] genre;
}
const char16_t* SearchCriteria::getTitle() const { return title; }
// An empty title ends up as null, so a reader cannot tell it from one that was never set; album,
// artist and genre behave the same.
void SearchCriteria::setTitle(const char16_t* t) { SetText(&title, t); }
const char16_t* SearchCriteria::getAlbum() const { return album; }
void SearchCriteria::setAlbum(const char16_t* t) { SetText(&album, t); }
const char16_t* SearchCriteria::getArtist() const { return artist; }
void SearchCriteria::setArtist(const char16_t* t) { SetText(&artist, t); }
const char16_t* SearchCriteria::getGenre() const { return genre; }
void SearchCriteria::setGenre(const char16_t* t) { SetText(&genre, t); }
MediaType SearchCriteria::getMediaType() const { return mediaType; }
void SearchCriteria::setMediaType(MediaType t) { mediaType = t; }

SortCriteria::SortCriteria() = default;
// Order and cap are plain values, so there is no text to release.
SortCriteria::~SortCriteria() = default;
SortOrder SortCriteria::getOrder() const { return order; }
void SortCriteria::setOrder(SortOrder o) { order = o; }
SortCap SortCriteria::getCap() const { return cap; }
void SortCriteria::setCap(SortCap c) { cap = c; }
