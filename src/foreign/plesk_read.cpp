/*
 * Sorts the members of a Plesk backup into the staging spool and then reads its manifest.
 * readPleskTar and readPleskDir list the members in their own ways, but both hand regular files to
 * routeMember, which stores a manifest, unpacks a content archive through unpackContent, or drops
 * the member. Names of stored manifests are collected on the way. finish must run after the last
 * member, because a manifest may arrive later than the archives it describes. It also strips the
 * manifest's directory from the keys of Spooled and SpooledKinds, and spooledFor relies on that.
 */
#include "foreign/plesk_read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/safepath.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {

namespace {

// Gives a refusal the code invalid_archive on the field "file", the pair the tests' failure()
// helper expects.
base::Error pleskInvalid(std::string message) { return opreg::Fail("invalid_archive", "file", std::move(message)); }

bool isMailKind(std::string_view kind) { return kind == "mail" || kind == "mailbox" || kind == "domainmail"; }

// The match is exact, so a kind such as "sqldump_1" is not read and its archive counts as left
// behind.
bool kindRead(std::string_view kind) {
  return kind == "user-data" || kind == "privatekey" || isMailKind(kind) || kind == "sqldump" || kind == "db";
}

// Trailing slashes go first, so "a/b/" gives "b" and not an empty name; a path of slashes alone
// gives "".
std::string_view lastElement(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The member path joined below the spool, as a path relative to the stage;
// the join's refusal when the path climbs out.
base::Result<std::string> spoolRel(Stage& stage, std::string_view path) {
  const std::string spool = stage.path() + "/" + std::string(kPleskSpool);
  auto joined = archive::safeJoin(spool, path);
  if (!joined) return base::Fail(pleskInvalid(joined.error().Message()));
  // The joined path starts with the spool's full path, so cutting that length off and putting the
  // spool's name back makes it relative to the stage.
  return std::string(kPleskSpool) + joined->substr(spool.size());
}

// Makes every missing directory from the spool down to rel (0700).
base::Error makeSpoolDirs(Stage& stage, std::string_view rel) {
  // Starts behind the spool's own name and takes one more element each round. For "plesk-src/a/b"
  // the search from 10 finds the slash at 11 and makes "plesk-src/a"; the next search finds none,
  // so the whole of rel is made and the loop ends. Parents therefore exist before their children.
  for (size_t at = kPleskSpool.size(); at != std::string_view::npos;) {
    at = rel.find('/', at + 1);
    const std::string_view dir = rel.substr(0, at);
    if (!stage.exists(dir)) {
      if (base::Error err = stage.makeDir(dir, 0700)) return err;
    }
  }
  return nullptr;
}

int64_t slashes(std::string_view s) { return std::count(s.begin(), s.end(), '/'); }

// Wraps a walk error in "<dir>: <error>", keeping a failure's code.
base::Error walkError(std::string_view dir, const base::Error& err) {
  // A Failure is built anew with the same code and field, so that its own message carries the
  // directory; any other error is wrapped and stays reachable through %w.
  if (const opreg::Failure* f = base::As<opreg::Failure>(err)) {
    return opreg::Fail(f->Code, f->Field, base::Sprintf("%s: %v", dir, err));
  }
  return base::Errorf("%s: %w", dir, err);
}

// The members of an unpacked backup, walked by descriptor from the
// directory the caller opened: nothing is followed, every file opened where
// it lies and held to the directory's owner.
struct DirWalk {
  const opreg::Ctx* ctx;
  pleskArchive& a;
  Stage& stage;
  std::string shown;  // the directory, for messages
  int owner;
  // Filled in the order of the walk, which finish does not depend on because it sorts the names
  // itself.
  std::vector<std::string> manifests;

  base::Result<bool> visit(const homedoor::Entry& e) {
    // True sends the walker down into a directory; false ends the matter for this entry. Links,
    // devices and pipes stop at the next line without being opened.
    if (S_ISDIR(e.st.st_mode)) return true;
    if (!S_ISREG(e.st.st_mode)) return false;
    struct stat now{};
    auto fd = homedoor::OpenFileAt(e.dirfd, e.name, shown + "/" + e.rel, owner, &now);
    if (!fd) return base::Fail(fd.error());
    FdReader body(fd->get());
    // The size comes from the stat filled in while opening, not from the walk's earlier one, so
    // the limits apply to the file actually being read.
    auto routed = a.routeMember(ctx, e.rel, now.st_size, body, stage);
    if (!routed) return base::Fail(routed.error());
    if (*routed) manifests.push_back(e.rel);
    return false;
  }
};

// Takes over dirfd: closedir closes it at the end, and the branch for a failed fdopendir closes it
// by hand. Each level of the recursion keeps one descriptor open. The totals add up in out, so a
// directory that cannot be opened only leaves its share out.
void countTree(int dirfd, StagedCount& out) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++out.files;
      out.bytes += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the check of the stat above, in case the entry was replaced by a link
      // since then.
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) countTree(sub, out);
    }
  }
  ::closedir(d);
}

}  // namespace

pleskArchive newPleskArchive(bool noMail, bool noDB) {
  pleskArchive a;
  a.opts.NoMail = noMail;
  a.opts.NoDB = noDB;
  return a;
}

// Asked by routeMember before unpacking, so a kind switched off by the options is counted like one
// that is not read at all.
bool pleskArchive::skipKind(std::string_view kind) const {
  return (opts.NoMail && isMailKind(kind)) || (opts.NoDB && (kind == "sqldump" || kind == "db"));
}

// The keys match a cid only once finish has made them relative to the manifest's directory. An
// archive that was left packed gives "".
std::string pleskArchive::spooledFor(const pleskCid& cid) const {
  const auto it = Spooled.find(cid.key());
  return it == Spooled.end() ? "" : it->second;
}

pleskKind pleskArchiveKind(std::string_view base) {
  for (std::string_view suffix : {".tzst", ".tgz", ".tar.zst", ".tar.gz", ".tar"}) {
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      // One suffix at most is removed. Without the break "backup_x_2401011200.tar.tgz" would lose
      // both endings and pass as a content archive.
      break;
    }
  }
  // The kind matches as little as possible, so "backup_user-data_2401011200_2401021200" gives
  // "user-data" and a second stamp. A greedy match would take the first stamp into the kind and
  // hide that the archive is incremental. A name without a suffix matches too.
  static const RE2 pattern(R"(^backup_(.+?)_\d{10}(_\d{10})?$)");
  pleskKind k;
  std::string stamp;
  if (!RE2::FullMatch(base, pattern, &k.kind, &stamp)) return {};
  k.incremental = !stamp.empty();
  return k;
}

bool pleskMailMember(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // The first element may be anything, but the second must be "Maildir": "info/Maildir/cur/1.eml"
  // passes, "info/settings" and "Maildir/cur/1" do not.
  if (parts.size() < 2 || parts[1] != "Maildir") return false;
  // The name is tested at any depth, so "info/Maildir/.Sent/maildirfolder" is dropped as well.
  const std::string_view last = parts.back();
  if (last == "maildirsize" || last == "maildirfolder" || last == "courierimapuiddb" ||
      last == "courierimapsubscribed" || last.starts_with("dovecot.") || last.starts_with("dovecot-")) {
    return false;
  }
  return true;
}

std::string pleskRootPrefix(std::string_view name) {
  const std::string_view first = name.substr(0, name.find('/'));
  // A first element that belongs to the backup's own layout, here or in the list below, means that
  // nothing encloses it; any other is taken for the enclosing directory.
  if (first.empty() || first.starts_with("backup_")) return "";
  for (std::string_view layout : {"dump-header", "dump-index", "archive-index", ".discovered", "sites", "databases",
                                  "clients", "resellers", "domains"}) {
    if (first == layout) return "";
  }
  return std::string(first);
}

base::Result<bool> pleskArchive::routeMember(const opreg::Ctx* ctx, std::string_view path, int64_t size,
                                             ByteReader& body, Stage& stage) {
  const std::string_view base = lastElement(path);
  if (base.starts_with("backup_info") && base.ends_with(".xml")) {
    const auto tooLarge = [&](int64_t n) {
      return pleskInvalid(base::Sprintf("%s is %s, far larger than any Plesk manifest; refusing to read it", path,
                                        textfmt::humanBytes(n)));
    };
    // The announced size refuses early, before any byte is read; the loop below checks again by
    // what really arrives.
    if (size > kPleskManifestMax) return base::Fail(tooLarge(size));
    auto rel = spoolRel(stage, path);
    if (!rel) return base::Fail(rel.error());
    if (base::Error err = makeSpoolDirs(stage, rel->substr(0, rel->rfind('/')))) return base::Fail(err);
    std::string data;
    // A negative size would turn into a huge size_t, so it is raised to 0 first.
    data.reserve(static_cast<size_t>(std::max<int64_t>(size, 0)));
    char chunk[64 << 10];
    for (;;) {
      // Leaves room for one byte beyond the limit, which is how an overlong body shows itself.
      // Room never falls to 0, since the loop returns as soon as the limit is passed; a read of 0
      // bytes would look like the end.
      const size_t room = static_cast<size_t>(kPleskManifestMax + 1) - data.size();
      auto got = body.Read(chunk, std::min(sizeof chunk, room));
      if (!got) return base::Fail(got.error());
      if (*got == 0) break;
      data.append(chunk, *got);
      if (static_cast<int64_t>(data.size()) > kPleskManifestMax) {
        return base::Fail(tooLarge(static_cast<int64_t>(data.size())));
      }
    }
    // Checked before the write, so a refused manifest never reaches the stage.
    if (base::Error err = pleskRefuseDoctype(path, data)) return base::Fail(err);
    if (base::Error err = stage.writeFile(*rel, data, 0600)) return base::Fail(err);
    return true;
  }
  // Other XML files are dropped without being counted as left behind, as are names that are no
  // content archive.
  if (base.ends_with(".xml")) return false;
  const pleskKind k = pleskArchiveKind(base);
  if (k.kind.empty()) return false;
  // Comes before the test of the kind, so an incremental archive refuses the whole backup even
  // when its kind would be left packed.
  if (k.incremental) {
    return base::Fail(pleskInvalid(base::Sprintf(
        "%s is an incremental archive (a delta against an earlier export this reader does not have); make a full "
        "export and import that",
        path)));
  }
  if (!kindRead(k.kind) || skipKind(k.kind)) {
    ++LeftBehindArchives;
    // Counts the packed size, as the archive is never opened.
    LeftBehindBytes += size;
    return false;
  }
  // The full name stays in front of ".d", so archives that differ only in their suffix get
  // separate directories.
  auto target = spoolRel(stage, std::string(path) + ".d");
  if (!target) return base::Fail(target.error());
  if (base::Error err = makeSpoolDirs(stage, *target)) return base::Fail(err);
  auto stream = openBackupReader(std::make_unique<BorrowedReader>(body), base, {});
  if (!stream) return base::Fail(stream.error());
  auto files = unpackContent(k.kind, **stream, *target, stage);
  // Closed whether or not unpacking worked. An unpacking error wins over the one from Close, which
  // is reported only when the tar itself read through.
  base::Error closed = (*stream)->Close();
  base::Error err = files ? base::Error() : files.error();
  if (!err && closed) err = base::Errorf("the compressed stream ended early or is corrupt: %w", closed);
  // Every unpacking error becomes invalid_archive under the member's path, a stop by a staging
  // guard included.
  if (err) return base::Fail(pleskInvalid(base::Sprintf("%s: %v", path, err)));
  opreg::Logf(ctx, "unpacked %s (%s): %d file(s)", base, k.kind, *files);
  const std::string key(path);
  // Entered only after the archive was unpacked whole, and in both tables under one key.
  Spooled[key] = stage.path() + "/" + *target;
  SpooledKinds[key] = k.kind;
  return false;
}

base::Result<int64_t> pleskArchive::unpackContent(std::string_view kind, ByteReader& archive,
                                                  std::string_view target, Stage& stage) {
  auto tar = TarReader::open(archive);
  if (!tar) return base::Fail(tar.error());
  const std::string targetPath = stage.path() + "/" + std::string(target);
  const bool mail = isMailKind(kind);
  int64_t files = 0;
  TarHeader h;
  for (;;) {
    auto more = (*tar)->Next(h);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    // Cleaned as an absolute path: a member cannot climb out of its archive's
    // directory into the rest of the staging tree.
    const std::string name = base::CleanPath("/" + h.name).substr(1);
    // A member such as "./" cleans to "/" and leaves no name; the target directory exists already.
    if (name.empty()) continue;
    if (mail && !pleskMailMember(name)) continue;
    // A link must stay inside the tree it arrived in, not only inside the
    // stage; writeStagedMember leaves out (and names) the rest of what is
    // not unpacked.
    if (h.kind == TarHeader::Kind::Symlink && !h.hardlink && archive::checkLinkTarget(targetPath, name, h.link)) {
      // Leaves the link out and goes on. In a web tree "httpdocs/passwd" pointing to "/etc/passwd"
      // is skipped, while "httpdocs/home" pointing to "index.html" is written.
      ++SkippedLinks;
      stage.leftOut().add(std::string(target) + "/" + name, "a symbolic link leading out of the tree it arrived in");
      continue;
    }
    auto wrote = writeStagedMember(stage, std::string(target) + "/" + name, h, **tar);
    if (!wrote) return base::Fail(wrote.error());
    files += wrote->files;
  }
  return files;
}

base::Error pleskArchive::finish(const opreg::Ctx* ctx, std::string_view label, std::vector<std::string> manifests,
                                 Stage& stage) {
  if (manifests.empty()) {
    return pleskInvalid(
        base::Sprintf("%s has no backup_info XML — this is not a Plesk backup (pleskbackup writes one)", label));
  }
  // Fewest slashes first, then by name: "backup_info_2.xml" comes before "a/backup_info_1.xml".
  // The first one is the only manifest parsed.
  std::stable_sort(manifests.begin(), manifests.end(), [](const std::string& x, const std::string& y) {
    const int64_t sx = slashes(x), sy = slashes(y);
    return sx != sy ? sx < sy : x < y;
  });
  Manifests = manifests;
  // A reference into Manifests, so the vector must not change while path is in use below.
  const std::string& path = Manifests.front();
  auto rel = spoolRel(stage, path);
  if (!rel) return rel.error();
  auto data = stage.readFile(*rel, kPleskManifestMax);
  if (!data) return data.error();
  auto parsed = parsePleskManifest(*data);
  if (!parsed) return pleskInvalid(base::Sprintf("%s: %v", path, parsed.error()));
  const std::string enc = base::ascii::ToLower(base::ascii::TrimSpace(parsed->Dump.EncryptionType));
  if (!enc.empty() && enc != "none") {
    return pleskInvalid(base::Sprintf(
        "%s is a password-protected backup (encryption-type %q): its passwords cannot be read here. Export it again "
        "on the source without PLESK_BACKUP_PASSWORD set, over SSH, and import that file",
        label, enc));
  }
  // Only an explicit "false" refuses; a manifest without the attribute passes.
  if (base::ascii::ToLower(base::ascii::TrimSpace(parsed->Dump.ContentIncluded)) == "false") {
    return pleskInvalid(base::Sprintf(
        "%s is a configuration-only backup (content-included=\"false\"): it carries no websites, mail or databases. "
        "Export a full backup",
        label));
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Content paths count from the manifest's directory. With "sub/backup_info_1.xml" the key
    // "sub/clients/c/x.tgz" becomes "clients/c/x.tgz", while a key outside "sub/" stays as it is.
    // The directories held as values do not change.
    const std::string prefix = path.substr(0, slash) + "/";
    if (prefix != "./") {
      const auto rekey = [&](std::map<std::string, std::string>& table) {
        std::map<std::string, std::string> out;
        for (auto& [k, v] : table) out[k.starts_with(prefix) ? k.substr(prefix.size()) : k] = std::move(v);
        table = std::move(out);
      };
      rekey(Spooled);
      rekey(SpooledKinds);
    }
  }
  Dump = std::move(parsed->Dump);
  Domains = std::move(parsed->Domains);
  if (Domains.empty()) {
    return pleskInvalid(
        base::Sprintf("%s holds no subscription: no <domain> with a hosting system user in %s", label, path));
  }
  opreg::Logf(ctx, "read the Plesk manifest %s (dump version %s): %d subscription(s), %d content archive(s) unpacked",
              std::string(lastElement(path)), Dump.DumpVersion.empty() ? std::string("unknown") : Dump.DumpVersion,
              static_cast<int64_t>(Domains.size()), static_cast<int64_t>(Spooled.size()));
  return nullptr;
}

base::Result<pleskArchive> readPleskTar(const opreg::Ctx* ctx, ByteReader& stream, std::string_view label,
                                        Stage& stage, bool noMail, bool noDB) {
  pleskArchive a = newPleskArchive(noMail, noDB);
  if (base::Error err = stage.makeDir(kPleskSpool, 0700)) return base::Fail(err);
  std::vector<std::string> manifests;
  bool rootFixed = false;
  base::Error walked = eachBackupMember(
      stream, label,
      [&](std::string& name, const TarHeader& h, ByteReader& body) -> base::Error {
        // The first member alone decides the root, and every later name is held to it.
        if (!rootFixed) {
          a.Root = pleskRootPrefix(name);
          rootFixed = true;
        }
        if (!a.Root.empty()) {
          if (name == a.Root) return nullptr;
          // The slash belongs to the comparison: with the root "export", a member "export2/x" is
          // outside.
          if (!name.starts_with(a.Root + "/")) {
            return pleskInvalid(base::Sprintf("%s holds %q outside the backup directory %q", label, name, a.Root));
          }
          // Shortens the name in place, so routing and the manifest list see paths below the root.
          name.erase(0, a.Root.size() + 1);
        }
        if (h.kind != TarHeader::Kind::Regular || h.hardlink || name.empty()) return nullptr;
        auto routed = a.routeMember(ctx, name, h.size, body, stage);
        if (!routed) return routed.error();
        if (*routed) manifests.push_back(name);
        return nullptr;
      },
      "%s ends early or is corrupt after %d member(s): %v");
  // Returned before finish, so a tar that was cut short is not reported as one without a manifest.
  if (walked) return base::Fail(walked);
  if (base::Error err = a.finish(ctx, label, std::move(manifests), stage)) return base::Fail(err);
  return a;
}

base::Result<pleskArchive> readPleskDir(const opreg::Ctx* ctx, const homedoor::NamedDir& dir, Stage& stage,
                                        bool noMail, bool noDB) {
  pleskArchive a = newPleskArchive(noMail, noDB);
  if (base::Error err = stage.makeDir(kPleskSpool, 0700)) return base::Fail(err);
  DirWalk w{ctx, a, stage, dir.path, dir.owner, {}};
  const homedoor::Walker walker{.visit = [&](const homedoor::Entry& e) { return w.visit(e); }};
  // Only errors of the walk get the directory in front; those from finish name the backup by the
  // directory's last element.
  if (base::Error err = homedoor::WalkAt(dir.fd.get(), ".", dir.path, walker))
    return base::Fail(walkError(dir.path, err));
  if (base::Error err = a.finish(ctx, std::string(lastElement(dir.path)), std::move(w.manifests), stage)) {
    return base::Fail(err);
  }
  return a;
}

StagedCount stagedFileCount(const std::string& dir) {
  StagedCount out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory that is missing, is itself a link or has the empty name that spooledFor may return
  // counts as 0 files and 0 bytes.
  if (fd >= 0) countTree(fd, out);
  return out;
}

}  // namespace kelvra::foreign
