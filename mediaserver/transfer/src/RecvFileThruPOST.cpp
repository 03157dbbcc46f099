#include "RecvFileThruPOST.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <mutex>

#include "Access.h"
#include "PendingUploads.h"
#include "Request.h"
#include "SleepInhibitor.h"
#include "Text.h"
#include "TransferPresenter.h"
#include "dmsapp/DMSAppHelper.h"
#include "dmstransfer/RequestUri.h"

using namespace dmstransfer;

namespace {

std::atomic<int64_t> g_uploadLimit{0};

// Room left for `more` bytes at the target: under the cap and inside the free space.
bool HasRoom(const std::string& path, int64_t total, int64_t more) {
  const int64_t cap = g_uploadLimit.load();
  if (cap > 0 && total > cap) return false;
  struct statvfs fs {};
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  if (statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return true;  // unknown: let the write decide
  const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  return more <= free;
}

// "bytes 600-999/1000": the first number after the unit; -1 when malformed.
int64_t ResumeOffset(const std::string& value) {
  const size_t space = value.find(' ');
  if (space == std::string::npos) return -1;
  size_t i = space + 1;
  int64_t v = 0;
  size_t digits = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9' && digits < 18) {
    v = v * 10 + (value[i] - '0');
    ++i, ++digits;
  }
  if (digits == 0 || i >= value.size() || value[i] != '-') return -1;
  return v;
}

bool ContainsNoCase(const std::string& text, const char* word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

}  // namespace

void DMSTransferSetUploadLimit(int64_t bytes) { g_uploadLimit = bytes < 0 ? 0 : bytes; }
int64_t DMSTransferUploadLimit() { return g_uploadLimit.load(); }

RecvFileThruPOST::RecvFileThruPOST(int profileInstance, int profileId, int connectionId)
    : profileInstance_(profileInstance), connectionId_(connectionId), profileId_(profileId) {}

RecvFileThruPOST::~RecvFileThruPOST() {
  CancelTimer();
  if (fd_ >= 0) close(fd_);
  EndInhibit();
}

void RecvFileThruPOST::EndInhibit() {
  if (inhibiting_) SleepInhibitorRelease();
  inhibiting_ = false;
}

int RecvFileThruPOST::HandleHeader(const VXLHTTPRequestHead& request) {
  const int status = Accept(request);
  if (status == 0) return 1;
  if (status > 0) SendErrorResponse(profileId_, connectionId_, status);
  CancelTimer();
  return 0;
}

int RecvFileThruPOST::Accept(const VXLHTTPRequestHead& req) {
  // Only a client the access check lets in may write, and only to a pending upload target:
  // anything else would let any host on the network overwrite shared media.
  if (!ClientAllowed(req.peerIPAddress)) return 401;
  std::string decoded;
  if (DecodeRequestUri(req.url, &decoded) != UriCheck::Ok) return 403;
  ResolvedResource target;
  if (!ResolveResourceUrl(decoded, &target) || target.providerType != kImportProviderType) return 403;
  // A finished or abandoned upload takes no more writes.
  if (!IsPendingUpload(target.resId)) return 403;
  // The key a resuming POST is matched by, beside the engine's UTF-16 URL of the body callbacks.
  uri_ = ToWide(req.url);
  path_ = target.path;
  resId_ = target.resId;

  const std::string contentRange = req.contentRange.value_or("");
  FileTransferMapping earlier{};
  if (FindInstanceInMappingList(uri_.c_str(), &earlier)) {
    if (const int rc = TakeOver(earlier, req.contentRange ? contentRange : std::string("\x01"))) return rc;
  } else if (req.contentRange) {
    // Nothing to resume: only a range from the start is acceptable.
    if (!ContainsNoCase(contentRange, "bytes")) return 402;
    if (ResumeOffset(contentRange) != 0) return 409;
  }
  chunked_ = req.transferEncoding.has_value();
  if (req.contentLength > 0) expected_ = req.contentLength + position_;
  if (!HasRoom(path_, expected_, expected_ - position_)) {
    // Disk full or over the cap: the upload ends here and leaves no partial file.
    RemoveFile();  // gone before anyone hears of the interruption
    AbortUpload(path_, 1);
    return 507;
  }
  if (fd_ < 0) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return -1;
    // What lies past the resume offset is stale (a fresh upload starts at 0).
    if (ftruncate(fd_, position_) != 0) return -1;
  }
  RestartTempContManagerTimer();
  NotePendingUploadPosted(resId_);
  const int refused = NotifyUploadAccepted(path_, resId_, expected_);
  if (refused != 0) return refused >= 400 && refused <= 599 ? refused : 500;
  SleepInhibitorAcquire();
  inhibiting_ = true;
  if (req.expect) {
    Answer cont;
    cont.status = 100;
    SendAnswer(profileId_, connectionId_, cont, false);
  }
  return 0;
}

int RecvFileThruPOST::TakeOver(const FileTransferMapping& earlier, const std::string& contentRange) {
  auto* old = static_cast<RecvFileThruPOST*>(earlier.handler);
  if (contentRange == "\x01") return 416;
  if (!ContainsNoCase(contentRange, "bytes")) return 402;
  const int64_t offset = ResumeOffset(contentRange);
  // The earlier upload must hold exactly the bytes before the offset: a gap or an overlap
  // would leave a corrupted file. Its file is gone when its body ended short. The bytes written
  // are the measure, not the size stored in the presenter, which nothing keeps up to date
  // while the body arrives.
  const int64_t have = old->fd_ >= 0 ? old->position_ : 0;
  if (offset < 0 || offset != have) return 409;
  old->takenOver_ = true;
  old->CancelTimer();
  old->CloseConnection();
  fd_ = old->fd_;  // the file goes on from here
  old->fd_ = -1;
  old->EndInhibit();
  if (!ScheduleHandlerRemoval(u"REMOVE_EXIST_SERVER", earlier.connectionId)) return -1;
  position_ = offset;
  return 0;
}

int RecvFileThruPOST::WritePiece(const unsigned char* bytes, int count) {
  if (count <= 0 || (!chunked_ && position_ + count > expected_)) return 400;
  if (!HasRoom(path_, position_ + count, count)) return 507;
  if (fd_ < 0) return 500;
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(fd_, bytes + done, static_cast<size_t>(count - done), position_ + done);
    if (n <= 0) return n < 0 && (errno == ENOSPC || errno == EDQUOT) ? 507 : 500;
    done += n;
  }
  position_ += count;
  return 0;
}

int RecvFileThruPOST::HandlePayload(int profileId, int connectionId, int http11, int count, int, const VXLChar* url,
                                    const unsigned char* bytes, int last) {
  if (profileId != profileId_ || connectionId != connectionId_ || url == nullptr || uri_ != url || takenOver_ ||
      completed_) {
    return 0;
  }
  if (count > 0) {
    if (const int status = WritePiece(bytes, count)) {
      // Past the announced length, disk full or a failed write: the upload ends without its
      // partial file, and the client hears why. The engine ends the connection after the
      // answer, dropping what the client still sends.
      CancelTimer();
      RemoveFile();
      AbortUpload(path_, 1);
      SendErrorResponse(profileId_, connectionId_, status);
      EndInhibit();
      completed_ = true;  // reported; the later close reports nothing more
      return 0;
    }
    PostUploadProgress(path_, resId_, count);
  }
  if (last == 0) {
    RestartTempContManagerTimer();
    return 1;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (position_ < expected_) {
    // Ended short: the transaction time-out reports the interruption later; a new POST of
    // the same resource may still start it again.
    RemoveFile();
    return 0;
  }
  CancelTimer();
  completed_ = true;
  EndInhibit();
  CompleteUpload(path_);
  Answer ok;
  ok.status = 200;
  ok.http11 = http11 != 0;
  ok.contentLength = "0";
  SendAnswer(profileId_, connectionId_, ok, true);
  return 1;
}

int RecvFileThruPOST::SendResponse(int) {
  Answer ok;
  ok.status = 200;
  ok.contentLength = "0";
  ok.connection = "close";
  SendAnswer(profileId_, connectionId_, ok, true);
  return 1;
}

int RecvFileThruPOST::HandleSocketClosed(int, int connectionId) {
  CancelTimer();
  if (!completed_ && !takenOver_) {
    RemoveFile();  // gone before anyone hears of the interruption
    AbortUpload(path_, 1);
    completed_ = true;
  }
  EndInhibit();
  CloseConnection();
  return ScheduleHandlerRemoval(u"POST_SOCKET_CLOSED", connectionId) ? 1 : 0;
}

void RecvFileThruPOST::CloseConnection() {
  if (profileId_ >= 0) VXLHTTPStopHTTPProfile(profileId_);
  profileId_ = -1;
}

void RecvFileThruPOST::RemoveFile() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
}

void RecvFileThruPOST::CancelTimer() {
  if (timer_ >= 0) DMSAppCancelTimer(timer_);
  timer_ = -1;
}

bool RecvFileThruPOST::RestartTempContManagerTimer() {
  CancelTimer();
  const std::string name = "RecvFileThruPostTimer" + std::to_string(profileInstance_) + std::to_string(profileId_) +
                           std::to_string(connectionId_);
  std::u16string wide = ToWide(name);
  VXLString timerName(wide.c_str());
  const int id = DMSAppCreateTimer(&timerName);
  if (id < 0) return false;
  if (DMSAppStartTimer(id, kTransactionTimeoutMs, &RecvFileThruPOST::POSTTransactionTimeout, this) == 0) return false;
  timer_ = id;
  return true;
}

void RecvFileThruPOST::POSTTransactionTimeout(int timerId, void* value, int) {
  // The handler may have gone meanwhile: act only on a registered one whose timer this is.
  auto* self = static_cast<RecvFileThruPOST*>(value);
  TransferServerLock lock;
  if (!IsRegisteredHandler(self) || self->timer_ != timerId) return;
  self->timer_ = -1;
  if (self->profileId_ >= 0) self->CloseConnection();
  self->RemoveFile();
  if (!self->completed_ && !self->takenOver_) {
    AbortUpload(self->path_, 0);
    self->completed_ = true;
  }
  self->EndInhibit();
  ScheduleHandlerRemoval(u"POST_TIMEOUT", self->connectionId_);
}
