// The control point's message rules, free of sockets and timers so that each can be tested on
// its own and fuzzed: reading SSDP announcements and search responses, the subscription
// replies, the header checks of an unicast GENA event, SOAP action replies and faults, and the
// handler-id range.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cprules {

using Text = std::u16string;
using View = std::u16string_view;
using Pairs = std::vector<std::pair<Text, Text>>;

// Case-insensitive (ASCII) search; npos when absent.
std::size_t FindNoCase(View text, View what, std::size_t from = 0);
bool ContainsNoCase(View text, View what);

// UPnP's default announcement lifetime, used when an announcement carries no readable max-age.
constexpr int kDefaultMaxAge = 1800;
// Descriptions larger than this are refused before they are parsed.
constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;

// "uuid:..." from the USN line: through the first ':' and up to "::" or the end of the line.
// Empty when there is no USN line, no ':' or no end of line.
Text UdnFromUsn(View header);
// The decimal after "max-age" and "=" of the Cache-Control line; kDefaultMaxAge when the line,
// the directive, the '=' or the digits are missing, or the value is out of range.
int MaxAgeSeconds(View header);
// LOCATION text (leading blanks dropped, cut at a control character or "::"); empty when none.
Text LocationOf(View header);
struct LocationParts {
  Text path;  // from the first '/' after the scheme's "//"; empty when none
  int port = 80;
};
// Port and path of an http URL; false when it is not one.
bool SplitLocation(View location, LocationParts* out);
// Header lines other than HOST, NT, NTS and USN, as {name, value}; false when no empty line
// ends the header.
bool UnknownHeaders(View header, Pairs* out);

enum class SsdpKind {
  SearchResponse,  // an M-SEARCH answer for a device
  Alive,           // ssdp:alive of a device of the target type
  ByeBye,          // ssdp:byebye of a device of the target type
  Ignored,         // not for this control point (other type, service announcement, service ST)
  Unusable,        // malformed or lacking required fields: the receiver is dropped
};
struct SsdpPacket {
  SsdpKind kind = SsdpKind::Unusable;
  Text udn;
  Text location;
  int maxAge = kDefaultMaxAge;
};
// Classifies one datagram's header for a control point looking for `targetType` (device type
// without version).
SsdpPacket ClassifySsdp(View header, View targetType);

// Status code of a reply's first line (the number after its first blank); -1 when none.
int StatusCode(View header);
// Seconds from "TIMEOUT: Second-N": N when readable and positive, 300 when "Second-" has no
// positive number after it, 1800 when there is no "Second-".
int GrantedTimeout(View header);
// The SID header value without "uuid:"; empty when none.
Text SubscriptionSid(View header);
// Renewal at three quarters of the granted time, in milliseconds.
inline long long RenewalDelayMs(int granted) { return (static_cast<long long>(granted) - granted / 4) * 1000; }

// What a subscription client does with a reply in its state (1 subscribe sent, 2 renewal sent,
// 3 unsubscribe sent), given the SID it holds (empty before the first grant).
enum class SubscribeStep {
  Ignore,        // not 2xx, no SID, or a state that expects no reply: logged, nothing changes
  Attach,        // first grant: keep `sid`, attach a subscription, renew after `renewalMs`
  Update,        // renewal granted for the held SID: new timeout, renew after `renewalMs`
  SidMismatch,   // renewal answered with another SID: nothing changes
  Unsubscribed,  // the unsubscription is over
};
struct SubscribeOutcome {
  SubscribeStep step = SubscribeStep::Ignore;
  Text sid;
  int timeout = 0;
  long long renewalMs = 0;
};
SubscribeOutcome ApplySubscribeReply(int state, View header, View heldSid);

// Header checks of an unicast event, first failing check wins: 0 accepted, 1 not for this
// control point (no subscription at all), 412 unknown SID / wrong NT or NTS / no SEQ, 400 no
// NT or NTS. `sidKnown` says whether a subscription with the header's SID exists.
int ValidateEventHeader(View header, bool anySubscription, const std::function<bool(View sid)>& sidKnown);
// SEQ header as a number; -1 when missing or unreadable.
long long EventSeq(View header);

struct ActionReply {
  Text action;       // response element name without "Response"
  Text serviceType;  // service name of the namespace URN, or "control-1-0"
  Pairs arguments;   // the response element's children: {name, text}
};
// Parses a 200 reply body; false when it is not an action response.
bool ParseActionResponse(View body, ActionReply* out);
// Code and description of a fault body; false (code "8", "Xml not found in Control request ")
// when the body is missing or no fault. An empty errorCode gives "500", an empty
// errorDescription "Internal Server Error".
bool ParseFault(View body, Text* code, Text* description);

// Last SEQ per USN of multicast events: whether an event is new (forward it) or a repeat or
// an old sequence restarting at 1 (drop it). USNs compare case-insensitively; at most
// kMaxSources are kept (the oldest goes first).
class MulticastSeqTable {
 public:
  static constexpr std::size_t kMaxSources = 256;
  bool Accept(View usn, long long seq);
  void Forget(View udn);  // every USN that contains it
  std::size_t Size() const { return m_entries.size(); }

 private:
  std::vector<std::pair<Text, long long>> m_entries;
};

// Handler ids of one control point: first .. first + 9998, then first again; an id still in use
// is skipped.
class HandlerIds {
 public:
  void Reset(int profileId);
  int Next(const std::function<bool(int)>& inUse);
  int First() const { return m_first; }

 private:
  int m_first = 1000000;
  int m_next = 1000000;
  int m_limit = 1000000 + 9999;
};

}  // namespace cprules
