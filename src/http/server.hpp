// Serving HTTP/1.1 connections.
//
// `ServeConn` runs the request loop of one connection: it parses each
// request head (Boost.Beast's parser, fed from our own buffer), hands the
// request to the handler, streams the body on demand, answers
// "Expect: 100-continue", completes the answer and keeps the connection for
// the next request unless either side asked to close, the body was left
// unread beyond 256 KiB, or the handler took the connection over.
//
// `Server` accepts connections from a `Listener` and serves each on its own
// thread. `mu_` guards `conns_` and `closing_`; the connection threads
// update their entry's idle flag under it.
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

struct ConnOptions {
  base::Duration ReadHeaderTimeout;  // for the head once its first byte came; 0: none
  base::Duration IdleTimeout;        // for the first byte of a kept-alive request; 0: none
  size_t MaxHeaderBytes = 1 << 20;
};

// Serves requests on `conn` until it ends; closes it unless a handler took
// it over. `on_idle` is told when the connection waits for a request (true)
// and when one begins (false).
void ServeConn(std::shared_ptr<Stream> conn, const Handler& handler, const ConnOptions& opts = {},
               const std::function<void(bool idle)>& on_idle = {});

class Server {
 public:
  Server(Handler handler, ConnOptions opts) : handler_(std::move(handler)), opts_(opts) {}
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
    bool idle = true;
  };
  Handler handler_;
  ConnOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> conns_;
  uint64_t next_ = 0;
  bool closing_ = false;
  Listener* ln_ = nullptr;
};

// The in-process seam: serves the raw bytes of one or more requests over an
// in-memory pipe and returns every byte the server wrote until it closed.
std::string RoundTrip(const Handler& handler, std::string_view raw, Peer peer = {});

}  // namespace kelvra::http
