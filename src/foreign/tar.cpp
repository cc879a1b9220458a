/*
 * Turns a byte stream into tar members by letting libarchive pull from it. Opening loads the
 * library's functions, ties a State to the stream and starts the archive; Next then moves from
 * member to member, and Read or Block deliver the body of the one it stopped at. Whenever
 * libarchive wants bytes it calls back into State, which also keeps a fault of the stream so that
 * callers get the original error.
 */
#include "foreign/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <vector>

#include "base/fmt.hpp"
#include "sys/dynlib.hpp"

namespace kelvra::foreign {

// libarchive's reading calls. Its handle is written ::archive, since inside
// kelvra the name is the account archives' namespace. Not in the anonymous
// namespace: TarReader::State holds it.
struct TarLib {
  ::archive* (*read_new)() = nullptr;
  // The pointers stay null until loaded() fills them. TarReader::open checks the load error before
  // the first call, so the methods use them untested.
  int (*read_free)(::archive*) = nullptr;
  int (*support_tar)(::archive*) = nullptr;
  int (*support_empty)(::archive*) = nullptr;
  int (*read_open)(::archive*, void*, archive_open_callback*, archive_read_callback*,
                   archive_close_callback*) = nullptr;
  int (*next_header)(::archive*, archive_entry**) = nullptr;
  la_ssize_t (*read_data)(::archive*, void*, size_t) = nullptr;
  int (*read_data_block)(::archive*, const void**, size_t*, la_int64_t*) = nullptr;
  const char* (*error_string)(::archive*) = nullptr;
  void (*set_error)(::archive*, int, const char*, ...) = nullptr;
  const char* (*pathname)(archive_entry*) = nullptr;
  mode_t (*filetype)(archive_entry*) = nullptr;
  mode_t (*mode)(archive_entry*) = nullptr;
  const char* (*symlink)(archive_entry*) = nullptr;
  const char* (*hardlink)(archive_entry*) = nullptr;
  time_t (*mtime)(archive_entry*) = nullptr;
  long (*mtime_nsec)(archive_entry*) = nullptr;
  int (*mtime_is_set)(archive_entry*) = nullptr;
  la_int64_t (*size)(archive_entry*) = nullptr;
};

namespace {

struct Loaded {
  TarLib lib;
  base::Error err;
};

// The static is initialised once, even with several threads calling. A failed load is kept as
// well, so it is not tried again in this process.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    TarLib& a = out.lib;
    // Names and fields are paired by hand: a field added to TarLib needs an entry here or stays
    // null.
    const sys::LibSymbol symbols[] = {
        sys::Sym("archive_read_new", a.read_new),
        sys::Sym("archive_read_free", a.read_free),
        sys::Sym("archive_read_support_format_tar", a.support_tar),
        sys::Sym("archive_read_support_format_empty", a.support_empty),
        sys::Sym("archive_read_open", a.read_open),
        sys::Sym("archive_read_next_header", a.next_header),
        sys::Sym("archive_read_data", a.read_data),
        sys::Sym("archive_read_data_block", a.read_data_block),
        sys::Sym("archive_error_string", a.error_string),
        sys::Sym("archive_set_error", a.set_error),
        sys::Sym("archive_entry_pathname", a.pathname),
        sys::Sym("archive_entry_filetype", a.filetype),
        sys::Sym("archive_entry_mode", a.mode),
        sys::Sym("archive_entry_symlink", a.symlink),
        sys::Sym("archive_entry_hardlink", a.hardlink),
        sys::Sym("archive_entry_mtime", a.mtime),
        sys::Sym("archive_entry_mtime_nsec", a.mtime_nsec),
        sys::Sym("archive_entry_mtime_is_set", a.mtime_is_set),
        sys::Sym("archive_entry_size", a.size),
    };
    out.err = sys::OpenLibrary("libarchive.so.13", "libarchive", symbols);
    return out;
  }();
  return l;
}

}  // namespace

// libarchive holds this object's address as callback data, so it must not move. Moving the
// unique_ptr into TarReader leaves the object where it is.
struct TarReader::State {
  const TarLib* lib = nullptr;
  ::archive* a = nullptr;
  ByteReader* src = nullptr;
  // Belongs to the State because libarchive goes on using the bytes after onRead has returned.
  std::vector<char> buf = std::vector<char>(kStreamBuffer);
  base::Error readErr;  // the stream's own fault, kept whole for the caller

  // Follows libarchive's convention: a positive count, 0 at the end, -1 on failure. Read's own 0
  // at the end fits without translation.
  static la_ssize_t onRead(::archive* a, void* self, const void** out) {
    auto* s = static_cast<State*>(self);
    auto got = s->src->Read(s->buf.data(), s->buf.size());
    if (!got) {
      s->readErr = got.error();
      // The text goes through "%s" because a percent sign in it would otherwise be taken as a
      // format.
      s->lib->set_error(a, EIO, "%s", s->readErr.Message().c_str());
      return -1;
    }
    *out = s->buf.data();
    return static_cast<la_ssize_t>(*got);
  }

  // The stream's error comes first, since libarchive's copy holds only its text.
  base::Error fault() const {
    if (readErr) return readErr;
    const char* text = lib->error_string(a);
    return base::New(text ? text : "unreadable tar stream");
  }
};

TarReader::TarReader(std::unique_ptr<State> s) : s_(std::move(s)) {}

TarReader::~TarReader() {
  // Runs before s_ is destroyed, so the State outlives the handle that points to it. The stream
  // itself is not closed.
  if (s_ && s_->a) s_->lib->read_free(s_->a);
}

base::Result<std::unique_ptr<TarReader>> TarReader::open(ByteReader& stream) {
  const Loaded& l = loaded();
  if (l.err) return base::Fail(l.err);
  auto s = std::make_unique<State>();
  s->lib = &l.lib;
  s->src = &stream;
  s->a = l.lib.read_new();
  if (!s->a) return base::Fail(base::New("libarchive: out of memory"));
  l.lib.support_tar(s->a);
  // Lets a stream of zero bytes pass as an archive without members.
  l.lib.support_empty(s->a);
  // The reader takes ownership before read_open, so its destructor frees the handle if that call
  // fails.
  std::unique_ptr<TarReader> r(new TarReader(std::move(s)));
  State& st = *r->s_;
  if (l.lib.read_open(st.a, &st, nullptr, &State::onRead, nullptr) != ARCHIVE_OK) return base::Fail(st.fault());
  return r;
}

base::Result<bool> TarReader::Next(TarHeader& h) {
  State& s = *s_;
  archive_entry* e = nullptr;
  const int rc = s.lib->next_header(s.a, &e);
  // A stream that fails while libarchive guesses its format is taken as an
  // empty archive there; the failure is the stream's, not an end.
  if (rc == ARCHIVE_EOF && s.readErr) return base::Fail(s.readErr);
  if (rc == ARCHIVE_EOF) return false;
  // A warning still comes with a usable header, so the walk goes on.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(s.fault());
  // Clears what a reused header held; otherwise a member without a time would keep the previous
  // member's mtime.
  h = TarHeader{};
  const char* name = s.lib->pathname(e);
  h.name = name ? name : "";
  const char* hard = s.lib->hardlink(e);
  h.hardlink = hard != nullptr;
  h.type = static_cast<uint32_t>(s.lib->filetype(e));
  switch (s.lib->filetype(e)) {
    case AE_IFREG: h.kind = TarHeader::Kind::Regular; break;
    case AE_IFDIR: h.kind = TarHeader::Kind::Directory; break;
    case AE_IFLNK: h.kind = TarHeader::Kind::Symlink; break;
    default: h.kind = TarHeader::Kind::Other; break;
  }
  // Overrides the switch: a hard link whose type bits say regular file ends as Other, while `type`
  // keeps those bits.
  if (h.hardlink) h.kind = TarHeader::Kind::Other;
  // Drops the file-type bits: 0100644 becomes 0644.
  h.mode = static_cast<uint32_t>(s.lib->mode(e)) & 07777;
  const char* link = s.lib->symlink(e);
  h.link = link ? link : "";
  if (s.lib->mtime_is_set(e)) h.mtime = timespec{s.lib->mtime(e), s.lib->mtime_nsec(e)};
  h.size = s.lib->size(e);
  return true;
}

base::Result<bool> TarReader::Block(const char*& data, size_t& n, int64_t& offset) {
  const void* piece = nullptr;
  size_t len = 0;
  la_int64_t at = 0;
  const int rc = s_->lib->read_data_block(s_->a, &piece, &len, &at);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(s_->fault());
  // Points into libarchive's own memory, so the bytes must be used before the next call on this
  // reader.
  data = static_cast<const char*>(piece);
  n = len;
  offset = at;
  return true;
}

base::Result<size_t> TarReader::Read(char* buf, size_t n) {
  // Holes of a sparse member arrive here as zero bytes, whereas Block leaves them to the caller.
  const la_ssize_t got = s_->lib->read_data(s_->a, buf, n);
  if (got < 0) return base::Fail(s_->fault());
  return static_cast<size_t>(got);
}

}  // namespace kelvra::foreign
