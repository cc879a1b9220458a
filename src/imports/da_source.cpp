#include "imports/da_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "imports/cp_source.hpp"
#include "imports/probe.hpp"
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


// ---- the listing over SSH ----------------------------------------------------------

std::vector<importSourceAccount> parseDAUserList(std::string_view text) {
  std::vector<importSourceAccount> out;
  for (const std::string& line : splitLines(text)) {
    const std::vector<std::string> f = splitTabs(line);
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
         probeLine("user.conf", "[ -f " + shellQuote(kDAUsersDir) + "/\"$u\"/user.conf ]") +
         probeLine("dataskq", "[ -x " + shellQuote(kDATaskRunner) + " ]") + probeLine("taskqueue", "[ -w " + data + " ]") +
         probeLine("workdir", "mkdir -p \"$d\" 2>/dev/null") +
         freeProbe("\"$d\"") + homeProbe();
}

base::Result<std::vector<ImportCheck>> daNativeSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  auto probed = SSH.Output(checkScript(a.User));
  if (probed.err) return base::Fail(probed.err);
  const Probe p = Probe::of(probed.out);
  return std::vector<ImportCheck>{
      p.yes("user.conf", a.User, "user.conf", std::string(kDAUsersDir) + "/" + a.User + "/user.conf"),
      p.yes("dataskq", a.User, "dataskq", std::string(kDATaskRunner)),
      p.yes("task queue", a.User, "taskqueue", "writable " + base::DirOf(std::string(kDATaskQueue))),
      p.yes("work dir", a.User, "workdir", WorkDir + " is writable"),
      diskRow(WorkDir, p.kilobytes("free"), p.kilobytes("home"), "free space on the source could not be read",
              "%s free, the home directory alone is %s — DirectAdmin cannot write the backup; use --mode assemble",
              "%s free, home %s"),
  };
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
  return streamReported(ctx, SSH, SSH.Output(fetchScript(a.User)),
                        base::Sprintf("DirectAdmin did not produce a backup of %s on %s", a.User, SSH.Target),
                        base::Sprintf("DirectAdmin reported no backup file for %s on %s", a.User, SSH.Target));
}

}  // namespace kelvra::imports
