// GENA texts and rules without sockets or timers: CALLBACK and TIMEOUT parsing, the property
// set, the NOTIFY headers, the SEQ sequence, and the multicast-event de-duplication.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

namespace gena {

constexpr const char16_t* kMulticastGroup = u"239.255.255.246";
constexpr int kMulticastPort = 7900;
constexpr const char16_t* kMulticastHost = u"239.255.255.246:7900";
constexpr int kDefaultTimeout = 1800;
constexpr int kInfiniteTimeout = 300;
// Longest time-out granted: its milliseconds still fit the timer's int.
constexpr int kMaxTimeout = 2000000;
constexpr int kMaxSubscriptionsPerService = 256;
// Subscriptions one client address may hold on one service, so that no host takes all of them.
constexpr int kMaxSubscriptionsPerClient = 16;
constexpr int kNotifyAnswerWaitMs = 10000;
constexpr int kModerationStepMs = 190;

// CALLBACK: a sequence of "<url>" each holding "http://". 0 with the URLs of the subscriber's own
// host kept (in header order), 400 for a malformed value, 412 when no URL names the subscriber.
int ParseCallback(const std::u16string& value, const std::u16string& subscriber, std::vector<std::u16string>* urls);

// The granted time-out in seconds: "Second-infinite" 300, "Second-n" n, none 1800; 0, negative,
// unreadable or too large values get 1800.
int TimeoutSeconds(const VXLString* header);

struct Url {
  std::u16string host;
  int port = 80;
  bool hasPort = false;
  std::u16string path = u"/";
};
Url SplitUrl(const std::u16string& url);

// "<?xml ...>" CR "<e:propertyset ...>" properties "</e:propertyset>"; values are escaped here.
std::u16string PropertySet(const std::vector<std::pair<std::u16string, std::u16string>>& variables);
std::u16string NotifyHeader(const Url& url, int bodyBytes, const std::u16string& sid, std::uint32_t seq);
std::u16string MulticastNotifyHeader(const std::u16string& usn, const std::u16string& svcid, std::uint32_t seq,
                                     const std::vector<std::u16string>& levels, int bodyBytes);
// The SEQ of the next NOTIFY of a subscriber and the key after it: 0 is never used again once
// the initial event is out, so the key wraps from 4294967295 to 1.
std::uint32_t SeqForEvent(std::uint32_t* key);

// The last SEQ per USN of the multicast events received. Returns whether an event is new
// (and remembers it): a repeat of the last SEQ is a duplicate, SEQ 1 after another value than
// 1 or -1 is dropped, anything else is taken.
class MulticastSeqTable {
 public:
  bool Accept(const std::u16string& usn, long long seq);

 private:
  std::vector<std::pair<std::u16string, long long>> m_last;
};

// A random version-4 UUID text.
std::u16string RandomUuid();

// The byte length of a text in UTF-8.
int Utf8Length(const std::u16string& text);

}  // namespace gena
