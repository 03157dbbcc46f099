// DIDL-Lite rendering. An item's body (every element after dc:title and upnp:class) is cached
// with markers so that a Filter and the URL base can be applied in one pass:
//   \x01                      the URL base
//   \x02 name \x03 ... \x04   an optional top-level element
//   \x05 name \x03 ... \x06   an optional attribute ("res@size")
// The store keeps a body in a compact form (see packBody).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BodyCodec.h"
#include "Store.h"
#include "Text.h"

namespace veltroy {

namespace {

struct Node {
  int entry, info, parent, attr, res;
  bool hasValue;
  std::string value;
  std::vector<int> kids;  // indexes into the node vector
};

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

std::string VeltroyStore::resourceUrl(int resId) {
  Stmt st = q("SELECT provider, path, url FROM res WHERE id = ?");
  st.bind(1, resId);
  if (!st.row()) return std::string();
  const ProvDef* p = prov(st.i(0));
  if (!p) return std::string();
  std::string path = st.str(1), url = st.str(2);
  std::string name;
  if (!url.empty()) {
    if (url[0] == '>') return std::string();  // upload placeholder: no URL yet
    size_t n = url.size();
    if (n >= 6 && url.compare(n - 6, 6, ".ALBUM") == 0)
      name = std::to_string(resId - 1) + ".ALBUM";  // read back as resource N + 1
    else
      name = url;
  } else {
    name = std::to_string(resId);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size())
      name += path.substr(dot);
  }
  std::string out = "\x01/";
  appendUrlEscaped(out, p->name.c_str());
  out += '/';
  appendUrlEscaped(out, name.c_str());
  return out;
}

// A body is written as the Result text carries it, escaped once more, at once: escaping a whole
// rendered body again cost a fifth of a first Browse.
static void resultValue(std::string& out, const std::string& v);

// `known` turns false when a row's definition is unknown: such a body is not stored, since a later
// definition would show the row.
static void renderNode(VeltroyStore& st, std::string& out, std::vector<Node>& nodes, int idx, bool top, bool& known) {
  Node& n = nodes[static_cast<size_t>(idx)];
  const InfoDef* d = st.info(n.info);
  if (!d) known = false;
  if (!d || !d->flag('F')) return;
  const std::string& name = d->qnameText;
  // Appended piece by piece: a page renders thousands of these.
  if (top) {
    out += '\x02';
    out += name;
    out += '\x03';
  }
  out += "&lt;";
  out += name;
  for (int k : n.kids) {
    Node& a = nodes[static_cast<size_t>(k)];
    if (!a.attr || (!a.hasValue && a.res < 0)) continue;
    const InfoDef* ad = st.info(a.info);
    if (!ad) known = false;
    if (!ad || !ad->flag('F')) continue;
    const std::string& attrName = ad->qnameText;
    out += '\x05';
    out += name;
    out += '@';
    out += attrName;
    out += "\x03 ";
    out += attrName;
    out += "=&quot;";
    if (a.hasValue)
      resultValue(out, a.value);
    else
      out += st.resourceUrl(a.res);  // URL-escaped: nothing for the Result text to escape
    out += "&quot;";
    out += '\x06';
  }
  out += "&gt;";
  if (n.hasValue)
    resultValue(out, n.value);
  else if (n.res >= 0)
    out += st.resourceUrl(n.res);
  for (int k : n.kids)
    if (!nodes[static_cast<size_t>(k)].attr) renderNode(st, out, nodes, k, false, known);
  out += "&lt;/";
  out += name;
  out += "&gt;";
  if (top) out += '\x04';
}

// The body from one set's property rows, in entry order.
static std::string renderRows(VeltroyStore& st, std::vector<Node>& nodes, int titleId, int classId, bool& known) {
  // The rows come in entry order, so a parent is found by binary search.
  std::vector<int> tops;
  for (size_t i = 0; i < nodes.size(); ++i) {
    int parent = nodes[i].parent;
    auto it =
        std::lower_bound(nodes.begin(), nodes.end(), parent, [](const Node& x, int entry) { return x.entry < entry; });
    if (parent != 0 && it != nodes.end() && it->entry == parent)
      it->kids.push_back(static_cast<int>(i));
    else
      tops.push_back(static_cast<int>(i));
  }
  // Sized once for about what the elements take: grown append by append, a body cost as many
  // allocations as its doublings.
  size_t size = 0;
  for (const Node& n : nodes) size += n.value.size() + 96;
  std::string out;
  out.reserve(size);
  for (int t : tops) {
    int info = nodes[static_cast<size_t>(t)].info;
    if (info == titleId || info == classId) continue;  // from the row
    if (nodes[static_cast<size_t>(t)].attr) continue;
    renderNode(st, out, nodes, t, true, known);
  }
  return out;
}

static Node readNode(Stmt& st, int first) {
  return Node{st.i(first),
              st.i(first + 1),
              st.i(first + 2),
              st.i(first + 3),
              st.isNull(first + 4) ? -1 : st.i(first + 4),
              !st.isNull(first + 5),
              st.str(first + 5),
              {}};
}

static std::string renderSet(VeltroyStore& st, std::vector<Node>& nodes) {
  bool known = true;
  return renderRows(st, nodes, st.v->titlePropertyId, st.v->classPropertyId, known);
}

// The body as the store keeps it: its compact form (BodyCodec.h), or the body itself where that is
// shorter and cannot be taken for a packed form.
std::string packBody(const std::string& body) {
  std::string packed;
  packed.reserve(body.size() / 2 + 16);
  encodeCompactBody(packed, body.data(), body.size());
  const bool readsBack = body.empty() || (body[0] != kPackedBody && body[0] != kCompactBody);
  return packed.size() < body.size() || !readsBack ? packed : body;
}

// A store of layout 5 or older may still hold a body without its outer escaping (first byte
// kPackedBody) until its upgrade; a body that does not decode is shown empty.
std::string unpackBody(const char* stored, size_t n) {
  std::string body;
  if (n == 0) return body;
  if (stored[0] == kCompactBody) {
    decodeCompactBody(body, stored, n);
  } else if (stored[0] == kPackedBody) {
    body.reserve(n + n / 4);
    appendEntityEscaped(body, stored + 1, n - 1);
  } else {
    body.assign(stored, n);
  }
  return body;
}

// Stores a set's body; one that shows rows of unknown definitions is left to be rendered from the
// rows at each Browse.
// `fresh`: the object has no body row yet.
static bool storeBody(VeltroyStore& st, int setId, std::vector<Node>& nodes, bool fresh) {
  bool known = true;
  const std::string body = renderRows(st, nodes, st.v->titlePropertyId, st.v->classPropertyId, known);
  if (!known) {
    st.bodiesPending = true;
    return st.q("DELETE FROM bodies WHERE orid = ?").bind(1, setId).exec() &&
           st.q("INSERT OR IGNORE INTO bodies_pending(orid) VALUES(?)").bind(1, setId).exec();
  }
  if (st.bodiesPending && !st.q("DELETE FROM bodies_pending WHERE orid = ?").bind(1, setId).exec()) return false;
  // Keyed by the object's place: the row it replaces is found by its id.
  if (!fresh && !st.q("DELETE FROM bodies WHERE orid = ?").bind(1, setId).exec()) return false;
  return st
      .q("INSERT INTO bodies(parent, kind, title, orid, body, oid, class, restricted) "
         "SELECT parent, kind, IFNULL(title, ''), orid, ?2, oid, class, restricted FROM objects WHERE orid = ?1")
      .bind(1, setId)
      .bindBlob(2, packBody(body))
      .exec();
}

bool VeltroyStore::writePendingBodies() {
  if (!bodiesPending) return true;
  std::vector<int> sets;
  {
    Stmt st = q("SELECT orid FROM bodies_pending");
    while (st.row()) sets.push_back(st.i(0));
    if (!st.finished()) return false;
  }
  for (int set : sets)
    if (!writeBody(set)) return false;
  return true;
}

bool VeltroyStore::writeBody(int setId) {
  std::vector<Node> nodes;
  {
    Stmt st = q("SELECT entry, info, parent, attr, res, value FROM props WHERE set_id = ? ORDER BY entry");
    st.bind(1, setId);
    while (st.row()) nodes.push_back(readNode(st, 0));
    if (!st.finished()) return false;
  }
  return storeBody(*this, setId, nodes, false);
}

bool VeltroyStore::writeFreshBody(int setId, const std::vector<Flat>& rows) {
  std::vector<Node> nodes;
  nodes.reserve(rows.size());
  for (const Flat& f : rows) {  // in entry order, as the rows are numbered
    const char* value = f.node->getValue();
    nodes.push_back(Node{f.entry,
                         f.node->getPropInfoId(),
                         f.parent,
                         f.node->getAttrFlag(),
                         f.node->getResId(),
                         value != nullptr,
                         value ? std::string(value) : std::string(),
                         {}});
  }
  return storeBody(*this, setId, nodes, true);
}

bool VeltroyStore::fillBodies() {
  // Every set's rows in one pass over the key; objects without rows get an empty body.
  Stmt st =
      q("SELECT o.orid, p.entry, p.info, p.parent, p.attr, p.res, p.value FROM objects o "
        "LEFT JOIN props p ON p.set_id = o.orid WHERE o.ref IS NULL ORDER BY o.orid, p.entry");
  std::vector<Node> nodes;
  int set = 0;
  auto flush = [&] {
    bool ok = set == 0 || storeBody(*this, set, nodes, true);
    nodes.clear();
    return ok;
  };
  while (st.row()) {
    int s = st.i(0);
    if (s != set && !flush()) return false;
    set = s;
    if (!st.isNull(1)) nodes.push_back(readNode(st, 1));
  }
  return st.finished() && flush();
}

bool VeltroyStore::renderBodies(const std::string& setList, std::vector<std::pair<int, std::string>>& out) {
  {
    Stmt st = q("SELECT orid, body FROM bodies WHERE orid IN (SELECT value FROM json_each(?)) ORDER BY orid");
    st.bindStatic(1, setList.c_str());
    while (st.row()) out.emplace_back(st.i(0), unpackBody(st, 1));
    if (!st.finished()) return false;
  }
  const size_t stored = out.size();  // sorted by set
  // The sets without a stored body (a body whose write failed): from their rows.
  std::string unstored;
  if (stored == 0) {
    unstored = setList;
  } else {
    unstored = "[";
    for (const char* p = setList.c_str(); *p;) {
      char* end = nullptr;
      const long set = std::strtol(p, &end, 10);
      if (end == p) {
        ++p;  // '[', ',', ']' or a space
        continue;
      }
      p = end;
      if (findById(out, static_cast<int>(set), stored)) continue;
      if (unstored.size() > 1) unstored += ',';
      unstored.append(std::to_string(set));
    }
    unstored += ']';
    if (unstored.size() == 2) return true;
  }
  // Every set's rows in one pass over the key, a set after another.
  Stmt st =
      q("SELECT set_id, entry, info, parent, attr, res, value FROM props "
        "WHERE set_id IN (SELECT value FROM json_each(?)) ORDER BY set_id, entry");
  st.bindStatic(1, unstored.c_str());
  std::vector<Node> nodes;
  int set = 0;
  auto flush = [&] {
    if (!nodes.empty() && !findById(out, set, stored)) out.emplace_back(set, renderSet(*this, nodes));
    nodes.clear();
  };
  while (st.row()) {
    int s = st.i(0);
    if (s != set) {
      flush();
      set = s;
    }
    nodes.push_back(readNode(st, 1));
  }
  flush();
  if (!st.finished()) return false;
  // Both runs are sorted by set: one merge.
  std::inplace_merge(
      out.begin(), out.begin() + static_cast<std::ptrdiff_t>(stored), out.end(),
      [](const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) { return a.first < b.first; });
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

size_t applyBody(std::string& out, const std::string& body, const Filter& f, const std::string& urlText) {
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
      std::string name = body.substr(i + 1, e - i - 1);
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
static bool plainText(const std::string& v) {
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7F || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  return true;
}

// A value as the Result text carries it: escaped for XML, then escaped again as SOAP text.
static void appendValue(std::string& out, const std::string& v) {
  if (plainText(v)) {
    out += v;
    return;
  }
  std::string xml;
  appendXmlEscaped(xml, v);
  appendEntityEscaped(out, xml.data(), xml.size());
}

static void resultValue(std::string& out, const std::string& v) { appendValue(out, v); }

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

Fragment VeltroyStore::renderFragment(const ObjRow& o, bool ownParent, const std::string& body, bool marked) {
  Fragment fr;
  fr.parent = o.parentOid;
  fr.ownParent = ownParent;
  // The marked form is built in memory this thread uses again, unless the fragment keeps it.
  thread_local std::string scratch;
  std::string& m = marked ? fr.marked : scratch;
  m.clear();
  m.reserve(body.size() + o.oid.size() + o.parentOid.size() + o.title.size() + o.cls.size() + 256);
  renderHead(m, o);
  m += body;
  m += closeTag(o);
  fr.plain.reserve(m.size());
  fr.urls = applyBody(fr.plain, m, Filter(), std::string(1, '\x01'));  // the URL base marker stays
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
