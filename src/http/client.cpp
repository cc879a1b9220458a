/*
 * Makes one HTTP request per Call on a libcurl handle and gathers the answer through callbacks.
 * Call turns an Outgoing into curl options, and while easy_perform runs, onConnected may stop the
 * request before it is sent, onHeader fills status and headers, and onBody keeps or streams the
 * body. The sinks and the peer check live on Call's stack and carry back what a callback's return
 * value cannot say. Afterwards Call sorts the outcome: a refused peer first, then a body ended on
 * purpose, then curl's own errors.
 */
#include "http/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "http/curl_lib.hpp"
#include "sys/sockowner.hpp"

namespace kelvra::http {

namespace {

// Shared by Call and onBody for one transfer. The pointer to stream is always set, but the
// function it points to may be empty, which means the body is to be kept.
struct bodySink {
  Answer* resp;
  size_t max;  // 0: no limit
  const std::function<bool(const Answer&, std::string_view)>* stream;
  bool stopped = false;  // the stream ended the transfer
};

// Keeps the body up to its limit; past it the transfer ends (curl reports a
// write error, which Call takes for the end of a body read far enough).
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  size_t len = size * n;
  // A streaming caller gets every piece, and max plays no part.
  if (*sink->stream) {
    if ((*sink->stream)(*sink->resp, std::string_view(data, len))) return len;
    sink->stopped = true;
    return 0;
  }
  std::string* body = &sink->resp->body;
  if (sink->max == 0) {
    body->append(data, len);
    return len;
  }
  // With max 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and 0 is returned. Any
  // count other than len makes curl end the transfer. A piece that fits exactly is accepted, and
  // only a further one stops it.
  size_t room = sink->max - std::min(sink->max, body->size());
  body->append(data, std::min(room, len));
  return len <= room ? len : 0;
}

struct headerSink {
  Answer* resp;
  const std::function<void(const Answer&)>* done;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<headerSink*>(user);
  Answer* resp = sink->resp;
  std::string_view line(data, size * n);
  line = base::ascii::TrimSpace(line);
  // curl hands over one header line per call and the blank line last, so the status and headers
  // are complete here. This also happens for each redirect on the way.
  if (line.empty()) {
    if (*sink->done) (*sink->done)(*resp);
  } else if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue or a redirect): start over.
    resp->headers.clear();
    // "HTTP/1.1 302 Found" leaves "302 Found" as the status line, and atoi reads 302 and stops at
    // the space.
    size_t sp = line.find(' ');
    resp->status_line = sp == std::string_view::npos ? "" : std::string(base::ascii::TrimSpace(line.substr(sp + 1)));
    resp->status = std::atoi(resp->status_line.c_str());
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Names are lower-cased here because Answer::Header compares them exactly.
    resp->headers.emplace_back(base::ascii::ToLower(line.substr(0, colon)),
                               std::string(base::ascii::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// curl's callback can return only a number, so the reason for a refusal waits here for Call.
struct peerCheck {
  const std::vector<std::string>* owners;
  base::Error refused;
};

// Called once the connection stands (new or kept) and before a byte of the
// request is sent.
int onConnected(void* user, char* peerIP, char* localIP, int peerPort, int localPort) {
  auto* check = static_cast<peerCheck*>(user);
  check->refused = sys::requireTCPPeerOwner(peerIP ? peerIP : "", peerPort, localIP ? localIP : "", localPort,
                                            *check->owners, "the request");
  return check->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

using slist = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

void append(const CurlLib& curl, slist& list, const std::string& line) {
  curl_slist* next = curl.slist_append(list.get(), line.c_str());
  // For a list that is not empty, slist_append returns the same head. The pointer has to be
  // released first, or reset would free the very list it is given.
  list.release();
  list.reset(next);
}

// A failure of a request that was never sent: the cause's text, and
// ErrNotSent to Is.
class notSent : public base::ErrorValue {
 public:
  explicit notSent(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }
  // Adds ErrNotSent to what the error matches, while Unwrap keeps the cause within reach.
  bool Is(const base::Error& target) const override { return target == ErrNotSent(); }

 private:
  base::Error cause_;
};

base::Error unsent(base::Error cause) { return base::MakeError<notSent>(std::move(cause)); }

}  // namespace

const base::Error& ErrNotSent() {
  static const base::Error e = base::New("the request could not be made");
  return e;
}

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

base::Result<Answer> Call(const Outgoing& req) {
  auto lib = Curl();
  if (!lib) return base::Fail(unsent(lib.error()));
  const CurlLib& curl = **lib;
  Easy h(curl);
  if (!h) return base::Fail(unsent(base::New("curl: cannot make a handle")));
  slist list(nullptr, curl.slist_free_all);
  for (const auto& [k, v] : req.headers) {
    // A line break in a name or value would start another header line in the request. Name and
    // value are joined so that one search covers both.
    if ((k + v).find_first_of("\r\n") != std::string::npos)
      return base::Fail(unsent(base::Errorf("%s %q: the header %q holds a line break", req.method, req.url, k)));
    append(curl, list, k + ": " + v);
  }
  // curl adds these by default; a body travels with only the headers given.
  for (const char* off : {"Expect", "Accept"}) {
    bool given = false;
    for (const auto& h : req.headers) given |= base::ascii::EqualFold(h.first, off);
    // To curl, a name with a colon and no value means that its own default header is left out.
    if (!given) append(curl, list, std::string(off) + ":");
  }
  slist connectTo(nullptr, curl.slist_free_all);
  Answer resp;
  // curl keeps only the pointer to this buffer, as it does for the lists, the sinks and the
  // request body, so all of them must live until easy_perform returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the word sent; without NOBODY curl would wait for a body that an
  // answer to HEAD never has.
  if (req.method == "HEAD") curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (req.follow_redirects) {
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (req.body) {
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    // With the length given, curl does not look for a terminating NUL, so the body may hold zero
    // bytes.
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  bodySink sink{&resp, req.max_body, &req.on_body};
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  headerSink heads{&resp, &req.on_headers};
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &heads);
  if (!req.ca_file.empty()) {
    curl.easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    // Clears the default certificate directory, which would otherwise be trusted beside the
    // bundle.
    curl.easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!req.basic_user.empty()) {
    curl.easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl.easy_setopt(c, CURLOPT_USERNAME, req.basic_user.c_str());
    curl.easy_setopt(c, CURLOPT_PASSWORD, req.basic_password.c_str());
  }
  if (req.no_proxy) curl.easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (req.fresh_connect) {
    curl.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.tls12_floor) curl.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!req.connect_address.empty()) {
    std::string target = req.connect_address.find(':') == std::string::npos ? req.connect_address
                                                                             : "[" + req.connect_address + "]";
    // The form is host:port:connect-host:connect-port. The first two are empty and match any host
    // and port, so followed redirects go to this address as well. "::1" with port 8080 gives
    // "::[::1]:8080"; an empty last part keeps the URL's port.
    append(curl, connectTo, "::" + target + ":" + (req.connect_port > 0 ? std::to_string(req.connect_port) : ""));
    curl.easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  }
  if (req.connect_timeout.count() > 0)
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (!req.unix_socket.empty()) curl.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  peerCheck check{&req.peer_owners, {}};
  // Over a unix socket there is no TCP peer to look up, so peer_owners has no effect there.
  if (!req.peer_owners.empty() && req.unix_socket.empty()) {
    curl.easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
    curl.easy_setopt(c, CURLOPT_PREREQDATA, &check);
  }
  CURLcode rc = curl.easy_perform(c);
  // Comes before the look at rc, as curl would report only that a callback aborted.
  if (check.refused) return base::Fail(base::Errorf("%s %q: %w", req.method, req.url, check.refused));
  // A write error counts as success only when onBody caused it: the stream said stop, or the body
  // reached its limit.
  if (rc == CURLE_WRITE_ERROR && (sink.stopped || (req.max_body && resp.body.size() >= req.max_body))) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // curl does not fill the buffer for every failure; its general text for the code stands in.
    std::string why = errbuf[0] ? errbuf : curl.easy_strerror(rc);
    base::Error err = base::Errorf("%s %q: %s", req.method, req.url, why);
    // A URL curl cannot read is refused before any connection.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) err = unsent(std::move(err));
    return base::Fail(err);
  }
  long code = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  if (resp.status_line.empty()) resp.status_line = std::to_string(code);
  return resp;
}

LocalServer localServer(std::string_view address) {
  if (address.starts_with("/")) return {"http://localhost", std::string(address)};
  return {"http://" + std::string(address), ""};
}

std::string EscapePathSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 letter becomes several escapes. The type must be unsigned, or a
  // byte above 127 would give a negative index into hex. "/" is 0x2F and becomes "%2F".
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace kelvra::http
