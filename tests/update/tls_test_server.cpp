/*
 * Sets up a throw-away certificate authority and a loopback HTTP or HTTPS server that tests can
 * talk to. The authority signs itself, then issues server certificates as PEM text, which the
 * server's constructor parses back into an SSL_CTX. Both server constructors end by opening the
 * listener and starting a thread that takes one connection at a time, records the request and
 * sends what the handler returns. The stop flag ends the accept loop and the deliberately stalled
 * answers, so the destructor sets it before joining the thread and releases the socket and context
 * afterwards.
 */
#include "update/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kelmora::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the text is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names both certificates because values such as "hash" and "keyid" are computed from
// them: the subject's public key must be set already, and "keyid" needs the issuer's key
// identifier extension.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns; the signature covers the extensions, so
// they have to be added before X509_sign. A null issuer makes the certificate name itself as
// issuer.
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial) {
  X509* cert = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

struct TestAuthority::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Starts at 2 because the authority's own certificate takes 1; mutable so the const issue() can
  // advance it.
  mutable long serial = 2;
};

TestAuthority::TestAuthority(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  check(impl_->key != nullptr, "key");
  impl_->cert = make_certificate(impl_->key, name, nullptr, nullptr, 1);
  add_extension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign authority");
  certificate_pem_ = pem_of(impl_->cert);
}

TestAuthority::~TestAuthority() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

Credentials TestAuthority::issue(const std::string& subject_alt_name) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = make_certificate(key, "Kelmora test server", impl_->cert, impl_->key, impl_->serial++);
  add_extension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, impl_->cert, NID_subject_alt_name, subject_alt_name);
  add_extension(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign server");
  Credentials out{pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct TlsTestServer::Impl {
  // Null means plain HTTP: url(), handle() and the destructor all branch on it.
  SSL_CTX* ctx = nullptr;
};

TlsTestServer::TlsTestServer(Handler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  listen_on_loopback();
}

TlsTestServer::TlsTestServer(const Credentials& credentials, Handler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  check(impl_->ctx != nullptr, "context");
  BIO* cert_bio = BIO_new_mem_buf(credentials.certificate_pem.data(),
                                  static_cast<int>(credentials.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(credentials.key_pem.data(), static_cast<int>(credentials.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  check(cert && key, "read credentials");
  check(SSL_CTX_use_certificate(impl_->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1,
        "use");
  X509_free(cert);
  EVP_PKEY_free(key);
  listen_on_loopback();
}

void TlsTestServer::listen_on_loopback() {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the test program
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  check(listener_ >= 0, "socket");
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back the choice for url().
  addr.sin_port = 0;
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener_, 8) == 0, "listen");
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener at once; clients may connect before it runs
  // because the listening socket queues them.
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string TlsTestServer::url(const std::string& path) const {
  return (impl_->ctx ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<HttpRequest> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsTestServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle server takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Five-second limits on a blocked receive or send keep a silent client from holding the sole
    // thread for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void TlsTestServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (impl_->ctx) {
    ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // e.g. the client refused the certificate
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
  }
  const auto read_some = [&](char* buf, int size) {
    return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0));
  };
  const auto write_some = [&](const char* data, int size) {
    return ssl ? SSL_write(ssl, data, size) : static_cast<int>(::send(fd, data, size, MSG_NOSIGNAL));
  };
  const auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  };
  std::string head;
  char buf[4096];
  // Stops at the blank line after the headers, at end of input, or at 64 KiB; a request body is
  // not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  if (first_space != std::string::npos && second_space != std::string::npos) {
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so four characters from index 4 give
    // "/a?b".
    request.target = head.substr(first_space + 1, second_space - first_space - 1);
  }
  const auto ua = head.find("\r\nUser-Agent: ");
  if (ua != std::string::npos) {
    const auto start = ua + 14;
    request.user_agent = head.substr(start, head.find("\r\n", start) - start);
  }
  {
    // Recorded before the handler runs, so stalled requests show up in requests() too. The lock is
    // released first, so a handler may call requests() without deadlock.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  const HttpResponse response = handler_(request);
  if (response.status == 0) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
  // Announces the full body even when stalling: ten bytes with stall_after_bytes of 4 promise 10
  // and deliver 4, which leaves the client waiting.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& h : response.headers) out += h + "\r\n";
  out += "\r\n";
  const std::size_t body_bytes = response.stall_after_bytes.value_or(response.body.size());
  out += response.body.substr(0, body_bytes);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const int n =
        write_some(out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 16384)));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (response.stall_after_bytes) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  finish();
}

}  // namespace kelmora::testing
