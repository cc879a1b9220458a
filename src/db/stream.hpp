// Byte streams of dumps: a buffered reader that hands out lines (or full
// buffers of a line too long for it), a buffered writer over a descriptor,
// gzip in both directions (zlib), an unbuffered handoff between two threads,
// and a child program run beside the caller whose output or input is a pipe
// the caller serves.
//
// None of these is shared between threads except the Handoff, whose one
// mutex guards its whole state.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "sys/process.hpp"
#include "sys/runas.hpp"

namespace kelvra::db {

// 256 KiB: the read and write buffers of dumps.
inline constexpr size_t kDumpBuffer = 262144;

// Reads up to n bytes into buf: the count, 0 at the end of the stream, or
// the read error.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Takes all of the bytes, or fails.
using ByteSink = std::function<base::Error(std::string_view)>;

// A source reading a descriptor (EINTR retried).
ByteSource fdSource(int fd);

// A buffered reader.
class PieceReader {
 public:
  explicit PieceReader(ByteSource src, size_t size = kDumpBuffer);

  struct Piece {
    std::string_view data;  // empty at the end of the stream
    bool full = false;      // the whole buffer without a newline in it
  };
  // The bytes up to and including the next newline; at the end, what
  // remains; with no newline in a full buffer, the buffer. The view lives
  // until the next call.
  base::Result<Piece> Next();
  // Up to n bytes (n at most the buffer's size) without consuming them;
  // fewer only at the end of the stream.
  base::Result<std::string_view> Peek(size_t n);
  // Raw reading through the buffer.
  base::Result<size_t> Read(char* buf, size_t n);
  size_t Size() const { return buf_.size(); }

 private:
  base::Error fill();  // one read into the free tail, compacting first

  ByteSource src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// A buffered writer over a descriptor.
class BufWriter {
 public:
  explicit BufWriter(int fd, size_t size = kDumpBuffer);
  base::Error Write(std::string_view data);
  base::Error Flush();

 private:
  base::Error writeAll(std::string_view data);
  int fd_;
  std::vector<char> buf_;
  size_t n_ = 0;
};

// gzip at the default compression level over a sink.
class GzipWriter {
 public:
  explicit GzipWriter(ByteSink out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  base::Error Write(std::string_view data);
  // Ends the stream (trailer included); later writes fail.
  base::Error Close();

 private:
  base::Error run(int flush);
  struct State;
  std::unique_ptr<State> z_;
  ByteSink out_;
  bool closed_ = false;
};

// gzip decompression (one or more members) over a buffered reader.
class GzipReader {
 public:
  // Reads and checks the header; "gzip: invalid header" or "unexpected EOF".
  static base::Result<std::unique_ptr<GzipReader>> Open(PieceReader& in);
  ~GzipReader();
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  explicit GzipReader(PieceReader& in);
  struct State;
  std::unique_ptr<State> z_;
  PieceReader& in_;
  bool done_ = false;
};

// An unbuffered handoff between a writing and a reading thread: a write
// returns once the reader has taken all its bytes. Closing either end with
// an error makes the other side's next (or waiting) call fail with it; the
// write end closed without an error is the end of the stream for the
// reader.
class Handoff {
 public:
  base::Error Write(std::string_view data);
  base::Result<size_t> Read(char* buf, size_t n);
  void CloseWrite(base::Error err = {});
  void CloseRead(base::Error err);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // guarded by mu_
  bool wclosed_ = false, rclosed_ = false;
  base::Error werr_, rerr_;
};

// A program run in a thread beside the caller (sys::Execute there). With
// `pipe_out` its standard output is a pipe whose read end the caller reads
// (out()); with `pipe_in` its standard input is a pipe whose write end the
// caller writes (in()). Standard error is collected. With `asUser` (an
// account's name; the command names her uid and gid) the program runs as
// every program of hers does (sys::runAsAccountUser): in her slice, and in
// her cage on a node that isolates accounts; its output is not piped then.
class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(sys::Command cmd, bool pipe_out, bool pipe_in,
                                                    const std::string& asUser = {});
  ~Child();  // kills and reaps a child still running
  int out() const { return out_; }
  int in() const { return in_; }
  void CloseIn();
  void Kill();
  // Waits for the end; the run's error with the collected standard error.
  sys::Completed Wait();

 private:
  Child() = default;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t pid_ = -1;       // guarded by mu_
  bool started_ = false;  // guarded by mu_
  int out_ = -1, in_ = -1;
  sys::RunStop stop_;  // ends a run as an account
  bool asUser_ = false;
  sys::Completed done_;
  bool waited_ = false;
};

}  // namespace kelvra::db
