#include "git/export.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "git/worker.hpp"
#include "opreg/failure.hpp"
#include "sys/archive_lib.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

using files::Fd;

namespace {

constexpr uint64_t kStrict = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

base::Error leaves(std::string_view name) {
  return opreg::Fail("deploy_failed", "",
                     base::Sprintf("the repository contains a path that leaves the release directory (%s)", name));
}

// The directory rel (relative, "" for the staging directory itself) beneath
// root, every missing level made with mode; a level reached through a link
// is refused as leaving the release directory.
base::Result<Fd> dirBeneath(int root, std::string_view rel, mode_t mode, std::string_view name) {
  Fd cur(files::openBeneath(root, "", O_PATH | O_DIRECTORY, kStrict));
  if (!cur) return base::Fail(base::Errno(errno));
  for (std::string_view rest = rel; !rest.empty();) {
    size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (::mkdirat(cur.get(), part.c_str(), mode) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("mkdir", part, errno));
    Fd next(files::openBeneath(cur.get(), part, O_PATH | O_DIRECTORY, kStrict));
    if (!next) {
      if (errno == ELOOP || errno == EXDEV) return base::Fail(leaves(name));
      return base::Fail(base::PathError("open", part, errno));
    }
    cur = std::move(next);
  }
  return cur;
}

std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}
std::string lastOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

base::Result<Exported> extractGitArchive(int fd, const std::string& staging) {
  Fd root(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!root) return base::Fail(base::PathError("open", staging, errno));
  auto lib = sys::Archive();
  if (!lib) return base::Fail(lib.error());
  const sys::ArchiveLib& L = **lib;
  const std::unique_ptr<struct archive, decltype(L.read_free)> reader(L.read_new(), L.read_free);
  struct archive* a = reader.get();
  L.read_support_format_tar(a);
  if (L.read_open_fd(a, fd, 65536) != ARCHIVE_OK)
    return base::Fail(opreg::Fail("deploy_failed", "",
                                  base::Sprintf("the exported tree is unreadable: %s", L.error_string(a))));
  Exported out;
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = L.read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return out;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::Fail(opreg::Fail("deploy_failed", "",
                                    base::Sprintf("the exported tree is unreadable: %s", L.error_string(a))));
    const char* raw = L.entry_pathname(e);
    const std::string name = raw ? raw : "";
    const std::string clean = base::CleanPath("/" + name);
    if (clean == "/") continue;
    const std::string rel = clean.substr(1);
    const std::string target = staging + "/" + rel;
    if (!target.starts_with(staging + "/")) return base::Fail(leaves(name));

    const mode_t type = L.entry_filetype(e);
    if (L.entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR))
      return base::Fail(opreg::Fail(
          "deploy_failed", "",
          base::Sprintf("%s is neither a file, a directory nor a symbolic link, and a published tree holds nothing else",
                        name)));
    if (type == AE_IFDIR) {
      if (auto d = dirBeneath(root.get(), rel, 0755, name); !d) return base::Fail(d.error());
      continue;
    }
    if (type == AE_IFLNK) {
      const char* t = L.entry_symlink(e);
      const std::string to = t ? t : "";
      if (to.starts_with("/") || to.empty())
        return base::Fail(opreg::Fail(
            "deploy_failed", "",
            base::Sprintf("%s is a symbolic link to %s, which is outside what is being published — a release "
                          "directory becomes a document root and every web server here follows links",
                          name, to)));
      // Lexically, from the staging directory: ".." above it leaves.
      std::string walk = parentOf(rel);
      bool outside = false;
      for (std::string_view rest = to; !rest.empty();) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
          if (walk.empty()) {
            outside = true;
            break;
          }
          walk = parentOf(walk);
        } else {
          walk = walk.empty() ? std::string(part) : walk + "/" + std::string(part);
        }
      }
      if (outside)
        return base::Fail(opreg::Fail(
            "deploy_failed", "",
            base::Sprintf("%s is a symbolic link to %s, which is outside what is being published — a release "
                          "directory becomes a document root and every web server here follows links",
                          name, to)));
      auto dir = dirBeneath(root.get(), parentOf(rel), 0755, name);
      if (!dir) return base::Fail(dir.error());
      if (::symlinkat(to.c_str(), dir->get(), lastOf(rel).c_str()) != 0)
        return base::Fail(base::Errorf("symlink %s %s: %v", to, target, base::Errno(errno)));
      out.files++;
      continue;
    }
    // A regular file.
    if (out.files >= kMaxReleaseEntries)
      return base::Fail(opreg::Fail("deploy_too_large", "",
                                    base::Sprintf("the tree being published has more than %d files", kMaxReleaseEntries)));
    const int64_t size = L.entry_size(e);
    out.bytes += size;
    if (out.bytes > kMaxReleaseBytes)
      return base::Fail(opreg::Fail("deploy_too_large", "",
                                    base::Sprintf("the tree being published is larger than %s",
                                                  textfmt::humanBytes(kMaxReleaseBytes))));
    auto dir = dirBeneath(root.get(), parentOf(rel), 0750, name);
    if (!dir) return base::Fail(dir.error());
    const mode_t mode = (L.entry_perm(e) & 0111) ? 0755 : 0644;
    // The file itself is never reached through a link either.
    Fd f(::openat(dir->get(), lastOf(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) {
      if (errno == ELOOP) return base::Fail(leaves(name));
      return base::Fail(base::PathError("open", target, errno));
    }
    char buf[65536];
    for (int64_t left = size; left > 0;) {
      la_ssize_t n = L.read_data(a, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n == 0) break;  // a short entry: the next header read tells
      if (n < 0) break;
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(f.get(), buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Fail(base::PathError("write", target, errno));
        done += w;
      }
      left -= n;
    }
    if (int err = f.reset(); err != 0) return base::Fail(base::PathError("close", target, err));
    out.files++;
  }
}

base::Result<Exported> exportTree(const std::string& dir, const std::vector<std::string>& env,
                                  const std::string& commit, const std::string& staging) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Errno(errno));
  Fd readEnd(p[0]), writeEnd(p[1]);
  base::Duration limit = gitLimitForTesting().ns > 0 ? gitLimitForTesting() : kExportLimit;
  std::vector<std::string> args = safeArgs();
  args.insert(args.end(), {"archive", "--format=tar", commit});
  sys::Completed done;
  bool startedOK = false;
  std::thread git([&] {
    sys::Command cmd{.program = "git",
                     .args = args,
                     .env = env,
                     .out = sys::Stream::File,
                     .err = sys::Stream::Capture,
                     .file = writeEnd.get(),
                     .new_group = true,
                     .dir = dir,
                     .started = [&](pid_t) {
                       startedOK = true;
                       writeEnd.reset();
                     },
                     .deadline = std::chrono::steady_clock::now() + limit.Chrono()};
    done = sys::Execute(cmd);
    writeEnd.reset();
  });
  auto extracted = extractGitArchive(readEnd.get(), staging);
  // A published tree is read to the end of git's output. A refused one is
  // not read further: git stops at the closed pipe, where it would otherwise
  // be read to its end (up to the 8 GiB of the size cap and beyond).
  if (extracted) {
    char sink[65536];
    while (true) {
      ssize_t n = ::read(readEnd.get(), sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }
  readEnd.reset();
  git.join();
  if (!startedOK) return base::Fail(done.err ? done.err : base::New("git archive did not start"));
  if (done.timed_out)
    return base::Fail(opreg::Fail(
        "git_timeout", "", base::Sprintf("exporting the tree did not finish within %s and was stopped", limit.String())));
  if (!extracted) return base::Fail(extracted.error());
  if (done.err)
    return base::Fail(opreg::Fail("deploy_failed", "",
                                  base::Sprintf("exporting the tree failed: %s", lastMeaningfulLine(done.errout))));
  return *extracted;
}

}  // namespace kelvra::git
