// Byte streams under the HTTP engine.
//
// `Stream` is the one transport interface the engine reads requests from and
// writes answers to: a plain descriptor (`FdStream`: TCP or unix socket), a
// TLS session (implemented where TLS lives), or an in-memory pipe (`Pipe`,
// for tests). A stream says who is at the other end (`Peer`): the remote
// address, the kernel's peer credentials of a unix socket, and whatever the
// transport attaches (a TLS session puts its verified certificate in
// `Transport`).
//
// Every read and write can be bounded: a read waits at most the read
// timeout, a write fails once it has made no progress for the write timeout,
// and a socket whose write timed out is reset when it closes.
// A stream that can tell says how much of what it wrote still waits for the
// other end to take it (Unsent).
//
// Threads: Read and Write may run on different threads at once; Interrupt
// and Close may be called from any thread and wake a blocked Read.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::http {

// Who is at the other end of a connection.
struct Peer {
  std::string RemoteAddr;  // "host:port", or empty (unix sockets, pipes)
  struct Cred {
    pid_t PID = 0;
    uid_t UID = 0;
    gid_t GID = 0;
  };
  std::optional<Cred> Credentials;  // unix sockets only
  std::any Transport;               // what the transport adds (the TLS peer)
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` bytes into `buf`; 0 at end of stream. A read that waits longer
  // than the read timeout fails.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of `data`, or an error.
  virtual base::Error Write(std::string_view data) = 0;
  // Ends the outgoing direction (the other end reads end of stream); the
  // default closes the stream.
  virtual void CloseWrite() { Close(); }
  // Makes blocked and later reads return end of stream; the stream stays
  // open for Close.
  virtual void Interrupt() = 0;
  // Closes the stream; a second call does nothing.
  virtual void Close() = 0;
  // Closes the stream at once, dropping what the other end has not taken:
  // a TCP connection is reset and its send queue freed, instead of lingering
  // for minutes behind a client that stopped reading. The default closes.
  virtual void Abort() { Close(); }
  // Limit for each later Read to wait; zero or negative: no limit.
  virtual void SetReadTimeout(base::Duration d) {}
  // Limit for each later Write to wait without progress; zero or negative:
  // no limit.
  virtual void SetWriteTimeout(base::Duration d) {}
  // How much of what was written the other end has not taken yet (still
  // queued on this side: unread on a unix socket, unacknowledged on TCP),
  // when the transport can tell.
  virtual std::optional<size_t> Unsent() const { return std::nullopt; }
  virtual const http::Peer& Peer() const = 0;
};

// A stream over a connected socket descriptor, which it owns.
class FdStream : public Stream {
 public:
  // Fills the peer from the socket: address and port of a TCP peer, the
  // credentials of a unix-socket peer.
  explicit FdStream(int fd);
  ~FdStream() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Write(std::string_view data) override;
  void CloseWrite() override;
  void Interrupt() override;
  void Close() override;
  void Abort() override;
  void SetReadTimeout(base::Duration d) override { timeout_ = d; }
  void SetWriteTimeout(base::Duration d) override { write_timeout_ = d; }
  std::optional<size_t> Unsent() const override;
  const http::Peer& Peer() const override { return peer_; }
  int fd() const { return fd_; }

 private:
  // `mu_` is held by CloseWrite, Interrupt and Close, so a shutdown never
  // reaches a descriptor that Close has already given back; Read and Write
  // only load fd_.
  std::mutex mu_;
  std::atomic<int> fd_;
  base::Duration timeout_, write_timeout_;
  http::Peer peer_;
};

// Two connected in-memory streams: what one writes the other reads.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Pipe(http::Peer a = {}, http::Peer b = {});

// Sources of new connections for Server (server.hpp).
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error once closed.
  virtual base::Result<std::shared_ptr<Stream>> Accept() = 0;
  // Stops Accept; a second call does nothing.
  virtual void Close() = 0;
  // The bound address as "host:port" or the socket path.
  virtual std::string Addr() const = 0;
};

// Makes closing the socket abortive (a linger time of zero): the close
// resets the connection and frees what is still queued for the peer.
void ResetOnClose(int fd);

// Whether a failed accept(2) is a passing shortage (descriptors, buffers,
// memory) after which a listener backs off and goes on, rather than stop.
bool TransientAcceptError(int err);

// The connection cap the descriptor limit allows for `wanted` (each
// connection is a descriptor; the process keeps some for its own files and
// children); 0 stays 0 (no cap).
int FittingConnCap(int wanted);

// Gives back to the system what a flood of connections took, rather than
// keeping it as free heap: told the number of connections in service as it
// changes, Note says when to trim, once they fell to an eighth of a peak of
// at least 64. One caller at a time (under the server's lock); TrimHeap,
// the trim itself (malloc_trim), is for the caller to run outside its locks.
class FloodTrim {
 public:
  bool Note(int in_service);

 private:
  int peak_ = 0;
};
void TrimHeap();
// Keeps the allocator of a daemon that serves many connections at once to a
// few arenas: each thread arena it makes keeps its first pages for good
// (about 130 KiB), and glibc makes up to eight per core, so one flood
// would leave the process 16 MB larger on this machine for the rest of its
// life. Call before the first thread starts.
void BoundHeapArenas();

// Ignores SIGPIPE for the whole process: a peer that goes away makes writes
// fail instead of ending a daemon. Children started through the sys runner
// get the default disposition back.
void IgnoreSIGPIPE();

// A TCP listener on "host:port" or ":port" (all addresses); port 0 picks one.
base::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& addr);
// A unix-socket listener on `path` (an old socket file is replaced).
base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

}  // namespace kelvra::http
