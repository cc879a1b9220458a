/*
 * Runs the panel's file operations on the root side: a handler turns its parameters into a worker
 * request, and the response becomes a result with a log line and a message. The handlers go
 * through runFilesMode, which builds the request, lets the handler's callback fill in the fields
 * of its mode and returns the account together with the response. Failures are handed back
 * unchanged, before anything is logged. Apart from this path, filesWriteCLIInput prepares the
 * parameters of a write given on the command line, and the Text methods render results for
 * reading.
 */
#include "files/ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "homedoor/opennamed.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

// Shared by readEditContent and filesWrite, so content over the limit fails with the same code,
// field and text whichever of them meets it first.
base::Error tooLargeContent() {
  return opreg::Fail("file_too_large", "content",
                     base::Sprintf("a file edited through the panel may be at most %s; upload larger files instead",
                                   textfmt::humanBytes(kEditLimit)));
}

}  // namespace

// The callback runs after Path is set and before the worker starts, synchronously, so the
// handlers' lambdas may capture their parameters by reference. A null callback leaves the request
// with no further fields.
base::Result<ModeRun> runFilesMode(opreg::Ctx& ctx, std::string_view account, std::string_view mode,
                                   std::string_view path, const std::function<void(fileRequest&)>& fill) {
  auto t = filesRequestFor(ctx, account, mode, path, false);
  if (!t) return base::Fail(t.error());
  t->request.Path = std::string(path);
  if (fill) fill(t->request);
  auto r = runFileWorker(&ctx, t->account, t->request, nullptr);
  if (!r) return base::Fail(r.error());
  return ModeRun{std::move(t->account), std::move(*r)};
}

// The digits are read as octal and then checked in turn for form, range and refused bits. "0o1777"
// loses its prefix and gives 1023, which passes; "4755" gives 2541, which is in range but has the
// setuid bit and is refused.
base::Result<uint32_t> parseFileMode(std::string_view mode) {
  std::string_view s = base::ascii::TrimSpace(mode);
  if (s.empty()) return base::Fail(opreg::Fail("parameter_required", "mode", "name the permissions, e.g. --mode 644"));
  if (s.starts_with("0o")) s.remove_prefix(2);
  if (s.starts_with("0O")) s.remove_prefix(2);
  uint64_t v = 0;
  // A bare "0o" has nothing left after its prefix and counts as malformed, not as mode 0.
  bool ok = !s.empty();
  for (char c : s) {
    // The bound is tested before the multiplication: v is at most 536870911 here, so v * 8 + 7 is
    // at most 4294967295 and a long run of digits cannot wrap round to a small, valid mode. Such a
    // run is reported as not octal, while "77777" (32767) gets through to the range check below.
    if (c < '0' || c > '7' || v > (uint64_t{0xffffffff} >> 3)) {
      ok = false;
      break;
    }
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  if (!ok)
    return base::Fail(
        opreg::Fail("invalid_parameter", "mode", base::Sprintf("%q is not octal permissions (e.g. 644 or 0755)", mode)));
  if (v > 07777)
    return base::Fail(
        opreg::Fail("invalid_parameter", "mode", base::Sprintf("%q is out of range; permissions are at most 7777", mode)));
  if (v & 06000)
    return base::Fail(opreg::Fail("mode_refused", "mode", "setuid and setgid bits cannot be set from the panel"));
  return static_cast<uint32_t>(v);
}

std::vector<std::string> splitPaths(std::string_view text) { return textfmt::splitList(text); }

// Gathers pieces until the reader returns 0 or the limit is passed, so an endless input is not
// read to its end.
base::Result<std::string> readEditContent(const std::function<base::Result<size_t>(char*, size_t)>& read) {
  std::string out;
  char buf[65536];
  while (out.size() <= static_cast<size_t>(kEditLimit)) {
    // Asks for up to one byte beyond the limit, which tells a full file from one too large. With
    // full reads, 32 of 65536 bytes reach 2097152; the next asks for a single byte: 0 means the
    // content just fits, 1 means it is refused.
    size_t want = std::min(sizeof buf, static_cast<size_t>(kEditLimit) + 1 - out.size());
    auto n = read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() > static_cast<size_t>(kEditLimit)) return base::Fail(tooLargeContent());
  return out;
}

// Content already present wins, and neither the named file nor standard input is then touched.
// Otherwise the result carries what was read, with ContentFile emptied.
base::Result<base::Any> filesWriteCLIInput(const base::Any& params) {
  const auto* in = params.Get<FilesWriteParams>();
  if (!in)
    return base::Fail(base::Errorf("files write: unexpected parameter type %s",
                                   params.Type() ? params.Type()->name : "<nil>"));
  // Works on a copy, so the caller's parameters stay as they were.
  FilesWriteParams p = *in;
  if (!p.Content.empty()) return base::Any::Of(p);
  // The named file as root may open a file an account can name or plant:
  // a regular file, no link in a home or a directory an account can write.
  homedoor::NamedFile named;
  if (!p.ContentFile.empty()) {
    auto opened = homedoor::OpenNamed(p.ContentFile, -1);
    if (!opened) return base::Fail(opened.error());
    named = std::move(*opened);
  }
  // Without a named file the descriptor is 0, standard input; the error text below relies on the
  // same distinction. The number is only borrowed from `named`, which has to stay alive until
  // reading is done.
  const int fd = named.fd.get() >= 0 ? named.fd.get() : 0;
  auto content = readEditContent([&](char* b, size_t n) -> base::Result<size_t> {
    while (true) {
      ssize_t r = ::read(fd, b, n);
      // A signal that interrupts the read is no failure: the read is tried again.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::PathError("read", fd ? p.ContentFile : "standard input", errno));
      return static_cast<size_t>(r);
    }
  });
  if (!content) return base::Fail(content.error());
  p.Content = std::move(*content);
  p.ContentFile.clear();
  return base::Any::Of(p);
}

// ---- texts ----------------------------------------------------------------------------

std::string FileListing::Text() const {
  std::string out = base::Sprintf("%s:/%s\n", Account, Path);
  for (const FileEntry& e : Entries) {
    std::string name = e.Name;
    if (e.Symlink && !e.Target.empty()) name += " -> " + e.Target;
    // The directory mark takes precedence over the link mark when an entry has both set.
    out += base::Sprintf("%s%s %-8s %-8s %10d  %s  %s\n", e.Dir ? "d" : (e.Symlink ? "l" : "-"), e.Mode, e.Owner,
                         e.Group, e.Size, e.ModTime.UTC().Format("2006-01-02 15:04"), name);
  }
  if (Truncated) out += base::Sprintf("(truncated at %d entries)\n", static_cast<int64_t>(kListLimit));
  // The quota line appears only when a limit above zero is set.
  if (Quota && Quota->DiskLimit > 0)
    out += base::Sprintf("\nquota %s of %s used\n", textfmt::humanBytes(Quota->DiskUsed),
                         textfmt::humanBytes(Quota->DiskLimit));
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// For a binary file the text is a notice with path and size, so raw bytes do not reach a terminal.
std::string FileContent::Text() const {
  if (Binary) return base::Sprintf("%s is not a text file (%s)", Path, textfmt::humanBytes(Size));
  return Content;
}

// ---- handlers -------------------------------------------------------------------------

base::Result<FileListing> filesList(opreg::Ctx& ctx, const FilesListParams& p) {
  auto r = runFilesMode(ctx, p.Account, "list", p.Path, nullptr);
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  FileListing out{.Account = account.Username,
                  .Path = resp.Path,
                  .Caged = resp.Caged,
                  .Truncated = resp.Truncated,
                  .Entries = std::move(resp.Entries),
                  .Quota = accountQuotaUsage(account),
                  .Trash = resp.Trash};
  // Parent tells three cases apart: unset for the home itself, which has nothing above it; empty
  // for "docs", whose parent is the home; "docs" for "docs/img".
  if (!out.Path.empty()) {
    size_t slash = out.Path.rfind('/');
    out.Parent = slash == std::string::npos ? "" : out.Path.substr(0, slash);
  }
  return out;
}

base::Result<FileContent> filesRead(opreg::Ctx& ctx, const FilesReadParams& p) {
  auto r = runFilesMode(ctx, p.Account, "read", p.Path, [](fileRequest& q) { q.MaxBytes = kEditLimit; });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  return FileContent{.Account = account.Username,
                     .Path = resp.Path,
                     .Content = std::move(resp.Content),
                     .Size = resp.Size,
                     .Mode = resp.Mode,
                     .Binary = resp.Binary,
                     .ModTime = resp.ModTime};
}

base::Result<FileResult> filesWrite(opreg::Ctx& ctx, const FilesWriteParams& p) {
  // Checked here as well as in readEditContent, since the content may not have come through the
  // command line; too large a body is refused before a worker is started.
  if (p.Content.size() > static_cast<size_t>(kEditLimit)) return base::Fail(tooLargeContent());
  auto r = runFilesMode(ctx, p.Account, "write", p.Path, [&](fileRequest& q) {
    q.Content = p.Content;
    q.Create = p.Create;
  });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  const std::string size = textfmt::humanBytes(resp.Size);
  ctx.Logf("%s: wrote %s (%s)", account.Username, resp.Path, size);
  return FileResult{.Account = account.Username,
                    .Path = resp.Path,
                    .Bytes = resp.Size,
                    .Message = base::Sprintf("%s written (%s)", resp.Path, size)};
}

base::Result<FileResult> filesMkdir(opreg::Ctx& ctx, const FilesMkdirParams& p) {
  auto r = runFilesMode(ctx, p.Account, "mkdir", p.Path, [&](fileRequest& q) { q.Parents = p.Parents; });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  ctx.Logf("%s: created %s", account.Username, resp.Path);
  return FileResult{.Account = account.Username, .Path = resp.Path, .Message = resp.Path + " created"};
}

base::Result<FileResult> filesRemove(opreg::Ctx& ctx, const FilesRemoveParams& p) {
  auto r = runFilesMode(ctx, p.Account, "remove", p.Path, [&](fileRequest& q) {
    q.Recursive = p.Recursive;
    q.Trash = !p.Permanent;
  });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  FileResult out{.Account = account.Username, .Path = resp.Path, .Entries = resp.Count};
  // The response decides the wording, not the request: only a TrashID shows that the entry went to
  // the wastebasket. Bytes is filled in that case alone.
  if (!resp.TrashID.empty()) {
    ctx.Logf("%s: %s moved to the wastebasket as %s", account.Username, resp.Path, resp.TrashID);
    out.Bytes = resp.Size;
    out.TrashID = resp.TrashID;
    out.Message = base::Sprintf("%s moved to the wastebasket", resp.Path);
  } else {
    ctx.Logf("%s: removed %s", account.Username, resp.Path);
    out.Message = resp.Path + " removed";
  }
  return out;
}

base::Result<FileResult> filesRename(opreg::Ctx& ctx, const FilesRenameParams& p) {
  auto r = runFilesMode(ctx, p.Account, "rename", p.Path, [&](fileRequest& q) { q.To = p.To; });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  // The old name is the path as the caller gave it, the new one comes from the response.
  ctx.Logf("%s: %s renamed to %s", account.Username, p.Path, resp.Path);
  return FileResult{.Account = account.Username,
                    .Path = resp.Path,
                    .Message = base::Sprintf("%s renamed to %s", p.Path, resp.Path)};
}

base::Result<FileResult> filesChmod(opreg::Ctx& ctx, const FilesChmodParams& p) {
  // Parsed first, so a bad mode fails without starting a worker.
  auto mode = parseFileMode(p.Mode);
  if (!mode) return base::Fail(mode.error());
  auto r = runFilesMode(ctx, p.Account, "chmod", p.Path, [&](fileRequest& q) {
    q.FileMode = *mode;
    q.Recursive = p.Recursive;
  });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  ctx.Logf("%s: %s is now %s", account.Username, resp.Path, resp.Mode);
  return FileResult{.Account = account.Username,
                    .Path = resp.Path,
                    .Entries = resp.Count,
                    .Message = base::Sprintf("%s is now %s", resp.Path, resp.Mode)};
}

base::Result<FilePermsResult> filesPermsRepair(opreg::Ctx& ctx, const FilesPermsRepairParams& p) {
  auto r = runFilesMode(ctx, p.Account, "perms-repair", p.Path, nullptr);
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  // An empty path stands for the home, e.g. "12 entries under the home directory set to 755/644; 3
  // left alone". The second part is left out when nothing was skipped.
  std::string message = base::Sprintf("%d entries under %s set to 755/644", resp.Count,
                                      resp.Path.empty() ? std::string("the home directory") : resp.Path);
  if (resp.Skipped > 0) message += base::Sprintf("; %d left alone", resp.Skipped);
  // Logged before the message is moved into the result, which leaves the local string without its
  // text.
  ctx.Logf("%s: %s", account.Username, message);
  return FilePermsResult{.Account = account.Username,
                         .Path = resp.Path,
                         .Changed = resp.Count,
                         .Skipped = resp.Skipped,
                         .Message = std::move(message)};
}

}  // namespace kelvra::files
