// A small HTTPS/1.1 client for tests and benchmarks of our servers: one
// keep-alive TLS connection presenting a client certificate, requests sent
// one at a time, answers read by Content-Length or chunked coding. Not for
// production use: the server's certificate is checked against `ca_file`
// but no host name is checked.
//
// Threads: one client per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace kelvra::tls {

struct ClientAnswer {
  int status = 0;
  std::string body;
};

class TestClient {
 public:
  struct Options {
    std::string cert_file, key_file, ca_file;  // cert/key empty: no client certificate
    int max_version = 0;                       // e.g. TLS1_2_VERSION; 0: any
    std::string source;                        // the local address (IPv4 or IPv6) to connect from, bound freely; "": any
    // How long the client takes to answer the server's first flight: a
    // client that far away (its ClientHello out, the rest of its handshake
    // that much later); 0: at once.
    int pause_ms = 0;
    // Called once the server's first flight has come, in place of the
    // pause: the rest of the handshake waits until it returns (a client
    // whose answer a test holds until the server has seen what it must).
    std::function<void()> before_answer;
    // Set by Prepare: the loaded context, shared by every Dial with these
    // options (a client that keeps its setting, as a real one does, rather
    // than reading its files again for each connection).
    std::shared_ptr<void> prepared;
  };
  // Loads the options' files once into `opts.prepared`.
  static base::Error Prepare(Options& opts);
  ~TestClient();
  // Connects to "host:port" and completes the handshake.
  static base::Result<std::unique_ptr<TestClient>> Dial(const std::string& addr, const Options& opts);
  base::Result<ClientAnswer> Do(const std::string& method, const std::string& path, const std::string& body = "");
  // Raw bytes, for clients that misbehave.
  base::Error Send(std::string_view raw);
  // Ends the client's side with close_notify; answers may still be read.
  void CloseWrite();
  // Up to n bytes as they come (what an earlier call buffered first); 0 at
  // the end, or an error.
  base::Result<size_t> ReadSome(char* buf, size_t n);
  // Everything the server sends until it ends the connection; `clean`: it
  // ended with close_notify.
  std::string ReadToEnd(bool* clean = nullptr);
  // The socket, for timeouts and buffer sizes.
  int fd() const { return fd_; }

 private:
  TestClient() = default;
  base::Error fill();
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
};

// A ClientHello as a client sends it first: one record with a key share,
// made once and then replayed by senders that never finish (a stalled
// handshake costs its sender no cryptography).
const std::string& CannedClientHello();

// Bytes a client may send after its ClientHello that complete no step of
// its handshake: the first byte of a record header, and the
// change_cipher_spec record TLS 1.3 lets it send for middleboxes.
inline constexpr std::string_view kRecordHeaderByte = "\x16";
inline constexpr std::string_view kChangeCipherSpec{"\x14\x03\x03\x00\x01\x01", 6};

// A connection to the numeric "host:port" (or "[v6]:port") from `source`
// (any address of a prefix routed to the loopback: it is bound freely)
// that sends CannedClientHello and then, once the server's flight has come
// (or a second passed), `after`, and nothing more; its descriptor, or -1.
int StallAfterHello(const std::string& addr, const std::string& source, std::string_view after = {});

// `n` abandoned handshakes from `senders` threads, from `source`: each
// connection sends CannedClientHello, waits up to 5 s for the server's
// flight and goes. How many were answered (the flight came, not a reset).
int AbandonHellos(const std::string& addr, const std::string& source, int n, int senders);

// A child process that drops to `uid` (no groups) and runs `begin`, which
// starts its work and gives back how to count it: the count is shared with
// this process as it goes (Count) until Stop, or the work's own end
// (`begin` may do it all and give back its result). A caller that floods a
// server as a stranger of this machine, not as root.
class AsUser {
 public:
  AsUser(unsigned uid, const std::function<std::function<int()>()>& begin);
  ~AsUser() { Stop(); }
  int Count() const { return shared_ ? shared_[0].load() : 0; }
  // Ends the child (its work ends with it): the last count.
  int Stop();

 private:
  int pid_ = -1, stop_ = -1;
  std::atomic<int>* shared_ = nullptr;
};

// Senders of stalled ClientHellos (StallAfterHello), from the sources `from`
// gives for a running number, until stopped or their shape's bounds are
// reached.
class HelloFlood {
 public:
  struct Shape {
    int threads = 3;
    int keep = 64;         // connections each thread holds (its oldest let go past that)
    int each = 6000;       // connections each thread makes at most
    int per_second = 0;    // each thread's pace on eight CPUs (fewer slow it in proportion); 0: as fast as taken
    std::chrono::milliseconds limit{8000};
    std::string after;     // what each sends once the server answered its ClientHello (StallAfterHello)
    int fill = 0;          // connections opened (all threads together) at the pace of eight CPUs first
  };
  HelloFlood(std::string addr, std::function<std::string(unsigned)> from, Shape shape);
  ~HelloFlood() { Stop(); }
  void Stop();
  int opened() const { return opened_; }
  // Whether every sender has stopped: its shape's bounds reached, or Stop.
  bool ended() const { return running_ == 0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, running_{0};
  std::vector<std::thread> threads_;
};

// Callers that finish their handshake as `as` (without a certificate when it
// names none), from the sources `from` gives for a running number, and then
// hold a request head that never ends: `begin`, and one byte of `trickle`
// every `every` on each connection they hold, until stopped or their shape's
// bounds are reached. A connection the server ends is let go of at its next
// byte (the caller ignores SIGPIPE).
class HeadFlood {
 public:
  struct Shape {
    int threads = 3;
    int keep = 200;        // connections each thread holds (its oldest let go past that)
    int each = 6000;       // connections each thread tries at most
    int per_second = 0;    // each thread's pace, as HelloFlood's
    int fill = 0;          // connections tried (all threads together) at the pace of eight CPUs first
    std::chrono::milliseconds limit{20000};
    std::chrono::milliseconds every{500};
    std::string begin = "POST /join HTTP/1.1\r\nHost: ca\r\nX-Pad: ";
    std::string trickle = "a";
  };
  HeadFlood(std::string addr, TestClient::Options as, std::function<std::string(unsigned)> from, Shape shape);
  ~HeadFlood() { Stop(); }
  void Stop();
  // Connections tried, and of them those whose head began.
  int tried() const { return tried_; }
  int opened() const { return opened_; }
  // Whether every caller has stopped, as HelloFlood's.
  bool ended() const { return running_ == 0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> tried_{0}, opened_{0}, running_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kelvra::tls
