#pragma once
// A small HTTPS (or plain HTTP) server for the update-check tests: certificates made at run time by a
// throw-away certificate authority, one listening socket on 127.0.0.1, one connection at a time on a thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmora::testing {

// A key and a certificate in PEM form.
struct Credentials {
  std::string certificate_pem;
  std::string key_pem;
};

// A certificate authority that signs server certificates.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }
  // A server certificate; `subject_alt_name` in OpenSSL's notation, e.g. "IP:127.0.0.1".
  Credentials issue(const std::string& subject_alt_name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certificate_pem_;
};

struct HttpRequest {
  std::string target;  // path and query
  std::string user_agent;
};

struct HttpResponse {
  int status = 200;  // 0: read the request, then answer nothing until the server stops
  std::string body;
  std::vector<std::string> headers;  // extra header lines without CR LF
  // Sends the head and this many bytes of the body, then goes silent until the server stops.
  std::optional<std::size_t> stall_after_bytes;
};

class TlsTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  TlsTestServer(const Credentials& credentials, Handler handler);
  // The same server speaking plain HTTP (no TLS): the far end of redirects a client must refuse.
  explicit TlsTestServer(Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (plain: "http://...") followed by `path`.
  std::string url(const std::string& path) const;
  std::vector<HttpRequest> requests() const;

 private:
  void listen_on_loopback();
  void serve();
  void handle(int fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace kelmora::testing
