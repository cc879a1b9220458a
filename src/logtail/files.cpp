#include "logtail/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.hpp"

namespace kelvra::logtail {

std::vector<std::string> tailLines(const std::string& path, size_t window) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lines;
  }
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(window) ? size - static_cast<off_t>(window) : 0;
  std::string buf(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  std::string_view rest = buf;
  if (start > 0) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
    lines.emplace_back(line);
  }
  return lines;
}

namespace {

bool passes(const LogEntry& e, const Query& q, const std::string& needle) {
  const bool bounded = !q.Since.IsZero() || !q.Until.IsZero();
  if (bounded && e.At.IsZero()) return false;
  if (!q.Since.IsZero() && e.At.Before(q.Since)) return false;
  if (!q.Until.IsZero() && e.At.After(q.Until)) return false;
  if (!q.Level.empty() && Priority(e.Level) > Priority(q.Level)) return false;
  if (!needle.empty() && base::ascii::ToLower(e.Text).find(needle) == std::string::npos) return false;
  return true;
}

}  // namespace

base::Result<std::vector<LogEntry>> Files::Tail(const base::Context& ctx, const Query& q) const {
  const size_t n = q.N <= 0 ? 300 : q.N > 5000 ? 5000 : static_cast<size_t>(q.N);
  const std::string needle = base::ascii::ToLower(q.Text);
  std::vector<LogEntry> out;
  auto keep = [&](std::vector<LogEntry>&& entries) {
    for (LogEntry& e : entries)
      if (passes(e, q, needle)) out.push_back(std::move(e));
  };
  for (const std::string& path : Paths) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    for (const std::string& line : tailLines(path)) {
      if (Fold) {
        keep(Fold->Fold(line));
      } else if (Parse) {
        if (auto e = Parse(line)) {
          std::vector<LogEntry> one;
          one.push_back(std::move(*e));
          keep(std::move(one));
        }
      }
    }
    if (Fold) keep(Fold->Flush());
  }
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) { return a.At.Before(b.At); });
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace kelvra::logtail
