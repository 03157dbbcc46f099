// The content presenter: the content directory store behind Browse and Search, the client access
// list, shared and upload folders, device identity and the notification hub between modules.
// See CONTRACT.md beside this folder for what callers rely on.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "presenter/QLMTypes.h"

// ---------------------------------------------------------------------------------------------
// Observer interfaces. Content notifications (create, delete, update) are delivered one at a time
// process-wide; an observer may call back into the presenter and may unregister itself during its
// own notification. The records passed in are valid only during the call.
class QLMCreateObservable {
 public:
  // code 0: a new object.
  virtual void OnObjectCreated(int code, QLMObject* object) = 0;

 protected:
  ~QLMCreateObservable() = default;
};

class QLMDeleteObservable {
 public:
  // code 2: the object is about to disappear (it is still readable during the call).
  virtual void OnObjectDeleted(int code, QLMObject* object) = 0;

 protected:
  ~QLMDeleteObservable() = default;
};

class QLMUpdateObservable {
 public:
  virtual int OnObjectUpdated(int status, const char* objectId, int propertyId, const char* oldValue,
                              const char* newValue) = 0;

 protected:
  ~QLMUpdateObservable() = default;
};

class QLMUserDefinedObservable {
 public:
  // `outData` may be null; an observer that answers stores a malloc'd reply there.
  virtual int OnUserDefinedEvent(int code, void* data, void** outData) = 0;

 protected:
  ~QLMUserDefinedObservable() = default;
};

class QLMReadPathObservable {
 public:
  virtual const char* GetProviderName() = 0;
  // Resolves a URL name of a provider of type 1; on success sets *outPath and *outMime to
  // malloc'd texts, otherwise leaves both untouched.
  virtual void OnRequestPath(const char* providerName, const char* url, char** outPath, char** outMime) = 0;

 protected:
  ~QLMReadPathObservable() = default;
};

class QLMWritePathObservable {
 public:
  // Chooses the file path of an upload (malloc'd into *outPath); 0 or 1 go on, 2 and above
  // refuse the upload with that code.
  virtual int OnWritePath(const char* clientIp, int deviceType, const char* sizeText, Property* props,
                          char** outPath) = 0;

 protected:
  ~QLMWritePathObservable() = default;
};

namespace veltroy {
class VeltroyStore;  // inner working
}

// A resource as a streamed GET needs it (Veltroy::GetStreamResource); texts UTF-8, empty when
// absent.
struct QLMStreamResource {
  int providerId = -1;
  int type = -1;
  std::string path;
  std::string protocolInfo;  // of the first res element that publishes the resource
  std::string duration;      // res@duration, as stored
  std::string folder;        // the shared folder the resource was found in
};

// ---------------------------------------------------------------------------------------------
class VELTROY_API Veltroy {
 public:
  // ---- life cycle (the database file lives in the data folder) ----
  static Veltroy* GetInstance();
  // Commits what is pending, closes the store and forgets the instance.
  static void DestroyInstance();
  // Database file for the next GetInstance (tests, configuration). Default: "presenter.db" in
  // $VESK_DATA_DIR, else the system's $VXL_DATA_DIR, else $XDG_DATA_HOME/vesk, else ~/.local/share/vesk.
  static void SetDatabasePath(const char* utf8Path);

  // ---- public ids (fixed for every database) ----
  // property-info ids of the presenter's own properties
  const int rootPropertyId = 1;                // root of an object's property tree
  const int objectPropertyClassId = 1;         // parent id of object-level properties (= root)
  const int titlePropertyId = 2;               // dc:title
  const int classPropertyId = 3;               // upnp:class
  const int resPropertyId = 4;                 // res
  const int itemZeroPropertyId = 5;            // xal:itemZero (stored, not published)
  const int albumArtPropertyId = 6;            // upnp:albumArtURI (text: resource URL)
  const int albumArtProfilePropertyId = 7;     // dlna:profileID attribute of upnp:albumArtURI
  const int takeOutGroupPropertyId = 8;        // xal:takeOutGroup
  const int uploadItemIDPropertyId = 9;        // xal:uploadItemID
  const int uploadDeviceTypePropertyId = 10;   // xal:uploadDeviceType
  const int uploadDeviceNamePropertyId = 11;   // xal:uploadDeviceName
  const int mimeTypePropertyId = 12;           // xal:mimetype
  const int tagPropertyId = 13;                // xal:tag (may repeat)
  const int playbackCountPropertyId = 108;     // upnp:playbackCount
  const int lastPlaybackTimePropertyId = 109;  // upnp:lastPlaybackTime
  const int protocolInfoPropertyId = 804;      // res@protocolInfo
  const int sizePropertyId = 805;              // res@size
  const int durationPropertyId = 806;          // res@duration
  const int uploadResIdPropertyId = 807;       // res@importUri: integer = the upload resource id
  const int resumeUploadPropertyId = 815;      // res@dlna:resumeUpload
  const int uploadedSizePropertyId = 816;      // res@dlna:uploadedSize
  // namespace ids, in list order: DIDL-Lite default, dc, upnp, dlna (the fourth), vendor "xal"
  const int nsDIDLLiteId = 1;
  const int nsDCId = 2;
  const int nsUPnPId = 3;
  const int nsDLNAId = 4;
  const int nsVendorId = 5;
  // provider "FileProvider" of type 0, the provider of scanned files and upload objects
  int fileProviderId = 0;

  // ---- store and transactions ----
  int BeginWrite();  // opens a write transaction (nothing when one is open)
  int EndWrite();    // commits it
  // Commits the open write transaction and opens the next at once, for the thread that opened it
  // (one for the caller when none is open). For a thread that needs its rows on disk while another
  // thread, a scan pass, writes in the transaction: EndWrite and BeginWrite would hand that
  // transaction to the caller, and leave the pass's reads waiting for commits only it makes.
  int CommitWrite();
  int RefreshDBInfo();
  int GetServerStatus();  // 14 while healthy
  int GetSUID(int* outSystemUpdateId);
  int GetServiceResetToken(uint64_t* outToken);
  int SetMediaUpdateID(int mediaType);  // QLMMEDIATYPE of the content that changed
  int ResetObjectXMLAll(int orid);      // rebuilds the object's cached DIDL-Lite
  int GetUID();                         // fresh unique number (> 1), persistent
  static char* GenerateOID(const char* parentId, const char* separator, int uid);
  int GetOldID(const char* path, char** outId);  // 10 with the id when known, else 2
  int AddNewID(const char* path, const char* objectId);
  int GetOldFilepath(const char* objectId, char** outPath);
  int GetClass(int orid, char** outClass);

  // ---- schema ----
  // Stores the definition under the id it carries (a free id is assigned when it is <= 0) and
  // writes the id to *outId: 0 new, 10 the same definition exists, 6 the id holds another one.
  int AddPropInfo(PropertyInfo* info, int* outId);
  PropertyInfoList* GetPropInfoList();
  NamespaceList* GetNSList();
  int GetPropInfoIDByName(int namespaceId, int parentId, const char* name, int* outId);
  int GetPropInfo(const char* qualifiedName);  // "upnp:artist" -> id, 0 when unknown

  // ---- providers ----
  int AddProv(QLMProvider* provider);  // the provider's id (existing name: its id); 0 failure
  int GetProvIDByName(const char* name, int* outId);
  int GetProvByID(int id, QLMProvider** outProvider);

  // ---- resources ----
  int AddRes(Res* res, int* outResId);  // 0 new, 10 existing (its id), else failure
  int GetResByID(int resId, Res** outRes);
  int GetResIDByURL(int providerId, const char* path, int* outResId);  // 0, 2, 37
  int GetResListByProvider(int providerId, QLMLinkedList** outList);   // {res id, path}
  // The same of the primary resources only (the files, not what is attached to them).
  int GetPrimaryResListByProvider(int providerId, QLMLinkedList** outList);
  // {res id, path} of the resources of a type below a parent (providerId <= 0: any provider)
  int GetResListByParentResourceAndType(int parentResId, int type, int providerId, QLMLinkedList** outList);
  int GetParentResID(int resId, int* outParentResId);
  int GetResPropertyWithResID(int resId, int propInfoId, char** outValue);
  // What a streamed GET needs of a resource, in one statement (StreamLookup.cpp): 0 and the
  // record, QLM_NOT_FOUND without the row. The duration is read of `durationResId`.
  int GetStreamResource(int resId, int durationResId, QLMStreamResource* out);
  int CheckResExistance(const char* path);  // 0 when a resource has this path, else 2
  // The stamp of a resource's file: its size and modification time (ns) when it was indexed.
  int SetResStamp(int resId, int64_t size, int64_t mtimeNs);  // 0, 2 no such resource
  // GetResIDByURL with the stamp: 0 with both (size -1 when none was set), 2, 37.
  int GetResStampByURL(int providerId, const char* path, int* outResId, int64_t* outSize, int64_t* outMtimeNs);
  // GetResStampByURL of every file directly in a folder (no trailing '/'), in one statement: a
  // scan meets a folder's files one after another. In path order; 0, 37.
  struct ResStamp {
    std::string path;
    int resId = -1;
    int64_t size = -1, mtimeNs = 0;
  };
  int GetResStampsInFolder(int providerId, const char* folder, std::vector<ResStamp>* out);
  int DelResByID(int resId);
  // Asks the path-request observers to resolve a URL name of a provider; 0 when resolved.
  int RequestPathEvent(const char* providerName, const char* url, char** outPath, char** outMime);

  // ---- objects ----
  // Stores the object with its property tree below the parent record's id; writes the row id
  // into object->orid. notify: tell the create observers; scanned: 1 for scanned content.
  int AddObj(QLMObject* object, int notify, int scanned);
  int CreateBasicContainer(const char* id, const char* parentId, const char* title, const char* upnpClass, int folderId,
                           int flags = 0);
  int SetObjCategory(const char* objectId, int category, const char* text);
  int GetContainerWithCategory(const char* text, int category, char** outId, int* outOrid);
  int GetContainerList(QLMLinkedList** outList);  // {row id, folder path} of folder containers
  int GetORIDByOID(const char* objectId, int* outOrid);
  int GetParentORIDByORID(int orid, int* outParentOrid);
  int SetParentObject(int orid, int parentOrid);
  int GetObjListByRes(int resId, QLMLinkedList** outList);  // {row id, object id}
  int GetObjectPropID(const char* objectId, int* outPropSetId);
  int GetObjectPropID(int orid, int* outPropSetId);
  int GetObjectResID(const char* objectId, int* outResId);
  int GetObjectResID(int orid, int* outResId);
  int GetObjectFolderID(const char* objectId, int* outFolderId);
  int GetObjectFolderID(int orid, int* outFolderId);
  int GetObjectRestricted(const char* objectId);      // 0 open, 11 restricted, 2 not found
  int GetFolderIDWithFullpath(const char16_t* path);  // shared-folder id holding it, 0 none
  int GetFolderIDWithFullpath(const char* utf8Path);
  int DelObjByORID(int orid);
  int DelContentsByURL(int providerId, const char* path);
  int DelContentsByResID(int providerId, int resId);
  int DelContentsByFolderpath(int providerId, const char* folderPath);
  int IncChildCount(int orid);
  int IncClassCount(int mediaType, int orid);
  // CDS UpdateObject tag lists; the row id of the changed object, 0 on failure.
  int UpdateObject(const char* objectId, const char* currentTagValue, const char* newTagValue);

  // ---- properties ----
  int AddNewProperty(Property* property, int propSetId);
  int GetPropList(int propSetId, int propInfoId, QLMLinkedList** outList);  // {entry id, value}
  int GetPropValue(int propSetId, int propInfoId, char** outValue, int* outEntryId);
  int ModProp(int entryId, const char* value);
  int DelPropertyByPropertyInfoID(int propInfoId);
  int GetPropertyValueListGroupBy(int propInfoId, int startingIndex, int requestedCount, QLMLinkedList** outList,
                                  int* numberReturned, int* totalMatches);
  int SetPlayCount(int orid, int count);
  int SetPlayTime(int orid, const char* timeText);
  int SetPreference(int orid, int preference);

  // ---- browse and search (DIDL-Lite fragments come back entity-escaped) ----
  int BrowseDirectChildrenXML(const char* urlBase, BrowseDirectChildrenArgIN* in, BrowseArgOUT** out);
  int BrowseMetadataXML(const char* urlBase, const char* objectId, const char* filter, QLMString** outXml);
  int SearchXML(const char* urlBase, SearchArgIN* in, BrowseArgOUT** out);
  int GetSemanticList(int queryNumber, const char* urlBase, SearchArgIN* in, BrowseArgOUT** out);
  int BrowseMetadata(const char* objectId, const char* filter, QLMObject** outObject);
  int BrowseMetadata(int orid, const char* filter, QLMObject** outObject);

  // ---- categorised views ----
  int Mirst_Container_Create(const char* id, const char* parentId, const char* title, const char* groupingValue);
  int Mirst_Container_GetChildCount(const char* objectId);  // count, -1 when unknown
  int Mirst_Container_GetChildCount(int orid);
  int Mirst_Container_GetRIDByOID(const char* objectId, int* outOrid);
  int Mirst_Container_GetRIDwithTitle(int parentOrid, const char* title, int* outOrid);
  int Mirst_Container_GetMaxRID(int parentOrid, int* outOrid);
  int Mirst_Container_GetOID(int orid, char** outObjectId);
  int Mirst_Container_GetParentRIDByORID(int orid, int* outParentOrid);
  int Mirst_Container_DelByRID(int orid);
  int Mirst_Item_CreateSkeleton(QLMObject* object);
  int Mirst_Item_UpdateCategory(const char* itemId, QLMObject* object, const char* containerId,
                                const char* categoryValue);
  int Mirst_Item_GetParentRIDByRID(int itemOrid, int category);  // container row, -1 none
  int Mirst_Item_DelOneCategory(int itemOrid, int category, int containerOrid);
  int Mirst_Item_GetRID(const char* itemId, int* outOrid);
  int Mirst_Item_GetIndexFromRID(int category, int orid, int* outIndex);
  int Mirst_Item_GetOIDFromIndex(int category, int index, char** outObjectId);

  // ---- access list (texts UTF-16) ----
  CPInfo* findClient(const char16_t* mac);  // a copy (freeThis), null when unknown
  // Rises with every write to the access list (each call below that changes it, successful or
  // not) and whenever a store opens. A record found while it had a value is still the stored
  // one as long as it keeps that value; read it before the lookup.
  static uint64_t accessListGeneration();
  ACLRet addClient(CPInfo* client);
  ACLRet changeIPAddress(const char16_t* mac, int a, int b, int c, int d, int port);
  ACLRet changeUserAgent(const char16_t* mac, const char16_t* userAgent);
  ACLRet changeAccessability(const char16_t* mac, int accessibility);
  ACLRet removeClient(const char16_t* mac);
  ACLRet allowAllClient();
  ACLRet denyAllClient();
  // New lists of copies (each freeThis, then delete the list); never null.
  std::list<CPInfo*>* getAllClient();
  std::list<CPInfo*>* getAllAllowedClient();
  std::list<CPInfo*>* getAllDeniedClient();
  int getAllowedClientNumber();
  ACLRet setDefaultAllowed(bool allowed);
  bool getDefaultAllowed();

  // ---- shared and upload folders (texts UTF-16) ----
  int AddFolder(const char16_t* path);                                 // 0 added, 10 already shared
  int ChangeFolder(const char16_t* oldPath, const char16_t* newPath);  // 0, 2
  int DelFolder(const char16_t* path);                                 // 0, 2
  // New list of malloc'd paths (free each, then delete the list); never null.
  std::list<char16_t*>* getFolderList();
  int setUploadFolder(int mediaType, const char16_t* path);  // types 0, 1, 2, 5; else 6
  // The presenter's own text (valid until the instance is destroyed); null when unset.
  const char16_t* getUploadFolder(int mediaType);

  // ---- identity (texts UTF-16; getters return malloc'd copies, null when unset) ----
  int SetFriendlyName(const char16_t* name);
  char16_t* GetFriendlyName();
  int SetUDN(const char16_t* udn);
  char16_t* GetUDN();
  int SetXalDeviceID(const char16_t* id);
  char16_t* GetXalDeviceID();
  char16_t* GetXALDeviceID() { return GetXalDeviceID(); }

  // ---- observers and events ----
  int RegisterCreateObserver(QLMCreateObservable* o);
  int UnregisterCreateObserver(QLMCreateObservable* o);
  int RegisterDeleteObserver(QLMDeleteObservable* o);
  int UnregisterDeleteObserver(QLMDeleteObservable* o);
  int RegisterUpdateObserver(QLMUpdateObservable* o);
  int UnregisterUpdateObserver(QLMUpdateObservable* o);
  int RegisterUserDefinedObserver(QLMUserDefinedObservable* o);
  int UnregisterUserDefinedObserver(QLMUserDefinedObservable* o);
  int RegisterPathRequestObserver(QLMReadPathObservable* o);
  int UnregisterPathRequestObserver(QLMReadPathObservable* o);
  int RegisterWritePathObserver(QLMWritePathObservable* o);
  int UnregisterWritePathObserver(QLMWritePathObservable* o);
  // Calls every user-defined observer synchronously; the first non-zero observer result, else 0.
  int PublishUserDefinedEvent(int code, void* data, void** outData);
  int PublishUpdateEvent(int status, const char* objectId, int propertyId, const char* oldValue, const char* newValue);
  int PublishWritePathEvent(const char* clientIp, int deviceType, const char* sizeText, Property* props,
                            char** outPath);
  int GetWritePathEventRegistered();  // 0 when a write-path observer is registered, else 2

  // ---- utilities ----
  static char* QLMStringSprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static char* QLMIntSprintf(int value);
  static char* QLMIntSprintf(const char* format, int value);
  // Path key under which resources are stored and compared; POSIX paths are case-sensitive, so
  // the key keeps the case (a copy of the path).
  static char* qlmupstr(const char* path);
  static char* ConvertUnicodeToUtf8(const char16_t* text);
  static char16_t* ConvertUtf8ToUnicode(const char* text);
  // 0 when the text is a date (EXIF "YYYY:MM:DD hh:mm:ss", ISO "YYYY-MM-DD[Thh:mm:ss]"), with
  // its time read as local time; 2 otherwise.
  static int CheckDateType(const char* text, int64_t* outTime);
  // "YYYY-MM-DDThh:mm:ss" read as UTC; 0 when the text is no date.
  static int64_t ConvertGMTToTime(const char* text);
  void SetLangCollateFuction(QLMCollateFunc fn);

  ~Veltroy();

 private:
  int ResListOfProvider(const char* sql, int providerId, QLMLinkedList** out);
  Veltroy();
  Veltroy(const Veltroy&) = delete;
  Veltroy& operator=(const Veltroy&) = delete;
  std::unique_ptr<veltroy::VeltroyStore> s_;
};
