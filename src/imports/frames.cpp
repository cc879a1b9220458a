#include "imports/frames.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "imports/ssh.hpp"
#include "sys/archive_lib.hpp"

namespace kelvra::imports {

// ---- the tar writer --------------------------------------------------------------------

struct tarWriter::State {
  const sys::ArchiveLib* lib = nullptr;
  ::archive* a = nullptr;
  Sink sink;
  base::Error sinkErr;  // the sink's own failure, kept whole
  bool abandoned = false;

  static la_ssize_t onWrite(::archive*, void* self, const void* buf, size_t n) {
    auto* s = static_cast<State*>(self);
    if (s->abandoned) return -1;
    if (base::Error err = s->sink(static_cast<const char*>(buf), n)) {
      s->sinkErr = err;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  base::Error fault() const {
    if (sinkErr) return sinkErr;
    const char* text = lib->error_string(a);
    return base::New(text ? text : "tar writer failed");
  }
};

tarWriter::tarWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

tarWriter::~tarWriter() {
  if (s_->a) s_->lib->write_free(s_->a);
}

base::Result<std::unique_ptr<tarWriter>> tarWriter::open(Sink sink) {
  auto lib = sys::Archive();
  if (!lib) return base::Fail(lib.error());
  auto s = std::make_unique<State>();
  s->lib = *lib;
  s->sink = std::move(sink);
  s->a = s->lib->write_new();
  if (!s->a) return base::Fail(base::New("libarchive: out of memory"));
  s->lib->write_set_format_pax_restricted(s->a);
  // No blocking: the reader gets every member as soon as it is written.
  s->lib->write_set_bytes_per_block(s->a, 0);
  std::unique_ptr<tarWriter> w(new tarWriter(std::move(s)));
  State& st = *w->s_;
  if (st.lib->write_open(st.a, &st, nullptr, &State::onWrite, nullptr) != ARCHIVE_OK) return base::Fail(st.fault());
  return w;
}

base::Error tarWriter::Header(const std::string& name, int64_t size) {
  State& s = *s_;
  archive_entry* e = s.lib->entry_new();
  if (!e) return base::New("libarchive: out of memory");
  s.lib->entry_set_pathname(e, name.c_str());
  s.lib->entry_set_filetype(e, AE_IFREG);
  s.lib->entry_set_perm(e, 0600);
  s.lib->entry_set_size(e, size);
  const int rc = s.lib->write_header(s.a, e);
  s.lib->entry_free(e);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return s.fault();
  return nullptr;
}

base::Error tarWriter::Write(const char* data, size_t n) {
  State& s = *s_;
  while (n > 0) {
    const la_ssize_t put = s.lib->write_data(s.a, data, n);
    if (put <= 0) return s.fault();
    data += put;
    n -= static_cast<size_t>(put);
  }
  return nullptr;
}

void tarWriter::Abandon() { s_->abandoned = true; }

base::Error tarWriter::Close() {
  State& s = *s_;
  if (s.lib->write_close(s.a) != ARCHIVE_OK) return s.fault();
  return nullptr;
}

// ---- reading frames ------------------------------------------------------------------------

namespace {

enum class Line { Ok, End, TooLong };

// Up to and without the next line feed, at most `max` bytes; End when the
// input ends first (what was read of an unfinished line is dropped).
base::Result<Line> readLine(foreign::BufferedInput& in, size_t max, std::string& line) {
  line.clear();
  for (;;) {
    auto view = in.Fill();
    if (!view) return base::Fail(view.error());
    if (view->empty()) return Line::End;
    const size_t nl = view->find('\n');
    const size_t take = nl == std::string_view::npos ? view->size() : nl;
    if (line.size() + take > max) {
      line.append(view->substr(0, max - line.size()));
      return Line::TooLong;
    }
    line.append(view->substr(0, take));
    in.Consume(nl == std::string_view::npos ? take : take + 1);
    if (nl != std::string_view::npos) return Line::Ok;
  }
}

}  // namespace

base::Result<std::vector<std::string>> readFrames(foreign::ByteReader& stream, tarWriter& tar) {
  std::unique_ptr<foreign::BufferedInput> own;
  foreign::BufferedInput* in = dynamic_cast<foreign::BufferedInput*>(&stream);
  if (!in || in->capacity() < foreign::kStreamBuffer) {
    own = std::make_unique<foreign::BufferedInput>(std::make_unique<foreign::BorrowedReader>(stream));
    in = own.get();
  }
  std::vector<std::string> absent;
  std::string name, length;
  for (;;) {
    auto got = readLine(*in, kFrameNameMax + 1, name);
    if (!got) return base::Fail(got.error());
    if (*got == Line::End) return absent;
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.pop_back();
    if (*got == Line::TooLong || name.size() > kFrameNameMax) {
      return base::Fail(base::Errorf("frame name longer than %d bytes", static_cast<int64_t>(kFrameNameMax)));
    }
    if (name.empty()) continue;
    got = readLine(*in, kFrameLengthMax, length);
    if (!got) return base::Fail(got.error());
    if (*got == Line::End) return base::Fail(base::Errorf("truncated frame for %s", name));
    const std::string_view text = base::ascii::TrimSpace(length);
    auto size = *got == Line::TooLong ? base::Result<int64_t>(base::Fail(base::New("too long")))
                                      : base::ParseInt(text);
    if (!size) {
      return base::Fail(
          base::Errorf("frame %s has an unreadable length %q", name, *got == Line::TooLong ? length : std::string(text)));
    }
    if (*size < 0) {
      absent.push_back(name);
      continue;
    }
    if (base::Error err = tar.Header(name, *size)) return base::Fail(err);
    for (int64_t left = *size; left > 0;) {
      auto view = in->Fill();
      if (!view) return base::Fail(base::Errorf("frame %s: %w", name, view.error()));
      if (view->empty()) return base::Fail(base::Errorf("frame %s: %w", name, base::New("unexpected EOF")));
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(view->size())));
      if (base::Error err = tar.Write(view->data(), n)) return base::Fail(err);
      in->Consume(n);
      left -= static_cast<int64_t>(n);
    }
  }
}

// ---- frames to tar through a pipe -----------------------------------------------------------

namespace {

// A pipe in memory between the writer thread and the reader: each write
// waits until the reader has taken all of it.
class MemPipe {
 public:
  base::Error write(const char* data, size_t n) {
    std::unique_lock lock(m_);
    if (readerClosed_) return closedPipe();
    data_ = data;
    left_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return left_ == 0 || readerClosed_; });
    if (left_ > 0) {
      left_ = 0;
      return closedPipe();
    }
    return nullptr;
  }
  void closeWrite(base::Error err) {
    std::lock_guard lock(m_);
    writerClosed_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  base::Result<size_t> read(char* buf, size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return left_ > 0 || writerClosed_; });
    if (left_ > 0) {
      const size_t take = std::min(n, left_);
      std::memcpy(buf, data_, take);
      data_ += take;
      left_ -= take;
      if (left_ == 0) cv_.notify_all();
      return take;
    }
    if (err_) return base::Fail(err_);
    return 0;
  }
  void closeRead() {
    std::lock_guard lock(m_);
    readerClosed_ = true;
    cv_.notify_all();
  }
  static base::Error closedPipe() { return base::New("io: read/write on closed pipe"); }
  bool closedPipeError(const base::Error& err) const { return err && err.Message() == closedPipe().Message(); }
  base::Error error() {
    std::lock_guard lock(m_);
    return err_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t left_ = 0;
  bool writerClosed_ = false, readerClosed_ = false;
  base::Error err_;
};

class PipeReader : public foreign::ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<MemPipe> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return p_->read(buf, n); }

 private:
  std::shared_ptr<MemPipe> p_;
};

}  // namespace

std::unique_ptr<foreign::BackupStream> framesAsTar(std::unique_ptr<foreign::ByteReader> stream,
                                                   std::function<base::Error()> close) {
  auto pipe = std::make_shared<MemPipe>();
  auto writer = std::make_shared<std::thread>([pipe, src = std::move(stream), close = std::move(close)]() mutable {
    base::Error err;
    auto tar = tarWriter::open([&](const char* data, size_t n) { return pipe->write(data, n); });
    if (!tar) {
      err = tar.error();
    } else {
      auto framed = readFrames(*src, **tar);
      if (!framed) err = framed.error();
    }
    // The remote command's own verdict comes before the end-of-archive
    // blocks: a source that stopped early must not read as a whole archive.
    base::Error closed = close();
    if (!err) err = closed;
    if (tar) {
      if (!err) err = (*tar)->Close();
      if (err) (*tar)->Abandon();
      tar->reset();
    }
    src.reset();
    pipe->closeWrite(err);
  });
  return std::make_unique<foreign::BackupStream>(std::make_unique<PipeReader>(pipe), [pipe, writer]() -> base::Error {
    pipe->closeRead();
    if (writer->joinable()) writer->join();
    base::Error err = pipe->error();
    return pipe->closedPipeError(err) ? base::Error() : err;
  });
}

std::unique_ptr<foreign::BackupStream> framesAsTar(std::unique_ptr<sshStream> stream) {
  sshStream* raw = stream.get();
  return framesAsTar(std::unique_ptr<foreign::ByteReader>(std::move(stream)), [raw] { return raw->Close(); });
}

}  // namespace kelvra::imports
