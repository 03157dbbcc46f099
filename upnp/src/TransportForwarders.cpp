// The control device's transport forwarders (nothing in the system calls them; they are
// offered to the profile's users).
#include <vxl/http/CnC.h>
#include "UPnPControlDevice.h"

// Passes the control device's HTTP socket work on to CnC. The closing calls go straight through,
// while the sends and client starts first create a completion callback that travels with the
// request. On a result of -1 that callback is still owned here and is deleted; on any other result
// it is left to CnC. The two shorter file calls add zero high halves to their offsets and go
// through the Ex forms.
int UPnPControlDevice::VXLCloseClientSocket(int socket) { return CnC::VXLCloseClientSocket(socket); }

int UPnPControlDevice::VXLSendHttpResponsePacket(int socket, int length, const char* bytes) {
  ProfileClientCallback* done = CreateClientCallback();
  const int result = CnC::VXLSendHttpResponsePacket(socket, length, bytes, done);
  if (result == -1) delete done;
  return result;
}

// Needs two callbacks, one for the response and one for completion; on -1 both have to be freed
// here.
int UPnPControlDevice::VXLStartHTTPClient(VXLString* peer, int port, int length, const char* bytes) {
  // A response on a device-side client connection goes nowhere (slot 14 is empty here).
  auto* response = new ProfileServerCallback();
  response->Init(this, [](HTTPInfo*) {});
  ProfileClientCallback* done = CreateClientCallback();
  const int result = CnC::VXLStartHTTPClient(peer, port, length, bytes, response, done);
  if (result == -1) {
    delete response;
    delete done;
  }
  return result;
}

// Ends in the same CnC call as VXLCloseClientSocket; the two Connection forms use
// CnC::VXLCloseClientConnection instead.
int UPnPControlDevice::VXLCloseHttpClientSocket(int socket) { return CnC::VXLCloseClientSocket(socket); }

int UPnPControlDevice::VXLSendHttpFilePacketEx(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                               std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                               int socket, VXLString* header) {
  ProfileClientCallback* done = CreateClientCallback();
  const int result =
      CnC::VXLSendHttpFilePacket(mode, file, text, startLow, startHigh, endLow, endHigh, socket, header, done);
  // Deleting on any other result would free a callback CnC has taken over.
  if (result == -1) delete done;
  return result;
}

int UPnPControlDevice::VXLStartChunkedHTTPClientEx(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                                   std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                                   VXLString* header, VXLString* peer, int port) {
  ProfileClientCallback* done = CreateClientCallback();
  const int result =
      CnC::VXLStartChunkedHTTPClient(mode, file, text, startLow, startHigh, endLow, endHigh, header, peer, port, done);
  if (result == -1) delete done;
  return result;
}

int UPnPControlDevice::VXLCloseClientConnection(int socket) { return CnC::VXLCloseClientConnection(socket); }

int UPnPControlDevice::VXLStartChunkedHTTPClient(int mode, VXLString* file, VXLString* text, std::uint32_t start,
                                                 std::uint32_t end, VXLString* header, VXLString* peer, int port) {
  // The zeros are the high halves: a start of 4096 goes on as low 4096, high 0, so offsets given
  // here stay below 4 GiB.
  return VXLStartChunkedHTTPClientEx(mode, file, text, start, 0, end, 0, header, peer, port);
}

int UPnPControlDevice::VXLSendHttpFilePacket(int mode, VXLString* file, VXLString* text, std::uint32_t start,
                                             std::uint32_t end, int socket, VXLString* header) {
  // Same widening as above; the arguments alternate low and high, so each zero must follow its own
  // offset.
  return VXLSendHttpFilePacketEx(mode, file, text, start, 0, end, 0, socket, header);
}

int UPnPControlDevice::VXLCloseHttpClientConnection(int socket) { return CnC::VXLCloseClientConnection(socket); }
