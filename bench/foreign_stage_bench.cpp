// A foreign backup opened and staged: a synthetic tar (many small files and
// a few large ones) in gzip and zstd, unpacked into a fresh staging directory
// against `tar -xf` of the same file; and a tree 20 levels deep against a
// flat one, per member.
//
//   foreign_stage_bench [MiB] [dir]   (default 2048, $TMPDIR or /var/tmp)
//
// Each pass runs in a child of its own, so its peak resident set is its own.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "foreign/staging.hpp"
#include "foreign/stream.hpp"
#include "foreign/tar.hpp"
#include "sys/process.hpp"

using namespace kelvra;

namespace {

// Seconds on the monotonic clock; only the difference of two readings means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Writes `files` small files of 2 KiB below the name `dirOf(i)` and `large`
// files of `largeMiB` MiB.
void writeTar(const std::string& path, int files, const std::function<std::string(int)>& dirOf, int large,
              int64_t largeMiB) {
  ::archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  std::string small(2048, 's');
  std::string chunk(1 << 20, 'L');
  for (int i = 0; i < large; ++i) chunk[static_cast<size_t>(i)] = 'l';
  auto header = [&](const std::string& name, int64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_write_header(a, e);
    archive_entry_free(e);
  };
  for (int i = 0; i < files; ++i) {
    // Changing the first byte gives 26 different bodies in turn without changing the size the
    // header states.
    small[0] = static_cast<char>('a' + i % 26);
    header(dirOf(i) + "/f" + std::to_string(i), static_cast<int64_t>(small.size()));
    archive_write_data(a, small.data(), small.size());
  }
  for (int i = 0; i < large; ++i) {
    // The header states the size before any data is written, so it must equal what the loop below
    // writes: largeMiB chunks of 1 MiB each.
    header("big/b" + std::to_string(i), largeMiB << 20);
    for (int64_t m = 0; m < largeMiB; ++m) {
      // Flips one byte per chunk written, at offset m, so 'L' becomes 'M' and back. The chunk is
      // not reset between files, so the changes carry over; the modulo keeps the offset inside the
      // buffer.
      chunk[static_cast<size_t>(m % static_cast<int64_t>(chunk.size()))] ^= 1;  // not all one run
      archive_write_data(a, chunk.data(), chunk.size());
    }
  }
  // Closing writes the end of the archive and flushes it, which has to happen before the callers
  // open the file by its path.
  archive_write_close(a);
  archive_write_free(a);
}

// Packs at level 1, the fast end. With -c the program writes to the descriptor opened here and
// leaves its input in place, which main needs because it packs the same tar twice.
void compressTo(const std::string& program, const std::string& in, const std::string& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  sys::Command cmd;
  cmd.program = program;
  cmd.args = {"-c", "-q", "-1", in};
  if (program == "gzip") cmd.args = {"-c", "-1", in};
  cmd.out = sys::Stream::File;
  cmd.file = fd;
  cmd.err = sys::Stream::Inherit;
  sys::Execute(cmd);
  ::close(fd);
}

// Crosses the pipe from child to parent as raw bytes, so it must stay plain data without strings
// or pointers.
struct Pass {
  double seconds = 0;
  long rssKiB = 0;
  long members = 0;
  bool ok = false;
};

// Runs `body` in a child; its time and peak resident set.
Pass inChild(const std::function<long()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  // The child sends its result through the pipe and leaves by _exit, so output the parent had
  // buffered before the fork is not flushed a second time.
  if (pid == 0) {
    ::close(fds[0]);
    const double t0 = now();
    const long members = body();
    Pass p{now() - t0, 0, members, members >= 0};
    rusage ru{};
    // Counts this process alone, not programs it starts. The figure therefore describes stage,
    // which works inside the child, but not tarX, whose tar is a separate process.
    getrusage(RUSAGE_SELF, &ru);
    p.rssKiB = ru.ru_maxrss;
    (void)!::write(fds[1], &p, sizeof p);
    ::_exit(0);
  }
  ::close(fds[1]);
  Pass p;
  // The parent has closed its own write end by now, so a child that dies early yields end of file
  // here instead of a hang, and the short read marks the pass as failed.
  if (::read(fds[0], &p, sizeof p) != sizeof p) p.ok = false;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return p;
}

// Returns the number of members staged, or -1 on the first error, which inChild turns into ok =
// false.
long stage(const std::string& archivePath, const std::string& stageDir) {
  ::mkdir(stageDir.c_str(), 0700);
  auto st = foreign::Stage::open(stageDir);
  if (!st) return -1;
  auto s = foreign::openBackupStream(archivePath);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return -1;
  }
  auto tar = foreign::TarReader::open(**s);
  if (!tar) return -1;
  foreign::TarHeader h;
  long n = 0;
  for (;;) {
    // Two outcomes are kept apart: an error result fails the pass, while a false value is the
    // normal end of the archive.
    auto more = (*tar)->Next(h);
    if (!more) {
      std::fprintf(stderr, "%s\n", more.error().Message().c_str());
      return -1;
    }
    if (!*more) break;
    auto w = foreign::writeStagedMember(**st, "home/" + h.name, h, **tar);
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().Message().c_str());
      return -1;
    }
    ++n;
  }
  // An error on closing the stream fails the pass too, even when each member was staged.
  if (base::Error err = (*s)->Close()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return -1;
  }
  return n;
}

// Returns 0 rather than a count, so members stays 0 for these passes; main uses only their time.
// The directory is made first because -C needs it to exist.
long tarX(const std::string& archivePath, const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  sys::Command cmd;
  cmd.program = "tar";
  cmd.args = {"-xf", archivePath, "-C", dir};
  return sys::Execute(cmd).err ? -1 : 0;
}

// Called by the parent between passes, so the deletion is not timed and the next pass starts on an
// empty directory.
void rmTree(const std::string& dir) {
  sys::Command cmd;
  cmd.program = "rm";
  cmd.args = {"-rf", dir};
  sys::Execute(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 2048;
  // The second argument wins over TMPDIR, and that over /var/tmp; the process id keeps concurrent
  // runs apart.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(argc > 2 ? argv[2] : tmp ? tmp : "/var/tmp") + "/foreign_stage_bench." +
                           std::to_string(::getpid());
  ::mkdir(base.c_str(), 0700);
  // 50,000 small files hold 100 MiB; the rest is in four large files.
  const int files = static_cast<int>(std::min<int64_t>(50000, mib * 25));
  // By default 50000 files take 97 MiB in whole numbers, leaving (2048 - 97) / 4 = 487 MiB for
  // each large file. For 100 MiB it is 2500 files and 24 MiB each; very small sizes still get 1
  // MiB.
  const int64_t largeMiB = std::max<int64_t>(1, (mib - files * 2 / 1024) / 4);
  const std::string plain = base + "/backup.tar";
  writeTar(plain, files, [](int i) { return "site/d" + std::to_string(i / 500); }, 4, largeMiB);
  compressTo("gzip", plain, base + "/backup.tar.gz");
  compressTo("zstd", plain, base + "/backup.tar.zst");
  std::printf("synthetic tar: %lld MiB, %d small files, 4 of %lld MiB\n", static_cast<long long>(mib), files,
              static_cast<long long>(largeMiB));
  for (const char* ext : {".gz", ".zst"}) {
    const std::string file = plain + ext;
    const Pass ours = inChild([&] { return stage(file, base + "/stage"); });
    rmTree(base + "/stage");
    const Pass theirs = inChild([&] { return tarX(file, base + "/tarx"); });
    rmTree(base + "/tarx");
    // Both rates count unpacked MiB, not the compressed size. The last figure is tar's time over
    // ours, so above 100 % means staging was faster: 5 s against 4 s prints 125 %.
    std::printf("tar%-4s staged %.2f s (%.0f MiB/s, peak RSS %ld KiB, %ld members, %s); tar -xf %.2f s (%.0f MiB/s): %.0f %%\n",
                ext, ours.seconds, mib / ours.seconds, ours.rssKiB, ours.members, ours.ok ? "ok" : "FAILED",
                theirs.seconds, mib / theirs.seconds, 100.0 * theirs.seconds / ours.seconds);
  }
  ::unlink(plain.c_str());
  ::unlink((plain + ".gz").c_str());
  ::unlink((plain + ".zst").c_str());

  // Per member: 20,000 files, flat against 20 levels deep.
  const int members = 20000;
  // Depth 1 gives names like site/d0/f0; depth 20 puts level1 to level19 in between. Count and
  // contents of the files stay the same, so the difference comes from the path.
  for (int depth : {1, 20}) {
    const std::string t = base + "/tree.tar";
    writeTar(t, members, [depth](int i) {
      std::string d = "site";
      for (int l = 1; l < depth; ++l) d += "/level" + std::to_string(l);
      return d + "/d" + std::to_string(i / 500);
    }, 0, 0);
    // This tar is not compressed, so unpacking gzip or zstd plays no part in the time per member.
    const Pass p = inChild([&] { return stage(t, base + "/stage"); });
    rmTree(base + "/stage");
    const Pass x = inChild([&] { return tarX(t, base + "/tarx"); });
    rmTree(base + "/tarx");
    std::printf("depth %2d: %.1f us per member (%s); tar -xf %.1f us\n", depth, 1e6 * p.seconds / members,
                p.ok ? "ok" : "FAILED", 1e6 * x.seconds / members);
    ::unlink(t.c_str());
  }
  rmTree(base);
  return 0;
}
