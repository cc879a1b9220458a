#include "imports/da_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

base::Error noPresync(std::string_view mode) {
  return opreg::Fail("no_presync", "presync",
                     base::Sprintf("a %s source has no delta to pre-sync: the whole account arrives as one archive at "
                                   "the moment it is made. Use --mode assemble for a presync, which reads the "
                                   "source's files directly over rsync",
                                   mode));
}

namespace {

base::Error sourceFail(std::string code, std::string message) {
  return opreg::Fail(std::move(code), "source", std::move(message));
}

int64_t kilobytes(const std::map<std::string, std::string>& kv, const std::string& key) {
  auto it = kv.find(key);
  if (it == kv.end()) return 0;
  auto n = base::ParseInt(it->second);
  return n && *n > 0 ? *n : 0;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

// ---- backup names and the directory source ---------------------------------------

daBackupFile daBackupName(std::string_view name) {
  if (name.size() < 5 || !name.starts_with("user.")) return {};
  std::string_view rest = name.substr(5);
  bool cut = false;
  for (std::string_view ext : {".tar.zst", ".tar.gz", ".tar"}) {
    if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
      cut = true;
      break;
    }
  }
  if (!cut || rest.empty()) return {};
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {.User = std::string(rest), .OK = true};
  return {.User = std::string(rest.substr(dot + 1)), .Creator = std::string(rest.substr(0, dot)), .OK = true};
}

base::Result<std::vector<importSourceAccount>> daDirSource::List(const opreg::Ctx*) const {
  auto entries = base::ReadDir(Dir);
  if (!entries) return base::Fail(sourceFail("not_found", entries.error().Message()));
  std::vector<importSourceAccount> out;
  for (const auto& e : *entries) {
    if (e.dir) continue;
    const daBackupFile f = daBackupName(e.name);
    if (!f.OK) continue;
    out.push_back({.User = f.User, .Creator = f.Creator, .Ref = Dir + "/" + e.name});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.User < b.User; });
  if (out.empty())
    return base::Fail(sourceFail(
        "empty_source",
        base::Sprintf("%s holds no DirectAdmin backups (expected files named user.<reseller>.<user>.tar.zst)", Dir)));
  return out;
}

base::Result<std::vector<ImportCheck>> daDirSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  struct stat st{};
  if (::stat(a.Ref.c_str(), &st) != 0)
    return std::vector<ImportCheck>{{.Resource = "backup", .Name = a.User, .Status = "FAIL",
                                     .Detail = base::PathError("stat", a.Ref, errno).Message()}};
  return std::vector<ImportCheck>{{.Resource = "backup", .Name = base::PathBase(a.Ref), .Status = "OK",
                                   .Detail = textfmt::humanBytes(st.st_size)}};
}

base::Result<importFetch> daDirSource::Fetch(const opreg::Ctx*, const importSourceAccount& a, const std::string&) const {
  struct stat st{};
  if (::stat(a.Ref.c_str(), &st) != 0)
    return base::Fail(sourceFail("not_found", base::PathError("stat", a.Ref, errno).Message()));
  const std::string ref = a.Ref;
  return importFetch{.Label = base::PathBase(ref),
                     .Source = ref,
                     .Open = [ref] { return foreign::openBackupStream(ref); },
                     .Bytes = st.st_size};
}

// ---- the listing over SSH ----------------------------------------------------------

std::vector<importSourceAccount> parseDAUserList(std::string_view text) {
  std::vector<importSourceAccount> out;
  for (const std::string& line : splitLines(text)) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f.size() < 5) continue;
    const std::string user(textfmt::TrimSpace(f[0]));
    if (user.empty()) continue;
    out.push_back({.User = user,
                   .Creator = f[1],
                   .Domain = f[2],
                   .UserType = f[3],
                   .Suspended = textfmt::TrimSpace(f[4]) == "yes",
                   .Ref = user});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.User < b.User; });
  return out;
}

base::Result<std::vector<importSourceAccount>> daListAccounts(const importSSH& ssh) {
  const std::string users = shellQuote(kDAUsersDir);
  const std::string script = "set -e; LC_ALL=C; cd " + users +
                             " 2>/dev/null || exit 9\n"
                             "for u in *; do\n"
                             "  [ -f \"$u/user.conf\" ] || continue\n"
                             "  c=$(sed -n 's/^creator=//p' \"$u/user.conf\" | head -1)\n"
                             "  d=$(sed -n 's/^domain=//p' \"$u/user.conf\" | head -1)\n"
                             "  t=$(sed -n 's/^usertype=//p' \"$u/user.conf\" | head -1)\n"
                             "  s=$(sed -n 's/^suspended=//p' \"$u/user.conf\" | head -1)\n"
                             "  printf '%s\\t%s\\t%s\\t%s\\t%s\\n' \"$u\" \"$c\" \"$d\" \"$t\" \"$s\"\n"
                             "done\n";
  auto listed = ssh.Output(script);
  if (listed.err) {
    if (listed.err.Message().find("exit status 9") != std::string::npos)
      return base::Fail(sourceFail(
          "not_directadmin",
          base::Sprintf("%s has no %s — this does not look like a DirectAdmin server", ssh.Target, kDAUsersDir)));
    return base::Fail(listed.err);
  }
  auto accounts = parseDAUserList(listed.out);
  if (accounts.empty())
    return base::Fail(sourceFail("empty_source", base::Sprintf("%s has no accounts under %s", ssh.Target, kDAUsersDir)));
  return accounts;
}

// ---- the native source ---------------------------------------------------------------

std::string daNativeSource::checkScript(std::string_view user) const {
  const std::string data = shellQuote(base::DirOf(std::string(kDATaskQueue)));
  return "set -e; LC_ALL=C\n"
         "u=" + shellQuote(user) + "; d=" + shellQuote(WorkDir) + "\n" +
         "if [ -f " + shellQuote(kDAUsersDir) + "/\"$u\"/user.conf ]; then printf 'user.conf\\tyes\\n'; else printf 'user.conf\\tno\\n'; fi\n" +
         "if [ -x " + shellQuote(kDATaskRunner) + " ]; then printf 'dataskq\\tyes\\n'; else printf 'dataskq\\tno\\n'; fi\n" +
         "if [ -w " + data + " ]; then printf 'taskqueue\\tyes\\n'; else printf 'taskqueue\\tno\\n'; fi\n" +
         "if mkdir -p \"$d\" 2>/dev/null; then printf 'workdir\\tyes\\n'; else printf 'workdir\\tno\\n'; fi\n"
         "f=$(df -Pk \"$d\" 2>/dev/null | awk 'NR==2 {print $4}') || f=\n"
         "printf 'free\\t%s\\n' \"$f\"\n"
         "h=$(getent passwd \"$u\" 2>/dev/null | cut -d: -f6) || h=\n"
         "k=; if [ -n \"$h\" ]; then k=$(du -sk \"$h\" 2>/dev/null | awk '{print $1}') || k=; fi\n"
         "printf 'home\\t%s\\n' \"$k\"\n";
}

base::Result<std::vector<ImportCheck>> daNativeSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  auto probed = SSH.Output(checkScript(a.User));
  if (probed.err) return base::Fail(probed.err);
  const auto kv = parseTabbed(probed.out);
  const auto value = [&](const std::string& key) {
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
  };
  const auto row = [&](std::string resource, const std::string& key, std::string detail) {
    return ImportCheck{.Resource = std::move(resource), .Name = a.User,
                       .Status = value(key) == "yes" ? "OK" : "FAIL", .Detail = std::move(detail)};
  };
  std::vector<ImportCheck> rows = {
      row("user.conf", "user.conf", std::string(kDAUsersDir) + "/" + a.User + "/user.conf"),
      row("dataskq", "dataskq", std::string(kDATaskRunner)),
      row("task queue", "taskqueue", "writable " + base::DirOf(std::string(kDATaskQueue))),
      row("work dir", "workdir", WorkDir + " is writable"),
  };
  const int64_t free = kilobytes(kv, "free"), home = kilobytes(kv, "home");
  const std::string freeText = textfmt::humanBytes(free * 1024), homeText = textfmt::humanBytes(home * 1024);
  ImportCheck disk{.Resource = "disk", .Name = WorkDir};
  if (free == 0) {
    disk.Status = "WARN";
    disk.Detail = "free space on the source could not be read";
  } else if (home > 0 && free < home) {
    disk.Status = "FAIL";
    disk.Detail = base::Sprintf(
        "%s free, the home directory alone is %s — DirectAdmin cannot write the backup; use --mode assemble",
        freeText, homeText);
  } else {
    disk.Status = "OK";
    disk.Detail = base::Sprintf("%s free, home %s", freeText, homeText);
  }
  rows.push_back(std::move(disk));
  return rows;
}

std::string daNativeSource::fetchScript(std::string_view user) const {
  std::string script = "set -e; LC_ALL=C\n"
                       "d=" + shellQuote(WorkDir) + "; u=" + shellQuote(user) + "\n" +
                       "mkdir -p \"$d\"\n"
                       "rm -f \"$d\"/user.\"$u\".tar \"$d\"/user.\"$u\".tar.* \"$d\"/user.*.\"$u\".tar \"$d\"/user.*.\"$u\".tar.*\n"
                       "printf 'action=backup&owner=admin&type=admin&value=multiple&when=now&where=local&local_path=%s"
                       "&user_select0=%s\\n' \"$d\" \"$u\" >> " + shellQuote(kDATaskQueue) + "\n" +
                       shellQuote(kDATaskRunner) + " d200 >/dev/null 2>&1 || true\n" +
                       "prev=-1; i=0\n"
                       "while [ \"$i\" -lt 3600 ]; do\n"
                       "  f=\n"
                       "  for c in \"$d\"/user.*; do\n"
                       "    [ -f \"$c\" ] || continue\n"
                       "    case \"${c##*/}\" in\n"
                       "      user.\"$u\".tar.zst|user.\"$u\".tar.gz|user.\"$u\".tar|"
                       "user.*.\"$u\".tar.zst|user.*.\"$u\".tar.gz|user.*.\"$u\".tar) f=$c; break ;;\n"
                       "    esac\n"
                       "  done\n"
                       "  if [ -n \"$f\" ]; then\n"
                       "    s=$(wc -c < \"$f\" 2>/dev/null | tr -d ' ') || s=\n"
                       "    if [ -n \"$s\" ] && [ \"$s\" = \"$prev\" ] && [ \"$s\" -gt 0 ]; then printf '%s\\n' \"$f\"; exit 0; fi\n"
                       "    prev=${s:--1}\n"
                       "  fi\n"
                       "  sleep 2\n"
                       "  i=$((i+2))\n"
                       "done\n"
                       "echo \"timeout waiting for DirectAdmin to write the backup of $u\" >&2\n"
                       "exit 8\n";
  return script;
}

base::Result<importFetch> daNativeSource::Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                                const std::string&) const {
  opreg::Logf(ctx, "%s: asking DirectAdmin for a backup of %s", SSH.Target, a.User);
  auto made = SSH.Output(fetchScript(a.User));
  if (made.err)
    return base::Fail(sourceFail("backup_failed", base::Sprintf("DirectAdmin did not produce a backup of %s on %s: %v",
                                                                a.User, SSH.Target, made.err)));
  const std::string path(textfmt::TrimSpace(made.out));
  if (path.empty())
    return base::Fail(
        sourceFail("backup_failed", base::Sprintf("DirectAdmin reported no backup file for %s on %s", a.User, SSH.Target)));
  int64_t size = 0;
  if (auto wc = SSH.Output("wc -c < " + shellQuote(path)); !wc.err)
    if (auto n = base::ParseInt(textfmt::TrimSpace(wc.out)); n && *n > 0) size = *n;
  const std::string name = base::PathBase(path);
  opreg::Logf(ctx, "%s: streaming %s (%s)", SSH.Target, name, textfmt::humanBytes(size));
  const importSSH ssh = SSH;
  return importFetch{
      .Label = name,
      .Source = SSH.Target + ":" + path,
      .Open = [ssh, path, name]() -> base::Result<std::unique_ptr<foreign::BackupStream>> {
        auto s = ssh.Stream("cat " + shellQuote(path));
        if (!s) return base::Fail(s.error());
        sshStream* raw = s->get();
        // A failed open destroys the stream, which stops the transfer.
        return foreign::openBackupReader(std::move(*s), name, {[raw] { return raw->Close(); }});
      },
      .Cleanup = [ssh, path] { (void)ssh.Output("rm -f " + shellQuote(path)); },
      .Bytes = size};
}

}  // namespace kelvra::imports
