#include <vxl/http/HTTPTCP.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <vxl/VXLInstance.h>
#include <vxl/http/HTTPUtility.h>
#include <vxl/http1/Http1.h>
#include <vxl/http_protocol/http_wire.h>

#include "http_clock.h"
#include "text_adapter.h"

using namespace vxl_http;
namespace text = vxl_http_text;
namespace wire = vxl_http_wire;

// ---- HTTPManager ----

namespace {
VXLInstance<HTTPManager> g_httpManager;
}

HTTPManager::HTTPManager() {
  m_head.next = &m_tail;
  m_tail.prev = &m_head;
}

HTTPManager* HTTPManager::GetInstance() {
  return g_httpManager.Get([] { return new HTTPManager(); });
}

void HTTPManager::DestroyInstance() { g_httpManager.Destroy(); }

HTTPManager::~HTTPManager() {
  CloseAll();
  while (m_head.next != &m_tail) Unlink(m_head.next);
}

void HTTPManager::CloseAll() {
  // Only connection records own their socket; a UDP record names its server's socket, which
  // the server closes itself (closing it here could hit a number already reused).
  for (HTTPDatalink* link = m_head.next; link != &m_tail; link = link->next) {
    if (link->data->transport == VXL_TRANSPORT_TCP && link->data->socket != -1) VXLCloseSocket(link->data->socket);
  }
}

void HTTPManager::Unlink(HTTPDatalink* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  std::unique_ptr<HTTPDatalink> owned(link);  // the registry owned the node and its record
  --m_count;
}

HTTPData* HTTPManager::FindBySocket(int socket) {
  for (HTTPDatalink* link = m_head.next; link != &m_tail; link = link->next) {
    if (link->data->socket == socket) return link->data.get();
  }
  return nullptr;
}

HTTPData* HTTPManager::FindByPeer(std::uint32_t address, int port, int socket) {
  if (address == 0 || port == 0) return nullptr;
  for (HTTPDatalink* link = m_head.next; link != &m_tail; link = link->next) {
    const HTTPData* d = link->data.get();
    if (d->transport == VXL_TRANSPORT_TCP || (socket != -1 && d->socket != socket)) continue;
    if (d->peerAddress == address && d->peerPort == port) return link->data.get();
  }
  return nullptr;
}

void HTTPManager::AddData(HTTPDatalink* entry) {
  if (entry == nullptr) return;
  entry->prev = &m_head;
  entry->next = m_head.next;
  m_head.next->prev = entry;
  m_head.next = entry;
  ++m_count;
}

void HTTPManager::RemoveData(HTTPData* data) {
  if (data == nullptr) return;
  for (HTTPDatalink* link = m_head.next; link != &m_tail; link = link->next) {
    if (link->data.get() == data) {
      Unlink(link);
      return;
    }
  }
  for (HTTPDatalink* link = m_head.next; link != &m_tail; link = link->next) {
    const HTTPData* d = link->data.get();
    if (d->socket == data->socket && d->peerAddress == data->peerAddress && d->peerPort == data->peerPort) {
      Unlink(link);
      return;
    }
  }
}

void HTTPManager::RemoveBySocket(int socket) {
  for (HTTPDatalink* link = m_head.next; link != &m_tail; link = link->next) {
    if (link->data->socket == socket) {
      Unlink(link);
      return;
    }
  }
}

void HTTPManager::ExpireUdp(std::int64_t nowMs, std::int64_t maxAgeMs, int maxPending) {
  int pending = 0;
  for (HTTPDatalink* link = m_head.next; link != &m_tail;) {
    HTTPDatalink* next = link->next;
    if (link->data->transport != VXL_TRANSPORT_TCP) {
      if (nowMs - link->data->createdMs > maxAgeMs)
        Unlink(link);
      else
        ++pending;
    }
    link = next;
  }
  // Newest records are at the front: drop from the back.
  for (HTTPDatalink* link = m_tail.prev; link != &m_head && pending > maxPending;) {
    HTTPDatalink* prev = link->prev;
    if (link->data->transport != VXL_TRANSPORT_TCP) {
      Unlink(link);
      --pending;
    }
    link = prev;
  }
}

// ---- HTTPTCP ----

namespace {

// Receives of one read event stop here; the limits refuse the message anyway.
constexpr std::size_t kMaxGather = wire::kMaxHeaderBytes + wire::kMaxBodyBytes + 8192;

// What became of bytes offered to a record's body.
enum class Taken { kOk, kTooLarge, kMalformed, kTooSlow, kHeadTooLarge };

int Refuse(HTTPData* data, int* error, Taken why = Taken::kTooLarge) {
  HTTPManager::GetInstance()->RemoveData(data);
  if (why == Taken::kTooSlow) {
    if (error) *error = VXL_HTTP_ERROR_TIMED_OUT;
    VXLDebugPrint(2, u"[HTTPTCP::ExtractHTTPDataMA] Request head not complete in time, dropped\n");
    return 0;
  }
  if (why == Taken::kHeadTooLarge) {
    // A request head past the limit is refused as the streaming port refuses one: 400.
    if (error) *error = VXL_HTTP_ERROR_MALFORMED;
    VXLDebugPrint(2, u"[HTTPTCP::ExtractHTTPDataMA] Request head exceeds the size limit, dropped\n");
    return 0;
  }
  if (why == Taken::kMalformed) {
    if (error) *error = VXL_HTTP_ERROR_MALFORMED;
    VXLDebugPrint(2, u"[HTTPTCP::ExtractHTTPDataMA] Malformed chunked body, dropped\n");
    return 0;
  }
  if (error) *error = VXL_HTTP_ERROR_TOO_LARGE;
  VXLDebugPrint(2, u"[HTTPTCP::ExtractHTTPDataMA] Message exceeds the size limit, dropped\n");
  return 0;
}

// False when the gathered body breaks the chunked grammar.
bool CompleteChunked(HTTPData* data, int state) {
  if (data->chunkEndState == wire::kChunkedEmptyBody) {
    // The body began with the last chunk: the message is complete without a body.
    data->RemoveAllPieces();
    data->bodyBytes = 0;
    data->body.reset();
    data->state = VXL_PARSE_BODY;
    data->bodyKind = VXL_BODY_NONE;
    return true;
  }
  bool malformed = false;
  HTTPTCP::DecodeChunkedBody(data, &malformed);
  data->state = state;
  return !malformed;
}

int DecideBodyKind(HTTPData* data, int client, int headerEndIndex) {
  const text::View header = View(data->header.get());
  if (text::IsChunked(header)) return VXL_BODY_CHUNKED;
  if (data->contentLength > 0) return VXL_BODY_CONTENT_LENGTH;
  if (!client) return VXL_BODY_NONE;
  // A client response with Connection: close and no length reads until the peer closes, but
  // only when body bytes came with the header and the status may carry a body.
  if (text::FindNoCase(header, u"connection: close") == text::npos) return VXL_BODY_NONE;
  if (!(headerEndIndex + 16 < data->totalBytes)) return VXL_BODY_NONE;
  for (const char16_t* status :
       {u"HTTP/1.0 1", u"HTTP/1.1 1", u"HTTP/1.0 204", u"HTTP/1.1 204", u"HTTP/1.0 304", u"HTTP/1.1 304"}) {
    if (text::FindNoCase(header, status) != text::npos) return VXL_BODY_NONE;
  }
  return VXL_BODY_UNTIL_CLOSE;
}

// Body bytes arrived: add them and see whether the body is complete.
Taken TakeBody(HTTPData* data, const char* bytes, std::size_t length, int completeState) {
  if (static_cast<std::size_t>(data->bodyBytes) + length > wire::kMaxBodyBytes) return Taken::kTooLarge;
  data->AddPiece(bytes, static_cast<int>(length), 1);
  switch (data->bodyKind) {
    case VXL_BODY_CHUNKED:
      if (HTTPUtility::IdentifyEndOfChunkedPacket(data, bytes, static_cast<int>(length)) == 1 &&
          !CompleteChunked(data, completeState))
        return Taken::kMalformed;
      break;
    case VXL_BODY_UNTIL_CLOSE:
      break;
    default:
      if (data->bodyBytes >= data->contentLength) {
        data->AssembleBody();
        data->state = completeState;
        // Bytes after a header that announced no body are taken as the body.
        if (data->contentLength == 0) data->bodyKind = VXL_BODY_UNANNOUNCED;
      }
      break;
  }
  return Taken::kOk;
}

}  // namespace

int HTTPTCP::ReadAvailableMA(int socket, std::string& gathered, int* error) {
  constexpr std::size_t kStep = 4095;
  // Received on the stack and copied: a small request then costs a small allocation. Growing
  // the gathered bytes by a whole step first made every request allocate over 1 KiB, which
  // has malloc sweep its free lists each time (a tenth of a busy socket thread).
  char buffer[kStep];
  while (gathered.size() < kMaxGather) {
    const int received = VXLSocketRecv(socket, buffer, static_cast<int>(kStep), 0);
    if (received > 0) gathered.append(buffer, static_cast<std::size_t>(received));
    if (received < 1) {
      if (error) *error = VXLGetSocketError();
      break;
    }
    // A short read took what had arrived: asking again would only be told "would block". Bytes
    // that come later bring the next read event (the receive re-enabled it).
    if (received < static_cast<int>(kStep)) break;
  }
  return gathered.empty() ? 0 : 1;
}

int HTTPTCP::ExtractHTTPDataMA(int socket, int client, HTTPData** out, int* error) {
  VXLSocketAddress peer{};
  if (!VXLSocketGetPeerName(socket, &peer)) return 0;
  std::string gathered;
  if (!ReadAvailableMA(socket, gathered, error)) return 0;
  return ProcessReceived(socket, peer.address, static_cast<int>(peer.port), std::move(gathered), client, out, error);
}

int HTTPTCP::ProcessReceived(int socket, std::uint32_t address, int port, std::string bytes, int client, HTTPData** out,
                             int* error) {
  if (bytes.empty()) return 0;
  const std::size_t received = bytes.size();
  // A NUL would end the text early when the bytes are decoded.
  std::replace(bytes.begin(), bytes.end(), '\0', '\n');

  HTTPManager* manager = HTTPManager::GetInstance();
  HTTPData* data = manager->FindBySocket(socket);
  if (data != nullptr && (data->state == VXL_PARSE_DONE_LATER || data->state == VXL_PARSE_DONE_AT_ONCE)) {
    manager->RemoveData(data);  // complete but never handed on: the next message replaces it
    data = nullptr;
  }
  if (data == nullptr) {
    auto link = std::make_unique<HTTPDatalink>(std::make_unique<HTTPData>(socket));
    data = link->data.get();
    manager->AddData(link.release());  // the registry owns the node from here
  }
  data->totalBytes = static_cast<int>(std::min<std::size_t>(data->totalBytes + received, INT32_MAX));
  if (!client) {
    data->serverSide = 1;
    // Each byte resets the socket monitor's silence clock, so a head that trickles in needs a
    // deadline of its own, or a few slow peers hold every slot.
    if (data->state == VXL_PARSE_HEADER && MonotonicMs() - data->createdMs >= HTTPTCP::kHeadDeadlineMs)
      return Refuse(data, error, Taken::kTooSlow);
  }
  data->peerAddress = address;
  data->peerPort = port;

  const std::string_view rest = wire::SkipContinue(bytes);

  if (data->state == VXL_PARSE_HEADER) {
    if (!client) {
      // A request head with bare-LF line ends never shows CR LF CR LF: it gets 400 at its
      // first bare LF instead of waiting for the socket monitor.
      int scan = data->headerEndState;
      if (vxl::http1::ScanHeadEnd(scan, rest.data(), rest.size()).kind == vxl::http1::HeadScan::kBareLine)
        return Refuse(data, error, Taken::kMalformed);
    }
    const int end = HTTPUtility::IdentifyHeaderEnd(data, rest.data(), static_cast<int>(rest.size()));
    const std::size_t headerPart = end < 0 ? rest.size() : static_cast<std::size_t>(end) + 1;
    if (static_cast<std::size_t>(data->headerBytes) + headerPart > wire::kMaxHeaderBytes)
      return Refuse(data, error, client ? Taken::kTooLarge : Taken::kHeadTooLarge);
    data->AddPiece(rest.data(), static_cast<int>(headerPart), 0);
    if (end >= 0) {
      data->state = VXL_PARSE_BODY;
      data->AssembleHeader();
      data->contentLength = HTTPUtility::get_header_size(data->header.get());
      if (data->contentLength > static_cast<std::int64_t>(wire::kMaxBodyBytes)) return Refuse(data, error);
      data->bodyKind = DecideBodyKind(data, client, end);
      if (client && (data->bodyKind == VXL_BODY_NONE || data->bodyKind == VXL_BODY_UNTIL_CLOSE)) {
        data->state = VXL_PARSE_NO_LENGTH;
        VXLDebugPrint(1, u"[HTTPTCP::ExtractHTTPDataMA] Content length is zero so no HTTP Data \n");
      }
      if (headerPart < rest.size()) {
        const Taken taken = TakeBody(data, rest.data() + headerPart, rest.size() - headerPart, VXL_PARSE_DONE_AT_ONCE);
        if (taken != Taken::kOk) return Refuse(data, error, taken);
      }
    }
  } else {
    const Taken taken = TakeBody(data, rest.data(), rest.size(), VXL_PARSE_DONE_LATER);
    if (taken != Taken::kOk) return Refuse(data, error, taken);
  }
  data->transport = VXL_TRANSPORT_TCP;
  if (out) *out = data;
  return 1;
}

bool HTTPTCP::IsComplete(HTTPData* data, int client) {
  if (data == nullptr) return false;
  if (data->bodyKind == VXL_BODY_NONE && data->state == VXL_PARSE_BODY) {
    data->state = VXL_PARSE_DONE_LATER;
    return true;
  }
  if (data->bodyKind != VXL_BODY_NONE && (data->state == VXL_PARSE_DONE_LATER || data->state == VXL_PARSE_DONE_AT_ONCE))
    return true;
  return client && data->bodyKind == VXL_BODY_NONE && data->state == VXL_PARSE_NO_LENGTH;
}

bool HTTPTCP::DecodeChunkedBody(HTTPData* data, bool* malformed) {
  std::string decoded;
  const vxl::http1::Decoded result = vxl::http1::DecodeChunked(data->TakeBodyBytes(), decoded);
  if (malformed) *malformed = result == vxl::http1::Decoded::kMalformed;
  data->body.reset();
  if (result != vxl::http1::Decoded::kComplete) {
    // A chunk cut short: the message goes on without body text.
    data->RemoveAllPieces();
    data->bodyBytes = 0;
    return false;
  }
  data->ReplaceBody(decoded);
  data->AssembleBody();
  return true;
}

HTTPData* HTTPTCP::CompleteOnClose(int socket) {
  HTTPData* data = HTTPManager::GetInstance()->FindBySocket(socket);
  if (data == nullptr || data->bodyKind != VXL_BODY_UNTIL_CLOSE) return nullptr;
  data->AssembleBody();
  data->state = VXL_PARSE_DONE_LATER;
  data->transport = VXL_TRANSPORT_TCP;
  return data;
}

HTTPInfo* HTTPTCP::CreateHTTPInfo(HTTPData* data) {
  if (data == nullptr) return nullptr;
  auto info = std::make_unique<HTTPInfo>();
  info->SetSocket(data->socket);
  info->SetPeerAddress(data->peerAddress);
  VXLString* mac = HTTPInfo::LookupMacAddress(info->GetIPAddress());
  info->SetMacAddress(mac ? mac : std::make_unique<VXLString>().release());  // SetMacAddress adopts it
  info->SetPort(data->peerPort);
  info->SetBodyKind(data->bodyKind);
  // The record is removed just below: its texts move over instead of being copied.
  info->SetHeader(std::move(data->header));
  info->SetTransportKind(data->transport);
  if (data->bodyKind != VXL_BODY_NONE && data->body != nullptr) info->SetBody(std::move(data->body));
  HTTPManager::GetInstance()->RemoveData(data);

  const text::RequestLine line = text::ParseRequestLine(View(info->GetHeader()));
  if (info->GetHeader() == nullptr || !line.ok) return nullptr;
  info->SetUserAgent(HTTPUtility::GetUserAgentHeader(info->GetHeader()));
  info->SetHttpVersion(line.version);
  const std::unique_ptr<VXLString> path = NewText(line.path);
  VXLUrlDecodeInPlace(path.get());
  if (path->GetLength() > 0 && path->Compare(u"/") != 0) info->SetPath(path.get());
  info->SetDlnaVersion(text::DlnaVersion(View(info->GetHeader())));
  // Every connection serves one request, whatever its Connection header or version says.
  info->SetConnectionClose(1);
  info->SetMethod(line.method);
  return info.release();  // the caller owns the message
}
