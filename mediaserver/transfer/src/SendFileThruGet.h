// One GET or HEAD of a media resource: access check, DLNA rules, ranges, the answer head, then
// the body in pieces of at most 0x180000 bytes, each queued after the engine sent an earlier one.
#pragma once

#include <cstdint>
#include <string>

#include "dmstransfer/DlnaRules.h"
#include "dmstransfer/ServerToHandleFileTransfer.h"

class SendFileThruGet : public ServerInterface {
 public:
  static constexpr int64_t kPieceSize = 0x180000;
  // Pieces kept queued in the engine at once, so the socket never waits for the next read.
  static constexpr int kPiecesInFlight = 5;

  SendFileThruGet(int profileId, int connectionId);
  ~SendFileThruGet() override;

  int HandleHeader(const VXLHTTPRequestHead& request) override;
  int HandlePayload(int, int, int, int, int, const VXLChar*, const unsigned char*, int) override { return 1; }
  int SendResponse(int unused) override;
  int HandleSocketClosed(int profileId, int connectionId) override;

 private:
  // 0 when the head went out and a body follows; else the status of the refusal (-1: none).
  int Prepare(const VXLHTTPRequestHead& request, bool* head);
  bool QueueNext();  // false when nothing is left
  void Finish();

  int profileId_;
  int connectionId_;
  int fd_ = -1;
  dmstransfer::ResponsePlan plan_;
  size_t piece_ = 0;          // body entry being sent
  bool literalSent_ = false;  // its literal bytes are queued
  int64_t sentOfPiece_ = 0;   // its file bytes queued so far
  bool finished_ = false;
  bool inhibiting_ = false;
};
