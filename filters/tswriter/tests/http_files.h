// A small HTTP/1.0 file server on 127.0.0.1 for players in the tests: GET of files in one folder
// by the last component of the path (no subfolders), one connection at a time, each closed after
// its answer.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <string>
#include <thread>

#include "live_test_util.h"

namespace tswriter_test {

class HttpFiles {
 public:
  explicit HttpFiles(std::string root)
      : m_root(std::move(root)),
        m_acceptor(m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    m_thread = std::thread([this] { Serve(); });
  }
  ~HttpFiles() {
    m_stop = true;
    boost::system::error_code error;
    boost::asio::ip::tcp::socket wake(m_io);
    wake.connect(m_acceptor.local_endpoint(), error);  // ends the blocking accept
    m_thread.join();
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/" + name;
  }

 private:
  void Serve() {
    while (!m_stop) {
      boost::asio::ip::tcp::socket socket(m_io);
      boost::system::error_code error;
      m_acceptor.accept(socket, error);
      if (error || m_stop) break;
      Answer(socket);
    }
  }
  void Answer(boost::asio::ip::tcp::socket& socket) {
    boost::asio::streambuf request;
    boost::system::error_code error;
    boost::asio::read_until(socket, request, "\r\n\r\n", error);
    if (error) return;
    std::istream lines(&request);
    std::string method, target;
    lines >> method >> target;
    // The last path component names the file: playlists may put a folder in front.
    const std::string path0 = target.substr(0, target.find('?'));
    const std::string name = path0.substr(path0.rfind('/') + 1);
    const bool safe = !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
    const std::string path = m_root + "/" + name;
    std::string answer;
    if (method == "GET" && safe && std::filesystem::is_regular_file(path)) {
      const std::vector<uint8_t> body = FileBytes(path);
      const bool playlist = name.size() > 5 && name.compare(name.size() - 5, 5, ".m3u8") == 0;
      answer =
          "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(playlist ? "application/vnd.apple.mpegurl" : "video/mp2t") +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      answer.append(body.begin(), body.end());
    } else {
      answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    boost::asio::write(socket, boost::asio::buffer(answer), error);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  }

  std::string m_root;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace tswriter_test
