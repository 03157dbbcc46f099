// What arrives from the other side of a proxy or presence link: the link's end and
// notifications. Implemented by the client core, the transport manager and the proxy wrapper.
#pragma once

#include <memory>

#include "zrx/Message.h"

class ZRX_Proxy_Listener {
 public:
  virtual ~ZRX_Proxy_Listener() = default;
  // The link to the other side has ended (reason 0 from the links themselves).
  virtual void handle_closed(int reason) = 0;
  // A notification or unsolicited request; the listener may take the message by moving it out,
  // otherwise the caller frees it after the call.
  virtual void handle_notify_message(std::unique_ptr<ZRX_Message>& message) = 0;
};

// Dotted IPv4 text: 7 to 15 characters, four groups of 1 to 3 digits, each at most 255
// (leading zeros allowed).
inline bool isValidIPv4(const char* text) {
  if (!text) return false;
  size_t n = 0;
  while (text[n] != '\0' && n < 16) ++n;
  if (n < 7 || n > 15) return false;
  int groups = 0, digits = 0, value = 0;
  for (size_t i = 0; i <= n; ++i) {
    char c = text[i];
    if (c == '.' || c == '\0') {
      if (digits == 0 || value > 255) return false;
      ++groups;
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return groups == 4;
}
