// What the live-output tests share: private folders, file reading, a loopback TCP peer that
// keeps everything it receives, and a loopback UDP receiver.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tswriter_test {

class TestFolder {
 public:
  TestFolder() {
    char tmpl[] = "/tmp/tswriter_live_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::u16string Wide(const std::string& name = "") const {
    const std::string s = name.empty() ? path : path + "/" + name;
    return std::u16string(s.begin(), s.end());
  }
  std::string path;
};

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t ReadLe32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

inline std::string FileText(const std::string& path) {
  const std::vector<uint8_t> b = FileBytes(path);
  return std::string(b.begin(), b.end());
}

// Accepts one connection on 127.0.0.1 (or ::1) and keeps every byte until the peer closes.
class TcpPeer {
 public:
  explicit TcpPeer(bool ipv6 = false)
      : m_acceptor(m_io, boost::asio::ip::tcp::endpoint(
                             ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                  : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                             0)) {
    m_done = std::async(std::launch::async, [this] {
      boost::asio::ip::tcp::socket socket(m_io);
      m_acceptor.accept(socket);
      std::vector<uint8_t> all;
      uint8_t buf[65536];
      boost::system::error_code error;
      for (;;) {
        const size_t n = socket.read_some(boost::asio::buffer(buf), error);
        if (error) break;
        all.insert(all.end(), buf, buf + n);
      }
      return all;
    });
  }
  uint16_t Port() const { return m_acceptor.local_endpoint().port(); }
  // Everything received, once the sender has closed.
  std::vector<uint8_t> Received() { return m_done.get(); }

 private:
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::future<std::vector<uint8_t>> m_done;
};

// A UDP socket on loopback (or ::1, or a multicast group) with a receive buffer large enough for
// a burst of a whole test stream.
class UdpReceiver {
 public:
  explicit UdpReceiver(const boost::asio::ip::address& bindAddress, uint16_t port = 0) : m_socket(m_io) {
    m_socket.open(boost::asio::ip::udp::endpoint(bindAddress, 0).protocol());
    m_socket.set_option(boost::asio::socket_base::reuse_address(true));
    int size = 64 << 20;
    // As root the limit of net.core.rmem_max does not apply (SO_RCVBUFFORCE).
    if (::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    m_socket.bind(boost::asio::ip::udp::endpoint(bindAddress, port));
    struct timeval tv {
      30, 0
    };  // a lost stream fails the test instead of hanging it
    ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  uint16_t Port() const { return m_socket.local_endpoint().port(); }
  boost::asio::ip::udp::socket& Socket() { return m_socket; }
  // One datagram; empty after the time-out.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> buf(65536);
    boost::system::error_code error;
    const size_t n = m_socket.receive(boost::asio::buffer(buf), 0, error);
    if (error) return {};
    buf.resize(n);
    return buf;
  }

 private:
  boost::asio::io_context m_io;
  boost::asio::ip::udp::socket m_socket;
};

}  // namespace tswriter_test
