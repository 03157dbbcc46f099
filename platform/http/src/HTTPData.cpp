/*
 * Gathers the bytes of one HTTP message as pieces tagged header (kind 0) or body (kind 1), then
 * joins and decodes them into text. Callers add header pieces, assemble the header, then do the
 * same for the body; assembling consumes the pieces but leaves the byte counters standing. The
 * chunk buffer and outgoing packet types manage their own raw memory.
 */
#include <vxl/http/HTTPData.h>

#include <algorithm>
#include <cstring>

#include "http_clock.h"
#include "text_adapter.h"

using namespace vxl_http;

HTTPData::HTTPData(int socket, std::uint32_t address, int port)
    : socket(socket), peerAddress(address), peerPort(port), createdMs(MonotonicMs()) {}

HTTPData::HTTPData(int socket) : HTTPData(socket, 0, 0) {}

HTTPData::~HTTPData() = default;

int HTTPData::AddPiece(const char* bytes, int length, int kind) {
  // Null or empty input adds no piece and leaves both counters as they were.
  if (bytes == nullptr || length < 1) return 0;
  m_pieces.push_back(HTTPDataPiece{kind, std::string(bytes, static_cast<std::size_t>(length))});
  if (kind == 1)
    bodyBytes += length;
  else
    headerBytes += length;
  return 1;
}

void HTTPData::RemovePieces(bool headerOnly) {
  if (!headerOnly) {
    m_pieces.clear();
    return;
  }
  m_pieces.erase(std::remove_if(m_pieces.begin(), m_pieces.end(), [](const HTTPDataPiece& p) { return p.kind == 0; }),
                 m_pieces.end());
}

void HTTPData::RemoveHeaderPieces() { RemovePieces(true); }
void HTTPData::RemoveAllPieces() { RemovePieces(false); }

void HTTPData::AssembleHeader() {
  std::string joined;
  joined.reserve(static_cast<std::size_t>(headerBytes) + 1);
  for (const HTTPDataPiece& piece : m_pieces) {
    // Only the leading run of header pieces is joined, yet the removal below drops every kind 0
    // piece.
    if (piece.kind != 0) break;
    joined.append(piece.bytes);
  }
  RemoveHeaderPieces();
  header = Utf8ToText(joined.c_str());
}

std::string HTTPData::TakeBodyBytes() {
  // The usual small request brings its body in one piece: it moves out whole.
  if (m_pieces.size() == 1 && m_pieces.front().kind == 1) return std::move(m_pieces.front().bytes);
  std::string joined;
  joined.reserve(static_cast<std::size_t>(bodyBytes) + 1);
  for (const HTTPDataPiece& piece : m_pieces) {
    if (piece.kind == 1) joined.append(piece.bytes);
  }
  return joined;
}

void HTTPData::AssembleBody() {
  const std::string joined = TakeBodyBytes();
  RemoveAllPieces();
  body = Utf8ToText(joined.c_str());
}

void HTTPData::ReplaceBody(const std::string& bytes) {
  RemoveAllPieces();
  // Clearing pieces does not reset the counter: replacing 10 bytes with 4 would otherwise count
  // 14.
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
  // On failure capacity is untouched, so a later call can try again.
  if (buffer == nullptr) return false;
  capacity = kBufferBytes;
  return true;
}

// ---- SendPacket ----

SendPacket::SendPacket(int socket, VXLString* packet, int length, VXLSocketAddress* destination)
    : socket(socket), length(length), packet(packet), destination(destination) {}

// The packet takes ownership of destination, which must therefore come from the matching VXL
// allocator.
SendPacket::~SendPacket() { VXLMemFree(destination); }
