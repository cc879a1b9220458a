// Serving HTTP/1.1 connections.
//
// `ServeConn` runs the request loop of one connection: it frames each
// request head itself (at most 60 KiB, so no field ever reaches the 64 KiB
// that Boost.Beast's field container takes, and at most MaxHeaderFields
// fields; past either 431), refuses framing RFC 9112 refuses (obsolete line
// folding, a Transfer-Encoding other than exactly "chunked", no or two Host
// fields in HTTP/1.1, a Host that is empty or not one host and port) with
// 400 and closes, parses
// the head with Beast's parser, hands the request to the handler, streams
// the body on demand, answers "Expect: 100-continue", completes the answer
// and keeps the connection for the next request unless either side asked to
// close, the body was left unread beyond a small bound, or the handler took
// the connection over. A connection the server ends gets a clean close (a
// TLS stream sends close_notify).
//
// Every wait has a limit: the first request's head must be complete within
// ReadHeaderTimeout of the start, a later one within ReadHeaderTimeout of its
// first byte after at most IdleTimeout of silence; a body must bring bytes
// at least every BodyReadTimeout and, after BodyGrace, keep an average of
// MinBodyRate bytes of data per second (framing does not count); the whole
// request, head and body, is read within RequestTimeout of its first byte
// (of the start, for the first request on a connection); a write fails after WriteTimeout without
// progress, and progress means the client taking the bytes: a connection
// waiting for its next request while the client leaves what it was sent
// untaken (on a stream that can tell, Stream::Unsent) ends WriteTimeout
// after the last progress, not after IdleTimeout; draining an unread body
// stops after MaxDrain bytes or DrainTimeout. No exception leaves ServeConn: a fault of the parser is
// answered 400 (431 for an oversized field), one of a handler 500.
//
// What a request holds is bounded whatever the client sends: the head by
// MaxHeaderBytes, and a chunked body's framing (a chunk-size line with its
// extensions, the trailer section) by MaxChunkFraming, past which reading
// the body fails (the handler answers it, 400 where it reads the body as a
// whole) and the connection closes; body data itself is handed on as it
// comes. A connection whose write failed or timed out, or whose client left
// its answers untaken past WriteTimeout, is reset rather than closed, so the
// kernel drops what it still queued for that client.
//
// `Server` accepts connections from a `Listener` and serves each on its own
// thread, up to `Limits`: a connection past its peer's cap (a unix user id,
// or a TCP source address) is answered 503 and closed at once. With every
// slot taken (the cap never exceeds what the descriptor limit allows), a new
// connection takes the slot of the oldest connection waiting for a request
// of the peer holding the most, else of any peer, else of the oldest
// request still waiting for its client (a head or body that does not come);
// when there is none (every handler works), it is answered 503. The accept
// loop never waits for a slot. `mu_` guards `conns_`, `per_peer_`,
// `evicted_`, `closing_` and `trim_`; the connection threads update what
// their entry waits for under it. Once a flood is over, the heap it took is
// given back (FloodTrim).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/message.hpp"
#include "http/stream.hpp"

namespace kelvra::http {

// The head's hard cap, whatever MaxHeaderBytes says.
constexpr size_t kMaxHeaderBytes = 60 << 10;

// Limits of one connection; zero (or negative) durations and rates: none.
struct ConnOptions {
  base::Duration ReadHeaderTimeout = base::Duration(10 * base::Duration::Second);
  base::Duration IdleTimeout;  // for the first byte of a kept-alive request
  size_t MaxHeaderBytes = kMaxHeaderBytes;
  size_t MaxHeaderFields = 100;      // 0: no count, only MaxHeaderBytes
  size_t MaxChunkFraming = 8 << 10;  // a chunk-size line with its extensions, or the trailer section
  base::Duration BodyReadTimeout = base::Duration(10 * base::Duration::Second);
  base::Duration BodyGrace = base::Duration(5 * base::Duration::Second);
  int64_t MinBodyRate = 1024;  // bytes per second
  base::Duration WriteTimeout = base::Duration(30 * base::Duration::Second);
  base::Duration RequestTimeout;  // none by default: an upload may last as long as its pace holds
  size_t MaxDrain = 256 << 10;
  base::Duration DrainTimeout = base::Duration(1 * base::Duration::Second);
};

// For tests that wait a daemon's limits out: every limit a connection may be
// held to the end of (ConnOptions' head, body, write and request times, the
// TLS server's handshake-and-head and idle deadlines, the time a connection
// thread waits for the next) divided by `divisor`. The short grace periods a
// caller is never meant to wait out (the handshake under pressure, the drain
// before a close) are kept. Only the test-bed program sets it; 1, the
// default, keeps every limit.
void SetLimitDivisorForTesting(int divisor);
// `d` as this process applies it: `d` itself unless a test divided the limits.
base::Duration Limit(base::Duration d);

// Caps of a Server; 0: none.
struct Limits {
  int MaxConns = 0;
  int MaxPerPeer = 0;
};

// What a connection counts against in Limits: "uid:N" for a unix socket,
// the host of a TCP peer, "" (not counted) otherwise.
std::string PeerKey(const Peer& p);

// What a served connection waits for: its next request; its client, in
// the middle of a request (more of the head or body); nothing (the handler
// works, or the answer is being written).
enum class Waiting { Request, Client, Nothing };

// Serves requests on `conn` until it ends; closes it unless a handler took
// it over. `on_wait` is told whenever what the connection waits for changes.
void ServeConn(std::shared_ptr<Stream> conn, const Handler& handler, const ConnOptions& opts = {},
               const std::function<void(Waiting)>& on_wait = {});

class Server {
 public:
  Server(Handler handler, ConnOptions opts, Limits limits = {})
      : handler_(std::move(handler)), opts_(opts), limits_(limits) {}
  ~Server();
  // Accepts and serves until Shutdown; nil after Shutdown, else the error
  // that stopped accepting.
  base::Error Serve(Listener& ln);
  // Stops accepting, closes idle connections, and waits for the active ones
  // until `ctx` ends (then its error is returned and the rest are cut).
  base::Error Shutdown(const base::Context& ctx);

 private:
  struct Entry {
    std::shared_ptr<Stream> conn;
    std::string key;  // PeerKey
    Waiting waiting = Waiting::Request;
    int64_t since = 0;     // when its current request began (monotonic ns)
    bool evicted = false;  // interrupted to free its slot
  };
  // Whether a new connection of `key` fits the limits (freeing a slot when
  // it can); counts it when it does.
  bool admit(const std::string& key);
  bool evict();
  Handler handler_;
  ConnOptions opts_;
  Limits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> conns_;
  std::map<std::string, int> per_peer_;
  int evicted_ = 0;   // entries of conns_ on their way out
  int max_conns_ = 0;  // the cap in force, set by Serve
  uint64_t next_ = 0;
  bool closing_ = false;
  Listener* ln_ = nullptr;
  FloodTrim trim_;  // told the connections in service
};

// The in-process seam: serves the raw bytes of one or more requests over an
// in-memory pipe and returns every byte the server wrote until it closed.
std::string RoundTrip(const Handler& handler, std::string_view raw, Peer peer = {}, const ConnOptions& opts = {});

}  // namespace kelvra::http
