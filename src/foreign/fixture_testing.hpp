// Test fixtures for the foreign readers: tar streams written with
// libarchive's writer (members of any type, in any order, hostile names
// included) and compressed with the system's own gzip and zstd.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "db/client.hpp"
#include "foreign/mapping.hpp"
#include "foreign/staging.hpp"
#include "foreign/stream.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign::testing {

struct Member {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDev };
  std::string name;
  Type type = Type::File;
  std::string body;   // a file's content
  std::string link;   // a symbolic or hard link's target
  uint32_t mode = 0644;
  int64_t mtime = 1700000000;
  // A file of this many zero bytes instead of `body` (large members without
  // holding them in memory twice).
  int64_t zeros = -1;
};

inline Member file(std::string name, std::string body, uint32_t mode = 0644) {
  return {.name = std::move(name), .body = std::move(body), .mode = mode};
}
inline Member dir(std::string name) { return {.name = std::move(name), .type = Member::Type::Dir, .mode = 0755}; }
inline Member symlink(std::string name, std::string target) {
  return {.name = std::move(name), .type = Member::Type::Symlink, .link = std::move(target), .mode = 0777};
}
inline Member hardlink(std::string name, std::string target) {
  return {.name = std::move(name), .type = Member::Type::Hardlink, .link = std::move(target)};
}

// The members as one tar stream (pax), in the order given.
inline std::string tarOf(const std::vector<Member>& members) {
  std::string out;
  ::archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto onWrite = [](::archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, onWrite, nullptr) != ARCHIVE_OK) throw std::runtime_error("tar writer");
  const std::string zeros(1 << 20, '\0');
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    archive_entry_set_mtime(e, m.mtime, 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    int64_t size = 0;
    switch (m.type) {
      case Member::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        size = m.zeros >= 0 ? m.zeros : static_cast<int64_t>(m.body.size());
        break;
      case Member::Type::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Member::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case Member::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case Member::Type::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case Member::Type::CharDev:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    archive_entry_set_size(e, size);
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.zeros >= 0) {
      for (int64_t left = m.zeros; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        archive_write_data(a, zeros.data(), n);
        left -= static_cast<int64_t>(n);
      }
    } else if (size > 0) {
      archive_write_data(a, m.body.data(), m.body.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A source in memory: not a file, so zstd is fed through the writer thread.
using StringReader = MemoryReader;

// `data` through the system's compressor ("gzip" or "zstd"), as those
// programs write backups.
inline std::string compress(std::string_view data, const std::string& program) {
  sys::Command cmd;
  cmd.program = program;
  cmd.args = {"-c"};
  if (program == "zstd") cmd.args.push_back("-q");
  cmd.input = data;
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(cmd);
  if (done.err) throw std::runtime_error(program + ": " + done.err.Message() + " " + done.errout);
  return done.out;
}

// The layouts of the three panels' account backups, smallest form: the
// members a reader routes, with the user's and the domain's names put in.
// Callers append or replace members for the case they test.

// DirectAdmin user backup: settings under "backup/", the nested home
// archive, the domain's files and the maildirs.
inline std::vector<Member> daLayout(const std::string& user, const std::string& domain) {
  const std::string home = compress(tarOf({dir("domains/"), dir("domains/" + domain + "/"),
                                           file("domains/" + domain + "/public_html/index.html", "<h1>da</h1>")}),
                                    "gzip");
  return {
      file("backup/user.conf", "username=" + user + "\ndomain=" + domain + "\nquota=1024\n"),
      file("backup/" + domain + "/domain.conf", "domain=" + domain + "\nphp1_select=8.2\n"),
      file("backup/.shadow", "$6$salt$hash\n"),
      file("backup/backup_options.list", "domain\nemail\n"),
      file("backup/" + user + "_wp.sql", "CREATE TABLE t (id int);\n"),
      file("backup/home.tar.gz", home),
      file("domains/" + domain + "/public_html/index.html", "<h1>da</h1>"),
      file("imap/" + domain + "/info/Maildir/cur/1.eml", "Subject: hi\n\nhello\n"),
  };
}

// cPanel account archive (pkgacct), wrapped in "cpmove-<user>/".
inline std::vector<Member> cpLayout(const std::string& user, const std::string& domain) {
  const std::string root = "cpmove-" + user + "/";
  return {
      dir(root),
      file(root + "version", "pkgacct version: 10\narchive version: 4\n"),
      file(root + "cp/" + user, "USER=" + user + "\nDNS=" + domain + "\nPLAN=default\n"),
      file(root + "shadow", "$6$salt$hash\n"),
      file(root + "userdata/main", "main_domain: " + domain + "\nsub_domains: []\n"),
      file(root + "userdata/" + domain, "servername: " + domain + "\ndocumentroot: /home/" + user + "/public_html\n"),
      file(root + "mysql/" + user + "_wp.sql", "CREATE TABLE t (id int);\n"),
      file(root + "homedir/public_html/index.html", "<h1>cp</h1>"),
      file(root + "homedir/mail/" + domain + "/info/cur/1.eml", "Subject: hi\n\nhello\n"),
  };
}

// Plesk backup: its manifest and content archives, each a tar compressed
// with `program` at the member path the manifest names.
inline std::vector<Member> pleskLayout(const std::string& manifestXml,
                                       const std::vector<std::pair<std::string, std::vector<Member>>>& contents,
                                       const std::string& program = "zstd") {
  std::vector<Member> out{file("backup_info_2601010000.xml", manifestXml)};
  for (const auto& [path, members] : contents) out.push_back(file(path, compress(tarOf(members), program)));
  return out;
}

// Every file and link below root, one line each with its size or its
// link's target, sorted.
inline std::string treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root);
    if (it->is_symlink()) {
      lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      lines.push_back(rel + " " + std::to_string(it->file_size()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A stage at root/stage whose guard measures every 4 MiB and stops below
// 16 MiB free: small floors for a small tmpfs.
inline base::Result<std::unique_ptr<Stage>> smallStage(const std::string& root) {
  const std::string path = root + "/stage";
  ::mkdir(path.c_str(), 0700);
  GuardLimits lim;
  lim.everyBytes = 4 << 20;
  lim.minFreeBytes = 16 << 20;
  return Stage::open(path, lim);
}

// Runs `body` in a child with a private mount namespace (every mount
// below / made private first); the child's text (empty when it passed)
// comes back as the result.
inline std::string inPrivateMounts(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("private mount namespace: ") + std::strerror(errno);
    } else {
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died: " + got;
  return got;
}

// Runs `body` in such a child with a tmpfs of the given options mounted on
// a fresh directory, so the guard meets a real file system that really
// fills.
inline std::string inSmallTmpfs(const std::string& options, const std::function<std::string(const std::string&)>& body) {
  kelvra::testing::TempDir tmp;
  return inPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
      return std::string("private tmpfs: ") + std::strerror(errno);
    return body(tmp.path());
  });
}

// A file's text, or "<missing>".
inline std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return f ? s.str() : "<missing>";
}

// "" when err is the staging guard's stop beginning with `begins`.
inline std::string expectGuardStop(const base::Error& err, const std::string& begins) {
  if (!err) return "the import was not stopped";
  const auto* f = base::As<opreg::Failure>(err);
  if (!f || f->Code != "invalid_archive" || f->Field != "file") return "not an invalid_archive failure: " + err.Message();
  if (!f->Message.starts_with(begins) ||
      !f->Message.ends_with(" were unpacked; the import stops before it fills the node")) {
    return "unexpected text: " + f->Message;
  }
  return "";
}

// What a mapping says, in one text: the manifest and every line besides.
inline std::string mappingReport(const importMapping& m) {
  std::string out = base::ToJSON(m.Meta, {.indent = 2}) + "\n## warnings\n";
  for (const std::string& w : m.Warnings) out += w + "\n";
  out += "## notes\n";
  for (const std::string& n : m.Notes) out += n + "\n";
  out += "## skipped\n";
  for (const auto& [d, why] : m.SkippedDomains) out += d + ": " + why + "\n";
  out += "## translatable\n";
  if (m.warnMsgs)
    for (const auto& [text, msg] : *m.warnMsgs) out += msg.Key + ": " + text + "\n";
  return out;
}

// The MariaDB client as another login, its password in MYSQL_PWD.
inline sys::Completed mysqlAs(const std::string& user, const std::string& password, const std::string& sql) {
  sys::Command c{.program = "mysql", .args = {"--protocol=socket", "-u", user, "-N", "-B", "-e", sql}};
  c.env = db::mysqlEnv(password);
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  return sys::Execute(c);
}

// A shell script for the bed: MariaDB started and answering on its socket,
// then `sql` run as root.
inline std::string mariadbUpThen(const std::string& sql) {
  return "set -e; systemctl start mariadb.service\n"
         "for i in $(seq 150); do mysql --protocol=socket -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done\n"
         "mysql --protocol=socket -e \"" + sql + "\"\n";
}

}  // namespace kelvra::foreign::testing
