// Byte-level pieces of HTTP framing that know nothing of sockets, records or text types,
// so that each can be driven one byte at a time by tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vxl_http_wire {

// Limits past which a message is refused and its connection closed. No legitimate UPnP
// message comes near them; a body at the limit, with its terminating zero byte, still fits
// the platform allocator's largest block (1,572,864 bytes).
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
constexpr std::size_t kMaxBodyBytes = 1572864 - 1;

// Feeds bytes to the CR LF CR LF detector (vxl::http1::ScanHeadEnd). `state` starts at 0 and
// survives between calls. Returns the index of the LF that completes the blank line, or -1.
// Bare LF line ends are not recognised (HTTPU peers may send them; the scan goes on past
// them), and CR CR LF CR LF is not a header end.
int FindHeaderEnd(int& state, const char* bytes, std::size_t length);

// Feeds body bytes to the chunked-body end detector. This only marks where the UPnP engine
// stops gathering; the body is then decoded by the shared grammar (vxl::http1::DecodeChunked). `state` starts at -1 for
// a new body and survives between calls. Returns 1 when the end of the chunked body lies within these bytes. A body
// that begins with "0\r\n" ends there (the state is then left at kChunkedEmptyBody); otherwise the body ends with CR LF
// "0" CR LF CR LF.
int FindChunkedEnd(int& state, const char* bytes, std::size_t length);
constexpr int kChunkedEmptyBody = 10;

// Drops an interim 1xx "Continue" response that is followed, in the same text, by the final
// response. Returns the text to parse: either the final response or `text` unchanged.
std::string_view SkipContinue(std::string_view text);

}  // namespace vxl_http_wire
