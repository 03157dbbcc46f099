// DIDL-Lite rendering. An item's body (every element after dc:title and upnp:class) is rendered
// from its property rows with markers, so that a Filter and the URL base can be applied in one
// pass:
//   \x01                      the URL base
//   \x02 name \x03 ... \x04   an optional top-level element
//   \x05 name \x03 ... \x06   an optional attribute ("res@size")
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Internal.h"
#include "Store.h"
#include "Text.h"

namespace veltroy {

namespace {

// One property row of a page: its value is a range of the page's text, and its children a chain
// (first, next) in entry order, so that a row costs no allocation of its own.
struct Node {
  int entry, info, parent, attr, res;
  bool hasValue;
  size_t at, len;  // the value in Page::text
  int firstKid, lastKid, nextKid;
  int tag;  // its definition's tags, in Page::tags
};

// What a definition's element or attribute writes, made once a page: the rows of a page name a
// few dozen definitions two thousand times, and writing each tag piece by piece cost a fifth of
// the rendering.
struct Tag {
  int id = 0;
  bool shown = false;    // defined and published
  std::string name;      // as the Result text carries it
  std::string open;      // "&lt;name"
  std::string topOpen;   // "\x02name\x03&lt;name": an optional top-level element
  std::string close;     // "&lt;/name&gt;"
  int attrFor = -1;      // the element tag attrOpen was made for
  std::string attrOpen;  // "\x05element@name\x03 name=&quot;"
};

// The tags of the definitions a page shows, by id (open addressing over indexes into `tags`,
// which keep the room of their texts from page to page).
class TagCache {
 public:
  void clear() {
    std::fill(table_.begin(), table_.end(), -1);
    used_ = 0;
  }
  int find(const VeltroyStore& st, int id) {
    if (table_.empty()) table_.assign(256, -1);
    for (size_t h = slotOf(id);; h = (h + 1) & (table_.size() - 1)) {
      const int t = table_[h];
      if (t < 0) break;
      if (tags_[static_cast<size_t>(t)].id == id) return t;
    }
    if (2 * (used_ + 1) > table_.size()) grow();
    const int t = static_cast<int>(used_++);
    if (tags_.size() < used_) tags_.emplace_back();
    make(tags_[static_cast<size_t>(t)], st.info(id), id);
    place(id, t);
    return t;
  }
  Tag& operator[](int t) { return tags_[static_cast<size_t>(t)]; }

 private:
  size_t slotOf(int id) const { return (static_cast<uint32_t>(id) * 2654435761u) & (table_.size() - 1); }
  void place(int id, int t) {
    size_t h = slotOf(id);
    while (table_[h] >= 0) h = (h + 1) & (table_.size() - 1);
    table_[h] = t;
  }
  void grow() {
    table_.assign(table_.size() * 2, -1);
    for (size_t t = 0; t < used_; ++t) place(tags_[t].id, static_cast<int>(t));
  }
  static void make(Tag& tag, const InfoDef* d, int id) {
    tag.id = id;
    tag.shown = d && d->flag('F');
    tag.attrFor = -1;
    if (!tag.shown) return;
    tag.name = d->qnameText;
    tag.open.assign("&lt;").append(tag.name);
    tag.topOpen.assign("\x02").append(tag.name).append("\x03").append(tag.open);
    tag.close.assign("&lt;/").append(tag.name).append("&gt;");
  }
  std::vector<int> table_;
  std::vector<Tag> tags_;
  size_t used_ = 0;
};

// The rows of a page's objects and the URLs of their resources, and the tags of the calling
// thread.
struct Page {
  std::vector<Node> nodes;
  std::string text;
  std::vector<std::pair<size_t, std::string>> keyed;  // rows holding a text's key, with the key
  std::vector<std::pair<int, std::string>> urls;      // by resource id
  std::vector<int> resIds;
  TagCache* tags = nullptr;
  std::string_view value(const Node& n) const { return std::string_view(text).substr(n.at, n.len); }
  size_t bytes() const {
    return nodes.capacity() * sizeof(Node) + text.capacity() + keyed.capacity() * sizeof(keyed[0]) +
           urls.capacity() * sizeof(urls[0]) + resIds.capacity() * sizeof(int);
  }
  void clear() {
    nodes.clear();
    text.clear();
    keyed.clear();
    urls.clear();
    resIds.clear();
  }
};

// The calling thread's tags: one look-up of the thread's storage, not one at each use.
TagCache& threadTags() {
  thread_local TagCache tags;
  return tags;
}

}  // namespace

// What RenderedBodies lends (PageBuffers below).
struct RenderBuffers {
  virtual ~RenderBuffers() = default;
};

namespace {

// A page's buffers and its rendered bodies, lent to one call at a time. A few are kept with their
// room for the next calls: kept per thread, those of a 200-item Search held 600 KB of every thread
// that had answered one (12 MB of a server); freed with each call, a page paid some 60 page
// faults of fresh memory.
struct PageBuffers : RenderBuffers {
  Page page;
  std::string bodies;
};

class BufferPool {
 public:
  std::unique_ptr<RenderBuffers> take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!kept_.empty()) {
        std::unique_ptr<RenderBuffers> b = std::move(kept_.back());
        kept_.pop_back();
        return b;
      }
    }
    return std::make_unique<PageBuffers>();
  }
  void give(std::unique_ptr<RenderBuffers> lent) {
    auto* b = static_cast<PageBuffers*>(lent.get());
    if (!b || b->page.bytes() + b->bodies.capacity() > kMaxKeptBytes) return;  // freed
    b->page.clear();
    b->bodies.clear();
    std::lock_guard<std::mutex> g(mu_);
    if (kept_.size() < kKept) kept_.push_back(std::move(lent));
  }

 private:
  static constexpr size_t kKept = 4, kMaxKeptBytes = 1u << 20;  // a 200-item page fits
  std::mutex mu_;
  std::vector<std::unique_ptr<RenderBuffers>> kept_;
};

BufferPool& bufferPool() {
  static BufferPool* pool = new BufferPool;  // used by threads that may outlive static destruction
  return *pool;
}

}  // namespace

bool Filter::has(const std::string& n) const {
  for (auto& x : names)
    if (x == n) return true;
  return false;
}

bool Filter::hasPrefix(const std::string& p) const {
  for (auto& x : names)
    if (x.compare(0, p.size(), p) == 0) return true;
  return false;
}

Filter parseFilter(const char* filter) {
  Filter f;
  if (!filter) return f;  // no filter given: everything
  std::string s(filter);
  f.all = false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string t = s.substr(i, j - i);
    size_t a = t.find_first_not_of(" \t\r\n");
    if (a != std::string::npos) {
      t = t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
      if (t == "*") f.all = true;
      f.names.push_back(t);
    }
    i = j + 1;
  }
  return f;
}

// The URL of resource `resId` from its row ("\x01/<provider>/<name>"), or "" for an upload not
// made yet.
static std::string urlOf(const ProvDef* p, int resId, const char* path, const char* url) {
  if (!p) return std::string();
  std::string name;
  if (url && *url) {
    if (url[0] == '>') return std::string();  // upload placeholder: no URL yet
    size_t n = strlen(url);
    if (n >= 6 && memcmp(url + n - 6, ".ALBUM", 6) == 0)
      name = std::to_string(resId - 1) + ".ALBUM";  // read back as resource N + 1
    else
      name = url;
  } else {
    name = std::to_string(resId);
    const char* slash = path ? strrchr(path, '/') : nullptr;
    const char* dot = path ? strrchr(path, '.') : nullptr;
    if (dot && (!slash || dot > slash) && dot[1]) name += dot;
  }
  std::string out = "\x01/";
  appendUrlEscaped(out, p->name.c_str());
  out += '/';
  appendUrlEscaped(out, name.c_str());
  return out;
}

// The URLs of the resources a page's rows name, in one statement.
static bool readUrls(VeltroyStore& st, Page& pg) {
  pg.urls.clear();
  if (pg.resIds.empty()) return true;
  std::sort(pg.resIds.begin(), pg.resIds.end());
  pg.resIds.erase(std::unique(pg.resIds.begin(), pg.resIds.end()), pg.resIds.end());
  std::string list = "[";
  for (int id : pg.resIds) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  Stmt q = st.q("SELECT r.id, r.provider, r.path, r.url FROM json_each(?) j CROSS JOIN res r ON r.id = j.value");
  q.bindStatic(1, list.c_str());
  while (q.row()) {
    const int id = q.i(0);
    pg.urls.emplace_back(id, urlOf(st.prov(q.i(1)), id, q.t(2), q.t(3)));
  }
  return q.finished();
}

// A body is written as the Result text carries it, escaped once more, at once: escaping a whole
// rendered body again cost a fifth of a first Browse.
static void resultValue(std::string& out, std::string_view v);

static void renderNode(Page& pg, std::string& out, int idx, bool top) {
  const Node& n = pg.nodes[static_cast<size_t>(idx)];
  Tag& tag = (*pg.tags)[n.tag];
  if (!tag.shown) return;
  out += top ? tag.topOpen : tag.open;
  for (int k = n.firstKid; k >= 0; k = pg.nodes[static_cast<size_t>(k)].nextKid) {
    const Node& a = pg.nodes[static_cast<size_t>(k)];
    if (!a.attr || (!a.hasValue && a.res < 0)) continue;
    Tag& attr = (*pg.tags)[a.tag];
    if (!attr.shown) continue;
    if (attr.attrFor != n.tag) {
      attr.attrFor = n.tag;
      attr.attrOpen.assign("\x05")
          .append(tag.name)
          .append("@")
          .append(attr.name)
          .append("\x03 ")
          .append(attr.name)
          .append("=&quot;");
    }
    out += attr.attrOpen;
    if (a.hasValue) {
      resultValue(out, pg.value(a));
    } else if (const std::string* url = findById(pg.urls, a.res)) {
      out += *url;  // URL-escaped: nothing for the Result text to escape
    }
    out += "&quot;\x06";
  }
  out += "&gt;";
  if (n.hasValue) {
    resultValue(out, pg.value(n));
  } else if (n.res >= 0) {
    if (const std::string* url = findById(pg.urls, n.res)) out += *url;
  }
  for (int k = n.firstKid; k >= 0; k = pg.nodes[static_cast<size_t>(k)].nextKid)
    if (!pg.nodes[static_cast<size_t>(k)].attr) renderNode(pg, out, k, false);
  out += tag.close;
  if (top) out += '\x04';
}

// The body of one set from its rows, nodes [first, last) of the page in entry order.
static void renderSet(VeltroyStore& st, Page& pg, size_t first, size_t last, std::string& out) {
  // The rows come in entry order, so a parent is found by binary search; a row whose parent is
  // not among them is shown at the top, as the rows of a set with a lost parent always were.
  const auto begin = pg.nodes.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = pg.nodes.begin() + static_cast<std::ptrdiff_t>(last);
  size_t size = 0;
  for (size_t i = first; i < last; ++i) {
    Node& n = pg.nodes[i];
    size += n.len + 96;
    n.firstKid = n.lastKid = n.nextKid = -1;
    n.tag = pg.tags->find(st, n.info);
    if (n.parent == 0) continue;
    auto it = std::lower_bound(begin, end, n.parent, [](const Node& x, int entry) { return x.entry < entry; });
    if (it == end || it->entry != n.parent) {
      n.parent = 0;
      continue;
    }
    const int self = static_cast<int>(i);
    if (it->lastKid < 0)
      it->firstKid = self;
    else
      pg.nodes[static_cast<size_t>(it->lastKid)].nextKid = self;
    it->lastKid = self;
  }
  // Sized once for about what the elements take: grown append by append, a body cost as many
  // allocations as its doublings.
  out.reserve(out.size() + size);
  const int titleId = st.v->titlePropertyId, classId = st.v->classPropertyId;
  for (size_t i = first; i < last; ++i) {
    const Node& n = pg.nodes[i];
    if (n.parent != 0) continue;
    if (n.info == titleId || n.info == classId) continue;  // from the row
    if (n.attr) continue;
    renderNode(pg, out, static_cast<int>(i), true);
  }
}

// Whether this call reads committed rows only: a reader always does; the writer not inside its
// write transaction.
static bool readsCommittedRows(VeltroyStore& st) {
  return currentReader() || sqlite3_txn_state(st.conn(), "main") != SQLITE_TXN_WRITE;
}

static void setText(Page& pg, size_t node, const std::string* text) {
  Node& n = pg.nodes[node];
  n.hasValue = text != nullptr;
  if (text) {
    n.at = pg.text.size();
    n.len = text->size();
    pg.text += *text;
  } else if (n.res >= 0) {
    pg.resIds.push_back(n.res);
  }
}

// The texts of the rows that hold a key: from those the readers share, the others (new since, or
// the writer's own) in one statement; a key without a text shows no value, as the props view does.
static bool readKeptTexts(VeltroyStore& st, Page& pg) {
  if (pg.keyed.empty()) return true;
  std::vector<size_t> missing;  // indexes into pg.keyed
  {
    std::shared_lock<std::shared_mutex> g(st.sharedTextsMu);
    for (size_t k = 0; k < pg.keyed.size(); ++k) {
      auto it = st.sharedTexts.find(pg.keyed[k].second);
      if (it == st.sharedTexts.end())
        missing.push_back(k);
      else
        setText(pg, pg.keyed[k].first, &it->second);
    }
  }
  if (missing.empty()) return true;
  // A store holds a few hundred such texts at most: a look-up by their hex form reads them all,
  // one statement however many keys are new.
  std::string list = "[";
  for (size_t k : missing) {
    if (list.size() > 1) list += ',';
    list += '"';
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : pg.keyed[k].second) {
      list += kHex[c >> 4];
      list += kHex[c & 15];
    }
    list += '"';
  }
  list += ']';
  std::vector<std::pair<std::string, std::string>> found;
  {
    Stmt q = st.q("SELECT key, value FROM prop_texts WHERE hex(key) IN (SELECT value FROM json_each(?))");
    q.bindStatic(1, list.c_str());
    while (q.row()) {
      const void* k = sqlite3_column_blob(q.raw(), 0);
      found.emplace_back(
          std::string(static_cast<const char*>(k), static_cast<size_t>(sqlite3_column_bytes(q.raw(), 0))), q.str(1));
    }
    if (!q.finished()) return false;
  }
  for (size_t k : missing) {
    const std::string* text = nullptr;
    for (const auto& f : found)
      if (f.first == pg.keyed[k].second) text = &f.second;
    setText(pg, pg.keyed[k].first, text);
  }
  if (!found.empty() && readsCommittedRows(st)) {
    std::unique_lock<std::shared_mutex> g(st.sharedTextsMu);
    for (auto& f : found) st.sharedTexts.emplace(std::move(f.first), std::move(f.second));
  }
  return true;
}

// The rows of the sets `list` names (a JSON array), in set and entry order, each set with its first
// row in `firsts`. Read from their records as the props table shows them, without its text look-up
// per row: a row of no resource shows -1, and a value kept once (its key) the text of prop_texts.
static bool readRows(VeltroyStore& st, const std::string& list, Page& pg, std::vector<std::pair<int, size_t>>& firsts) {
  // A join from the list, not "IN (list)": the IN form looked every record up in the list again.
  // The list is sorted, so the sets come in order; a record keeps its rows in entry order.
  Stmt q = st.q("SELECT p.set_id, p.rows FROM json_each(?) j CROSS JOIN prop_sets p ON p.set_id = j.value");
  q.bindStatic(1, list.c_str());
  sqlite3_stmt* r = q.raw();
  while (q.row()) {
    const int set = sqlite3_column_int(r, 0);
    PropRecordReader record(sqlite3_column_blob(r, 1), static_cast<size_t>(sqlite3_column_bytes(r, 1)));
    PropRowView row{};
    int rc;
    while ((rc = record.next(&row)) == 1) {
      if (firsts.empty() || firsts.back().first != set) firsts.emplace_back(set, pg.nodes.size());
      Node n{static_cast<int>(row.entry),
             static_cast<int>(row.info),
             static_cast<int>(row.parent),
             static_cast<int>(row.attr),
             static_cast<int>(row.res),
             false,
             0,
             0,
             -1,
             -1,
             -1,
             -1};
      switch (row.kind) {
        case PropRecordWriter::kValueNull:
          if (n.res >= 0) pg.resIds.push_back(n.res);
          break;
        case PropRecordWriter::kValueKey:
          pg.keyed.emplace_back(pg.nodes.size(), std::string(row.value, row.size));
          break;
        default:
          n.hasValue = true;
          n.at = pg.text.size();
          n.len = row.size;
          pg.text.append(row.value, row.size);
          break;
      }
      pg.nodes.push_back(n);
    }
    if (rc < 0) {
      fprintf(stderr, "presenter: the property record of object %d is damaged\n", set);
      return false;
    }
  }
  return q.finished() && readKeptTexts(st, pg);
}

RenderedBodies::RenderedBodies() = default;
RenderedBodies::~RenderedBodies() { bufferPool().give(std::move(buffers_)); }

bool VeltroyStore::renderBodies(const std::vector<int>& sets, RenderedBodies& out) {
  if (sets.empty()) return true;
  if (!out.buffers_) out.buffers_ = bufferPool().take();
  auto& lent = static_cast<PageBuffers&>(*out.buffers_);
  Page& pg = lent.page;
  std::string& text = lent.bodies;
  pg.clear();
  pg.tags = &threadTags();
  pg.tags->clear();
  pg.nodes.reserve(sets.size() * 24);  // about what an item has
  std::string list = "[";
  for (int set : sets) {
    if (list.size() > 1) list += ',';
    list += std::to_string(set);
  }
  list += ']';
  // Every set's rows in one pass over the key, a set after another; then the URLs of all their
  // resources in one more statement.
  std::vector<std::pair<int, size_t>> firsts;  // each set and its first row
  if (!readRows(*this, list, pg, firsts) || !readUrls(*this, pg)) return false;
  std::vector<size_t> ends(firsts.size());
  const size_t start = text.size();
  for (size_t k = 0; k < firsts.size(); ++k) {
    const size_t last = k + 1 < firsts.size() ? firsts[k + 1].second : pg.nodes.size();
    renderSet(*this, pg, firsts[k].second, last, text);
    ends[k] = text.size();
  }
  // Views once the text has stopped growing.
  out.views.reserve(out.views.size() + firsts.size());
  const std::string_view all(text);
  for (size_t k = 0, from = start; k < firsts.size(); from = ends[k++])
    out.views.emplace_back(firsts[k].first, all.substr(from, ends[k] - from));
  return true;
}

// The end of the run of text from i: the next marker byte (1 to 6) or n. Eight bytes at a time: a
// body is mostly text between markers.
static size_t runEnd(const char* b, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (i + 8 <= n) {
    uint64_t w;
    memcpy(&w, b + i, 8);
    if ((w - kOnes * 7) & ~w & kHigh) break;  // some byte below 7 among these eight
    i += 8;
  }
  while (i<n&& static_cast<unsigned char>(b[i])> 6) ++i;
  return i;
}

size_t applyBody(std::string& out, std::string_view body, const Filter& f, const std::string& urlText) {
  size_t i = 0, n = body.size(), urls = 0;
  const char* b = body.data();
  while (i < n) {
    char c = b[i];
    if (c == '\x01') {
      out += urlText;
      ++urls;
      ++i;
    } else if (c == '\x02' || c == '\x05') {
      if (f.all) {  // every element and attribute: only the markers go
        const void* e = memchr(b + i, '\x03', n - i);
        if (!e) return urls;
        i = static_cast<size_t>(static_cast<const char*>(e) - b) + 1;
        continue;
      }
      size_t e = body.find('\x03', i);
      if (e == std::string::npos) return urls;
      std::string name(body.substr(i + 1, e - i - 1));
      bool keep;
      if (c == '\x02') {
        keep = f.has(name) || f.hasPrefix(name + "@");
      } else {
        // Attributes of an element that is kept come along, except the optional ones of res,
        // which are named one by one (res@protocolInfo is always given with res).
        keep = name.compare(0, 4, "res@") != 0 || f.has(name) || name == "res@protocolInfo";
      }
      if (keep) {
        i = e + 1;
      } else {
        size_t end = body.find(c == '\x02' ? '\x04' : '\x06', e);
        if (end == std::string::npos) return urls;
        i = end + 1;
      }
    } else if (c == '\x04' || c == '\x06') {
      ++i;
    } else {
      size_t j = runEnd(b, i, n);
      out.append(b + i, j - i);
      i = j;
    }
  }
  return urls;
}

std::string resultUrlText(const std::string& urlBase) {
  std::string xml, text;
  appendXmlEscaped(xml, urlBase);  // the caller's text, may hold '&'
  appendEntityEscaped(text, xml.data(), xml.size());
  return text;
}

// Printable ASCII that neither escape changes.
static bool plainText(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7F || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  return true;
}

// A value as the Result text carries it: escaped for XML, then escaped again as SOAP text.
static void appendValue(std::string& out, std::string_view v) {
  if (plainText(v)) {
    out += v;
    return;
  }
  std::string xml;
  appendXmlEscaped(xml, v.data(), v.size());
  appendEntityEscaped(out, xml.data(), xml.size());
}

static void resultValue(std::string& out, std::string_view v) { appendValue(out, v); }

static void attr(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=&quot;";
  appendValue(out, value);
  out += "&quot;";
}

void VeltroyStore::renderHead(std::string& out, const ObjRow& o) {
  bool container = o.kind == 0;
  out += container ? "&lt;container" : "&lt;item";
  attr(out, "id", o.oid);
  if (o.parentOid.empty() && o.orid == 1)
    out += " parentID=&quot;-1&quot;";
  else
    attr(out, "parentID", o.parentOid);
  out += o.restricted ? " restricted=&quot;1&quot;" : " restricted=&quot;0&quot;";
  if (container) {
    int count = o.childCount;
    int flat = o.category == 19 ? 0 : o.category == 29 ? 2 : o.category == 39 ? 1 : -1;
    if (flat >= 0) {
      Stmt st = q("SELECT COUNT(*) FROM objects WHERE skeleton = 1 AND media = ?");
      st.bind(1, flat);
      count = st.row() ? st.i(0) : 0;
    }
    out += " searchable=&quot;1&quot; childCount=&quot;";
    out += std::to_string(count);
    out += "&quot;";
  } else if (o.hasRef) {
    if (!o.refOid.empty()) {
      attr(out, "refID", o.refOid);
    } else {
      Stmt st = q("SELECT oid FROM objects WHERE orid = ?");
      st.bind(1, o.ref);
      if (st.row()) attr(out, "refID", st.str(0));
    }
  }
  out += "&gt;&lt;dc:title&gt;";
  appendValue(out, o.title);
  out += "&lt;/dc:title&gt;&lt;upnp:class&gt;";
  appendValue(out, o.cls);
  out += "&lt;/upnp:class&gt;";
}

static const char* closeTag(const ObjRow& o) { return o.kind == 0 ? "&lt;/container&gt;" : "&lt;/item&gt;"; }

Fragment VeltroyStore::renderFragment(const ObjRow& o, bool ownParent, std::string_view body, bool marked) {
  Fragment fr;
  fr.parent = o.parentOid;
  fr.ownParent = ownParent;
  // The head and the closing tag carry no markers (the escaping drops control characters): only
  // the body is filtered, straight after the head.
  static const Filter kEverything;
  static const std::string kUrlMarker(1, '\x01');  // the URL base marker stays
  std::string& plain = fr.plain;
  plain.reserve(body.size() + o.oid.size() + o.parentOid.size() + o.title.size() + o.cls.size() + 256);
  renderHead(plain, o);
  const size_t head = plain.size();
  fr.urls = applyBody(plain, body, kEverything, kUrlMarker);
  plain += closeTag(o);
  if (marked) {
    fr.marked.reserve(head + body.size() + 24);
    fr.marked.assign(plain, 0, head);
    fr.marked += body;
    fr.marked += closeTag(o);
  }
  return fr;
}

char* writeFragment(char* d, const Fragment& fr, const std::string& urlText) {
  const char* p = fr.plain.data();
  const char* end = p + fr.plain.size();
  while (const char* m = static_cast<const char*>(memchr(p, '\x01', static_cast<size_t>(end - p)))) {
    memcpy(d, p, static_cast<size_t>(m - p));
    d += m - p;
    memcpy(d, urlText.data(), urlText.size());
    d += urlText.size();
    p = m + 1;
  }
  memcpy(d, p, static_cast<size_t>(end - p));
  return d + (end - p);
}

bool FragmentCache::find(uint64_t epoch, const std::vector<int>& orids, std::vector<Entry>& out) {
  out.assign(orids.size(), nullptr);
  if (epoch & 1) return false;
  std::vector<Map> old;  // freed after the lock is released
  std::lock_guard<std::mutex> g(mu_);
  old.swap(retired_);
  if (epoch_.load(std::memory_order_relaxed) != epoch) return false;
  for (size_t i = 0; i < orids.size(); ++i) {
    auto it = entries_.find(orids[i]);
    if (it != entries_.end()) {
      out[i] = it->second;
      continue;
    }
    // Found among the older half: it is in use, so it moves to the young half and survives the
    // next turnover.
    auto o = older_.find(orids[i]);
    if (o == older_.end()) continue;
    out[i] = o->second;
    add(orids[i], o->second, old);
  }
  return true;
}

static size_t sizeOf(const Fragment& fr) { return fr.marked.size() + fr.plain.size() + fr.parent.size(); }

void FragmentCache::keep(uint64_t epoch, const std::vector<std::pair<int, Entry>>& fresh) {
  if ((epoch & 1) || fresh.empty()) return;
  std::vector<Map> old;  // freed after the lock is released
  std::lock_guard<std::mutex> g(mu_);
  old.swap(retired_);
  if (epoch_.load(std::memory_order_relaxed) != epoch) return;
  for (auto& kv : fresh)
    if (admit(kv.first)) add(kv.first, kv.second, old);
}

bool FragmentCache::admit(int orid) {
  if (!secondShow_ || orid <= 0 || orid >= kMaxSeenRow) return true;
  const size_t word = static_cast<size_t>(orid) >> 6;
  const uint64_t bit = uint64_t{1} << (orid & 63);
  if (word >= seen_.size()) seen_.resize(word + 1, 0);
  seenAny_ = true;
  if (seen_[word] & bit) return true;
  seen_[word] |= bit;
  return false;
}

void FragmentCache::add(int orid, const Entry& fr, std::vector<Map>& freeLater) {
  size_t n = sizeOf(*fr);
  if (bytes_ + n > maxBytes_ / 2) {
    // A library larger than the cache: the young half becomes the older one, and the older one
    // is freed by the caller once the lock is released, so that no reader waits on tens of
    // thousands of frees.
    freeLater.emplace_back();
    freeLater.back().swap(older_);
    older_.swap(entries_);
    bytes_ = 0;
  }
  Entry& e = entries_[orid];
  if (e) bytes_ -= sizeOf(*e);  // shown before under another parent
  e = fr;
  bytes_ += n;
}

void FragmentCache::committing() {
  if (spare_) return;  // no rendered text changes: what is kept stays true before and after
  std::lock_guard<std::mutex> g(mu_);
  uint64_t e = epoch_.load(std::memory_order_relaxed);
  epoch_.store(e + ((e & 1) ? 2 : 1), std::memory_order_release);
  // The next reading call frees them: freeing some thousand fragments here, in the writer's commit,
  // cost an inserter beside eight readers several percent of its rate.
  for (Map* m : {&entries_, &older_}) {
    if (m->empty()) continue;
    retired_.emplace_back();
    retired_.back().swap(*m);
  }
  bytes_ = 0;
  if (seenAny_) std::fill(seen_.begin(), seen_.end(), 0);
  seenAny_ = false;
}

void FragmentCache::settled() {
  if (!(epoch_.load(std::memory_order_acquire) & 1)) return;
  std::lock_guard<std::mutex> g(mu_);
  epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void FragmentCache::watch(sqlite3* writer) {
  committing();
  sqlite3_commit_hook(
      writer,
      [](void* cache) {
        static_cast<FragmentCache*>(cache)->committing();
        return 0;  // the commit goes ahead
      },
      this);
}

}  // namespace veltroy
