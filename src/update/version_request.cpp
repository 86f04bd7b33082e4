// The version request: its address, the HTTPS client and the reading of the answer.
#include "update/version_request.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace kelmora::update {

namespace {

// Form encoding of one key or value: unreserved characters stay, spaces become "+", every other byte
// of the UTF-8 text becomes %XX.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Plain char may be signed, and a negative value would give a negative index into hex below.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: the byte 0xC3 becomes %C3.
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

}  // namespace

std::string build_version_request_url(std::string_view installation_id, std::string_view version) {
  std::string url = VERSION_URL;
  url += "?installation_id=";
  append_form_encoded(url, installation_id);
  url += "&version=";
  append_form_encoded(url, version);
  return url;
}

// These names go into last_error in the state file, so changing one changes what is stored and
// shown in UpdateNotice::error.
std::string_view failure_name(FetchFailure kind) {
  switch (kind) {
    case FetchFailure::connection:
      return "connection";
    case FetchFailure::timeout:
      return "timeout";
    case FetchFailure::certificate:
      return "certificate";
    case FetchFailure::http_status:
      return "http_status";
    case FetchFailure::too_large:
      return "too_large";
    case FetchFailure::encoding:
      return "encoding";
    case FetchFailure::json:
      return "invalid_json";
    case FetchFailure::not_object:
      return "not_object";
    case FetchFailure::aborted:
      return "aborted";
  }
  return "error";
}

// The checks run from cheap to costly, and each has its own failure kind. Encoding is tested
// before parsing, so that bad bytes are reported as encoding and not as invalid JSON.
json::Value parse_version_payload(std::string_view body) {
  if (body.size() > MAX_PAYLOAD_BYTES)
    throw FetchError(FetchFailure::too_large, "Versionsantwort ist zu gross");
  if (!text::is_valid_utf8(body)) throw FetchError(FetchFailure::encoding, "Versionsantwort ist kein UTF-8");
  json::Value value;
  try {
    value = json::read(body);
  } catch (const json::ReadError& e) {
    throw FetchError(FetchFailure::json, std::string("Versionsantwort ist kein JSON: ") + e.what());
  }
  if (!value.is_object()) throw FetchError(FetchFailure::not_object, "Versionsantwort ist kein Objekt");
  return value;
}

namespace {

using Clock = std::chrono::steady_clock;

// Shared between fetch_version_payload and the curl callbacks, which receive its address as user
// data. The three flags record why a callback stopped the transfer, since curl's result code alone
// does not tell these reasons apart.
struct Transfer {
  std::string body;
  bool too_large = false;
  bool stalled = false;
  bool aborted = false;
  Clock::time_point last_activity = Clock::now();
  std::chrono::milliseconds timeout{};
  const std::function<bool()>* should_abort = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Every received block restarts the silence measured in on_progress.
  t.last_activity = Clock::now();
  // Keep one byte more than allowed, so that an oversized answer is recognised without reading it all.
  if (t.body.size() + n > MAX_PAYLOAD_BYTES + 1) {
    t.too_large = true;
    return 0;  // a short count ends the transfer
  }
  t.body.append(data, n);
  return n;
}

// The header content is ignored. Header lines count as activity, so a server that has begun to
// answer is not taken for stalled.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// Called several times a second, also while nothing arrives: ends a stalled transfer after the time-out
// and any transfer at once when the caller asks.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // Tests the pointer, then whether the function is set, then calls it: calling an empty
  // std::function would throw, here inside a curl callback.
  if (t.should_abort && *t.should_abort && (*t.should_abort)()) {
    t.aborted = true;
    return 1;
  }
  // The limit applies to silence and not to the total time, so a slow answer that keeps arriving
  // may take longer than the time-out.
  if (Clock::now() - t.last_activity > t.timeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// curl's global set-up must run before the first handle is made. call_once makes other threads
// wait until it has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sorts curl's codes into the kinds that are recorded. Name lookup, refused connections and other
// codes not listed count as connection.
FetchFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFailure::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return FetchFailure::certificate;
    case CURLE_HTTP_RETURNED_ERROR:
      return FetchFailure::http_status;
    default:
      return FetchFailure::connection;
  }
}

}  // namespace

json::Value fetch_version_payload(const std::string& url, const FetchOptions& options) {
  global_init_once();
  // Frees the handle on each way out, including the exceptions thrown below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw FetchError(FetchFailure::connection, "Der HTTPS-Client konnte nicht gestartet werden");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.timeout = options.timeout;
  // Points into the caller's options, which outlive this blocking call.
  transfer.should_abort = &options.should_abort;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string ca_file = options.ca_file ? platform::path_text(*options.ca_file) : std::string();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps curl from using signals for its time-outs, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // curl copies string options, so the temporary may end with the statement. It is needed because
  // a string_view promises no terminator.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  // Only HTTPS, also after a redirect: the request carries the installation identifier, and a
  // plain-text answer could fake a newer version and so start the update deadline.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  // Older curl versions take a bit mask here. The cast matters because curl_easy_setopt is
  // variadic and reads a long.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Makes statuses from 400 up fail with CURLE_HTTP_RETURNED_ERROR instead of delivering the error
  // page as a body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // Clears the default certificate folder, so that the given file alone decides.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (platform::is_windows()) {
#ifdef CURLSSLOPT_NATIVE_CA
    // Lets curl use the certificate store of Windows when no file is given.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  // Bounds the connection phase. After that, on_progress watches for silence.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // Progress reports are off by default, and without this line on_progress would not run, so
  // neither stalling nor an abort would be noticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  // Starts the silence clock right before the transfer, leaving out the set-up time.
  transfer.last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(curl);
  const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);

  // The flags come before the result code: a transfer stopped by a callback also returns an error,
  // which classify would report as connection.
  if (transfer.aborted) throw FetchError(FetchFailure::aborted, "Versionsabfrage abgebrochen");
  if (transfer.too_large) throw FetchError(FetchFailure::too_large, "Versionsantwort ist zu gross");
  if (transfer.stalled)
    throw FetchError(FetchFailure::timeout, "Zeitueberschreitung bei der Versionsabfrage");
  if (code != CURLE_OK) {
    const FetchFailure kind = classify(code);
    if (kind == FetchFailure::http_status) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      throw FetchError(kind, "HTTP-Status " + std::to_string(status));
    }
    throw FetchError(kind, detail);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // curl reports success for statuses below 400, such as a 304 or a redirect without a target, so
  // anything outside 200 to 299 is refused here.
  if (status < 200 || status > 299)
    throw FetchError(FetchFailure::http_status, "HTTP-Status " + std::to_string(status));
  return parse_version_payload(transfer.body);
}

}  // namespace kelmora::update
