// Records, lists and small utilities of the presenter.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Text.h"
#include "presenter/Veltroy.h"

using veltroy::dupText;
using veltroy::dupText16;

// ---- QLMString ----
QLMString* QLMStringCreate(const char* init, size_t capacity) {
  size_t n = init ? strlen(init) : 0;
  // A capacity too small for the text and its terminator is raised. With a null init and capacity
  // 0 it becomes 1, so the write of the final zero below stays inside the buffer.
  if (capacity < n + 1) capacity = n + 1;
  QLMString* s = static_cast<QLMString*>(malloc(sizeof(QLMString)));
  if (!s) return nullptr;
  s->buffer = static_cast<char*>(malloc(capacity));
  if (!s->buffer) {
    free(s);
    return nullptr;
  }
  if (n) memcpy(s->buffer, init, n);
  s->buffer[n] = 0;
  s->length = n;
  s->capacity = capacity;
  return s;
}

// Returns 0 when the text is appended and 1 on a null string or failed allocation. A null text
// counts as success and changes nothing.
int QLMStringConcat(QLMString* s, const char* text) {
  if (!s) return 1;
  if (!text) return 0;
  size_t n = strlen(text);
  if (s->length + n + 1 > s->capacity) {
    size_t cap = s->capacity * 2;
    // Doubling keeps repeated appends cheap, and a long text gets exactly what it needs. With
    // capacity 16 and length 10, adding 8 characters needs 19 and gives 32; adding 40 needs 51,
    // more than 32, and gives 51.
    if (cap < s->length + n + 1) cap = s->length + n + 1;
    char* b = static_cast<char*>(realloc(s->buffer, cap));
    // A failed realloc leaves the old block valid, and no field has changed yet, so the string
    // keeps its former content.
    if (!b) return 1;
    s->buffer = b;
    s->capacity = cap;
  }
  // The count n + 1 takes the terminator of the text along, so the buffer stays a C string after
  // each append.
  memcpy(s->buffer + s->length, text, n + 1);
  s->length += n;
  return 0;
}

void QLMStringFree(QLMString* s) {
  if (!s) return;
  free(s->buffer);
  free(s);
}

// ---- QLMLinkedList ----
QLMLinkedList::QLMLinkedList() : next(nullptr), intValue_(0), strValue_(nullptr) {}
QLMLinkedList::QLMLinkedList(int v, const char* s) : next(nullptr), intValue_(v), strValue_(dupText(s)) {}
QLMLinkedList::~QLMLinkedList() { free(strValue_); }
void QLMLinkedList::setStrValue(const char* s) {
  // The copy is made before the old value is freed, so a caller may pass the node's own current
  // text. The other setters here keep the same order.
  char* c = dupText(s);
  free(strValue_);
  strValue_ = c;
}
// Deletes this node and those after it. The destructor frees a node's own text only, so the loop
// has to walk the chain, reading next before the node is gone. Nodes ahead of this one are not
// touched; call it on the head to release a whole list.
int QLMLinkedList::freeThis() {
  QLMLinkedList* n = this;
  while (n) {
    QLMLinkedList* nx = n->next;
    delete n;
    n = nx;
  }
  return 1;
}

// ---- PropertyInfo and lists ----
PropertyInfo::PropertyInfo(int id_, int dataType_, int flagA, int namespaceId_, int flagB, int flagC, int flagD,
                           int flagE, int flagF, int flagG, int flagH, const char* name_, const char* defaultValue_,
                           int parentId_)
    : id(id_),
      dataType(dataType_),
      namespaceId(namespaceId_),
      name(dupText(name_)),
      defaultValue(dupText(defaultValue_)),
      parentId(parentId_) {
  // The namespace id sits between flags A and B in the parameter list. Here the flags are put in
  // letter order, which getFlag relies on when it turns a letter into an index.
  int f[8] = {flagA, flagB, flagC, flagD, flagE, flagF, flagG, flagH};
  memcpy(flags, f, sizeof(flags));
}
// Both strings are duplicated, as each object's destructor frees its own.
PropertyInfo::PropertyInfo(const PropertyInfo& o)
    : id(o.id),
      dataType(o.dataType),
      namespaceId(o.namespaceId),
      name(dupText(o.name)),
      defaultValue(dupText(o.defaultValue)),
      parentId(o.parentId) {
  memcpy(flags, o.flags, sizeof(flags));
}
PropertyInfo::~PropertyInfo() {
  free(name);
  free(defaultValue);
}
int PropertyInfo::getFlag(char letter) const {
  // 'C' gives index 2. A lower-case 'a' gives 32, which is out of range and reads as 0.
  int i = letter - 'A';
  return (i >= 0 && i < 8) ? flags[i] : 0;
}
int PropertyInfo::freeThis() {
  delete this;
  return 1;
}

// The returned entry still belongs to the list, whose destructor deletes it; an index out of range
// gives null.
const PropertyInfo* PropertyInfoList::getAt(int i) const { return (i >= 0 && i < getCount()) ? items[i] : nullptr; }
const PropertyInfo* PropertyInfoList::findById(int id) const {
  for (auto* p : items)
    if (p->id == id) return p;
  return nullptr;
}
PropertyInfoList::~PropertyInfoList() {
  for (auto* p : items) delete p;
}
int PropertyInfoList::freeThis() {
  delete this;
  return 1;
}

int NamespaceList::getNamespaceId(int i) const { return (i >= 0 && i < getCount()) ? items[i].id : -1; }
const char* NamespaceList::getPrefix(int i) const { return (i >= 0 && i < getCount()) ? items[i].prefix : nullptr; }
const char* NamespaceList::getURI(int i) const { return (i >= 0 && i < getCount()) ? items[i].uri : nullptr; }
NamespaceList::~NamespaceList() {
  for (auto& n : items) {
    free(n.prefix);
    free(n.uri);
  }
}
int NamespaceList::freeThis() {
  delete this;
  return 1;
}

// ---- Property ----
Property::Property(int propInfoId, const char* value, int resId, Property* parent, int attrFlag)
    : propInfoId_(propInfoId), value_(dupText(value)), resId_(resId), attr_(attrFlag), parent_(parent) {
  // The new node enters its parent's list by itself, and from then on the parent owns it: deleting
  // the parent deletes the whole subtree.
  if (parent_) parent_->children_.push_back(this);
}
Property::~Property() {
  for (auto* c : children_) {
    c->parent_ = nullptr;
    delete c;
  }
  free(value_);
}
void Property::setValue(const char* v) {
  char* c = dupText(v);
  free(value_);
  value_ = c;
}
Property* Property::getChild(int i) const { return (i >= 0 && i < getChildCount()) ? children_[i] : nullptr; }
// Searches depth first, a node before its children. The index is shared by reference through the
// recursion and counts matches down: with index 1 the first match lowers it to 0 and the second is
// returned. The starting node counts as a match too, and a negative index finds nothing.
static Property* findNth(Property* p, int id, int& index) {
  if (!p) return nullptr;
  if (p->getPropInfoId() == id) {
    if (index == 0) return p;
    --index;
  }
  for (int i = 0; i < p->getChildCount(); ++i) {
    Property* r = findNth(p->getChild(i), id, index);
    if (r) return r;
  }
  return nullptr;
}
Property* Property::GetProperty(int propInfoId, int index) {
  int i = index;
  return findNth(this, propInfoId, i);
}
Property* Property::GetProperty(Property* list, int propInfoId, int index) {
  return list ? list->GetProperty(propInfoId, index) : nullptr;
}
// Leaves the parent's list before deleting, because the destructor does not do so itself: the
// parent would keep the dead pointer and delete it again later.
int Property::freeThis() {
  if (parent_) {
    auto& v = parent_->children_;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == this) {
        v.erase(v.begin() + static_cast<long>(i));
        break;
      }
    parent_ = nullptr;
  }
  delete this;
  return 1;
}

// ---- Res, QLMProvider ----
Res::Res(int providerId, const char* path, int primary, int parentResId)
    : providerId_(providerId), path_(dupText(path)), primary_(primary), parent_(parentResId) {}
Res::~Res() {
  free(path_);
  free(url_);
}
void Res::SetResourceURL(const char* url) {
  char* c = dupText(url);
  free(url_);
  url_ = c;
}
int Res::freeThis() {
  delete this;
  return 1;
}

QLMProvider::QLMProvider(const char* name, int type) : name_(dupText(name)), type_(type) {}
QLMProvider::~QLMProvider() { free(name_); }
int QLMProvider::freeThis() {
  delete this;
  return 1;
}

// ---- QLMObject ----
QLMObject::QLMObject(const char* oid_, int kind_, Property* props_, QLMObject* reference_, QLMObject* parent_,
                     int resId_, int restricted_)
    : oid(dupText(oid_)),
      kind(kind_),
      props(props_),
      reference(reference_),
      parent(parent_),
      resId(resId_),
      restricted(restricted_) {}
QLMObject::~QLMObject() {
  free(oid);
  free(parentOid);
  free(refOid);
  free(upnpClass);
  // The object owns its property tree, while reference and parent are only pointed to and are not
  // freed here.
  if (props) props->freeThis();
}
const char* QLMObject::getParentOID() const {
  // An id set on the object itself wins over that of the linked parent. The pointer returned stays
  // the property of whichever object holds it.
  if (parentOid) return parentOid;
  return parent ? parent->oid : nullptr;
}
int QLMObject::freeThis() {
  delete this;
  return 1;
}

// ---- CPInfo ----
CPInfo::CPInfo() = default;
CPInfo::CPInfo(const CPInfo& o)
    : port_(o.port_), mac_(dupText16(o.mac_)), ua_(dupText16(o.ua_)), nick_(dupText16(o.nick_)), access_(o.access_) {
  memcpy(ip_, o.ip_, sizeof(ip_));
}
CPInfo::~CPInfo() {
  free(mac_);
  free(ua_);
  free(nick_);
}
void CPInfo::setMacAddress(const char16_t* s) {
  char16_t* c = dupText16(s);
  free(mac_);
  mac_ = c;
}
void CPInfo::setUserAgent(const char16_t* s) {
  char16_t* c = dupText16(s);
  free(ua_);
  ua_ = c;
}
void CPInfo::setNickname(const char16_t* s) {
  char16_t* c = dupText16(s);
  free(nick_);
  nick_ = c;
}
int CPInfo::freeThis() {
  delete this;
  return 1;
}

// ---- requests and answers ----
BrowseDirectChildrenArgIN::BrowseDirectChildrenArgIN(const char* o, const char* f, int s, int c, const char* so)
    : objectId(dupText(o)), filter(dupText(f)), startingIndex(s), requestedCount(c), sortCriteria(dupText(so)) {}
BrowseDirectChildrenArgIN::~BrowseDirectChildrenArgIN() {
  free(objectId);
  free(filter);
  free(sortCriteria);
}
int BrowseDirectChildrenArgIN::freeThis() {
  delete this;
  return 1;
}

SearchArgIN::SearchArgIN(const char* c, const char* sc, const char* f, int s, int n, const char* so)
    : containerId(dupText(c)),
      searchCriteria(dupText(sc)),
      filter(dupText(f)),
      startingIndex(s),
      requestedCount(n),
      sortCriteria(dupText(so)) {}
SearchArgIN::~SearchArgIN() {
  free(containerId);
  free(searchCriteria);
  free(filter);
  free(sortCriteria);
}
int SearchArgIN::freeThis() {
  delete this;
  return 1;
}

// Starts as an empty string so that text can be appended at once. If the allocation fails xml is
// null, which QLMStringConcat answers with 1 and QLMStringFree accepts.
BrowseArgOUT::BrowseArgOUT() : xml(QLMStringCreate("", 16)) {}
BrowseArgOUT::~BrowseArgOUT() { QLMStringFree(xml); }
int BrowseArgOUT::freeThis() {
  delete this;
  return 1;
}

// ---- QLMFileUtil and MIME ----
char* QLMFileUtil::getExtension(const char* path) {
  if (!path) return nullptr;
  const char* seg = strrchr(path, '/');
  // Only the last path segment is searched, so a dot in a folder name does not count: "/a.b/file"
  // has no extension.
  seg = seg ? seg + 1 : path;
  const char* dot = strrchr(seg, '.');
  // A name ending in a dot gives null, while ".profile" gives "profile".
  if (!dot || !dot[1]) return nullptr;
  return dupText(dot + 1);
}

// Returns 2 for a null path or a failed stat and then leaves both outputs as they were. Either
// output may be null when it is not wanted.
int QLMFileUtil::getFileStat(const char* path, int64_t* mtime, uint64_t* size) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 2;
  if (mtime) *mtime = static_cast<int64_t>(st.st_mtime);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int QLMFileUtil::getFileStat(const char16_t* path, int64_t* mtime, uint64_t* size) {
  if (!path) return 2;
  std::string p = veltroy::utf16To8(path, veltroy::len16(path));
  return getFileStat(p.c_str(), mtime, size);
}

// Returns the third of the colon-separated fields, in memory the caller frees:
// "http-get:*:audio/mpeg:*" gives "audio/mpeg". Fewer than three colons give null, and an empty
// field gives an empty string.
char* GetMimeTypeFromProtocolInfo(const char* pi) {
  if (!pi) return nullptr;
  const char* a = strchr(pi, ':');
  if (!a) return nullptr;
  const char* b = strchr(a + 1, ':');
  if (!b) return nullptr;
  const char* c = strchr(b + 1, ':');
  if (!c) return nullptr;
  size_t n = static_cast<size_t>(c - (b + 1));
  char* r = static_cast<char*>(malloc(n + 1));
  if (!r) return nullptr;
  memcpy(r, b + 1, n);
  r[n] = 0;
  return r;
}

// ---- static utilities of Veltroy ----
char* Veltroy::QLMStringSprintf(const char* format, ...) {
  if (!format) return nullptr;
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // Measuring the length uses up the first argument list, so the second pass, which writes, needs
  // a copy of its own.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n < 0) {
    // The copy has to be ended on this path too, as each va_copy needs its va_end.
    va_end(ap2);
    return nullptr;
  }
  char* r = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (r) vsnprintf(r, static_cast<size_t>(n) + 1, format, ap2);
  va_end(ap2);
  return r;
}

char* Veltroy::QLMIntSprintf(int value) { return QLMStringSprintf("%d", value); }

char* Veltroy::QLMIntSprintf(const char* format, int value) {
  if (!format) return nullptr;
  // Only one integer conversion is accepted, so a caller's format cannot read beyond it.
  int conversions = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    // "%%" prints a percent sign and takes no argument, so both characters are passed over without
    // counting.
    if (p[1] == '%') {
      ++p;
      continue;
    }
    const char* q = p + 1;
    while (*q && strchr("-+ #0123456789", *q)) ++q;
    if (!strchr("diuxXoc", *q)) return nullptr;
    ++conversions;
    p = q;
  }
  // A format with no conversion is allowed and gives its plain text; the value is then ignored.
  if (conversions > 1) return nullptr;
  return QLMStringSprintf(format, value);
}

char* Veltroy::qlmupstr(const char* path) { return dupText(path); }

char* Veltroy::ConvertUnicodeToUtf8(const char16_t* text) {
  if (!text) return nullptr;
  std::string s = veltroy::utf16To8(text, veltroy::len16(text));
  return dupText(s.c_str());
}

char16_t* Veltroy::ConvertUtf8ToUnicode(const char* text) {
  if (!text) return nullptr;
  std::u16string s = veltroy::utf8To16(text, strlen(text));
  return dupText16(s.c_str());
}

// Reads "YYYY?MM?DD[?hh?mm?ss]" with the given date separator; fills tm.
static bool readDate(const char* t, char sep, struct tm* tm) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  char c1, c2;
  int used = 0;
  // %n is not counted in sscanf's result, so 5 means the whole date matched. It leaves in used the
  // offset where the rest of the text begins.
  if (sscanf(t, "%4d%c%2d%c%2d%n", &y, &c1, &mo, &c2, &d, &used) != 5 || c1 != sep || c2 != sep) return false;
  const char* rest = t + used;
  if (*rest == 'T' || *rest == ' ') {
    // A time must have all three parts. What follows the seconds is not read.
    if (sscanf(rest + 1, "%2d:%2d:%2d", &h, &mi, &s) != 3) return false;
  } else if (*rest != 0 && *rest != 'Z' && *rest != '+' && *rest != '-') {
    return false;
  }
  // Second 60 is let through for leap seconds. The tests for negative values are needed because
  // %2d also reads a sign.
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
    return false;
  memset(tm, 0, sizeof(*tm));
  // struct tm counts years from 1900 and months from 0, so "2024:05:01" is stored as 124, 4 and 1.
  tm->tm_year = y - 1900;
  tm->tm_mon = mo - 1;
  tm->tm_mday = d;
  tm->tm_hour = h;
  tm->tm_min = mi;
  tm->tm_sec = s;
  // With -1 mktime works out itself whether daylight saving time applies; ConvertGMTToTime sets 0
  // instead.
  tm->tm_isdst = -1;
  return true;
}

// Takes the text as local time, with colons or dashes between the date parts. Returns 0 on success
// and 2 otherwise, when outTime is left unchanged.
int Veltroy::CheckDateType(const char* text, int64_t* outTime) {
  if (!text) return 2;
  struct tm tm;
  if (!readDate(text, ':', &tm) && !readDate(text, '-', &tm)) return 2;
  time_t t = mktime(&tm);
  // mktime reports failure as -1, so the second just before the epoch is refused as well.
  if (t == static_cast<time_t>(-1)) return 2;
  if (outTime) *outTime = static_cast<int64_t>(t);
  return 0;
}

// Reads the same forms as CheckDateType but as UTC, through timegm, so the result does not depend
// on the machine's time zone. Null or unreadable text gives 0, the same value as the epoch itself.
int64_t Veltroy::ConvertGMTToTime(const char* text) {
  if (!text) return 0;
  struct tm tm;
  if (!readDate(text, '-', &tm) && !readDate(text, ':', &tm)) return 0;
  tm.tm_isdst = 0;
  return static_cast<int64_t>(timegm(&tm));
}
