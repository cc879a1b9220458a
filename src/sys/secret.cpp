/*
 * Generates passwords and keeps one-time secrets in files that several processes may try to create
 * at once. ReadOrCreateSecret writes a complete temporary file and then hard-links it to the final
 * name, so a reader sees either no secret or a whole one. Whoever links first wins, and each
 * caller reads the file back, so they all return the same secret.
 */
#include "sys/secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::sys {

base::Result<std::string> RandPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character
  // is equally likely.
  constexpr unsigned kLimit = 4 * kAlphabet.size();
  std::string out;
  // Twice the bytes needed: another draw follows only if more than 24 of the 48 are rejected.
  unsigned char buf[48];
  while (out.size() < 24) {
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof buf))
      return base::Fail(base::Errorf("random source: %w", base::Errno(n < 0 ? errno : EIO)));
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      // Byte 61 gives '9', 62 wraps round to 'a', and the highest accepted byte, 247, gives '9'
      // again.
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == 24) break;
    }
  }
  return out;
}

base::Result<std::string> ReadOrCreateSecret(const std::string& path, base::Result<std::string> (*make)()) {
  auto readTrimmed = [&]() -> base::Result<std::string> {
    auto got = base::ReadFile(path);
    if (!got) return base::Fail(got.error());
    return std::string(base::ascii::TrimSpace(*got));
  };
  auto have = readTrimmed();
  if (have && !have->empty()) return have;
  if (!have && !base::Is(have.error(), base::ErrNotExist())) return have;
  // A value that gets this far is an empty one, since a filled file has already been returned.
  bool emptyFile = have.has_value();

  auto secret = make();
  if (!secret) return base::Fail(secret.error());
  std::string dir = base::DirOf(path);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  // Process and thread id keep concurrent writers apart, and O_EXCL below refuses a name that is
  // already taken.
  std::string tmp = base::Sprintf("%s/.%s.%d.%d", dir, path.substr(dir.size() + 1), static_cast<int>(getpid()),
                                  static_cast<int>(gettid()));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  std::string content = *secret + "\n";
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno.
  int werr = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return base::Fail(base::PathError("write", tmp, werr));
  }
  // link does not replace an existing name, so an empty file has to go first.
  if (emptyFile) {
    // Only a file that still holds nothing is taken away.
    auto again = readTrimmed();
    if (again && again->empty()) unlink(path.c_str());
  }
  // Unlike rename, link fails with EEXIST when another writer was faster, and that is no error
  // here.
  int lerr = link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  unlink(tmp.c_str());
  if (lerr != 0 && lerr != EEXIST) return base::Fail(base::PathError("link", path, lerr));
  auto winner = readTrimmed();
  if (!winner) return winner;
  if (winner->empty()) return base::Fail(base::Errorf("%s: empty", path));
  return winner;
}

}  // namespace kelvra::sys
