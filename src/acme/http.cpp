/*
 * Runs one request to its end on a libcurl handle and turns the outcome into a response or a
 * TransportError. During the transfer libcurl calls back with header lines and pieces of the body,
 * which go straight into the response; the numeric status is read afterwards. Stopping at the body
 * cap makes libcurl report a write error, and a flag set by the callback tells that case from a
 * real failure.
 */
#include "acme/http.hpp"

#include <memory>

#include "acme/problem.hpp"
#include "base/ascii.hpp"
#include "http/curl_lib.hpp"

namespace kelvra::acme {

namespace {

struct Sink {
  HttpResponse* resp;
  size_t max;
  bool capped = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The body never grows past max, so the subtraction cannot wrap. With max 10 and 8 bytes held, a
  // piece of 5 adds 2 and stops the transfer; a body of exactly 10 is not truncated.
  size_t room = s->max - s->resp->Body.size();
  if (len > room) {
    s->resp->Body.append(data, room);
    s->resp->Truncated = true;
    s->capped = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  s->resp->Body.append(data, len);
  return len;
}

// Also receives the blank line that ends the headers, which matches neither branch. The full size
// must be returned, or libcurl aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  line = base::ascii::TrimSpace(line);
  if (line.starts_with("HTTP/")) {  // a new status line (after a redirect or a 100): start over
    resp->Headers.clear();
    size_t sp = line.find(' ');
    resp->StatusText = sp == std::string_view::npos ? "" : std::string(base::ascii::TrimSpace(line.substr(sp + 1)));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value such as a URL keeps its own colons.
    resp->Headers.emplace_back(base::ascii::ToLower(base::ascii::TrimSpace(line.substr(0, colon))),
                               std::string(base::ascii::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Codes not listed, such as too many redirects, become Other.
TransportError::Kind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportError::Kind::Resolve;
    case CURLE_COULDNT_CONNECT: return TransportError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return TransportError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return TransportError::Kind::TLS;
    default: return TransportError::Kind::Other;
  }
}

}  // namespace

// Stored names are lower-case and compared exactly, so "retry-after" can match but "Retry-After"
// cannot.
std::string HttpResponse::Header(std::string_view lowerName) const {
  std::string value;
  for (const auto& [k, v] : Headers)
    if (k == lowerName) value = v;
  return value;
}

base::Result<HttpResponse> Do(const HttpRequest& req) {
  auto lib = http::Curl();
  if (!lib)
    return base::Fail(base::MakeError<TransportError>(TransportError::Kind::Other, req.Method, req.URL,
                                                      lib.error().Message()));
  const http::CurlLib& curl = **lib;
  http::Easy h(curl);
  if (!h) return base::Fail(base::MakeError<TransportError>(TransportError::Kind::Other, req.Method, req.URL,
                                                           "cannot start a request"));
  HttpResponse resp;
  Sink sink{&resp, req.MaxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl.easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for its time limits, which does not go together with several
  // threads.
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Timeout must be at least one millisecond, since libcurl takes 0 as no limit.
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.ns / base::Duration::Millisecond));
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  if (req.FollowRedirects) {
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (req.Method == "HEAD") {
    // This also tells libcurl not to wait for a body, which an answer to HEAD lacks even if it
    // states a length.
    curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST") {
    curl.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method != "GET") {
    // Replaces only the method word; Body is sent with POST alone.
    curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Headers) headers = curl.slist_append(headers, (k + ": " + v).c_str());
  // A name without a value removes the header, so libcurl does not hold back a POST body to wait
  // for a 100 answer.
  headers = curl.slist_append(headers, "Expect:");
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl.easy_perform(c);
  // libcurl does not copy the list, so it can be freed only after the transfer.
  curl.slist_free_all(headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped)) {
    std::string detail = errbuf[0] ? errbuf : curl.easy_strerror(rc);
    return base::Fail(base::MakeError<TransportError>(KindOf(rc), req.Method, req.URL, detail));
  }
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.Status = static_cast<int>(status);
  if (resp.StatusText.empty()) resp.StatusText = std::to_string(status);
  return resp;
}

}  // namespace kelvra::acme
