/*
 * Turns a path, a descriptor or another reader into one BackupStream of decompressed bytes.
 * openBackupStream opens the path and passes the descriptor to openBackupFd, which wraps it for
 * openBackupReader; that peeks at the first bytes and picks the zstd command, the gzip reader or
 * the bytes as they are. BufferedInput sits under each choice, so what was peeked is still there
 * for the reader that follows. Closers release the input at the end, and for zstd Close is also
 * where a failure of the child process is told.
 */
#include "foreign/stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fmt.hpp"
#include "base/inflate.hpp"
#include "base/oserror.hpp"
#include "homedoor/opennamed.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"

namespace kelvra::foreign {

namespace {

// Trailing slashes go first, so "/srv/b.tar/" gives "b.tar". The size test keeps one slash: "//"
// shrinks to "/" and is returned as it is.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

base::Error sysError(std::string_view op, int err) {
  return base::Errorf("%s: %s", op, base::ErrnoText(err));
}

// Setting -1 makes a second call harmless. Closing the same number twice could hit a descriptor
// that was opened in between.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// gzip members one after the other, the header of the first checked when
// the stream is opened.
class GzipReader : public ByteReader {
 public:
  explicit GzipReader(std::unique_ptr<BufferedInput> in) : in_(std::move(in)) {}

  // Reads the first member's header; its fault is the stream's.
  base::Error readHeader() {
    if (!z_.Ok()) return base::New("zlib could not start");
    // A header may be spread over several fills. Only step.used bytes are consumed, so the
    // compressed data behind the header stays buffered for Read.
    while (!z_.HeaderDone()) {
      auto avail = in_->Fill();
      if (!avail) return avail.error();
      if (avail->empty()) return base::New("unexpected EOF");
      z_.SetInput(*avail);
      const base::Inflater::Step step = z_.InflateHeader();  // stops once the header is read
      in_->Consume(step.used);
      if (step.err) return step.err;
    }
    return nullptr;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // With no room for output no pass could return bytes, so an empty request is answered before
    // the loop.
    if (n == 0) return 0;
    for (;;) {
      if (done_) return 0;
      auto avail = in_->Fill();
      if (!avail) return base::Fail(avail.error());
      z_.SetInput(*avail);
      const base::Inflater::Step step = z_.Inflate(buf, n);
      in_->Consume(step.used);
      if (step.ended) {
        // Another member may follow; whatever follows the last one must be
        // gzip too.
        auto more = in_->Peek(1);
        if (!more) return base::Fail(more.error());
        if (more->empty()) {
          // The flag is set in the same pass that may still hold the last output; those bytes are
          // returned below, and the next call gives the 0 that means the end.
          done_ = true;
        } else {
          z_.NextMember();
        }
      } else if (step.err) {
        return base::Fail(step.err);
      }
      // A pass may use input and yield nothing, as with an empty member. It must not return then,
      // since 0 would be taken for the end of the stream.
      if (step.produced > 0) return step.produced;
      // Empty input is an error only if inflating it gave nothing more. Just the length of avail
      // is used here, because the Peek above may have replaced the bytes it points to.
      if (avail->empty() && !step.ended) return base::Fail(base::New("unexpected EOF"));
    }
  }

 private:
  std::unique_ptr<BufferedInput> in_;
  base::Inflater z_;
  bool done_ = false;
};

// The output of "zstd -dc" fed from the buffered input.
class ZstdReader : public ByteReader {
 public:
  // Both threads hold this, so they have to be joined before the members go.
  ~ZstdReader() override { finish(); }

  base::Error start(std::unique_ptr<BufferedInput> in, const std::string& program) {
    in_ = std::move(in);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return sysError("pipe", errno);
    outR_ = out[0];
    outW_ = out[1];
    ::fcntl(outR_, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups between zstd and the reader; best effort
    int inFd = -1;
    // Peeking has already moved the descriptor ahead, so it is set back to the first unconsumed
    // byte. Input that is no regular file, or cannot seek, is pumped through a pipe instead.
    if (auto file = in_->fileAt(); file && ::lseek(file->first, file->second, SEEK_SET) == file->second) {
      inFd = file->first;  // zstd reads the rest of the file itself
    } else {
      int toZstd[2];
      if (::pipe2(toZstd, O_CLOEXEC) != 0) {
        closeFd(outR_);
        closeFd(outW_);
        return sysError("pipe", errno);
      }
      feedR_ = toZstd[0];
      inFd = toZstd[0];
      // From here on in_ belongs to the feeder thread, which also owns and closes the write end w.
      feeder_ = std::thread([this, w = toZstd[1]] { feed(w); });
    }
    runner_ = std::thread([this, program, inFd] {
      sys::Command cmd;
      cmd.program = program;
      cmd.args = {"-dc"};
      cmd.input_fd = inFd;
      cmd.out = sys::Stream::File;
      cmd.file = outW_;
      cmd.err = sys::Stream::Capture;
      // Once the child has its copies, the parent's ends must go: while outW_ is open Read sees no
      // end of output, and while feedR_ is open the feeder gets no broken pipe when zstd quits.
      cmd.started = [this](pid_t) {
        closeFd(outW_);
        closeFd(feedR_);
      };
      done_ = sys::Execute(cmd);
      // Covers a command that never started; after a normal start both are -1 already and nothing
      // happens. Without it Read and the feeder could block for good.
      closeFd(outW_);
      closeFd(feedR_);
    });
    return nullptr;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(outR_, buf, n);
      // A 0 means that zstd closed its output, also when it failed midway. Which of the two it
      // was, only finish tells.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(sysError("read zstd output", errno));
    }
  }

  // The child's verdict once it ended.
  base::Error finish() {
    // Runs from the stream's closer and again from the destructor; the second call returns the
    // stored result.
    if (finished_) return result_;
    finished_ = true;
    // A reader that stopped at the end of the tar leaves only its padding;
    // take that so zstd ends cleanly, but never wait on a stream that goes on.
    char sink[16 << 10];
    for (size_t drained = 0; outR_ >= 0 && drained < (1u << 20);) {
      const ssize_t got = ::read(outR_, sink, sizeof sink);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      drained += static_cast<size_t>(got);
    }
    // The order counts: closing the read end makes a zstd that is still writing fail, so the
    // runner can be joined. With the child gone the feeder's write breaks and it ends as well.
    closeFd(outR_);
    if (runner_.joinable()) runner_.join();
    if (feeder_.joinable()) feeder_.join();
    if (done_.err) {
      // What zstd wrote to standard error says more than its exit status, which is used only if
      // that text is blank.
      const std::string_view text = trimmed(done_.errout);
      result_ = text.empty() ? done_.err : base::Errorf("zstd: %s", text);
    }
    return result_;
  }

 private:
  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }

  // Copies the input into zstd's standard input; ends when zstd stops
  // reading (its pipe breaks, which only this thread hears of).
  void feed(int w) {
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    // Writing to a pipe without a reader raises SIGPIPE in the writing thread, which by default
    // ends the process. Blocked here, it leaves write to fail with an error instead.
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    for (;;) {
      auto avail = in_->Fill();
      if (!avail || avail->empty()) break;
      size_t off = 0;
      bool broken = false;
      while (off < avail->size()) {
        const ssize_t put = ::write(w, avail->data() + off, avail->size() - off);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          broken = true;
          break;
        }
        off += static_cast<size_t>(put);
      }
      in_->Consume(off);
      if (broken) break;
    }
    ::close(w);
    // A SIGPIPE left pending for this thread goes with it.
    timespec none{};
    // The zero timeout makes this a poll: it takes a pending signal, or returns at once if there
    // is none.
    while (sigtimedwait(&pipeSig, nullptr, &none) == SIGPIPE) {
    }
  }

  std::unique_ptr<BufferedInput> in_;
  // After start, outR_ is used by the reading side, while outW_ and feedR_ are closed by the
  // runner thread, so no lock is needed.
  int outR_ = -1, outW_ = -1, feedR_ = -1;
  std::thread runner_, feeder_;
  sys::Completed done_;
  bool finished_ = false;
  base::Error result_;
};

}  // namespace

// A failing closer does not keep the later ones from running, and the first error is the one
// returned. Clearing the list makes another call do nothing.
base::Error closeAll(std::vector<Closer>& closers) {
  base::Error first;
  for (Closer& c : closers) {
    if (!c) continue;
    base::Error err = c();
    if (err && !first) first = err;
  }
  closers.clear();
  return first;
}

base::Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  const size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

FdReader::FdReader(int fd) : fd_(fd) {
  struct stat st{};
  // start_ is set only for a regular file and holds the position at this moment, which need not be
  // 0. Pipes leave it empty, and fileAt then offers no descriptor.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) start_ = at;
  }
}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::Errorf("read: %s", base::ErrnoText(errno)));
  }
}

BufferedInput::BufferedInput(std::unique_ptr<ByteReader> src, size_t size) : src_(std::move(src)), buf_(size) {}

base::Result<std::string_view> BufferedInput::Peek(size_t n) {
  // The buffer cannot hold more than its size, so a larger request is cut down. Fewer bytes than
  // that come back only at the end of the input.
  n = std::min(n, buf_.size());
  while (end_ - pos_ < n && !eof_) {
    if (pos_ > 0) {
      // Moves the unread rest to the front to make room: with 8 bytes of buffer, pos_ 6 and end_
      // 8, two bytes move and six can be read. Views handed out earlier are stale after this.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    auto got = src_->Read(buf_.data() + end_, buf_.size() - end_);
    if (!got) return base::Fail(got.error());
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
  return std::string_view(buf_.data() + pos_, std::min(n, end_ - pos_));
}

base::Result<std::string_view> BufferedInput::Fill() {
  // Reads only when the buffer is used up, so calling again without Consume gives the same bytes.
  // An empty view means the end, and eof_ keeps the source from being read past it.
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (eof_) return std::string_view();
    auto got = src_->Read(buf_.data(), buf_.size());
    if (!got) return base::Fail(got.error());
    if (*got == 0) eof_ = true;
    end_ = *got;
  }
  return std::string_view(buf_.data() + pos_, end_ - pos_);
}

base::Result<size_t> BufferedInput::Read(char* buf, size_t n) {
  // Only with an empty buffer, or the bytes would come out of order. consumed_ is advanced by
  // hand, as fileAt relies on it.
  if (pos_ == end_ && n >= buf_.size()) {
    // A large read goes straight to the source.
    if (eof_) return 0;
    auto got = src_->Read(buf, n);
    if (got) consumed_ += static_cast<off_t>(*got);
    return got;
  }
  auto avail = Fill();
  if (!avail) return base::Fail(avail.error());
  const size_t take = std::min(n, avail->size());
  std::memcpy(buf, avail->data(), take);
  Consume(take);
  return take;
}

std::optional<std::pair<int, off_t>> BufferedInput::fileAt() const {
  const auto* fd = dynamic_cast<const FdReader*>(src_.get());
  if (!fd || !fd->start()) return std::nullopt;
  // Counts what was consumed, not what was read ahead: after a Peek at a file opened at 0, this
  // still gives 0 although the descriptor stands further on.
  return std::pair<int, off_t>(fd->fd(), *fd->start() + consumed_);
}

BackupStream::BackupStream(std::unique_ptr<ByteReader> reader, Closer close)
    : reader_(std::move(reader)), close_(std::move(close)) {}

BackupStream::~BackupStream() { Close(); }

base::Result<size_t> BackupStream::Read(char* buf, size_t n) {
  if (!reader_) return base::Fail(base::New("read of a closed backup stream"));
  return reader_->Read(buf, n);
}

base::Error BackupStream::Close() {
  base::Error err;
  // Has to run before reader_ goes, since the zstd closer uses the reader through a raw pointer. A
  // second Close finds close_ null and returns nil.
  if (close_) err = close_();
  close_ = nullptr;
  reader_.reset();
  return err;
}

base::Result<std::unique_ptr<BackupStream>> openBackupStream(const std::string& path) {
  // The path is the caller's, and may lead where an account can write: a
  // regular file, with no link of an account's on the way (or a FIFO of
  // root's in the node's own directories).
  auto named = homedoor::OpenNamed(path, -1, homedoor::Pipes::read);
  if (!named) return base::Fail(opreg::Fail("not_found", "file", named.error().Message()));
  // The descriptor is owned by openBackupFd from here, on failure too. Messages show just the last
  // part of the path.
  return openBackupFd(named->fd.release(), baseName(path));
}

base::Result<std::unique_ptr<BackupStream>> openBackupFd(int fd, std::string_view displayName) {
  std::vector<Closer> closers{[fd] {
    if (::close(fd) != 0) return base::Errorf("close: %s", base::ErrnoText(errno));
    return base::Error();
  }};
  auto stream = openBackupReader(std::make_unique<FdReader>(fd), displayName, closers);
  // openBackupReader got a copy of the list and does not run it when it fails, so the descriptor
  // is closed here. On success the stream's copy does it.
  if (!stream) closeAll(closers);
  return stream;
}

base::Result<std::unique_ptr<BackupStream>> openBackupReader(std::unique_ptr<ByteReader> input,
                                                             std::string_view displayName,
                                                             std::vector<Closer> closers) {
  std::unique_ptr<BufferedInput> in;
  // An input with a large enough buffer is taken over as it is. Wrapping it again would copy the
  // bytes twice and hide an FdReader below it from fileAt.
  if (auto* b = dynamic_cast<BufferedInput*>(input.get()); b && b->capacity() >= kStreamBuffer) {
    input.release();
    in.reset(b);
  } else {
    in = std::make_unique<BufferedInput>(std::move(input));
  }
  auto head = in->Peek(4);
  if (!head) {
    return base::Fail(opreg::Fail("invalid_archive", "file",
                                  base::Sprintf("%s could not be read: %v", displayName, head.error())));
  }
  // There is no bounds check in b, so the size tests below must come first. An input of three
  // bytes fails the four-byte test but can still pass as gzip.
  const auto b = [&](size_t i) { return static_cast<unsigned char>((*head)[i]); };
  if (head->size() == 4 && ((b(0) == 0x28 && b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD) ||
                            ((b(0) >> 4) == 5 && b(1) == 0x2A && b(2) == 0x4D && b(3) == 0x18))) {
    return zstdReader(std::move(in), std::move(closers));
  }
  if (head->size() >= 2 && b(0) == 0x1F && b(1) == 0x8B) {
    auto gz = std::make_unique<GzipReader>(std::move(in));
    if (base::Error err = gz->readHeader()) {
      return base::Fail(opreg::Fail("invalid_archive", "file",
                                    base::Sprintf("%s is not readable as gzip: %v", displayName, err)));
    }
    return std::make_unique<BackupStream>(std::move(gz), [c = std::move(closers)]() mutable { return closeAll(c); });
  }
  // Bytes that match neither format, an empty input included, are passed on unchanged for the next
  // reader to judge.
  return std::make_unique<BackupStream>(std::move(in), [c = std::move(closers)]() mutable { return closeAll(c); });
}

base::Result<std::unique_ptr<ByteReader>> gzipReader(ByteReader& in) {
  // The caller's reader is only borrowed and has to outlive the result. Buffering reads ahead, so
  // afterwards it may stand beyond the end of the gzip data.
  auto gz = std::make_unique<GzipReader>(std::make_unique<BufferedInput>(std::make_unique<BorrowedReader>(in)));
  if (base::Error err = gz->readHeader()) return base::Fail(err);
  return std::unique_ptr<ByteReader>(std::move(gz));
}

base::Result<std::unique_ptr<BackupStream>> zstdReader(std::unique_ptr<BufferedInput> input,
                                                       std::vector<Closer> closers) {
  auto program = sys::LookPath("zstd");
  if (!program) {
    return base::Fail(opreg::Fail(
        "missing_tool", "file",
        "this backup is zstd-compressed and the `zstd` command is not installed (apt install zstd)"));
  }
  auto proc = std::make_unique<ZstdReader>();
  if (base::Error err = proc->start(std::move(input), *program)) return base::Fail(err);
  ZstdReader* raw = proc.get();
  return std::make_unique<BackupStream>(std::move(proc), [raw, c = std::move(closers)]() mutable {
    // zstd may be reading straight from the descriptor that the closers release, so the child has
    // to be finished first.
    base::Error err = raw->finish();
    closeAll(c);
    return err;
  });
}

}  // namespace kelvra::foreign
