// Requests and answers as handlers see them.
//
// A `Request` carries the parsed head (method, path, query, headers), the
// path values the router matched, values that earlier handlers attached
// (`SetValue`, e.g. the caller's identity), the peer of the connection, and
// the body as a stream read on demand. A `ResponseWriter` collects the
// answer's status and headers and sends them with the first body bytes that
// leave its buffer; `Hijack` hands the raw connection to the handler.
//
// Both belong to the one connection thread that serves the request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/stream.hpp"

namespace kelvra::http {

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  // The first value of the field, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query parameters in order of appearance, decoded.
class Query {
 public:
  // Parses a raw query ("a=1&b=%20"); a pair that does not decode is skipped.
  static Query Parse(std::string_view raw);
  // Whether the key appears.
  bool Has(std::string_view key) const;
  // The first value, or "".
  std::string Get(std::string_view key) const;
  // Keys in order of first appearance, each with all its values.
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// Decodes %XX escapes (and '+' as a blank when `plus`); none when malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus = false);

// What every failure to read a request's body matches under base::Is.
extern const base::Error ErrRequestBody;
// An error with `text` that matches ErrRequestBody.
base::Error RequestBodyError(std::string text);

struct Request {
  std::string Method;
  std::string Target;    // as on the request line
  std::string Path;      // decoded
  std::string RawPath;   // as sent, escapes kept
  std::string RawQuery;  // after '?', as sent
  int Major = 1, Minor = 1;
  http::Header Header;
  http::Query Query;
  const http::Peer* peer = nullptr;  // the connection's peer; never null while served

  // Path value of a {name} segment matched by the router, decoded; "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // Values attached by handlers in front of this one ("" when absent).
  std::string Value(std::string_view key) const;
  void SetValue(std::string key, std::string value);

  // Up to n body bytes; 0 at the end of the body. The first call answers a
  // "Expect: 100-continue" with the interim 100 response. A body the client
  // cut short, framed wrongly or sent too slowly fails with an error that
  // matches ErrRequestBody: the caller's fault, not the server's.
  base::Result<size_t> ReadBody(char* buf, size_t n);
  // The body, at most `limit` bytes of it (the rest stays unread).
  base::Result<std::string> ReadBodyUpTo(size_t limit);

  std::function<base::Result<size_t>(char*, size_t)> body_;  // set by the connection
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::map<std::string, std::string, std::less<>> values_;
};

class ResponseWriter {
 public:
  // The connection's byte stream and bytes read past the request head.
  struct Sink {
    std::function<base::Error(std::string_view)> write;
    std::function<std::shared_ptr<Stream>()> hijack;
  };
  ResponseWriter(Sink sink, bool head_only, int minor) : sink_(std::move(sink)), head_(head_only), minor_(minor) {}

  // Headers to send; changes after the head went out have no effect.
  http::Header& Header() { return header_; }
  // Sets the status; only the first call counts, and none after the head went out.
  void WriteHeader(int status);
  // Body bytes; the head goes out first (status 200 unless set).
  base::Error Write(std::string_view data);
  // Sends the head and everything buffered now.
  base::Error Flush();
  // Takes the raw connection over: nothing more is written by the server and
  // the connection is not reused. Reads of the returned stream first give
  // the bytes the server had already read past the request head. Null when
  // the head already went out.
  std::shared_ptr<Stream> Hijack();

  int Status() const { return status_ ? status_ : 200; }
  bool HeadSent() const { return sent_; }
  bool Hijacked() const { return hijacked_; }
  // Tells the connection to close after this answer.
  void CloseAfter() { close_ = true; }
  // The body cannot be sent whole (its source failed midway): the
  // connection ends with a reset once the handler returns, never with a
  // clean end a client could take for the whole body. A body shorter than
  // its Content-Length is cut the same way.
  void Cut() { cut_ = close_ = true; }
  bool cut() const { return cut_; }

  // Connection side: completes the answer; false when the connection must
  // not be reused.
  base::Error finish();
  bool closing() const { return close_ || hijacked_; }

 private:
  // The head (marking it sent), and the body bytes as framed on the wire.
  std::string headBytes(bool final);
  void appendBody(std::string& out, std::string_view data) const;

  Sink sink_;
  bool head_;
  int minor_;
  http::Header header_;
  int status_ = 0;
  bool sent_ = false, chunked_ = false, hijacked_ = false, close_ = false, cut_ = false;
  int64_t length_ = -1;  // declared Content-Length
  int64_t body_sent_ = 0;  // body bytes handed to the connection after the head
  std::string buf_;
};

// Serves one request; it answers through the writer.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Go's http.Error: the text and a newline as the body, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void Error(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void NotFound(Request& r, ResponseWriter& w);
// The reason phrase of a status ("Not Found"); "" when unknown.
std::string StatusText(int status);

}  // namespace kelvra::http
