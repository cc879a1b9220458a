// The worker's read modes: a repository's history, its branches and a
// comparison, each bounded.
#include <cstdint>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "git/gitworker.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

namespace {

// Splits at sep into at most max fields (0: no limit).
std::vector<std::string_view> split(std::string_view s, char sep, size_t max = 0) {
  // The fields are views into s's text, so they are valid just as long as the buffer the caller
  // passed.
  std::vector<std::string_view> out;
  while (true) {
    // Once one field is left, the rest is taken whole, separators included: "3<tab>1<tab>a<tab>b"
    // with max 3 gives "3", "1" and "a<tab>b".
    size_t at = (max && out.size() + 1 == max) ? std::string_view::npos : s.find(sep);
    // Pushed before the end test, so an empty input gives one empty field and a trailing separator
    // gives an empty last one. Callers skip those.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view withoutCR(std::string_view l) {
  while (l.ends_with('\r')) l.remove_suffix(1);
  return l;
}

// Reads an unsigned decimal and returns 0 for empty input, for a character that is not a digit,
// and for a number too large.
int64_t decimal(std::string_view w) {
  int64_t n = 0;
  if (w.empty()) return 0;
  for (char c : w) {
    // Checked before multiplying: while n is at most (INT64_MAX - 9) / 10, n * 10 plus a digit up
    // to 9 still fits.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Cuts UTF-8 text to at most max bytes without splitting a character, and tells whether it cut.
// The bytes 61 C3 A9 with max 2 would end inside the second character, so the loop steps back from
// A9 to C3 and keeps just 61.
bool cutAtCharacter(std::string& text, size_t max) {
  if (text.size() <= max) return false;
  size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return true;
}

gitResponse gitWorker::log() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  // Outside 1 to kMaxLog the default applies, which covers both an unset 0 and a negative value.
  const int64_t n = req.Limit >= 1 && req.Limit <= kMaxLog ? req.Limit : kDefaultLog;
  // The closing "--" makes git read the argument before it as a revision and not as a file name.
  GitRun r = runInRepo(*dir, kLocalLimit, env(),
                       {"log", "--no-color", "-n", std::to_string(n), std::string(kCommitFormat),
                        req.Ref.empty() ? "HEAD" : req.Ref, "--"});
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(gitFail("log_failed", "reading the history of " + req.Path, r.out, r.errout, r.status));
  gitResponse a;
  for (std::string_view line : split(r.out, '\n'))
    if (auto c = parseGitCommit(line)) a.Commits.push_back(std::move(*c));
  // A full page is taken as a sign of more. The count is of parsed commits, as lines
  // parseGitCommit rejects are not added.
  a.Truncated = static_cast<int64_t>(a.Commits.size()) == n;
  return a;
}

gitResponse gitWorker::branches() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  gitResponse a;
  for (std::string_view prefix : {"refs/heads", "refs/remotes"}) {
    // %1f puts the unit separator byte between the fields, so spaces and tabs in a subject do not
    // split it.
    GitRun r = runInRepo(*dir, kLocalLimit, env(),
                         {"for-each-ref",
                          "--format=%(refname:short)%1f%(HEAD)%1f%(objectname:short)%1f%(contents:subject)",
                          "--count", "500", std::string(prefix)});
    if (r.err) return gitFailure(r.err);
    if (r.status != 0)
      return gitFailure(gitFail("branches_failed", "reading the branches of " + req.Path, r.out, r.errout, r.status));
    for (std::string_view line : split(r.out, '\n')) {
      std::vector<std::string_view> f = split(withoutCR(line), '\x1f');
      // Drops the empty last line and names such as origin/HEAD, which is a pointer to a remote's
      // default branch and not a branch itself.
      if (f.size() < 4 || f[0].empty() || f[0].ends_with("/HEAD")) continue;
      a.Branches.push_back(GitBranch{.Name = std::string(f[0]),
                                     .Remote = prefix == "refs/remotes",
                                     .Current = base::ascii::TrimSpace(f[1]) == "*",
                                     .Commit = std::string(f[2]),
                                     .Subject = std::string(f[3])});
      // The cap counts both prefixes together and returns out of both loops.
      if (a.Branches.size() >= kMaxBranches) {
        a.Truncated = true;
        return a;
      }
    }
  }
  return a;
}

gitResponse gitWorker::diff() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  // Stays empty to compare the working tree with the index, holds Ref alone to compare the working
  // tree with it, or holds Since and then Ref, older side first.
  std::vector<std::string> revs;
  if (!req.Ref.empty()) {
    if (!req.Since.empty()) revs.push_back(req.Since);
    revs.push_back(req.Ref);
  }
  auto command = [&](std::vector<std::string> head) {
    head.insert(head.end(), revs.begin(), revs.end());
    head.push_back("--");
    return head;
  };
  // The summary runs first and must succeed; the patch below is an addition to it.
  GitRun st = runInRepo(*dir, kLocalLimit, env(), command({"diff", "--no-color", "--numstat"}));
  if (st.err) return gitFailure(st.err);
  if (st.status != 0) return gitFailure(gitFail("diff_failed", "comparing " + req.Path, st.out, st.errout, st.status));
  gitResponse a;
  for (std::string_view line : split(st.out, '\n')) {
    // Three fields at most, so the path is taken whole.
    std::vector<std::string_view> f = split(withoutCR(line), '\t', 3);
    if (f.size() < 3) continue;
    GitDiffRow row{.Path = std::string(f[2])};
    // git prints "-" in place of both counts for a binary file.
    if (f[0] == "-" || f[1] == "-") row.Binary = true;
    else {
      row.Added = decimal(f[0]);
      row.Gone = decimal(f[1]);
    }
    a.Stat.push_back(std::move(row));
    if (a.Stat.size() >= kMaxStatRows) {
      a.Truncated = true;
      break;
    }
  }
  // git 2.39 runs an empty diff.external (which the driver overrides set)
  // as a program and dies; the patch asks for no outside driver instead.
  GitRun patch = runInRepo(*dir, kLocalLimit, env(), command({"diff", "--no-color", "--no-ext-diff", "--no-textconv"}));
  // A failed patch run still returns the rows already collected, with Diff left empty.
  if (patch.err || patch.status != 0) return a;
  a.Diff = std::move(patch.out);
  if (cutAtCharacter(a.Diff, kMaxPatch)) a.Truncated = true;
  return a;
}

}  // namespace kelvra::git
