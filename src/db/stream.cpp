/*
 * Moves dump bytes between descriptors, gzip streams, threads and child programs. A PieceReader
 * pulls from a ByteSource and hands out lines, peeked bytes or raw reads, and GzipReader takes its
 * compressed input from one. On the way out, GzipWriter pushes compressed chunks into a ByteSink
 * and BufWriter gathers small writes for a descriptor; the tail of the data leaves only with Close
 * and Flush. Handoff passes a view of the writer's bytes to a reading thread. Child runs a program
 * on its own thread and reports its start and end under a mutex.
 */
#include "db/stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.hpp"
#include "base/inflate.hpp"
#include "base/oserror.hpp"

namespace kelvra::db {

ByteSource fdSource(int fd) {
  return [fd](char* buf, size_t n) -> base::Result<size_t> {
    while (true) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::Fail(base::Errno(errno));
    }
  };
}

// ---- PieceReader ------------------------------------------------------------------

PieceReader::PieceReader(ByteSource src, size_t size) : src_(std::move(src)), buf_(size) {}

// Compaction moves the unread bytes, so a view handed out earlier is stale after this call. A full
// buffer, an ended source or a kept error means no read at all; the error stays in err_ and is
// returned again on later calls.
base::Error PieceReader::fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size() || eof_ || err_) return err_;
  auto n = src_(buf_.data() + w_, buf_.size() - w_);
  if (!n) {
    err_ = n.error();
    return err_;
  }
  if (*n == 0) eof_ = true;
  w_ += *n;
  return {};
}

base::Result<PieceReader::Piece> PieceReader::Next() {
  // scanned counts the unread bytes already searched, so no byte is searched twice. With "abc"
  // unread and "de\n" arriving, the search resumes at offset 3, finds the newline at 5 and returns
  // 6 bytes.
  size_t scanned = 0;
  while (true) {
    const char* start = buf_.data() + r_;
    if (const void* nl = std::memchr(start + scanned, '\n', w_ - r_ - scanned)) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      r_ += len;
      return Piece{{start, len}, false};
    }
    scanned = w_ - r_;
    if (scanned == buf_.size()) {
      r_ = w_;
      return Piece{{buf_.data(), buf_.size()}, true};
    }
    // What was read before the end or an error goes out first as a last piece; the error itself
    // comes with the call after that.
    if (eof_ || err_) {
      if (scanned > 0) {
        r_ = w_;
        return Piece{{start, scanned}, false};
      }
      if (err_) return base::Fail(err_);
      return Piece{};
    }
    fill();
  }
}

base::Result<std::string_view> PieceReader::Peek(size_t n) {
  // Without this bound the loop below could run forever: fill() reads nothing into a full buffer,
  // so more than its size can never become available.
  if (n > buf_.size()) n = buf_.size();
  while (w_ - r_ < n && !eof_ && !err_) fill();
  if (w_ - r_ < n && err_) return base::Fail(err_);
  return std::string_view(buf_.data() + r_, std::min(n, w_ - r_));
}

base::Result<size_t> PieceReader::Read(char* buf, size_t n) {
  if (r_ == w_) {
    if (err_) return base::Fail(err_);
    if (eof_) return size_t{0};
    if (n >= buf_.size()) return src_(buf, n);  // nothing buffered: read straight through
    fill();
    if (r_ == w_) {
      if (err_) return base::Fail(err_);
      return size_t{0};
    }
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.data() + r_, k);
  r_ += k;
  return k;
}

// ---- BufWriter -------------------------------------------------------------------

BufWriter::BufWriter(int fd, size_t size) : fd_(fd), buf_(size) {}

base::Error BufWriter::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

// Buffered bytes are flushed before larger data goes out directly, which keeps the order. With a
// buffer of 8 and 5 bytes in it, 3 more fit exactly and stay; 4 cause a flush and are then
// buffered; 8 cause a flush and go straight to the descriptor.
base::Error BufWriter::Write(std::string_view data) {
  if (n_ + data.size() > buf_.size()) {
    if (base::Error err = Flush()) return err;
    if (data.size() >= buf_.size()) return writeAll(data);
  }
  std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  return {};
}

base::Error BufWriter::Flush() {
  base::Error err = writeAll({buf_.data(), n_});
  n_ = 0;
  return err;
}

// ---- gzip ---------------------------------------------------------------------------

namespace {

base::Error zlibError(const char* what, int rc, const z_stream& z) {
  return base::Errorf("%s: %s", what, z.msg ? z.msg : zError(rc));
}

}  // namespace

struct GzipWriter::State {
  // The zeroed fields select zlib's default allocators. zlib's internal state points back to this
  // struct, so it must keep its address after deflateInit2.
  z_stream z{};
  bool ok = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(65536);
};

GzipWriter::GzipWriter(ByteSink out) : z_(std::make_unique<State>()), out_(std::move(out)) {
  z_->ok = deflateInit2(&z_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (z_->ok) deflateEnd(&z_->z);
}

base::Error GzipWriter::run(int flush) {
  while (true) {
    z_->z.next_out = z_->out.data();
    z_->z.avail_out = static_cast<uInt>(z_->out.size());
    int rc = deflate(&z_->z, flush);
    // Z_BUF_ERROR is not a failure here: with Z_NO_FLUSH it means that the last pass filled the
    // output exactly and nothing was left to do, so have is 0 and the loop ends.
    if (rc == Z_STREAM_ERROR) return zlibError("gzip", rc, z_->z);
    size_t have = z_->out.size() - z_->z.avail_out;
    if (have > 0)
      if (base::Error err = out_({reinterpret_cast<const char*>(z_->out.data()), have})) return err;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_->z.avail_out != 0) return {};
  }
}

base::Error GzipWriter::Write(std::string_view data) {
  if (!z_->ok || closed_) return base::New("gzip: write to a closed stream");
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->z.avail_in = static_cast<uInt>(data.size());
  return run(Z_NO_FLUSH);
}

base::Error GzipWriter::Close() {
  if (!z_->ok) return base::New("gzip: the compressor could not be set up");
  if (closed_) return {};
  closed_ = true;
  z_->z.next_in = nullptr;
  z_->z.avail_in = 0;
  return run(Z_FINISH);
}

struct GzipReader::State {
  base::Inflater z;
  std::vector<char> in = std::vector<char>(65536);
};

GzipReader::GzipReader(PieceReader& in) : z_(std::make_unique<State>()), in_(in) {}

GzipReader::~GzipReader() = default;

base::Result<std::unique_ptr<GzipReader>> GzipReader::Open(PieceReader& in) {
  auto head = in.Peek(10);
  if (!head) return base::Fail(head.error());
  if (head->size() < 10) return base::Fail(base::New("unexpected EOF"));
  const auto* b = reinterpret_cast<const unsigned char*>(head->data());
  // The two magic bytes, method 8 (deflate), and the three top flag bits, which gzip reserves as
  // zero: flags 0x08 pass, 0x20 do not.
  if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || (b[3] & 0xe0) != 0) return base::Fail(base::New("gzip: invalid header"));
  std::unique_ptr<GzipReader> r(new GzipReader(in));
  if (!r->z_->z.Ok()) return base::Fail(base::New("gzip: the decompressor could not be set up"));
  return r;
}

base::Result<size_t> GzipReader::Read(char* buf, size_t n) {
  if (done_ || n == 0) return size_t{0};
  base::Inflater& z = z_->z;
  for (;;) {
    if (z.Pending().empty()) {
      auto got = in_.Read(z_->in.data(), z_->in.size());
      if (!got) return base::Fail(got.error());
      // The input ran out inside a member, so the data is cut short. Returning 0 here would look
      // like a proper end.
      if (*got == 0) return base::Fail(base::New("unexpected EOF"));
      z.SetInput(std::string_view(z_->in.data(), *got));
    }
    const base::Inflater::Step step = z.Inflate(buf, n);
    if (step.ended) {
      // Another member may follow; anything else after the first is ignored
      // only when it is nothing at all.
      if (z.Pending().empty()) {
        auto more = in_.Peek(1);
        if (!more) return base::Fail(more.error());
        if (more->empty()) {
          done_ = true;
          return step.produced;
        }
      }
      // An empty member yields no bytes, and returning 0 for it would end the caller's reading
      // early, so the loop goes on to the next one.
      z.NextMember();
      if (step.produced > 0) return step.produced;
      continue;
    }
    if (step.err) return base::Fail(base::Errorf("gzip: %v", step.err));
    if (step.produced > 0) return step.produced;
  }
}

// ---- Handoff ---------------------------------------------------------------------

base::Error Handoff::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (wclosed_) return base::New("io: read/write on closed pipe");
  if (rclosed_) return rerr_ ? rerr_ : base::New("io: read/write on closed pipe");
  if (data.empty()) return {};
  // pending_ is a view of the caller's bytes, not a copy. That holds because Write stays here
  // until the reader has taken them all or closed. One writer at a time: a second would replace
  // the view.
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || rclosed_; });
  if (!pending_.empty()) {
    pending_ = {};
    return rerr_ ? rerr_ : base::New("io: read/write on closed pipe");
  }
  return {};
}

base::Result<size_t> Handoff::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || wclosed_ || rclosed_; });
  if (rclosed_) return base::Fail(base::New("io: read/write on closed pipe"));
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    if (pending_.empty()) cv_.notify_all();
    return k;
  }
  if (werr_) return base::Fail(werr_);
  return size_t{0};
}

void Handoff::CloseWrite(base::Error err) {
  std::lock_guard lock(mu_);
  if (wclosed_) return;
  wclosed_ = true;
  werr_ = std::move(err);
  cv_.notify_all();
}

void Handoff::CloseRead(base::Error err) {
  std::lock_guard lock(mu_);
  if (rclosed_) return;
  rclosed_ = true;
  rerr_ = std::move(err);
  cv_.notify_all();
}

// ---- Child -----------------------------------------------------------------------

base::Result<std::unique_ptr<Child>> Child::Start(sys::Command cmd, bool pipe_out, bool pipe_in,
                                                  const std::string& asUser) {
  if (!asUser.empty() && pipe_out) return base::Fail(base::New("a program run as an account has no piped output"));
  std::unique_ptr<Child> c(new Child());
  c->asUser_ = !asUser.empty();
  int outp[2] = {-1, -1}, inp[2] = {-1, -1};
  if ((pipe_out && ::pipe2(outp, O_CLOEXEC) != 0) || (pipe_in && ::pipe2(inp, O_CLOEXEC) != 0)) {
    int e = errno;
    for (int fd : {outp[0], outp[1], inp[0], inp[1]})
      if (fd >= 0) ::close(fd);
    return base::Fail(base::Errno(e));
  }
  c->out_ = outp[0];
  c->in_ = inp[1];
  if (pipe_out) {
    cmd.out = sys::Stream::File;
    cmd.file = outp[1];
  }
  if (pipe_in) {
    cmd.input.reset();
    cmd.input_fd = inp[0];
  }
  cmd.err = sys::Stream::Capture;
  // The child's ends are closed here once it has them (or it failed to
  // start), so the caller sees the end of the output when the child ends.
  auto closeChildEnds = [w = outp[1], r = inp[0]] {
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
  };
  Child* self = c.get();
  auto prior = cmd.started;
  // A run as an account reads its input from the pipe after its start, so
  // the read end stays until the run is over.
  const bool keepEnds = c->asUser_;
  if (keepEnds) cmd.new_group = true;  // a stop ends what it started too
  cmd.started = [self, closeChildEnds, prior, keepEnds](pid_t pid) {
    if (!keepEnds) closeChildEnds();
    {
      std::lock_guard lock(self->mu_);
      self->pid_ = pid;
      self->started_ = true;
    }
    self->cv_.notify_all();
    if (prior) prior(pid);
  };
  c->thread_ = std::thread([self, cmd = std::move(cmd), closeChildEnds, keepEnds, asUser] {
    sys::Completed done = keepEnds ? sys::runAsAccountUser(asUser, cmd, &self->stop_) : sys::Execute(cmd);
    std::lock_guard lock(self->mu_);
    // The ends are closed once: here when the start hook never ran or left them open, otherwise in
    // the hook. A second close could hit a descriptor that another thread has since been given.
    if (!self->started_ || keepEnds) closeChildEnds();
    self->done_ = std::move(done);
    // Set on a failed start too, or Start would wait forever.
    self->started_ = true;
    self->waited_ = true;
    self->pid_ = -1;
    self->cv_.notify_all();
  });
  {
    std::unique_lock lock(c->mu_);
    c->cv_.wait(lock, [&] { return c->started_; });
    // A failure to start is returned here. A program that started and soon exited with an error is
    // still a Child, and its ExitError comes from Wait.
    if (c->waited_ && c->done_.err && c->pid_ < 0 && !base::As<sys::ExitError>(c->done_.err)) {
      base::Error err = c->done_.err;
      lock.unlock();
      c->thread_.join();
      return base::Fail(err);
    }
  }
  return c;
}

void Child::CloseIn() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  if (asUser_ && !waited_) stop_.Stop();
  else if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
}

sys::Completed Child::Wait() {
  // Closing the input first lets a child that reads to the end, such as cat, finish; the join
  // would otherwise hang. Piped output must be drained before this call, since a child blocked on
  // a full pipe does not end either.
  CloseIn();
  if (thread_.joinable()) thread_.join();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return done_;
}

Child::~Child() {
  if (thread_.joinable()) {
    Kill();
    Wait();
  }
  CloseIn();
  if (out_ >= 0) ::close(out_);
}

}  // namespace kelvra::db
