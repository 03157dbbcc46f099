// Fuzz target: the same bytes go through the SearchCriteria and SortCriteria parser and become
// the title of an item whose DIDL-Lite is rendered.
// Checked: every value reaches SQL as a bound parameter and the SQL the parser builds is valid
// (SQLite prepares it over the presenter's tables); the DIDL-Lite answer is escaped once as a
// whole and parses as XML once unescaped.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "Criteria.h"
#include "presenter/Veltroy.h"

namespace {

veltroy::PropRef Resolve(const std::string& n) {
  veltroy::PropRef r;
  if (n == "dc:title" || n == "upnp:class" || n == "@id") {
    r.kind = veltroy::PropRef::Column;
    r.column = n == "dc:title" ? "o.title" : n == "upnp:class" ? "o.class" : "o.oid";
  } else if (n == "upnp:artist" || n == "res@size") {
    r.kind = veltroy::PropRef::Props;
    r.infoIds = n == "res@size" ? std::vector<int>{805} : std::vector<int>{105, 106};
    r.numeric = n == "res@size";
  }
  return r;
}

// The tables the generated SQL reads, in memory, for preparing it.
sqlite3* SchemaDb() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d,
                 "CREATE TABLE objects(orid INTEGER PRIMARY KEY, oid TEXT, parent INT, kind INT,"
                 " class TEXT, title TEXT, ref INT);"
                 "CREATE TABLE props(set_id INT, entry INT, info INT, parent INT, attr INT, "
                 "res INT, value TEXT, PRIMARY KEY(set_id, entry)) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void CheckPrepares(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(SchemaDb(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    fprintf(stderr, "invalid SQL: %s\n%s\n", sql.c_str(), sqlite3_errmsg(SchemaDb()));
    abort();
  }
  sqlite3_finalize(st);
}

void Criteria(const std::string& text) {
  veltroy::SqlPart part;
  int rc = veltroy::buildSearchSql(text.c_str(), Resolve, part);
  if (rc != 0 && rc != 708) abort();
  if (rc == 0) {
    size_t marks = 0;
    for (char c : part.sql) marks += c == '?';
    if (marks != part.binds.size()) abort();  // a value inlined into the SQL text
    CheckPrepares("SELECT 1 FROM objects o WHERE " + part.sql);
  }
  std::string order;
  rc = veltroy::buildSortSql(text.c_str(), Resolve, order);
  if (rc != 0 && rc != 709) abort();
  if (rc == 0 && !order.empty()) CheckPrepares("SELECT 1 FROM objects o ORDER BY " + order);
}

Veltroy* Presenter() {
  static Veltroy* v = [] {
    char tmpl[] = "/tmp/veltroy-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    static std::string dir = tmpl;
    Veltroy::SetDatabasePath((dir + "/presenter.db").c_str());
    atexit([] {
      Veltroy::DestroyInstance();
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    });
    return Veltroy::GetInstance();
  }();
  return v;
}

// Reverses the answer's outer escaping; false on a '&' that starts no entity.
bool UnescapeOnce(const std::string& in, std::string& out) {
  static const char* ents[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out.push_back(in[i]);
      continue;
    }
    bool known = false;
    for (auto& e : ents)
      if (in.compare(i, strlen(e[0]), e[0]) == 0) {
        out += e[1];
        i += strlen(e[0]) - 1;
        known = true;
        break;
      }
    if (!known) return false;
  }
  return true;
}

void Didl(const std::string& title) {
  Veltroy* v = Presenter();
  Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
  new Property(v->titlePropertyId, title.c_str(), -1, root, 0);
  new Property(v->classPropertyId, "object.item.audioItem", -1, root, 0);
  new Property(v->tagPropertyId, title.c_str(), -1, root, 0);
  QLMObject parent("0", 0, nullptr, nullptr, nullptr, -1, 1);
  QLMObject* o = new QLMObject("fz", 1, root, nullptr, &parent, -1, 1);
  if (v->AddObj(o, 0, 1) != 0) abort();
  int orid = o->orid;
  o->freeThis();
  QLMString* xml = nullptr;
  if (v->BrowseMetadataXML("http://127.0.0.1:9000", "fz", "*", &xml) != 0) abort();
  std::string answer(xml->buffer, xml->length), x;
  QLMStringFree(xml);
  if (answer.find('<') != std::string::npos || !UnescapeOnce(answer, x)) abort();
  std::string doc =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
      "xmlns:xal=\"urn:schemas-vesk-org:metadata-1-0/xal/\">" +
      x + "</DIDL-Lite>";
  pugi::xml_document d;
  if (!d.load_string(doc.c_str(), pugi::parse_default | pugi::parse_ws_pcdata) || !d.child("DIDL-Lite").child("item")) {
    fprintf(stderr, "DIDL-Lite not well-formed: %s\n", doc.c_str());
    abort();
  }
  if (v->DelObjByORID(orid) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // callers hand over C strings
  Criteria(text);
  Didl(text);
  return 0;
}
