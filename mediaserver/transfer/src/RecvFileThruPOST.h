// One upload: a POST to the import URI of a resource that CreateObject made. Writes the body
// into the resource's file at the right offsets, resumes an earlier upload of the same resource,
// and reports start, progress, completion and interruption to the presenter.
#pragma once

#include <cstdint>
#include <string>

#include "dmstransfer/ServerToHandleFileTransfer.h"

class RecvFileThruPOST : public ServerInterface {
 public:
  static constexpr int kTransactionTimeoutMs = 1800000;  // 30 minutes without body data

  RecvFileThruPOST(int profileInstance, int profileId, int connectionId);
  ~RecvFileThruPOST() override;

  int HandleHeader(const VXLHTTPRequestHead& request) override;
  int HandlePayload(int profileId, int connectionId, int http11, int count, int method, const VXLChar* url,
                    const unsigned char* bytes, int last) override;
  int SendResponse(int unused) override;
  int HandleSocketClosed(int profileId, int connectionId) override;
  const VXLChar* RequestUri() const override { return uri_.empty() ? nullptr : uri_.c_str(); }

  static void POSTTransactionTimeout(int timerId, void* handler, int zero);

 private:
  // 0 accepted; a status to answer (connection closed after it); -1 no answer at all.
  int Accept(const VXLHTTPRequestHead& request);
  int TakeOver(const FileTransferMapping& earlier, const std::string& contentRange);
  // 0 when the piece is written, else the status that ends the upload.
  int WritePiece(const unsigned char* bytes, int count);
  bool RestartTempContManagerTimer();
  void CancelTimer();
  void RemoveFile();
  void CloseConnection();
  void EndInhibit();

  std::u16string uri_;  // raw request URI, the key a resuming POST is matched by
  std::string path_;    // target file
  int profileInstance_;
  int connectionId_;
  int profileId_;         // -1 after this handler closed the connection
  bool chunked_ = false;  // Transfer-Encoding given: the length is not known up front
  int64_t expected_ = 0;
  int resId_ = -1;
  int64_t position_ = 0;
  int fd_ = -1;
  int timer_ = -1;
  bool completed_ = false;
  bool takenOver_ = false;  // a newer POST of the same resource continues this upload
  bool inhibiting_ = false;
};
