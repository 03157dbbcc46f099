// Value types of the content presenter: result codes, media numberings, texts, lists,
// property and object records, resources, providers and client records.
// Ownership rule: a text handed out by the presenter is allocated with malloc and freed by the
// caller with free; a record or list is freed with its freeThis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#define VELTROY_API __attribute__((visibility("default")))

// Results of presenter operations (0 success, 2 not found unless an operation says otherwise).
enum QLMResult {
  QLM_OK = 0,
  QLM_FAIL = 1,
  QLM_NOT_FOUND = 2,
  QLM_BAD_ARGUMENT = 6,
  QLM_EXISTS = 10,            // AddRes, AddPropInfo, CreateBasicContainer ...; GetOldID "known"
  QLM_RESTRICTED = 11,        // GetObjectRestricted
  QLM_DB_BEGINQRY_FAIL = 37,  // the store could not run the query
  QLM_BAD_SEARCH_CRITERIA = 708,
  QLM_BAD_SORT_CRITERIA = 709,
};
constexpr int QLM_SERVER_STATUS_OK = 14;  // GetServerStatus while the store is healthy

// Media numbering of the presenter.
enum QLMMEDIATYPE {
  QLM_MEDIA_IMAGE = 0,
  QLM_MEDIA_VIDEO = 1,
  QLM_MEDIA_AUDIO = 2,
  QLM_MEDIA_OTHER = 4,
  QLM_MEDIA_CONTAINER = 5,
};

// Resource types.
enum ResType {
  RES_TYPE_IMAGE = 0,
  RES_TYPE_AUDIO = 1,
  RES_TYPE_VIDEO = 2,
  RES_TYPE_TEXT = 3,
  RES_TYPE_META = 4,
  RES_TYPE_CAPTION = 5,
};

// Provider types.
enum QLMProviderType {
  QLM_PROVIDER_FILE = 0,      // resources are local files; the presenter resolves them
  QLM_PROVIDER_RESOLVER = 1,  // resolves its own URLs through the path-request observers
  QLM_PROVIDER_IMPORT = 3,    // upload targets
};

// Access-list answers: 2 refused (also: unknown client); every other value counts as done.
enum ACLRet { ACL_OK = 0, ACL_REFUSED = 2 };

// Sort enumerations stored and returned without meaning.
typedef int QLMSortOrder;
typedef int QLMSortCap;

// Collation callback in the shape of an SQLite collation (UTF-16 texts, lengths in bytes).
typedef int (*QLMCollateFunc)(void* ctx, int len1, const void* text1, int len2, const void* text2);

// ---------------------------------------------------------------------------------------------
// Growable UTF-8 text {length, capacity, buffer}; the character data is the third field.
struct QLMString {
  size_t length;
  size_t capacity;
  char* buffer;
};
// A new string holding `init` (may be null) with at least `capacity` bytes of room.
VELTROY_API QLMString* QLMStringCreate(const char* init, size_t capacity);
// Appends `text` (null appends nothing); the buffer grows as needed. 0, or 1 for no string.
VELTROY_API int QLMStringConcat(QLMString* s, const char* text);
VELTROY_API void QLMStringFree(QLMString* s);

// ---------------------------------------------------------------------------------------------
// Result list node {int value, UTF-8 text value, next}. Callers build lists by setting `next`.
class VELTROY_API QLMLinkedList {
 public:
  QLMLinkedList();
  QLMLinkedList(int intValue, const char* strValue);
  void setIntValue(int v) { intValue_ = v; }
  void setStrValue(const char* s);  // copied; null clears
  int getIntValue() const { return intValue_; }
  const char* getStrValue() const { return strValue_; }
  QLMLinkedList* getNext() const { return next; }
  // Releases this node and every node after it; returns 1.
  int freeThis();

  QLMLinkedList* next;

 private:
  ~QLMLinkedList();
  int intValue_;
  char* strValue_;
};

// ---------------------------------------------------------------------------------------------
// One property definition. Data types: 0 text, 1 whole number, 2 decimal number, 4 element
// carrying attributes. Flags: A may repeat; B is an attribute of its parent element;
// C usable in search and sort criteria; D fixed default; E element whose text is a resource URL;
// F published in DIDL-Lite; G, H stored only.
class VELTROY_API PropertyInfo {
 public:
  PropertyInfo(int id, int dataType, int flagA, int namespaceId, int flagB, int flagC, int flagD, int flagE, int flagF,
               int flagG, int flagH, const char* name, const char* defaultValue, int parentId);
  PropertyInfo(const PropertyInfo& o);
  PropertyInfo& operator=(const PropertyInfo&) = delete;
  ~PropertyInfo();
  int getId() const { return id; }
  int getDataType() const { return dataType; }
  int getNamespaceId() const { return namespaceId; }
  int getParentId() const { return parentId; }
  const char* getName() const { return name; }
  const char* getDefaultValue() const { return defaultValue; }
  int getFlag(char letter) const;  // 'A' .. 'H'
  int freeThis();

  int id;
  int dataType;
  int flags[8];  // A..H
  int namespaceId;
  char* name;
  char* defaultValue;
  int parentId;
};

class VELTROY_API PropertyInfoList {
 public:
  int getCount() const { return static_cast<int>(items.size()); }
  const PropertyInfo* getAt(int i) const;
  const PropertyInfo* findById(int id) const;
  int freeThis();
  ~PropertyInfoList();
  std::vector<PropertyInfo*> items;
};

struct VELTROY_API QLMNamespace {
  int id;
  char* prefix;  // "" for the DIDL-Lite default namespace
  char* uri;
};

class VELTROY_API NamespaceList {
 public:
  int getCount() const { return static_cast<int>(items.size()); }
  int getNamespaceId(int i) const;
  const char* getPrefix(int i) const;
  const char* getURI(int i) const;
  int freeThis();
  ~NamespaceList();
  std::vector<QLMNamespace> items;
};

// ---------------------------------------------------------------------------------------------
// Property node: property-info id, text value, resource id or -1, children in creation order and
// an attribute flag. A node made with a parent is appended to that parent's children. `id` is the
// property-set id on a root or placeholder node and the entry id on nodes the presenter returns.
class VELTROY_API Property {
 public:
  Property(int propInfoId, const char* value, int resId, Property* parent, int attrFlag);
  ~Property();
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  int getId() const { return id_; }
  void setId(int id) { id_ = id; }
  int getFolderId() const { return folderId_; }
  void setFolderId(int f) { folderId_ = f; }
  int getPropInfoId() const { return propInfoId_; }
  void setPropInfoId(int p) { propInfoId_ = p; }
  const char* getValue() const { return value_; }
  void setValue(const char* v);
  int getResId() const { return resId_; }  // the node's integer
  void setResId(int r) { resId_ = r; }
  int getAttrFlag() const { return attr_; }
  Property* getParent() const { return parent_; }
  int getChildCount() const { return static_cast<int>(children_.size()); }
  Property* getChild(int i) const;

  // Depth-first search of this node's subtree (this node included) in creation order for the
  // index-th node with the property-info id; the node stays owned by the tree.
  Property* GetProperty(int propInfoId, int index = 0);
  static Property* GetProperty(Property* list, int propInfoId, int index = 0);

  // Detaches the node from its parent and frees it with its subtree; returns 1.
  int freeThis();

 private:
  friend class Veltroy;
  int id_ = 0;
  int folderId_ = 0;
  int propInfoId_;
  char* value_ = nullptr;
  int resId_;
  int attr_;
  Property* parent_;
  std::vector<Property*> children_;
};

// ---------------------------------------------------------------------------------------------
// Resource: provider, file path, primary flag (1 a file's own resource), parent resource, type,
// folder id and URL name.
class VELTROY_API Res {
 public:
  Res(int providerId, const char* path, int primary, int parentResId);
  ~Res();
  Res(const Res&) = delete;
  Res& operator=(const Res&) = delete;
  void SetType(int type) { type_ = type; }
  int GetType() const { return type_; }
  void SetFolderID(int f) { folderId_ = f; }
  int GetFolderID() const { return folderId_; }
  void SetResourceURL(const char* url);
  const char* GetResourceURL() const { return url_; }
  int GetProviderID() const { return providerId_; }
  const char* GetPath() const { return path_; }
  int GetPrimary() const { return primary_; }
  int GetParentResID() const { return parent_; }
  int GetID() const { return id_; }
  int freeThis();

 private:
  friend class Veltroy;
  int id_ = -1;
  int providerId_;
  char* path_ = nullptr;
  int primary_;
  int parent_;
  int type_ = RES_TYPE_IMAGE;
  int folderId_ = 0;
  char* url_ = nullptr;
};

class VELTROY_API QLMProvider {
 public:
  QLMProvider(const char* name, int type);
  ~QLMProvider();
  QLMProvider(const QLMProvider&) = delete;
  QLMProvider& operator=(const QLMProvider&) = delete;
  const char* getName() const { return name_; }
  int getType() const { return type_; }
  int getId() const { return id_; }
  int freeThis();

 private:
  friend class Veltroy;
  char* name_;
  int type_;
  int id_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Content-directory object. Callers build one to add it (AddObj); the presenter hands filled
// copies to observers (valid during the call) and from BrowseMetadata (freed with freeThis).
class VELTROY_API QLMObject {
 public:
  // kind: 0 container, 1 item. restricted: 0 not restricted, any other value restricted.
  // The object takes ownership of `props` (its root node).
  QLMObject(const char* oid, int kind, Property* props, QLMObject* reference, QLMObject* parent, int resId,
            int restricted);
  ~QLMObject();
  QLMObject(const QLMObject&) = delete;
  QLMObject& operator=(const QLMObject&) = delete;

  int getORID() const { return orid; }
  const char* getOID() const { return oid; }
  const char* getParentOID() const;  // parentOid, else the parent record's id
  int getKind() const { return kind; }
  Property* getProperties() const { return props; }
  int getResID() const { return resId; }
  int getRestricted() const { return restricted; }
  bool hasReference() const { return reference != nullptr || refOid != nullptr; }
  // Frees the record, its texts and its property tree (not parent, child or reference).
  int freeThis();

  int orid = 0;  // row id in the store (filled by the presenter)
  char* oid = nullptr;
  int kind;
  Property* props;
  QLMObject* reference;        // caller's; not owned
  QLMObject* parent;           // caller's; not owned
  QLMObject* child = nullptr;  // caller's child link; not owned
  char* parentOid = nullptr;   // filled by the presenter
  char* refOid = nullptr;      // view items: the object they show (filled by the presenter)
  char* upnpClass = nullptr;   // filled by the presenter
  int resId;
  int restricted;
  int folderId = 0;
  int flag = 0;
  int category = 0;  // view number of a view object, -1 folder container, else 0
};

// ---------------------------------------------------------------------------------------------
// Client record of the access list. Texts are UTF-16; accessibility 0 allowed, 1 denied.
class VELTROY_API CPInfo {
 public:
  CPInfo();
  ~CPInfo();
  CPInfo(const CPInfo& o);
  CPInfo& operator=(const CPInfo&) = delete;
  int getIpaddrA() const { return ip_[0]; }
  int getIpaddrB() const { return ip_[1]; }
  int getIpaddrC() const { return ip_[2]; }
  int getIpaddrD() const { return ip_[3]; }
  void setIpaddrA(int v) { ip_[0] = v; }
  void setIpaddrB(int v) { ip_[1] = v; }
  void setIpaddrC(int v) { ip_[2] = v; }
  void setIpaddrD(int v) { ip_[3] = v; }
  int getPort() const { return port_; }
  void setPort(int p) { port_ = p; }
  const char16_t* getMacAddress() const { return mac_; }
  void setMacAddress(const char16_t* s);
  const char16_t* getUserAgent() const { return ua_; }
  void setUserAgent(const char16_t* s);
  const char16_t* getNickname() const { return nick_; }
  void setNickname(const char16_t* s);
  int getAccessibility() const { return access_; }
  void setAccessibility(int a) { access_ = a; }
  int freeThis();

 private:
  int ip_[4] = {0, 0, 0, 0};
  int port_ = 0;
  char16_t* mac_ = nullptr;
  char16_t* ua_ = nullptr;
  char16_t* nick_ = nullptr;
  int access_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Search and sort terms that the providers and the facade pass around (not interpreted here).
class QLMSearchCriteria {
 public:
  const char16_t* getTitle() const { return title; }
  const char16_t* getAlbum() const { return album; }
  const char16_t* getArtist() const { return artist; }
  const char16_t* getGenre() const { return genre; }
  QLMMEDIATYPE getMediaType() const { return mediaType; }
  void setMediaType(QLMMEDIATYPE t) { mediaType = t; }
  char16_t* title = nullptr;
  char16_t* album = nullptr;
  char16_t* artist = nullptr;
  char16_t* genre = nullptr;
  QLMMEDIATYPE mediaType = QLM_MEDIA_OTHER;
};

class QLMSortCriteria {
 public:
  QLMSortOrder getOrder() const { return order; }
  void setOrder(QLMSortOrder o) { order = o; }
  QLMSortCap getCap() const { return cap; }
  void setCap(QLMSortCap c) { cap = c; }
  QLMSortOrder order = 1;
  QLMSortCap cap = 5;
};

// ---------------------------------------------------------------------------------------------
// Browse and Search requests and answers.
class VELTROY_API BrowseDirectChildrenArgIN {
 public:
  BrowseDirectChildrenArgIN(const char* objectId, const char* filter, int startingIndex, int requestedCount,
                            const char* sortCriteria);
  ~BrowseDirectChildrenArgIN();
  BrowseDirectChildrenArgIN(const BrowseDirectChildrenArgIN&) = delete;
  BrowseDirectChildrenArgIN& operator=(const BrowseDirectChildrenArgIN&) = delete;
  int freeThis();
  char* objectId;
  char* filter;
  int startingIndex;
  int requestedCount;
  char* sortCriteria;
};

class VELTROY_API SearchArgIN {
 public:
  SearchArgIN(const char* containerId, const char* searchCriteria, const char* filter, int startingIndex,
              int requestedCount, const char* sortCriteria);
  ~SearchArgIN();
  SearchArgIN(const SearchArgIN&) = delete;
  SearchArgIN& operator=(const SearchArgIN&) = delete;
  int freeThis();
  char* containerId;
  char* searchCriteria;
  char* filter;
  int startingIndex;
  int requestedCount;
  char* sortCriteria;
};

// Answer of BrowseDirectChildrenXML, SearchXML and GetSemanticList.
class VELTROY_API BrowseArgOUT {
 public:
  BrowseArgOUT();
  ~BrowseArgOUT();
  BrowseArgOUT(const BrowseArgOUT&) = delete;
  BrowseArgOUT& operator=(const BrowseArgOUT&) = delete;
  // Entity-escaped DIDL-Lite fragments (no DIDL-Lite element); owned by the answer.
  QLMString* GetRetXML() const { return xml; }
  int GetNumberReturned() const { return numberReturned; }
  int GetTotalMatches() const { return totalMatches; }
  int GetUpdateID() const { return updateId; }
  int freeThis();
  QLMString* xml;
  int numberReturned = 0;
  int totalMatches = 0;
  int updateId = 0;
};

// ---------------------------------------------------------------------------------------------
// Small file helpers.
class VELTROY_API QLMFileUtil {
 public:
  // Extension after the last '.' of the last path segment, as a new text (free); null when none.
  static char* getExtension(const char* path);
  // 0 when the file exists; writes its modification time (seconds since 1970, UTC) and size.
  static int getFileStat(const char* path, int64_t* mtime, uint64_t* size);
  static int getFileStat(const char16_t* path, int64_t* mtime, uint64_t* size);
};

// The third field of a protocolInfo ("http-get:*:audio/mpeg:..." gives "audio/mpeg") as a new
// text (free); null when the text has fewer than three ':'.
VELTROY_API char* GetMimeTypeFromProtocolInfo(const char* protocolInfo);
