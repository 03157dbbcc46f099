#pragma once
// The client half of the local IPC channel: the event and data connections to the host, the
// five I/O threads that read them, the reply worker that wakes the waiting request and the event
// worker that calls the registered event callback, and the request exchange itself.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "vxlipc/Payload.h"

namespace quenwick {

// Called on the event worker with the event's ids; the payload is read with getData.
using EventCallback = void (*)(int32_t actionId, int32_t reqId, int32_t appId);
class IpcClient;
// Called with the service name when the data connection of `from` is lost (on an I/O or request
// thread of that instance).
using DisconnectCallback = void (*)(const std::string& service, IpcClient* from);

constexpr const char* kService = "DMS_SERVICE";
constexpr int kReplyWaitMs = 5000;

// Results of the exchange.
constexpr int kSendOk = 0;
constexpr int kSendFailed = 1;
constexpr int kSendNoInstance = 3;

class IpcClient {
 public:
  // The process's instance, created on first use; never null.
  static std::shared_ptr<IpcClient> instance();
  // Ends every thread of the instance and forgets it. Must not run on a thread of the instance.
  static void destroyInstance();
  // As destroyInstance, but only while `which` is still the process's instance; false otherwise.
  static bool destroyInstanceIf(const IpcClient* which);

  ~IpcClient();

  // Registers the callbacks, starts the workers once, connects (event then data connection)
  // within 5000 ms: 0 when connected, -1 otherwise.
  int startClient(EventCallback onEvent, DisconnectCallback onDisconnect, const std::string& service);
  // Closes every connection of the service.
  void stopService(const std::string& service);

  // One request and its reply (0, 1).
  template <class Req, class Rep>
  int send(int32_t actionId, const Req& request, Rep& reply, const std::string& service = kService);
  // The payload of the event being delivered, read into `record` (0, 1).
  template <class Record>
  int getData(Record& record);

  struct Impl;

 private:
  IpcClient();
  // The exchange without the records: writes `payload` and waits for the matching reply.
  int exchange(int32_t actionId, const std::string& payload, std::string& replyText, const std::string& service);
  bool inputData(std::string& out);
  std::unique_ptr<Impl> impl_;
};

template <class Req, class Rep>
int IpcClient::send(int32_t actionId, const Req& request, Rep& reply, const std::string& service) {
  const auto payload = vxlipc::writeRecord(request);
  if (!payload) return kSendFailed;
  std::string text;
  const int r = exchange(actionId, *payload, text, service);
  if (r != kSendOk) return r;
  if (!vxlipc::readRecord(text, reply)) {
    std::printf("Archive Exception during deserializing:\ninput stream error\n");
    return kSendFailed;
  }
  return kSendOk;
}

template <class Record>
int IpcClient::getData(Record& record) {
  std::string text;
  if (!inputData(text)) {
    std::printf("GetData: gInputDataString is NULL \n");
    return 1;
  }
  if (!vxlipc::readRecord(text, record)) {
    std::printf("Archive Exception during deserializing:\ninput stream error\n");
    return 1;
  }
  return 0;
}

}  // namespace quenwick
