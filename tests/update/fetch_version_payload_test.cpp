// The HTTPS client of the update check against a real TLS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "update/tls_test_server.hpp"
#include "update/update_check.hpp"

namespace kelmora::update {
namespace {

using kelmora::testing::HttpRequest;
using kelmora::testing::HttpResponse;
using kelmora::testing::TempDir;
using kelmora::testing::TestAuthority;
using kelmora::testing::TlsTestServer;

// A JSON object of exactly `size` bytes.
std::string document_of_size(std::size_t size) {
  const std::string head = R"({"version": "0.1.6", "pad": ")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority = new TestAuthority("Kelmora Test Authority");
    stranger = new TestAuthority("Unknown Authority");
  }
  static void TearDownTestSuite() {
    delete authority;
    delete stranger;
  }

  FetchTest() {
    kelmora::testing::write_bytes(dir / "ca.pem", authority->certificate_pem());
    options.ca_file = dir / "ca.pem";
    // Generous for a loaded machine; the stall tests shorten it.
    options.timeout = std::chrono::seconds(5);
  }
  static constexpr std::chrono::milliseconds SHORT_TIMEOUT{400};

  static TlsTestServer::Handler answer(HttpResponse response) {
    return [response](const HttpRequest&) { return response; };
  }

  static inline TestAuthority* authority = nullptr;
  static inline TestAuthority* stranger = nullptr;
  TempDir dir;
  FetchOptions options;
};

// A GET over plain TCP to 127.0.0.1:`port`; returns everything the server sent until it closed.
std::string plain_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

// Matches a call that fails with a FetchError of that kind.
auto fails_with(FetchFailure kind) { return Throws<FetchError>(Property("kind", &FetchError::kind, kind)); }

TEST_F(FetchTest, ReturnsTheObjectAndSendsTheUserAgent) {
  TlsTestServer server(
      authority->issue("IP:127.0.0.1"),
      answer({200, R"({"version": "0.1.6", "page_url": "https://example.com/dl"})", {}, {}}));
  const auto payload =
      fetch_version_payload(server.url("/v.json?installation_id=abc&version=0.1.5"), options);
  EXPECT_EQ(payload.at("version"), "0.1.6");
  EXPECT_EQ(payload.at("page_url"), "https://example.com/dl");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v.json?installation_id=abc&version=0.1.5");
  EXPECT_EQ(requests[0].user_agent, "Kelmora-Update/1");
}

TEST_F(FetchTest, AcceptsExactlyTheSizeLimitAndRefusesOneByteMore) {
  {
    TlsTestServer server(authority->issue("IP:127.0.0.1"), answer({200, document_of_size(65536), {}, {}}));
    EXPECT_EQ(fetch_version_payload(server.url("/"), options).at("version"), "0.1.6");
  }
  for (const std::size_t size : {std::size_t{65537}, std::size_t{4} << 20}) {
    TlsTestServer server(authority->issue("IP:127.0.0.1"), answer({200, document_of_size(size), {}, {}}));
    EXPECT_THAT(
        [&] { fetch_version_payload(server.url("/"), options); },
        Throws<FetchError>(AllOf(Property("kind", &FetchError::kind, FetchFailure::too_large),
                                 Property("what", &FetchError::what, StrEq("Versionsantwort ist zu gross")))))
        << size << " bytes";
  }
}

TEST_F(FetchTest, FollowsRedirectsOverHttpsOnly) {
  // A plain-HTTP server that would answer with a valid document: following the redirect to it would
  // expose the identifier and accept an unauthenticated answer.
  TlsTestServer plain(answer({200, R"({"version": "6.6.6"})", {}, {}}));
  TlsTestServer server(authority->issue("IP:127.0.0.1"), [&plain](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/old") return {302, "", {"Location: /new"}, {}};
    if (r.target == "/plain") return {301, "", {"Location: " + plain.url("/v.json")}, {}};
    return {200, R"({"version": "1.0"})", {}, {}};
  });
  EXPECT_EQ(fetch_version_payload(server.url("/old"), options).at("version"), "1.0");
  EXPECT_EQ(server.requests().back().target, "/new");

  EXPECT_THAT([&] { fetch_version_payload(server.url("/plain"), options); },
              fails_with(FetchFailure::connection));
  EXPECT_EQ(server.requests().back().target, "/plain");
  // The plain server serves one connection at a time in the order they arrive: once a probe of our own
  // has been answered, any connection of the client would have been handled and recorded before it.
  EXPECT_THAT(plain_get(plain.port(), "/probe"), HasSubstr("6.6.6"));
  ASSERT_EQ(plain.requests().size(), 1u) << "the client followed the redirect to plain HTTP";
  EXPECT_EQ(plain.requests()[0].target, "/probe");
}

TEST_F(FetchTest, StalledServerTimesOut) {
  struct Case {
    const char* name;
    HttpResponse response;
  };
  const Case cases[] = {
      {"silent after the request", {0, "", {}, {}}},
      {"silent in the middle of the body", {200, document_of_size(5000), {}, std::size_t{100}}},
  };
  options.timeout = SHORT_TIMEOUT;
  for (const auto& c : cases) {
    // The server stays silent until it is destroyed: without the stall time-out the fetch would hang
    // (until CTest's guard ends the program) or, for the body, fail as a short read.
    TlsTestServer server(authority->issue("IP:127.0.0.1"), answer(c.response));
    EXPECT_THAT([&] { fetch_version_payload(server.url("/"), options); }, fails_with(FetchFailure::timeout))
        << c.name;
  }
}

TEST_F(FetchTest, AbortEndsTheRequest) {
  TlsTestServer server(authority->issue("IP:127.0.0.1"), answer({0, "", {}, {}}));
  std::atomic<bool> closing{false};
  // Far beyond the test's run time: only the abort can end the request with "aborted".
  options.timeout = std::chrono::minutes(10);
  options.should_abort = [&] { return closing.load(); };
  // Closing begins once the request is under way (the server has read it).
  std::thread closer([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    closing = true;
  });
  EXPECT_THAT([&] { fetch_version_payload(server.url("/"), options); }, fails_with(FetchFailure::aborted));
  closer.join();
  EXPECT_EQ(server.requests().size(), 1u);
}

// Every kind of failure ends in the state file as a recorded error and nothing else changes; a success
// starts the deadline.
TEST_F(FetchTest, CheckForUpdateRecordsEachFailureKind) {
  struct Case {
    const char* name;
    bool trusted_authority;
    const char* subject_alt_name;
    HttpResponse response;
    const char* last_error;  // empty: success
  };
  const Case cases[] = {
      {"success", true, "IP:127.0.0.1", {200, R"({"version": " 0.1.6 "})", {}, {}}, ""},
      {"array", true, "IP:127.0.0.1", {200, R"(["0.1.6"])", {}, {}}, "not_object"},
      {"no version", true, "IP:127.0.0.1", {200, R"({"page_url": "x"})", {}, {}}, "invalid_version"},
      {"bad version", true, "IP:127.0.0.1", {200, R"({"version": "0.1.6-beta"})", {}, {}}, "invalid_version"},
      {"invalid JSON", true, "IP:127.0.0.1", {200, R"({"version": )", {}, {}}, "invalid_json"},
      {"byte-order mark",
       true,
       "IP:127.0.0.1",
       {200, "\xEF\xBB\xBF{\"version\": \"0.1.6\"}", {}, {}},
       "invalid_json"},
      {"invalid UTF-8", true, "IP:127.0.0.1", {200, "{\"version\": \"0.1.6\xff\"}", {}, {}}, "encoding"},
      {"65537 bytes", true, "IP:127.0.0.1", {200, document_of_size(65537), {}, {}}, "too_large"},
      {"HTTP 404", true, "IP:127.0.0.1", {404, "missing", {}, {}}, "http_status"},
      {"HTTP 500", true, "IP:127.0.0.1", {500, R"({"version": "9.9"})", {}, {}}, "http_status"},
      {"HTTP 204", true, "IP:127.0.0.1", {204, "", {}, {}}, "invalid_json"},
      {"untrusted authority", false, "IP:127.0.0.1", {200, R"({"version": "0.1.6"})", {}, {}}, "certificate"},
      {"other host name",
       true,
       "DNS:other.example.org",
       {200, R"({"version": "0.1.6"})", {}, {}},
       "certificate"},
      {"stalled", true, "IP:127.0.0.1", {0, "", {}, {}}, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.timeout = c.response.status == 0 ? SHORT_TIMEOUT : std::chrono::milliseconds(5000);
    const auto credentials = (c.trusted_authority ? authority : stranger)->issue(c.subject_alt_name);
    TlsTestServer server(credentials, answer(c.response));
    const auto state_file = dir / "update-state.json";
    kelmora::testing::write_bytes(state_file, R"({"custom": [1, 2]})");
    const Fetcher fetch = [&](const std::string& url) {
      // The real address with the test server in place of the maker's host.
      EXPECT_THAT(url, StartsWith(VERSION_URL + "?installation_id="));
      return fetch_version_payload(server.url(url.substr(url.find("/tervane-software/"))), options);
    };
    const UpdateNotice notice = check_for_update("0.1.5", "0f8fad5b-d9cb-469f-a165-70867728950e", state_file,
                                                 Date{2026, 5, 4}, fetch);
    const auto state = load_update_state(state_file);
    EXPECT_EQ(state.at("last_check_date"), "2026-05-04");
    EXPECT_EQ(state.at("custom"), json::Value::parse("[1, 2]"));
    if (std::string(c.last_error).empty()) {
      EXPECT_FALSE(state.contains("last_error"));
      EXPECT_EQ(state.at("latest_version"), "0.1.6");
      EXPECT_EQ(state.at("detected_date"), "2026-05-04");
      EXPECT_TRUE(notice.newer_available);
      EXPECT_EQ(notice.days_remaining, 90);
    } else {
      EXPECT_EQ(state.value("last_error", ""), c.last_error);
      EXPECT_FALSE(state.contains("latest_version"));
      EXPECT_FALSE(state.contains("detected_date"));
      EXPECT_FALSE(notice.newer_available);
      EXPECT_EQ(notice.error, c.last_error);
    }
  }
}

TEST_F(FetchTest, RefusedConnectionIsAConnectionFailure) {
  int port = 0;
  {
    TlsTestServer server(authority->issue("IP:127.0.0.1"), answer({200, "{}", {}, {}}));
    port = server.port();
  }
  EXPECT_THAT([&] { fetch_version_payload("https://127.0.0.1:" + std::to_string(port) + "/", options); },
              fails_with(FetchFailure::connection));
}

}  // namespace
}  // namespace kelmora::update
