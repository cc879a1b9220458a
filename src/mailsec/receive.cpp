/*
 * Takes one mail from a descriptor and leaves it as one file in a per-domain folder.
 * DispatchReportReceive claims the subcommand, has parseFlags pull out the domain and passes it to
 * ReceiveReport, which checks it, reads the message into memory and only then creates a file.
 * Errors travel back as values, and the dispatcher turns them into a line on standard error and an
 * exit status.
 */
#include "mailsec/receive.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "mailsec/mime.hpp"
#include "mailsec/store.hpp"

namespace kelvra::mailsec {

namespace {

// The flags of the command in the command-line flag grammar: one or two
// dashes, the value after "=" or as the next argument, parsing ends at the
// first argument that is no flag or after "--". The one flag, --domain, is
// "the hosted domain the report was addressed to"; no usage text is printed.
base::Result<std::string> parseFlags(const std::vector<std::string>& args) {
  std::string domain;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(base::Errorf("bad flag syntax: %s", a));
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--domain=a=b" has the value "a=b". "--domain=" has an empty
    // value, which still counts as given and does not consume the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") return base::Fail(base::New("flag: help requested"));
    if (name != "domain") return base::Fail(base::Errorf("flag provided but not defined: -%s", name));
    if (!value) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("flag needs an argument: -%s", name));
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value. With no flag the result stays empty, and
    // ReceiveReport refuses it.
    domain = std::string(*value);
  }
  return domain;
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest. A
// call interrupted by a signal is repeated.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// "20060102T150405.000", the receive time in UTC to the millisecond.
std::string stamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  // tm counts years from 1900 and months from 0, hence the offsets. Integer division cuts the
  // nanoseconds: 45600000 becomes 045.
  return base::Sprintf("%04d%02d%02dT%02d%02d%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

}  // namespace

base::Error ReceiveReport(std::string_view domain_arg, int input_fd) {
  // Example.org and example.org must end in the same folder. The domain check has to come before
  // the name becomes part of a path.
  std::string domain = base::ascii::ToLower(base::ascii::TrimSpace(domain_arg));
  if (domain.empty()) return base::New("--domain is required");
  if (!base::validDomain(domain)) return base::Errorf("%q is not a domain name", domain);

  const std::string folder = paths::At(kSpoolRoot) + "/incoming/" + domain;
  if (base::Error e = base::MkdirAll(folder, 0750)) return e;

  std::string message;
  char buf[64 * 1024];
  while (message.size() < kMaxMessageBytes) {
    ssize_t n = ::read(input_fd, buf, std::min(sizeof buf, kMaxMessageBytes - message.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", "/dev/stdin", errno);
    if (n == 0) break;
    message.append(buf, static_cast<size_t>(n));
  }
  if (message.empty()) return base::New("empty message");

  unsigned char rnd[6];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return base::Errno(errno);
  std::string hex;
  for (unsigned char c : rnd) hex += base::Sprintf("%02x", static_cast<int>(c));
  const std::string name = stamp() + "-" + hex + ".eml";
  // The dot name sits in the target folder, so the rename stays within one directory and is
  // atomic: a reader finds the final name with the full content or not at all.
  const std::string tmp = folder + "/." + name;
  const std::string final_path = folder + "/" + name;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return base::PathError("open", tmp, errno);
  base::Error e = writeAll(fd, message, tmp);
  // The umask can strip bits from the mode given to open; fchmod sets 0640 regardless.
  if (!e && ::fchmod(fd, 0640) != 0) e = base::PathError("chmod", tmp, errno);
  if (!e && ::fsync(fd) != 0) e = base::PathError("sync", tmp, errno);
  // Closes even after a failure above, but keeps the first error.
  if (::close(fd) != 0 && !e) e = base::PathError("close", tmp, errno);
  if (e) return e;
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return base::PathError("rename", tmp, errno);
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::PathError("open", folder, errno);
  int rc = ::fsync(dfd);
  // close may change errno, so the value left by fsync is kept first.
  int sync_errno = errno;
  ::close(dfd);
  if (rc != 0) return base::PathError("sync", folder, sync_errno);
  return nullptr;
}

ReceiveDispatch DispatchReportReceive(const std::vector<std::string>& args, int input_fd) {
  if (args.empty() || args[0] != "report-receive") return {};
  base::Error e;
  auto domain = parseFlags(args);
  if (!domain) {
    e = domain.error();
  } else {
    e = ReceiveReport(*domain, input_fd);
  }
  if (e) {
    std::string line = base::Sprintf("kelvctl report-receive: %v\n", e);
    (void)!::write(2, line.data(), line.size());
    // A bad flag ends here too, with the same status as a failed write.
    return {true, kReceiveTempFail};
  }
  return {true, 0};
}

}  // namespace kelvra::mailsec
