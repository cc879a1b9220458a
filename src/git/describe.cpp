// The working-copy description most modes answer with, the mode "inspect",
// and the protection check of the modes that throw work away.
#include <cstdint>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/fields.hpp"
#include "git/gitworker.hpp"
#include "git/remote.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

namespace {

int64_t count(std::string_view word) {
  int64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<GitCommit> parseGitCommit(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> f;
  for (std::string_view rest = line;;) {
    size_t us = rest.find('\x1f');
    f.push_back(rest.substr(0, us));
    if (us == std::string_view::npos) break;
    rest.remove_prefix(us + 1);
  }
  if (f.size() < 5 || f[0].empty()) return std::nullopt;
  return GitCommit{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])};
}

std::vector<GitChange> parseGitStatus(std::string_view out) {
  std::vector<std::string_view> entries;
  for (std::string_view rest = out;;) {
    size_t nul = rest.find('\0');
    entries.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::vector<GitChange> changes;
  for (size_t i = 0; i < entries.size(); i++) {
    std::string_view e = entries[i];
    if (e.size() <= 3) continue;
    GitChange c{.Status = std::string(e.substr(0, 2)), .Path = std::string(e.substr(3))};
    if ((e[0] == 'R' || e[0] == 'C') && i + 1 < entries.size()) {
      // The new path comes first in the NUL form, the old one after it.
      c.To = std::move(c.Path);
      c.Path = std::string(entries[++i]);
    }
    changes.push_back(std::move(c));
  }
  return changes;
}

gitResponse gitWorker::describe(const std::string& dir) {
  gitResponse a;
  a.Path = dir;
  auto ok = [&](const std::vector<std::string>& args, std::string& out) {
    GitRun r = runInRepo(dir, kLocalLimit, env(), args);
    if (r.err || r.status != 0) return false;
    out = std::move(r.out);
    return true;
  };
  std::string out;
  if (ok({"rev-parse", "--abbrev-ref", "HEAD"}, out)) {
    std::string b = base::ascii::Trimmed(out);
    if (b == "HEAD") a.Detached = true;
    else a.Branch = std::move(b);
  }
  if (ok({"log", "-1", "--no-color", std::string(kCommitFormat)}, out)) a.Head = parseGitCommit(out);
  if (ok({"remote", "get-url", "origin"}, out)) a.Remote = redactGitURL(base::ascii::Trimmed(out));
  if (ok({"status", "--porcelain=v1", "-z"}, out)) {
    a.Changes = parseGitStatus(out);
    a.Dirty = !a.Changes.empty();
    if (a.Changes.size() > kMaxChanges) {
      a.Changes.resize(kMaxChanges);
      a.Truncated = true;
    }
  }
  if (ok({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}, out)) {
    std::vector<std::string_view> words = base::ascii::Fields(out);
    if (words.size() == 2) {
      a.Ahead = count(words[0]);
      a.Behind = count(words[1]);
    }
  }
  if (ok({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, out))
    a.Upstream = base::ascii::Trimmed(out);
  a.Diverged = a.Ahead > 0 && a.Behind > 0;
  return a;
}

std::string gitWorker::currentBranch(const std::string& dir) {
  GitRun r = runInRepo(dir, kLocalLimit, env(), {"rev-parse", "--abbrev-ref", "HEAD"});
  if (r.err || r.status != 0) return "";
  std::string b = base::ascii::Trimmed(r.out);
  return b == "HEAD" ? "" : b;
}

base::Error gitWorker::refuseIfProtected(const std::string& dir, std::string_view doing) {
  if (req.Protected.empty()) return nullptr;
  const std::string branch = currentBranch(dir);
  if (branch.empty()) return nullptr;
  for (const std::string& p : req.Protected)
    if (p == branch)
      return opreg::Fail("branch_protected", "",
                         base::Sprintf("%s is a protected branch of %s, and %s cannot be undone. Take the protection "
                                       "off first if that is what you mean",
                                       branch, req.Path, doing));
  return nullptr;
}

gitResponse gitWorker::inspect() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  return describe(*dir);
}

}  // namespace kelvra::git
