/*
 * Reads a secret from standard input for flags such as --password-stdin and puts it among the
 * values to bind. resolveStdin drops the companion switches, settles which form was asked for and
 * stores what readStdinValue returns under the secret's name. Conflicts are checked before
 * reading, since standard input can be consumed only once.
 */
#include "cli/stdin.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "opreg/failure.hpp"
#include "base/oserror.hpp"

namespace kelvra::cli {

using base::Errorf;
using base::Sprintf;

namespace {

base::Error invalid(const std::string& field, std::string message) {
  return opreg::Fail("invalid_parameter", field, std::move(message));
}

}  // namespace

// Reads up to one byte past the cap: that byte tells an oversized input from one of exactly
// kStdinCap bytes without reading the rest.
base::Result<std::string> readStdinValueFrom(int fd, std::string_view flag, std::string_view what) {
  std::string buf;
  const size_t limit = kStdinCap + 1;
  char chunk[65536];
  while (buf.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - buf.size());
    ssize_t n = ::read(fd, chunk, want);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::PathError("read", "/dev/stdin", errno);
      return base::Fail(Errorf("--%s: cannot read stdin: %v", flag, err));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Checked before trimming, so white space counts towards the cap.
  if (buf.size() >= limit)
    return base::Fail(
        Errorf("--%s: stdin holds more than %d bytes; that is not a %s", flag, static_cast<int64_t>(kStdinCap), what));
  // `v` points into `buf`, hence the copy on return.
  std::string_view v = base::utf8::TrimSpace(buf);
  if (v.empty()) return base::Fail(Errorf("--%s was given but stdin held no %s", flag, what));
  return std::string(v);
}

base::Result<std::string> readStdinValue(std::string_view flag, std::string_view what) {
  return readStdinValueFrom(0, flag, what);
}

base::Result<std::string> ReadStdinSecret(std::string_view flag, std::string_view stdin_flag, std::string_view what,
                                          bool both_given) {
  if (both_given) return base::Fail(Errorf("--%s and --%s are mutually exclusive", flag, stdin_flag));
  return readStdinValue(stdin_flag, what);
}

// Only a value that parses as true is refused; false, or text that is no boolean, gives no error
// here.
base::Error refuseAPICompanion(std::string_view value, const opreg::StdinForm& form) {
  auto b = base::ParseBool(value);
  if (!b || !*b || !form.Companion) return {};
  return invalid(form.Companion->Name, Sprintf("%s is a command-line form (--%s); over the API, send %s in the body",
                                               form.Companion->Name, form.Flag, form.Secret.Name));
}

base::Error resolveStdin(const std::vector<opreg::StdinForm>& forms, const std::map<std::string, bool>& requested,
                         Values& values, Given& given) {
  std::vector<const opreg::StdinForm*> asked;
  for (const opreg::StdinForm& f : forms) {
    // Removed even when not requested, so the switch does not reach binding as a parameter.
    if (f.Companion) {
      values.erase(f.Companion->Name);
      given.erase(f.Companion->Name);
    }
    if (auto it = requested.find(f.Flag); it != requested.end() && it->second) asked.push_back(&f);
  }
  if (asked.empty()) return {};
  if (asked.size() > 1) {
    std::string list;
    for (const auto* f : asked) list += (list.empty() ? "--" : ", --") + f->Flag;
    // Names the second form asked for as the offending parameter.
    return invalid(asked[1]->Secret.Name, Sprintf("only one value can be read from stdin per invocation (%s)", list));
  }
  const opreg::StdinForm& form = *asked[0];
  const std::string& secret = form.Secret.Name;
  if (given.contains(secret)) {
    std::string own = form.Secret.CLIFlag.empty() ? secret : "--" + form.Secret.CLIFlag;
    return invalid(secret, Sprintf("%s and --%s are mutually exclusive", own, form.Flag));
  }
  auto v = readStdinValue(form.Flag, secret);
  if (!v) return invalid(secret, v.error().Message());
  values[secret] = std::move(*v);
  // Marks the secret as given, as if its text had been passed directly.
  given.insert(secret);
  return {};
}

}  // namespace kelvra::cli
