// The access check of the HTTP servers, the client-record conversion and the small rules the
// observer applies (user-agent names, media kinds, file counts).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "Internal.h"

namespace brannock {

ClientInfo* ClientInfoFromCPInfo(const CPInfo* r) {
  ClientInfo* c = new ClientInfo();
  c->setIpaddrA(r->getIpaddrA());
  c->setIpaddrB(r->getIpaddrB());
  c->setIpaddrC(r->getIpaddrC());
  c->setIpaddrD(r->getIpaddrD());
  c->setPort(r->getPort());
  c->setUserAgentName(r->getUserAgent());
  c->setMacAddress(r->getMacAddress());
  c->setNickname(r->getNickname());
  c->setAccessibility(r->getAccessibility() == 0 ? ACCESS_ALLOWED : ACCESS_DENIED);
  return c;
}

std::u16string UserAgentName(const std::u16string& ua) {
  if (ua.size() > 5) {
    size_t xal = ua.find(u"XAL_");
    if (xal != std::u16string::npos) {
      size_t under = ua.find(u'_', xal + 4);
      if (under != std::u16string::npos) {
        size_t end = ua.find(u"/1.0", under + 1);
        if (end != std::u16string::npos) return ua.substr(under + 1, std::min<size_t>(end - under - 1, 299));
      }
    }
  }
  return ua;
}

MediaType MediaTypeOfClass(const char* cls) {
  if (TextContains(cls, "item.audio")) return MEDIA_TYPE_AUDIO;
  if (TextContains(cls, "item.image")) return MEDIA_TYPE_IMAGE;
  if (TextContains(cls, "item.video")) return MEDIA_TYPE_VIDEO;
  if (TextContains(cls, "container")) return MEDIA_TYPE_CONTAINER;
  return MEDIA_TYPE_NONE;
}

namespace {

std::atomic<long> g_walks{0};

// Entries below an open folder. Symbolic links count as entries and are never followed, so a
// link loop cannot recurse; paths are built as strings, not in fixed buffers. The entry's type
// comes from the folder's listing where the file system gives it (a stat per file was half the
// walk's cost).
int CountBelow(int dirFd) {
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return 0;
  }
  ++g_walks;
  int count = 0;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder) {
      ++count;
      continue;
    }
    int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) count += CountBelow(sub);
  }
  closedir(dir);
  return count;
}

}  // namespace

long CountFilesWalks() { return g_walks; }

int CountFiles(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return 1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : CountBelow(fd);
}

int DMSObserver::CheckClientAccess(HTTPClientRecord client) {
  return OnClientAccess(client.address, client.mac, client.userAgent, client.port);
}

int DMSObserver::OnClientAccess(uint32_t address, const VXLString* mac, const VXLString* userAgent, int port) {
  if (!presenter || !mac || !mac->GetBuffer() || mac->GetLength() < 12) return 0;
  const char16_t* macText = mac->GetBuffer();
  if (TextEqual(macText, u"00-00-00-00-00-00")) return 0;
  CPInfo record;
  const int octets[4] = {static_cast<int>(address & 0xff), static_cast<int>((address >> 8) & 0xff),
                         static_cast<int>((address >> 16) & 0xff), static_cast<int>((address >> 24) & 0xff)};
  record.setIpaddrA(octets[0]);
  record.setIpaddrB(octets[1]);
  record.setIpaddrC(octets[2]);
  record.setIpaddrD(octets[3]);
  record.setPort(port);
  std::u16string name;
  if (userAgent && userAgent->GetBuffer()) {
    name = UserAgentName(userAgent->GetBuffer());
    record.setUserAgent(name.c_str());
  }
  record.setMacAddress(macText);
  // A known client coming back as it was stored needs neither a lookup nor a write: the answer
  // is its stored access, as below.
  const uint64_t generation = Veltroy::accessListGeneration();
  {
    std::lock_guard<std::mutex> lock(knownMu);
    for (const KnownClient& k : knownClients) {
      if (k.generation != generation || k.mac != macText) continue;
      if (std::equal(std::begin(octets), std::end(octets), std::begin(k.octets)) && (port == 0 || port == k.port) &&
          (name.empty() || name == k.userAgent)) {
        return k.accessibility == 0 ? 1 : 0;
      }
      break;
    }
  }
  std::unique_ptr<CPInfo, void (*)(CPInfo*)> stored(presenter->findClient(macText), [](CPInfo* c) {
    if (c) c->freeThis();
  });
  if (!stored) {
    // Decided on this request: with new devices allowed by policy, the first request is served
    // (a TV that does not retry would otherwise wait for the next announcement).
    bool allowed = presenter->getDefaultAllowed();
    record.setAccessibility(allowed ? 0 : 1);
    allowed = presenter->addClient(&record) != ACL_REFUSED && allowed;
    std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(&record));
    PostClient(manager, EV_NEW_CLIENT, info.get());
    return allowed ? 1 : 0;
  }
  record.setAccessibility(stored->getAccessibility());
  record.setNickname(stored->getNickname());
  // Port 0 tells none (a control or eventing request, from a fresh source port each time): the
  // stored one stays, and a known client's action costs no write to the access list.
  if (port == 0) {
    port = stored->getPort();
    record.setPort(port);
  }
  int result = stored->getAccessibility() == 0 ? 1 : 0;
  bool changed = false;
  if (octets[0] != stored->getIpaddrA() || octets[1] != stored->getIpaddrB() || octets[2] != stored->getIpaddrC() ||
      octets[3] != stored->getIpaddrD() || port != stored->getPort()) {
    presenter->changeIPAddress(macText, octets[0], octets[1], octets[2], octets[3], port);
    changed = true;
  }
  const char16_t* old = stored->getUserAgent() ? stored->getUserAgent() : u"";
  if (!name.empty() && name != old) {
    presenter->changeUserAgent(macText, name.c_str());
    changed = true;
  }
  if (changed) {
    std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(&record));
    PostClient(manager, EV_CLIENT_CHANGED, info.get());
  } else {
    // Kept only as read, unchanged: a change made here raised the generation, and the next
    // request reads the record again.
    KnownClient k;
    k.mac = macText;
    k.generation = generation;
    std::copy(std::begin(octets), std::end(octets), std::begin(k.octets));
    k.port = stored->getPort();
    k.userAgent = old;
    k.accessibility = stored->getAccessibility();
    std::lock_guard<std::mutex> lock(knownMu);
    knownClients.erase(
        std::remove_if(knownClients.begin(), knownClients.end(),
                       [&](const KnownClient& c) { return c.mac == k.mac || c.generation != generation; }),
        knownClients.end());
    if (knownClients.size() >= kMaxKnownClients) knownClients.erase(knownClients.begin());
    knownClients.push_back(std::move(k));
  }
  return result;
}

}  // namespace brannock
