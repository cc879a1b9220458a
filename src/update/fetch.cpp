/*
 * Performs one bounded HTTP GET through libcurl and turns whatever goes wrong into an error that
 * starts with the URL. curlFetch sets up a handle and runs the transfer; while it runs, libcurl
 * calls Write with pieces of the body and Header with single header lines, and both fill locals of
 * curlFetch through the user pointer. Once it ends, the transfer result is judged first and the
 * HTTP status second, with statusText wording the refusal.
 */
#include "update/fetch.hpp"

#include "base/fmt.hpp"
#include "http/curl_lib.hpp"
#include "http/message.hpp"

namespace kelvra::update {
namespace {

struct Sink {
  Fetched* out;
};

// The subtraction below cannot wrap, since no call lets the body grow past kFetchLimit. With
// 1048000 bytes held and 1000 arriving, room is 576: those 576 are kept and the transfer stops. A
// body of exactly kFetchLimit bytes fits and is not marked as cut.
size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string& body = sink->out->Body;
  size_t room = kFetchLimit - body.size();
  if (len > room) {
    body.append(data, room);
    sink->out->Truncated = true;
    return 0;  // stops the transfer; the cut is reported through Truncated
  }
  body.append(data, len);
  return len;
}

// The reason phrase of the status line ("404 Not Found"), or the code alone.
struct Status {
  std::string line;
};

// Each response in a redirect chain brings its own status line, so the last one overwrites the
// others and the error names the final answer. "HTTP/1.1 404 Not Found\r\n" leaves "404 Not
// Found". Returning less than the full length would make libcurl abort.
size_t Header(char* data, size_t size, size_t n, void* user) {
  std::string_view h(data, size * n);
  if (h.starts_with("HTTP/")) {
    size_t sp = h.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : h.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    static_cast<Status*>(user)->line = std::string(rest);
  }
  return size * n;
}

}  // namespace

std::string statusText(long code, std::string_view line) {
  // HTTP/2 and HTTP/3 status lines carry no reason phrase ("HTTP/2 404"):
  // the standard one is put back, so an operator reads the same text
  // whichever version the server spoke.
  if (!line.empty() && line.find(' ') != std::string_view::npos) return std::string(line);
  const std::string number = base::Sprintf("%d", static_cast<int64_t>(code));
  const std::string phrase = http::StatusText(static_cast<int>(code));
  return phrase.empty() ? number : number + " " + phrase;
}

base::Result<Fetched> curlFetch(const std::string& url, const std::string& ca_file) {
  auto lib = http::Curl();
  if (!lib) return base::Fail(base::Errorf("%s: %w", url, lib.error()));
  const http::CurlLib& curl = **lib;
  http::Easy h(curl);
  CURL* c = h.get();
  if (!c) return base::Fail(base::Errorf("%s: the download could not be set up", url));
  Fetched out;
  // libcurl keeps bare pointers to sink and status, so both must stay alive until easy_perform has
  // returned.
  Sink sink{&out};
  Status status;
  curl.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, Header);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &status);
  if (!ca_file.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl.easy_perform(c);
  long code = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A write error with Truncated set is the stop Write asked for, not a failure. It goes on to the
  // status check, so a cut body is still refused unless the code is 200.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && out.Truncated))
    return base::Fail(base::Errorf("%s: %s", url, curl.easy_strerror(rc)));
  if (code != 200) return base::Fail(base::Errorf("%s: %s", url, statusText(code, status.line)));
  return out;
}

std::function<base::Result<Fetched>(const std::string& url)> fetchURL = [](const std::string& url) {
  return curlFetch(url);
};

}  // namespace kelvra::update
