#include "SendFileThruGet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Access.h"
#include "Request.h"
#include "SleepInhibitor.h"
#include "Text.h"
#include "TransferPresenter.h"
#include "dmsapp/DMSAppHelper.h"
#include "dmstransfer/RequestUri.h"

using namespace dmstransfer;

namespace {

// The address of our interface that serves the peer: what the stack learnt of the peer, else the
// IPv4 literal the client itself put in Host (it reached us there), else the loopback address.
std::string LocalAddressFor(const std::string& peer, const std::string& host) {
  std::u16string peerWide = ToWide(peer);
  std::unique_ptr<VXLString> local(DMSAppGetInterfaceAddress(peerWide.c_str()));
  if (local && local->GetLength() > 0) return ToUtf8(local->GetBuffer());
  const std::string name = host.substr(0, host.find(':'));
  in_addr parsed{};
  if (inet_pton(AF_INET, name.c_str(), &parsed) == 1) return name;
  return "127.0.0.1";
}

}  // namespace

SendFileThruGet::SendFileThruGet(int profileId, int connectionId)
    : profileId_(profileId), connectionId_(connectionId) {}

SendFileThruGet::~SendFileThruGet() { Finish(); }

void SendFileThruGet::Finish() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (inhibiting_) {
    SleepInhibitorRelease();
    inhibiting_ = false;
  }
  finished_ = true;
}

int SendFileThruGet::HandleHeader(const VXLHTTPRequestHead& request) {
  bool head = false;
  const int status = Prepare(request, &head);
  if (status > 0) {
    Finish();
    SendErrorResponse(profileId_, connectionId_, status);
    return 0;
  }
  if (status < 0) {
    Finish();
    return 0;
  }
  if (head) Finish();
  return 1;
}

int SendFileThruGet::Prepare(const VXLHTTPRequestHead& req, bool* head) {
  *head = req.method == 2;
  const std::string& peer = req.peerIPAddress;
  if (!ClientAllowed(peer)) return 401;

  GetRequest request;
  request.http11 = req.protocol != 0;
  request.hasHost = req.host && !req.host->empty();
  request.headers = req.otherHeaders;
  std::vector<ByteRange> ranges;
  if (const int rc = CheckRequestHead(request, &ranges)) return rc;

  std::string uri;
  if (DecodeRequestUri(req.url, &uri) != UriCheck::Ok) return 400;

  ResourceInfo resource;
  ResolvedResource found;
  std::string path;
  MarkedUrl marked;
  const bool composite = ParseMarkedUrl(uri, &marked);
  if (composite) {
    resource.profile = marked.profile;
    resource.durationText = marked.duration;
    if (!marked.subtitle.empty()) {
      const std::string captionUrl = "http://" + LocalAddressFor(peer, req.host.value_or("")) + ":" +
                                     std::to_string(DMSAppGetStreamingPort()) + "/SubtitleProvider/" + marked.subtitle;
      resource.captionUrl = captionUrl;
      if (uri.size() >= 4 &&
          (uri.compare(uri.size() - 4, 4, ".smi") == 0 || uri.compare(uri.size() - 4, 4, ".SMI") == 0)) {
        uri = captionUrl;  // the subtitle itself is asked for: resolve its own URL
      }
    }
  }
  if (composite && !marked.resId.empty() && uri.find("/SubtitleProvider/") == std::string::npos) {
    if (!ResourcePathById(marked.resId, &path)) return 404;
    resource.mimeType = marked.mimeType.empty() ? "image/jpeg" : marked.mimeType;
  } else {
    if (!ResolveResourceUrl(uri, &found)) return 404;
    if (found.providerType == kImportProviderType) return 404;  // upload targets are written, not read
    path = found.path;
    resource.mimeType = found.mimeType;
  }
  if (path.empty() || resource.mimeType.empty()) return 400;
  if (!IsSafeHeaderValue(resource.mimeType)) return 400;
  if (!composite) {
    resource.dlnaFeatures = std::move(found.dlnaFeatures);
    resource.durationMs = found.durationMs;
  }

  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return errno == ENOENT || errno == ENOTDIR ? 404 : 503;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 503;
  // The indexed path may have become a link to anything the server can read: only what an
  // item's resource may be is sent.
  if (!MayServeOpened(fd_, found.folder)) return 404;

  if (const int rc = CheckTransferMode(request.headers, resource.mimeType)) return rc;
  const int rc = PlanResponse(request, resource, static_cast<int64_t>(st.st_size), ranges, &plan_);
  if (rc != 0) return rc;

  Answer answer;
  answer.status = plan_.status;
  answer.http11 = plan_.http11;
  answer.contentType = plan_.contentType;
  if (plan_.contentLength >= 0) answer.contentLength = std::to_string(plan_.contentLength);
  answer.connection = "close";
  answer.extra = plan_.extra;
  if (*head || plan_.contentLength == 0) {
    // No body to follow (HEAD, or an empty file): the head is the whole answer.
    SendAnswer(profileId_, connectionId_, answer, true);
    *head = true;
    return 0;
  }
  if (SendAnswer(profileId_, connectionId_, answer, false) != 0) return -1;
  SleepInhibitorAcquire();
  inhibiting_ = true;
  return 0;
}

bool SendFileThruGet::QueueNext() {
  while (piece_ < plan_.body.size()) {
    const BodyPiece& p = plan_.body[piece_];
    const bool lastPiece = piece_ + 1 == plan_.body.size();
    if (!literalSent_ && !p.literal.empty()) {
      const int last = lastPiece && p.count == 0 ? 1 : 0;
      const int rc =
          VXLHTTPSendPacket(profileId_, connectionId_, reinterpret_cast<const unsigned char*>(p.literal.data()),
                            static_cast<int>(p.literal.size()), last);
      if (rc != 0) return false;  // queue full (sent again on the next send-ready) or gone
    }
    literalSent_ = true;
    if (sentOfPiece_ < p.count) {
      const int64_t left = p.count - sentOfPiece_;
      const int count = static_cast<int>(left < kPieceSize ? left : kPieceSize);
      const int last = lastPiece && count == left ? 1 : 0;
      if (VXLHTTPSendFilePiece(profileId_, connectionId_, fd_, p.offset + sentOfPiece_, count, last) != 0) return false;
      sentOfPiece_ += count;
      if (sentOfPiece_ < p.count) return true;
    }
    ++piece_;
    literalSent_ = false;
    sentOfPiece_ = 0;
    if (!p.literal.empty() || p.count > 0) return true;
  }
  // An empty body (a zero-byte file) still needs the closing mark.
  if (!finished_) VXLHTTPSendPacket(profileId_, connectionId_, nullptr, 0, 1);
  Finish();
  return false;
}

int SendFileThruGet::SendResponse(int) {
  if (finished_ || fd_ < 0) return 1;
  // Keep a few pieces queued: the engine reports each one sent, and one more is queued then.
  for (int i = 0; i < kPiecesInFlight && !finished_; ++i) {
    if (!QueueNext()) break;
    if (piece_ >= plan_.body.size()) {
      Finish();  // everything is queued; the engine holds its own copy of the descriptor
      break;
    }
  }
  return 1;
}

int SendFileThruGet::HandleSocketClosed(int, int connectionId) {
  Finish();
  return ScheduleHandlerRemoval(u"GET_SOCKET_CLOSED", connectionId) ? 1 : 0;
}
