/*
 * Turns the media server's events into text lines on one output stream and converts the event
 * strings between UTF-16 and UTF-8. Handlers build their text first and pass it to line or
 * progress, which lock mu_ themselves; mu_ is not recursive, so no handler may hold it across
 * those calls. Scan and shutdown handlers also set flags under mu_ and notify cv_, which is what
 * waitScanCompleted and waitStopped sleep on. They print before they set the flag, so a woken
 * waiter finds the line already written.
 */
#include "Console.h"

#include <chrono>
#include <cstdio>
#include <fstream>

namespace console {

std::string utf8(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      // Looking at p[1] stays inside the string, since at worst it is the terminating zero.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The leading bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. 0 marks a byte
    // that cannot begin a sequence.
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // One bad byte is replaced and skipped, so decoding picks up again at the next byte. A text
    // cut off after E2 82 yields two replacement characters.
    if (n == 0 || i + n > text.size()) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte: for E2 82 AC it is 0x0F, leaving 2, and
    // the loop then makes 0x82 and 0x20AC.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Searching back from position 0 can match only at the start, so a "[PC]" further on in the name
// does not count.
std::string shownName(const std::string& name) { return name.rfind("[PC]", 0) == 0 ? name : "[PC]" + name; }

std::string address(ClientInfo* c) {
  // A device allowed by its MAC before it asked for anything has no address yet.
  if ((c->getIpaddrA() | c->getIpaddrB() | c->getIpaddrC() | c->getIpaddrD()) == 0) return "not seen yet";
  char addr[64];
  std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", c->getIpaddrA(), c->getIpaddrB(), c->getIpaddrC(), c->getIpaddrD());
  return addr;
}

namespace {

std::string client(ClientInfo* c) {
  std::string s = address(c);
  if (c->getMacAddress()) s += " (" + utf8(c->getMacAddress()) + ")";
  if (c->getUserAgentName() && *c->getUserAgentName()) s += " \"" + utf8(c->getUserAgentName()) + "\"";
  return s;
}

std::string upload(UploadInfo* u) {
  char sizes[64];
  std::snprintf(sizes, sizeof sizes, " %d/%d bytes", u->getUploadSize(), u->getTotalSize());
  const std::string from = utf8(u->getCpName());
  return utf8(u->getFilepath()) + sizes + (from.empty() ? "" : " from " + from);
}

}  // namespace

void Printer::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // A progress line on a terminal has no newline yet; without this one the text would be appended
  // to it.
  if (inProgress_) std::fputs("\n", out_);
  inProgress_ = false;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

// A true result uses up the time slot, so the caller must then show something. Scan and upload
// progress share the slot: after a line at 1000 ms, one at 1249 ms is dropped and one at 1250 ms
// is shown.
bool Printer::progressDue() {
  const auto now = clock_();
  if (progressShown_ && now - progressAt_ < kProgressGap) return false;
  progressShown_ = true;
  progressAt_ = now;
  return true;
}

// On a terminal the progress line is rewritten in place; elsewhere (a log, CI) it is a line.
// Either way a few a second: a scan reports every file. Called with the lock held.
void Printer::showProgress(const std::string& text) {
  if (terminal_) {
    // Clearing to the end of the line keeps the tail of a longer previous text from showing.
    std::fprintf(out_, "\r\033[K%s", text.c_str());
    inProgress_ = true;
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void Printer::progress(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (progressDue()) showProgress(text);
}

void Printer::onStarted() { line("[server] started"); }
void Printer::onStopped() {
  line("[server] stopped");
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}
void Printer::onFriendlyNameChanged(const char16_t* name) { line("[server] friendly name: " + shownName(utf8(name))); }

// A device seen for the first time counts as changed, as its stored address is still empty. Names
// accumulate, so a user agent alternating A, B, A is news only twice; of addresses only the latest
// is kept.
bool Printer::remember(ClientInfo* c) {
  const std::string mac = utf8(c->getMacAddress()), at = address(c);
  const std::string name = c->getUserAgentName() ? utf8(c->getUserAgentName()) : std::string();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = shown_.find(mac);
  if (it == shown_.end()) {
    // Bounds the memory by forgetting every device at once; a known device is then reported as
    // changed once more.
    if (shown_.size() >= kMaxDevices) shown_.clear();
    it = shown_.emplace(mac, Shown()).first;
  }
  Shown& s = it->second;
  bool changed = false;
  if (s.address != at) {
    s.address = at;
    changed = true;
  }
  if (!name.empty() && s.names.insert(name).second) changed = true;
  return changed;
}

void Printer::onNewClientAccessed(ClientInfo* info) {
  // The result is ignored because a new client is printed regardless; recording it keeps a
  // following change event with the same data silent.
  remember(info);
  if (info->getAccessibility() == ACCESS_ALLOWED) {
    line("[client] new: " + client(info));
  } else {
    line("[client] new: " + client(info) + " - denied; type \"allow " + utf8(info->getMacAddress()) +
         "\" to let it see the shared media");
  }
}
void Printer::onClientInfoChanged(ClientInfo* info) {
  if (remember(info)) line("[client] changed: " + client(info));
}
void Printer::onClientAllowed(ClientInfo* info) {
  remember(info);
  line("[client] allowed: " + client(info));
}
void Printer::onClientDenied(ClientInfo* info) {
  remember(info);
  line("[client] denied: " + client(info));
}

void Printer::onScanStarted(ScanningInfo* info) {
  const std::string folder = utf8(info->getFolderPath());
  {
    std::lock_guard<std::mutex> lock(mu_);
    scanning_ = true;
    scanFolder_ = folder;
    // Below zero, so that a first count of 0 still passes the check for a rising count.
    scanShown_ = -1;
  }
  line("[scan] started" + (folder.empty() ? std::string() : ": " + folder));
}
void Printer::onScanProgressChanged(ScanningInfo* info) {
  const std::string folder = utf8(info->getFolderPath());
  const int count = info->getScanCount();
  char text[96];
  std::snprintf(text, sizeof text, "[scan] %d of %d files", count, info->getTotalFileNumber());
  // progressDue comes last in the condition below, so that a stale event does not use up the time
  // slot of a valid one.
  std::lock_guard<std::mutex> lock(mu_);
  // A late event of an earlier folder, or a count below one shown already, would run the counter
  // backwards.
  if (folder != scanFolder_ || count <= scanShown_ || !progressDue()) return;
  scanShown_ = count;
  showProgress(text + (folder.empty() ? std::string() : "  " + folder));
}
void Printer::followHostLog(const std::string& path) {
  // Opened at its end, so the position is the current size; a log that cannot be opened is
  // followed from its beginning.
  std::ifstream in(path, std::ios::ate);
  std::lock_guard<std::mutex> lock(mu_);
  hostLog_ = path;
  hostLogRead_ = in ? static_cast<long long>(in.tellg()) : 0;
}

std::vector<std::string> Printer::unreadFolders() {
  static const std::string kSaid = "[Scan] cannot read ";
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  if (hostLog_.empty()) return out;
  std::ifstream in(hostLog_);
  in.seekg(hostLogRead_);
  std::string l;
  // Whole lines only: one being written is read at the next look.
  while (in && std::getline(in, l) && !in.eof()) {
    // The 1 is for the newline that getline removed; without it the next look would start too
    // early.
    hostLogRead_ += static_cast<long long>(l.size()) + 1;
    // At most 50 lines are returned per look. Those beyond are still counted as read and do not
    // turn up later.
    if (l.rfind(kSaid, 0) == 0 && out.size() < 50) out.push_back("[scan] cannot read " + l.substr(kSaid.size()));
  }
  return out;
}

void Printer::onScanCompleted(ScanningInfo* info) {
  // The scanner wrote them before it reported the end.
  for (const std::string& l : unreadFolders()) line(l);
  char text[96];
  std::snprintf(text, sizeof text, "[scan] completed: %d files", info->getTotalFileNumber());
  // Printed before scanDone_ is set, so a summary written by the woken thread follows it.
  line(text);
  std::lock_guard<std::mutex> lock(mu_);
  scanning_ = false;
  scanDone_ = true;
  lastTotal_ = info->getTotalFileNumber();
  cv_.notify_all();
}
void Printer::onShareFolderAdded(const char16_t* folder) { line("[share] added: " + utf8(folder)); }
void Printer::onShareFolderRemoved(const char16_t* folder) { line("[share] removed: " + utf8(folder)); }

void Printer::onUploadStarted(UploadInfo* info) { line("[upload] started: " + upload(info)); }
void Printer::onUploadProgressChanged(UploadInfo* info) { progress("[upload] " + upload(info)); }
void Printer::onUploadCompleted(UploadInfo* info) { line("[upload] completed: " + upload(info)); }
void Printer::onUploadInterrupted(UploadInfo* info) { line("[upload] interrupted: " + upload(info)); }
void Printer::onUploadFolderChanged(UploadInfo* info) { line("[upload] folder: " + utf8(info->getFilepath())); }

// During a scan every file is a media-added event: those only count (the progress line shows
// them); outside a scan each is a line.
void Printer::media(const char* what, MediaInfo* info) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first letter tells "added" from "removed" and "updated". Additions are counted outside
    // scans too.
    if (what[0] == 'a') ++mediaAdded_;
    if (scanning_) return;
  }
  line(std::string("[media] ") + what + ": " + utf8(info->getFilepath()));
}
void Printer::onMediaAdded(MediaInfo* info) { media("added", info); }
void Printer::onMediaRemoved(MediaInfo* info) { media("removed", info); }
void Printer::onMediaUpdated(MediaInfo* info) { media("updated", info); }

bool Printer::waitScanCompleted() {
  std::unique_lock<std::mutex> lock(mu_);
  // scanDone_ is never reset, so a scan completed before this call ends the wait at once. It also
  // wins over an interrupt that arrives together with it.
  cv_.wait(lock, [this] { return scanDone_ || gone_ || interrupted_; });
  return scanDone_;
}

void Printer::waitStopped() {
  std::unique_lock<std::mutex> lock(mu_);
  // Bounded, since the event may not come; the caller is not told which way the wait ended.
  cv_.wait_for(lock, std::chrono::seconds(3), [this] { return stopped_ || gone_; });
}

void Printer::interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

void Printer::hostGone() {
  std::lock_guard<std::mutex> lock(mu_);
  // Releases both waits, as no further event can be expected from the host.
  gone_ = true;
  cv_.notify_all();
}

}  // namespace console
