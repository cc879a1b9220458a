#include "http/message.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/fmt.hpp"

namespace kelvra::http {

namespace {

class requestBodyError : public base::ErrorValue {
 public:
  explicit requestBodyError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Is(const base::Error& target) const override { return target == ErrRequestBody; }

 private:
  std::string text_;
};

}  // namespace

const base::Error ErrRequestBody = base::New("http: the request body could not be read");

base::Error RequestBodyError(std::string text) { return base::MakeError<requestBodyError>(std::move(text)); }

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string http_date() {
  char buf[64];
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

bool body_allowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

// ---- Header ----

std::string Header::Get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (iequal(k, name)) return v;
  return "";
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (iequal(k, name)) out.push_back(v);
  return out;
}
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return iequal(f.first, name); });
}
void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}
void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return iequal(f.first, name); });
}

// ---- Query ----

std::optional<std::string> PercentDecode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto val = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !val) continue;
    auto it = std::find_if(q.entries_.begin(), q.entries_.end(), [&](auto& e) { return e.first == *key; });
    if (it == q.entries_.end()) q.entries_.push_back({*key, {*val}});
    else it->second.push_back(*val);
  }
  return q;
}
bool Query::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == key; });
}
std::string Query::Get(std::string_view key) const {
  for (auto& [k, v] : entries_)
    if (k == key && !v.empty()) return v.front();
  return "";
}

// ---- Request ----

std::string Request::PathValue(std::string_view name) const {
  for (auto& [k, v] : path_values_)
    if (k == name) return v;
  return "";
}
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  path_values_.emplace_back(std::move(name), std::move(value));
}
std::string Request::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? "" : it->second;
}
void Request::SetValue(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

base::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t(0);
  return body_(buf, n);
}

base::Result<std::string> Request::ReadBodyUpTo(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto r = ReadBody(buf, std::min(sizeof buf, limit - out.size()));
    if (!r) return base::Fail(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

// ---- ResponseWriter ----

void ResponseWriter::WriteHeader(int status) {
  if (sent_ || status_ || hijacked_) return;
  status_ = status;
}

base::Error ResponseWriter::Write(std::string_view data) {
  if (hijacked_) return base::New("http: connection has been hijacked");
  if (!body_allowed(Status())) return base::New("http: request method or response status code does not allow body");
  buf_.append(data);
  if (buf_.size() >= 32 * 1024) return Flush();
  return nullptr;
}

base::Error ResponseWriter::Flush() {
  if (hijacked_) return nullptr;
  std::string out = sent_ ? std::string() : headBytes(false);
  std::string data = std::move(buf_);
  buf_.clear();
  if (!head_ && body_allowed(Status())) body_sent_ += int64_t(data.size());
  appendBody(out, data);
  return out.empty() ? nullptr : sink_.write(out);
}

std::shared_ptr<Stream> ResponseWriter::Hijack() {
  if (sent_ || hijacked_) return nullptr;
  hijacked_ = true;
  return sink_.hijack();
}

std::string ResponseWriter::headBytes(bool final) {
  sent_ = true;
  int status = Status();
  if (iequal(header_.Get("Connection"), "close")) close_ = true;
  std::string cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = strtoll(cl.c_str(), &end, 10);
    if (end && *end == 0 && v >= 0) length_ = v;
    else header_.Del("Content-Length");
  }
  if (!body_allowed(status)) {
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  } else if (length_ < 0) {
    if (final) {
      header_.Set("Content-Length", std::to_string(buf_.size()));
      length_ = int64_t(buf_.size());
    } else if (minor_ >= 1) {
      header_.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      close_ = true;
    }
    if (!header_.Has("Content-Type") && !buf_.empty()) header_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  if (!header_.Has("Date")) header_.Set("Date", http_date());
  if (close_) header_.Set("Connection", "close");
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", status, StatusText(status));
  for (auto& [k, v] : header_.Fields()) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void ResponseWriter::appendBody(std::string& out, std::string_view data) const {
  if (data.empty() || head_) return;
  if (chunked_) out += base::Sprintf("%x\r\n", data.size());
  out += data;
  if (chunked_) out += "\r\n";
}

base::Error ResponseWriter::finish() {
  if (hijacked_) return nullptr;
  if (!sent_) {
    // A whole answer goes out in one write: head and body in one record.
    std::string out = headBytes(true);
    std::string data = std::move(buf_);
    if (body_allowed(Status())) {
      if (length_ >= 0 && int64_t(data.size()) != length_) close_ = true;
      if (length_ >= 0 && !head_ && int64_t(data.size()) < length_) cut_ = true;  // short of its length
      const int64_t size = int64_t(data.size());
      appendBody(out, std::string_view(data).substr(0, size_t(std::min<int64_t>(length_ < 0 ? size : length_, size))));
    }
    return sink_.write(out);
  }
  if (cut_) return nullptr;  // no more of it, and no end of it
  if (auto e = Flush()) return e;
  if (length_ >= 0 && !head_ && body_allowed(Status()) && body_sent_ < length_) {
    cut_ = close_ = true;
    return nullptr;
  }
  if (chunked_ && !head_) return sink_.write("0\r\n\r\n");
  return nullptr;
}

// ---- answers of the engine itself ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(Request&, ResponseWriter& w) { Error(w, "404 page not found", 404); }

std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
  }
  return "";
}

}  // namespace kelvra::http
