#include <vxl/http/HTTPData.h>

#include <cstring>

#include "http_clock.h"
#include "text_adapter.h"

using namespace vxl_http;

HTTPData::HTTPData(int socket, std::uint32_t address, int port)
    : socket(socket), peerAddress(address), peerPort(port), createdMs(MonotonicMs()) {
  m_first.next = &m_last;
  m_last.prev = &m_first;
}

HTTPData::HTTPData(int socket) : HTTPData(socket, 0, 0) {}

HTTPData::~HTTPData() {
  RemoveAllPieces();
  delete body;
  delete header;
}

int HTTPData::AddPiece(const char* bytes, int length, int kind) {
  if (bytes == nullptr || length < 1) return 0;
  char* copy = static_cast<char*>(VXLMemAllocMA(length + 1));
  if (copy == nullptr) return 0;
  HTTPDataPiece* piece = new HTTPDataPiece;
  std::memcpy(copy, bytes, static_cast<std::size_t>(length));
  copy[length] = 0;
  piece->kind = kind;
  piece->length = length;
  piece->bytes = copy;
  piece->prev = m_last.prev;
  piece->next = &m_last;
  m_last.prev->next = piece;
  m_last.prev = piece;
  if (kind == 1)
    bodyBytes += length;
  else
    headerBytes += length;
  return 1;
}

void HTTPData::RemovePieces(bool headerOnly) {
  HTTPDataPiece* piece = m_first.next;
  while (piece != &m_last) {
    HTTPDataPiece* next = piece->next;
    if (!headerOnly || piece->kind == 0) {
      piece->prev->next = piece->next;
      piece->next->prev = piece->prev;
      VXLMemFree(piece->bytes);
      delete piece;
    }
    piece = next;
  }
}

void HTTPData::RemoveHeaderPieces() { RemovePieces(true); }
void HTTPData::RemoveAllPieces() { RemovePieces(false); }

void HTTPData::AssembleHeader() {
  std::string joined;
  joined.reserve(static_cast<std::size_t>(headerBytes) + 1);
  for (HTTPDataPiece* piece = m_first.next; piece != &m_last && piece->kind == 0; piece = piece->next) {
    joined.append(piece->bytes, static_cast<std::size_t>(piece->length));
  }
  RemoveHeaderPieces();
  delete header;
  header = Utf8ToText(joined.c_str());
}

std::string HTTPData::JoinBodyBytes() const {
  std::string joined;
  joined.reserve(static_cast<std::size_t>(bodyBytes) + 1);
  for (const HTTPDataPiece* piece = m_first.next; piece != &m_last; piece = piece->next) {
    if (piece->kind == 1) joined.append(piece->bytes, static_cast<std::size_t>(piece->length));
  }
  return joined;
}

void HTTPData::AssembleBody() {
  const std::string joined = JoinBodyBytes();
  RemoveAllPieces();
  delete body;
  body = Utf8ToText(joined.c_str());
}

void HTTPData::ReplaceBody(const std::string& bytes) {
  RemoveAllPieces();
  bodyBytes = 0;
  if (!bytes.empty()) AddPiece(bytes.data(), static_cast<int>(bytes.size()), 1);
}

// ---- HTTPChunked ----

HTTPChunked::HTTPChunked() = default;

HTTPChunked::~HTTPChunked() {
  VXLMemFree(buffer);
  buffer = nullptr;
  capacity = chunkSize = readPosition = held = phase = dataFlag = 0;
  crlfConsumed = 1;
}

bool HTTPChunked::EnsureBuffer() {
  if (buffer != nullptr) return true;
  buffer = static_cast<char*>(VXLMemAllocMA(kBufferBytes));
  if (buffer == nullptr) return false;
  capacity = kBufferBytes;
  return true;
}

// ---- SendPacket ----

SendPacket::SendPacket(int socket, VXLString* packet, int length, VXLSocketAddress* destination)
    : socket(socket), length(length), packet(packet), destination(destination) {}

SendPacket::~SendPacket() {
  delete packet;
  VXLMemFree(destination);
}
