// Mutual-TLS server connections over OpenSSL, used directly on the socket.
//
// `Context` is the server's immutable TLS setting: one certificate pair
// (its chain built once), TLS 1.3 only with the key exchanges kGroups, and
// a client certificate that must chain to the CA file and be usable for
// client authentication. `Server` listens (dual-stack for an
// address without host), accepts up to a cap of concurrent connections,
// runs each handshake on the connection's own thread and hands the
// handshaken `Conn` to the caller's function (a thread whose connection
// ended waits up to 10 s for the next one, 32 of them at most). A reaper
// closes connections whose handshake or request head takes longer than
// 10 s, or that sit idle between requests longer than 120 s (with a reset
// when answers still wait for the client). `SetContext` swaps the context
// for new handshakes (a renewed certificate) without touching live
// connections.
//
// No caller holds the slots from the others. Every connection counts
// against its source (MaxPerAddr: an IPv4 address, or the /64 an IPv6
// address lies in, SourceKey) and, once its certificate is verified,
// against the certificate's holder (MaxPerCert: its common name and role,
// HolderKey, however many certificates the holder has); a connection past
// either cap takes the slot of the oldest evictable connection of the same
// source or holder, or is closed when there is none. Certificates the
// `Kept` test picks (the panel's) are counted per holder only
// (MaxPerKeptCert), and `Reserve` slots are theirs: other verified
// connections share the rest. A source the `Trusted` test picks (the
// panel's addresses) is trusted for room, not immunity: its per-address cap
// is four times another's, but whoever else sends from there shares it,
// so its handshakes give way as anyone's do until they are verified.
//
// With every slot taken, a new connection (which has sent nothing yet)
// takes the slot of the connection that is junk beside it, in this order:
// one closed; one in its handshake whose ClientHello has not come whole
// within its path's time of the accept (twice the round trip the kernel
// measured at the TCP handshake, and 100 ms); one past its ClientHello
// whose client has not finished its handshake within that time of it (a
// ClientHello costs its sender nothing); one without a certificate waiting
// for a request or in the middle of one (a head or body still coming, an
// answer not taken: a request proves nothing without a certificate); one
// whose ClientHello, answer or first request may still be on its way
// (within that time of its accept, its ClientHello or the end of its
// handshake; bytes that have come and wait to be read are the server's
// work, not the client's stall); one of a certificate not kept
// waiting for a request; last a kept certificate's connection waiting for
// a request after one it was served. A handshake earns nothing by the
// bytes it sends (a record header, a part of a record, a
// change_cipher_spec): only the server's verifying the client's
// Certificate and Finished takes it out of the handshake's ranks.
// Among the unauthenticated ones of one rank, the one of the widest prefix
// holding the most of them goes first (an IPv4 /16, then /24, then the
// address; an IPv6 /32, then /48, then /64: SourcePrefixes), the oldest of
// it first, so a flood spread over a prefix gives way before a caller
// alone in its own. A handshake the server is taking a step further (or
// whose verified certificate it is counting), a verified certificate's
// request in progress, and a kept certificate's connection that has not
// begun its first request (the reserve holds from the handshake to the
// first request) never give way to a newcomer; a connection whose certificate was just verified also takes
// those handshakes and the oldest request of a certificate not kept that
// waits for its client (a head or body still coming, an answer not taken).
// A request the server is working on, and a kept certificate's request,
// are never cut. The choice walks no whole table per newcomer: a cap of a
// source or a holder chooses among that source's or holder's connections
// alone, and a choice over the whole table (its unauthenticated part, every
// slot, the ordinary share) keeps the first candidates of one walk, with
// those whose rank may change by time within the walk's life and every
// connection admitted or verified since, and judges them again as they
// stand each time one is taken (CandidatesFor). The walk is made again when
// none of them may go, when the one that would is of a later rank than some
// connection the walk left out, or after that life: a connection whose
// standing improved otherwise (a handshake step or a request's state that
// changed without the server's lock, its prefix grown beside the others)
// may be passed over for that long at most.
//
// Connections without a verified certificate hold at most UnauthPercent of
// the slots: past it a newcomer takes the slot of one of them, in the order
// above, or is closed. While they fill more than half
// of that part, one that has not sent its ClientHello within
// PressureHandshake of its accept (one whose ClientHello came and waits
// for the server has sent it), that sent nothing for that long after
// its handshake without a certificate and without a request, or whose
// request head has not come whole within that time of its first byte, is
// closed; a handshake past its ClientHello is not cut on that clock, only
// given up for a newcomer as above (past its path's time, before those
// still within it), so a distant caller whose answer takes longer still
// finishes while nobody else needs its slot. The accept loop never waits
// for a slot. The cap never exceeds what the descriptor limit allows.
//
// With BudgetHellos (a server whose strangers may be anyone), a newcomer
// whose source is neither trusted, nor known (the Known test), nor one a
// verified certificate came from in the last ten minutes is refused at the
// accept, before any work for its hello, while the server's callers wait
// (its cores are spent, its listener's queue holds connections, or a party
// crowds the others) and its source has taken its share of the strangers'
// budget (HelloBudget): what the server takes in is what it can do, shared
// by party, and the panel's and certificate holders' handshakes find it. A caller from
// this machine (its end of the connection in the kernel's table of this
// network namespace, whatever address of the machine it calls from:
// loopback's, or one the panel is listed by) is charged as the local user
// who owns its socket, trusted address or not: a trusted address is the
// panel's only for callers from elsewhere. The reaper judges the cores by
// the part of them the process used since its last look, and the queue by
// the longest a connection accepted since then had waited in it.
//
// Memory a flood took is given back: once the connections in service fall
// to an eighth of a peak of at least 64, the reaper returns the allocator's
// free pages to the system (http::FloodTrim).
//
// Threads: every SSL call of a connection runs under that connection's
// mutex; waiting (poll) happens outside it, so a Read and a Write may run on
// two threads at once. `Server::mu_` guards the connection table, the
// context pointer and the hand-off of connections to waiting threads; the
// reaper and Shutdown take it, never a connection's mutex while holding it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/stream.hpp"
#include "tls/hello_budget.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace kelvra::tls {

// The key exchange groups the servers offer, in OpenSSL's list form; the
// test clients offer the same, as the panel's does.
inline constexpr const char* kGroups = "X25519:P-256";

// The verified client certificate of a connection.
struct PeerCert {
  std::string CommonName;
  std::vector<std::string> Units;  // organisational units, in order
  std::string SerialHex;           // lowercase, no prefix, no leading zeros
  std::string DER;                 // the whole certificate; empty when the client sent none
};

// The key a source address counts under: an IPv4 address itself, an IPv6
// address the /64 it lies in ("2001:db8:0:1::/64"), since one holder of a
// /64 has all of its addresses. `host` is an address without port, an IPv6
// one bracketed or not; anything else is its own key.
std::string SourceKey(std::string_view host);

// The prefixes a source is grouped in for eviction, widest first: for an
// IPv4 address its /16, its /24 and the address; for an IPv6 one its /32,
// its /48 and its /64 ("2001:db8::/32", "2001:db8:1::/48",
// "2001:db8:1:2::/64"). Anything else is its own key at every level.
std::array<std::string, 3> SourcePrefixes(std::string_view host);

// The holder of a certificate: its common name in one form (trimmed,
// case-folded and composed: base::FoldName) and its role, the first
// organisational unit ("admin" without one). Every certificate of one
// holder counts as that holder; the CA's renewal pace keys holders alike.
std::string HolderKey(const PeerCert& p);

class Context {
 public:
  // Loads the pair and the CA pool. Errors name their step:
  // ErrKind::Pair for the certificate pair, ::CAFile for an unreadable CA
  // file, ::CAEmpty for a CA file without certificate.
  enum class ErrKind { None, Pair, CAFile, CAEmpty };
  static base::Result<std::shared_ptr<Context>> Load(const std::string& cert_file, const std::string& key_file,
                                                     const std::string& ca_file, ErrKind* kind = nullptr);
  ~Context();
  ssl_ctx_st* get() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
};

// One accepted connection after its handshake.
class Conn {
 public:
  ~Conn();
  // Up to n bytes; 0 at end of stream, after Interrupt, or when the reaper
  // closed the connection.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error Write(std::string_view data);
  // Sends close_notify and ends the outgoing direction.
  void CloseWrite();
  // Wakes blocked reads; later reads give end of stream.
  void Interrupt();
  // Ends the connection: in its handshake, with a reset (it proved
  // nothing); after it, with an orderly close.
  void Close();
  // Closes with a reset, dropping what the client has not taken.
  void Abort();
  // Stops the reaper's head and idle deadlines for this connection (a
  // connection taken over for a long-lived stream).
  void Detach() { detached_ = true; }
  // Bounds each later Read's wait, and each later Write's wait without
  // progress; zero: none.
  void SetReadTimeout(base::Duration d) { read_timeout_ns_ = d.ns; }
  void SetWriteTimeout(base::Duration d) { write_timeout_ns_ = d.ns; }
  // Bytes of sent records the client has not acknowledged yet; nothing once
  // closed.
  std::optional<size_t> Unsent() const;
  const PeerCert& Peer() const { return peer_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend class Server;
  enum Phase { Handshake, Idle, Head, Body };
  Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  // `hellos` counts the ClientHello once it is taken.
  base::Error handshake(ssl_ctx_st* ctx, int64_t deadline, std::atomic<uint64_t>& hellos);
  // Waits for the socket; false when interrupted or past the deadline.
  bool wait(short events, int64_t deadline);
  // Whether the connection waits for its client in the middle of a request.
  bool waitsMidRequest() const;
  // Whether bytes from the client wait to be read.
  bool waiting() const;
  // Whether the client's first handshake message has come.
  bool hello() const { return hello_; }
  // The rank of this connection as a victim (lower goes first), when it
  // began what the rank judges, and until when the rank holds by time alone
  // (INT64_MAX: no time changes it); false: it is no victim for this
  // newcomer (null: a just-verified connection takes the slot).
  bool rankFor(const Conn* newcomer, int64_t now, int& rank, int64_t& since, int64_t& until) const;
  void noteRead(const char* p, size_t n);
  // Past one of the server's deadlines: a client that has not taken all it
  // was sent is reset on close, so that what the kernel queued for it goes
  // with the connection.
  void resetIfUntaken();

  int fd_;
  std::string remote_;
  PeerCert peer_;
  std::mutex mu_;  // guards ssl_ and every SSL call
  ssl_st* ssl_ = nullptr;
  std::atomic<bool> interrupted_{false}, closed_{false}, detached_{false};
  std::atomic<int> phase_{Handshake};
  std::atomic<int64_t> deadline_{0};  // monotonic ns; 0 = none
  std::atomic<bool> in_read_{false}, in_write_{false};
  std::atomic<bool> hello_{false};  // the ClientHello (its start) has come
  std::atomic<bool> working_{false};  // the server is taking its handshake a step further, or counting what it proved
  std::atomic<int64_t> done_ns_{0};  // when its handshake was done
  std::atomic<int64_t> hello_ns_{0};  // when its ClientHello was taken (and the server's flight sent)
  int64_t answer_grace_ns_ = 0;  // how long its answer to that flight may take on its path (set at accept)
  std::atomic<bool> begun_{false};  // a request has begun on it
  std::atomic<int64_t> request_ns_{0};  // when the current request's head began
  std::atomic<int64_t> read_timeout_ns_{0}, write_timeout_ns_{0};
  int64_t head_ns_ = 0, idle_ns_ = 0;  // the server's deadlines
  size_t unsent_seen_ = SIZE_MAX;  // what the client had not taken at the reaper's last look (under the server's mu_)
  std::atomic<int64_t> progress_ns_{0};  // when a write last got bytes out
  int crlf_ = 0;  // bytes of "\r\n\r\n" matched so far in the request head
  // Set before the connection's thread starts; the rest changes under the
  // server's mu_.
  int64_t start_ns_ = 0;
  std::string host_;    // the source's key (SourceKey)
  std::array<std::string, 3> prefixes_;  // SourcePrefixes of the source
  std::array<int*, 3> groups_{};  // its counts among the unauthenticated, while it is one
  bool trusted_ = false;  // from a source the Trusted test picks
  bool local_ = false;  // from this machine, its hellos charged to the local user calling (BudgetHellos)
  bool root_ = false;   // from this machine, root's: the node's own, never budgeted
  bool unauth_ = true;  // no verified client certificate (yet)
  std::string cert_;    // the verified certificate's holder (HolderKey); "" before or without one
  bool kept_ = false;   // the certificate is one the server keeps slots for
  bool by_addr_ = true;   // counted against its address
  bool released_ = false;  // its slot and counts given up (evicted, or ended)
};

struct ServerOptions {
  base::Duration HandshakeAndHead = base::Duration(10 * base::Duration::Second);
  base::Duration Idle = base::Duration(120 * base::Duration::Second);
  int MaxConns = 1024;
  int MaxPerAddr = 64;   // 0: none; a trusted source's is four times this; the panel's connections count here until their handshake is done
  int MaxPerCert = 16;   // per holder; 0: none
  // The certificates slots are kept for; none when empty.
  std::function<bool(const PeerCert&)> Kept;
  int Reserve = 128;          // of MaxConns, for kept certificates
  int MaxPerKeptCert = 512;   // per holder; 0: none
  // The source addresses (without port) whose handshakes keep their room;
  // none when empty.
  std::function<bool(const std::string&)> Trusted;
  base::Duration PressureHandshake = base::Duration(1 * base::Duration::Second);
  // The part of the slots connections without a verified certificate may
  // hold, in percent of the cap; 100: every slot.
  int UnauthPercent = 100;
  // Strangers' hellos budgeted at the accept while the cores are spent.
  bool BudgetHellos = false;
  // Sources (SourceKey) the server knows, whose hellos are never budgeted;
  // none when empty. Called under the server's lock.
  std::function<bool(const std::string&)> Known;
  // How long one walk of the connection table serves the choices of whose
  // slot a connection takes (its candidates judged again each time).
  base::Duration CandidatesFor = base::Duration(5 * base::Duration::Millisecond);
};

class Server {
 public:
  using ConnHandler = std::function<void(std::shared_ptr<Conn>)>;
  Server(std::shared_ptr<Context> ctx, ConnHandler handler, ServerOptions opts = {});
  ~Server();

  // Binds "host:port" or ":port" (all addresses, IPv6 and IPv4).
  base::Error Listen(const std::string& addr);
  // The bound "host:port"; empty before Listen.
  std::string Addr() const;
  // Accepts until Shutdown; no error after Shutdown.
  base::Error Serve();
  // Stops accepting, closes idle connections as they become idle, and waits
  // for the rest until ctx ends (then closes them and returns ctx's error).
  base::Error Shutdown(const base::Context& ctx);
  // The context for handshakes from now on.
  void SetContext(std::shared_ptr<Context> ctx);

 private:
  // A connection thread: serves c, then waits a while for another.
  void work(std::shared_ptr<Conn> c);
  void serveConn(std::shared_ptr<Conn> c);
  void reap();
  // Under mu_: whether unauthenticated connections fill more than half of
  // what they may hold.
  bool pressure() const { return unauth_total_ > unauth_cap_ / 2; }
  // How a connection stands as a victim (tls.cpp), and the choices over the
  // whole table whose candidates one walk keeps.
  struct Choice;
  using Pick = std::function<bool(const Conn&)>;
  enum Sweep { SweepUnauth, SweepAll, SweepOrdinary, kSweeps };
  struct Candidates {
    std::vector<Conn*> conns;  // taken off as they are released
    int64_t walked_ns = 0;     // when the walk was made; 0: none
    int rank_bound = 0;        // no connection the walk left out ranked before this
  };
  // Under mu_: how c stands for `pick` at `now` (false: it may not go).
  static bool judge(Conn& c, const Pick& pick, const Conn* newcomer, int64_t now, Choice& ch);
  // The index of the first of `all` in the order of choice that is no work
  // queued for the server (all.size(): none), sorting them as far as
  // needed, the first `k` at once.
  static size_t firstFree(std::vector<Choice>& all, size_t k);
  // Whether c is a handshake whose client's bytes wait for its thread.
  static bool queued(const Conn& c);
  // Under mu_: the connection whose slot a new one takes among those `pick`
  // accepts (null: none may go), of the connections `among` (a source's or
  // a holder's) or of the whole table (`sweep`: its walk's candidates judged
  // again while they serve); and its eviction (false: v is null).
  // `newcomer`: the connection that takes the slot has sent nothing yet (and
  // only what is junk beside it goes, unless it comes from a trusted source);
  // null: a connection whose certificate was just verified takes it.
  Conn* victim(const std::vector<Conn*>& among, const Pick& pick, const Conn* newcomer) const;
  Conn* victim(Sweep sweep, const Pick& pick, const Conn* newcomer);
  bool evict(Conn* v);
  // Under mu_: c joins the candidates of the walks in force (a connection
  // admitted since, or one whose standing changed under mu_).
  void candidate(Conn& c);
  // Under mu_: counts a new connection (false: it must be closed), counts
  // its verified certificate (false: likewise), and gives its counts back.
  bool admit(Conn& c);
  bool verified(Conn& c, bool kept);
  void release(Conn& c);
  void forget(Conn& c);
  // Under mu_: counts c among (delta 1) or takes it off (-1) the
  // unauthenticated connections of its prefixes.
  void group(Conn& c, int delta);
  // Under mu_: whether a newcomer's hello is refused before any work
  // (BudgetHellos).
  bool overBudget(const Conn& c, int64_t now);
  static const std::string& provedKey(const Conn& c);
  // Under mu_, in the reaper: judges the cores by the part of them the
  // process used, and forgets what the budget and the proofs no longer need.
  void judgeCores(int64_t now);

  ConnHandler handler_;
  ServerOptions opts_;
  int lfd_ = -1;
  int wake_[2] = {-1, -1};
  std::string addr_;
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a connection ended
  std::shared_ptr<Context> ctx_;
  std::set<std::shared_ptr<Conn>> conns_;  // ordered by the connections' addresses
  std::map<std::string, std::vector<Conn*>> per_addr_;  // connections counted per source (SourceKey)
  std::map<std::string, std::vector<Conn*>> per_cert_;  // verified connections per holder (HolderKey)
  std::array<Candidates, kSweeps> candidates_;
  // Unauthenticated connections per prefix (SourcePrefixes, the level in
  // front); the counters stay where they are while any is counted.
  std::unordered_map<std::string, int> groups_;
  HelloBudget budget_;  // strangers' hellos while callers wait
  // Sources (SourceKey; from this machine the local user, "uid:<n>") a verified
  // certificate came from, and when it last did.
  std::unordered_map<std::string, int64_t> proved_;
  std::atomic<uint64_t> hellos_{0};  // ClientHellos taken, ever
  uint64_t hellos_seen_ = 0;  // of which at the reaper's last look
  int64_t cpu_seen_ns_ = 0;  // the process's CPU time then
  int64_t judged_ns_ = 0;  // when that was
  double waited_ = 0;  // the longest a connection accepted since then waited in the listener's queue, seconds
  int held_ = 0;  // connections holding a slot (not released)
  int kept_total_ = 0;  // of which of kept certificates
  int unauth_total_ = 0;  // of which without a verified certificate
  http::FloodTrim trim_;  // told the connections in service
  int max_conns_ = 0;  // the cap in force, set by Serve
  int unauth_cap_ = 0;  // of which unauthenticated connections may hold (UnauthPercent), set by Serve
  int threads_ = 0;  // connections being served (accepted and not yet forgotten)
  int workers_ = 0;  // connection threads alive, serving or waiting
  int idle_workers_ = 0;  // of which waiting for a connection not yet handed to them
  std::deque<std::shared_ptr<Conn>> handoff_;  // accepted, for waiting threads
  std::condition_variable idle_cv_;  // a connection was handed off, or the server closes
  std::thread reaper_;
};

}  // namespace kelvra::tls
