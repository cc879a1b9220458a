/*
 * Runs an outside command with its output and error collected in a temporary file, then hands back
 * the end of that file with the run's error. The file is created first, the command writes to it
 * through the open descriptor, and the tail is read back by path before the file is removed on
 * return. A command that fails or times out therefore still yields what it printed.
 */
#include "sys/vendor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::sys {

namespace {

constexpr int64_t kVendorOutputLimit = 1 << 20;

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A file deleted and closed on every way out.
struct TempFile {
  // Stays -1 until an open succeeds, which keeps the destructor from unlinking a path that belongs
  // to someone else after a name collision.
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
};

base::Error create_temp(TempFile& t) {
  std::random_device rd;
  std::string dir = temp_dir();
  for (int i = 0; i < 10000; ++i) {
    t.path = dir + "/kelvra-vendor-" + std::to_string(rd());
    // O_EXCL makes an existing name, even a symlink, fail with EEXIST, the one error that earns
    // another random name; others end the loop at once.
    t.fd = ::open(t.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (t.fd >= 0) return nullptr;
    if (errno != EEXIST) return base::PathError("open", dir + "/kelvra-vendor-*", errno);
  }
  return base::PathError("open", dir + "/kelvra-vendor-*", EEXIST);
}

}  // namespace

std::string readTail(const std::string& path, int64_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  if (st.st_size > max) {
    // With max 1048576, a file of 1048676 bytes gives skipped = 100, and reading starts at offset
    // 100.
    int64_t skipped = st.st_size - max;
    if (::lseek(fd, skipped, SEEK_SET) < 0) {
      ::close(fd);
      return "";
    }
    out = base::Sprintf("[... %d earlier bytes of vendor output dropped]\n", skipped);
  }
  std::string body;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Drops what was read so far, so a partial body is never taken for the tail.
      body.clear();
      break;
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out + body;
}

Captured runVendorInput(base::Duration limit, std::string_view input, const std::map<std::string, std::string>& env,
                        std::string_view program, const Args& args) {
  TempFile out;
  if (base::Error err = create_temp(out)) return {"", err};

  std::vector<std::string> extra = {"DEBIAN_FRONTEND=noninteractive"};
  for (auto& [name, value] : env) extra.push_back(name + "=" + value);
  Command cmd{.program = std::string(program), .args = args, .env = MergeEnv(Environ(), extra)};
  if (!input.empty()) cmd.input = input;
  // Both streams share one descriptor and so one file offset: their writes follow each other
  // instead of overwriting.
  cmd.out = Stream::File;
  cmd.err = Stream::File;
  cmd.file = out.fd;
  // The whole group goes at the limit, so no descendant of a failed install
  // keeps running beside its retry.
  cmd.new_group = true;
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  cmd.pipe_grace = base::Duration(0);
  Completed r = Execute(cmd);

  std::string tail = readTail(out.path, kVendorOutputLimit);
  // Tested before r.err, so a timeout is reported as such whatever error the run carries.
  if (r.timed_out) return {tail, base::Errorf("%s did not finish within %s", program, limit)};
  return {tail, r.err};
}

Captured vendorOutput(std::string_view program, const Args& args) {
  Captured r = runVendorInput(base::Duration(300 * base::Duration::Second), "", {}, program, args);
  r.text = std::string(textfmt::TrimSpace(r.text));
  return r;
}

}  // namespace kelvra::sys
