// The main job's fixtures, made on the machine that boots the bed from the
// suites' own fixture libraries (scripts/main-job-panel.sh runs it):
//
//   mainjob-fixtures DIR MAIL_HASH DEB WORDPRESS_ARCHIVE WORDPRESS_VERSION [CACHE]
//
// DIR/user.admin.dana.tar: a DirectAdmin user backup of the import suites'
// layout (foreign/fixture_testing.hpp) for the account dana and its domain
// dana.example, with a website, a database dump and the maildir of
// info@dana.example, whose password is the SHA-512 crypt hash MAIL_HASH.
//
// DIR/update-repo: the update suites' signed release repository
// (update/repo_testing.hpp, testsupport/apt_repo.hpp) carrying the next
// release of the package DEB: this build with the next patch version in its
// control file and in the program's version text (a newer kelvctl that this
// machine does not have to build twice; made once per package into CACHE
// when one is given), indexed and clear-signed for apt,
// with its manifest and the stable channel's latest statement signed by a
// working key the repository's root key certifies. DIR/update-root.key holds
// the root's key line (the node's trust root), DIR/update-keyring.gpg the
// archive key apt checks the index with, DIR/update-version the new version.
//
// The same repository is the node's application mirror: its stable
// catalogue, apps/stable/catalog-1.json, signed by the working key, carries
// WordPress WORDPRESS_VERSION as the archive WORDPRESS_ARCHIVE (Debian's
// wordpress package tree, scripts/main-job-panel.sh packs it), copied to
// apps/wordpress-<version>.tar.gz.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/fmt.hpp"
#include "base/time.hpp"
#include "foreign/fixture_testing.hpp"
#include "sys/run.hpp"
#include "testsupport/apt_repo.hpp"
#include "update/repo_testing.hpp"

namespace fx = kelvra::foreign::testing;
namespace up = kelvra::update::testing;

namespace {

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void run(const std::string& program, const std::vector<std::string>& args) {
  if (kelvra::base::Error err = kelvra::sys::RunQ(program, args)) throw std::runtime_error(err.Message());
}

// "1.0.0" -> "1.0.1"; the same length, so the program's text can be
// replaced in place.
std::string nextVersion(const std::string& v) {
  const size_t dot = v.rfind('.');
  check(dot != std::string::npos, "version " + v + " has no patch number");
  const std::string next = v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + 1);
  check(next.size() == v.size(), "the version after " + v + " is longer than it");
  return next;
}

// The package DEB as its next release, into POOL; returns its name,
// version and file name.
struct Release {
  std::string package, version, file;
};
Release nextRelease(const std::string& deb, const std::string& pool, const std::string& scratch) {
  const std::string tree = scratch + "/pkg";
  run("dpkg-deb", {"-R", deb, tree});
  std::string control = readFile(tree + "/DEBIAN/control");
  auto field = [&](const std::string& name) {
    const size_t at = control.find("\n" + name + ": ");
    const size_t from = at == std::string::npos ? (control.starts_with(name + ": ") ? name.size() + 2 : std::string::npos)
                                                : at + name.size() + 3;
    check(from != std::string::npos, "the control file has no " + name);
    return control.substr(from, control.find('\n', from) - from);
  };
  Release r{.package = field("Package"), .version = nextVersion(field("Version"))};
  const std::string old = field("Version");
  control.replace(control.find("Version: " + old), 9 + old.size(), "Version: " + r.version);
  // One paragraph: the index adds its fields right after it.
  while (control.ends_with("\n\n")) control.pop_back();
  check(writeFile(tree + "/DEBIAN/control", control), "control");
  // The program's version text: a NUL-terminated literal of its own.
  const std::string program = tree + "/usr/bin/kelvctl";
  std::string bytes = readFile(program);
  const std::string from = std::string(1, '\0') + old + '\0', to = std::string(1, '\0') + r.version + '\0';
  const size_t at = bytes.find(from);
  check(at != std::string::npos && bytes.find(from, at + 1) == std::string::npos,
        "the program holds its version text " + old + " not exactly once");
  bytes.replace(at, from.size(), to);
  check(writeFile(program, bytes), "the program");
  // dpkg's digest of the changed file.
  std::string sums = readFile(tree + "/DEBIAN/md5sums");
  const kelvra::sys::Captured md5 = kelvra::sys::Output("md5sum", {program});
  check(!md5.err, "md5sum");
  const std::string line = md5.text.substr(0, 32) + "  usr/bin/kelvctl";
  const size_t entry = sums.find("  usr/bin/kelvctl\n");
  check(entry != std::string::npos && entry >= 32, "md5sums has no usr/bin/kelvctl");
  sums.replace(entry - 32, line.size(), line);
  check(writeFile(tree + "/DEBIAN/md5sums", sums), "md5sums");
  r.file = r.package + "_" + r.version + "_amd64.deb";
  // The fastest gzip level: the package travels once over the bed's own
  // network, and dpkg-deb's default (9) spends several seconds on a tenth
  // less of it.
  run("dpkg-deb", {"--root-owner-group", "-Zgzip", "-z1", "--build", tree, pool + "/" + r.file});
  return r;
}

// nextRelease made once per package DEB into CACHE, and copied from there
// into POOL: unpacking and compressing the program again is most of what the
// fixtures cost. Without a CACHE, made anew.
Release cachedNextRelease(const std::string& deb, const std::string& pool, const std::string& scratch,
                          const std::string& cache) {
  namespace fs = std::filesystem;
  if (cache.empty()) return nextRelease(deb, pool, scratch);
  const kelvra::sys::Captured sum = kelvra::sys::Output("sha256sum", {deb});
  check(!sum.err && sum.text.size() >= 64, "sha256sum " + deb);
  const std::string dir = cache + "/" + sum.text.substr(0, 16);
  std::istringstream known(readFile(dir + "/release"));
  Release r;
  if (!(std::getline(known, r.package) && std::getline(known, r.version) && std::getline(known, r.file) &&
        fs::exists(dir + "/" + r.file))) {
    fs::remove_all(cache);
    fs::create_directories(dir);
    r = nextRelease(deb, dir, scratch);
    check(writeFile(dir + "/release", r.package + "\n" + r.version + "\n" + r.file + "\n"), dir + "/release");
  }
  fs::copy_file(dir + "/" + r.file, pool + "/" + r.file, fs::copy_options::overwrite_existing);
  return r;
}

// A document and its signature file under the repository.
void put(const std::string& repo, const std::string& path, const std::string& body, const std::string& sig) {
  std::filesystem::create_directories(std::filesystem::path(repo + "/" + path).parent_path());
  check(writeFile(repo + "/" + path, body) && writeFile(repo + "/" + path + ".minisig", sig), path);
}

struct AppArchive {
  std::string path, version;
};

// The application catalogue carrying one WordPress release, signed by `work`.
void appCatalogue(const std::string& repo, const AppArchive& wp, const up::TestSigner& work) {
  const std::string file = "apps/wordpress-" + wp.version + ".tar.gz";
  const std::string bytes = readFile(wp.path);
  check(!bytes.empty(), "the WordPress archive " + wp.path + " is empty or missing");
  std::filesystem::create_directories(repo + "/apps");
  check(writeFile(repo + "/" + file, bytes), file);
  const kelvra::sys::Captured sum = kelvra::sys::Output("sha256sum", {wp.path});
  check(!sum.err && sum.text.size() >= 64, "sha256sum " + wp.path);
  const std::string now = kelvra::base::Time::Now().UTC().RFC3339();
  const std::string doc = kelvra::base::Sprintf(
      "{\"format\": 1, \"channel\": \"stable\", \"generated_at\": \"%s\", \"apps\": {\"wordpress\": {\"name\": "
      "\"WordPress\", \"versions\": [{\"version\": \"%s\", \"file\": \"/%s\", \"sha256\": \"%s\", "
      "\"bytes\": %d, \"released_at\": \"%s\"}]}}}\n",
      now, wp.version, file, sum.text.substr(0, 64), bytes.size(), now);
  put(repo, "apps/stable/catalog-1.json", doc, work.SignFile(doc, "kelvra-manifest app catalogue"));
}

void updateRepository(const std::string& dir, const std::string& deb, const AppArchive& wp, const std::string& cache) {
  kelvra::testing::TempDir scratch;
  const std::string repo = dir + "/update-repo";
  std::filesystem::create_directories(repo + "/pool/main");
  const Release r = cachedNextRelease(deb, repo + "/pool/main", scratch.path(), cache);
  kelvra::testing::SignedAptRepo apt;
  check(apt.Error().empty(), apt.Error());
  const std::string indexed = apt.Index(repo, {});
  check(indexed.empty(), indexed);
  check(writeFile(dir + "/update-keyring.gpg", apt.Keyring()), "the archive keyring");

  up::TestSigner root, work;
  using kelvra::base::Time;
  const Time now = Time::Unix(Time::Now().Unix());
  auto days = [&](int64_t n) { return Time::Unix(now.Unix() + n * 86400); };
  up::CertSpec cert;
  cert.notBefore = days(-1);
  cert.notAfter = days(30);
  const std::string certBody = up::certBody(work.ID(), work.KeyLine(), cert);
  put(repo, "kelvra/keys/" + work.ID() + ".cert", certBody, root.SignFile(certBody, up::certTrusted(work.ID(), cert)));
  const std::string revoked = up::revocationsBody(1, {});
  put(repo, "kelvra/keys/revocations.json", revoked, root.SignFile(revoked, "kelvra-revocations serial=1"));
  const up::LatestSpec latest{.signedAt = now, .expiresAt = days(7), .packages = {{r.package, r.version}}};
  const std::string latestBody = up::latestBody(latest);
  put(repo, "kelvra/stable/latest.json", latestBody, work.SignFile(latestBody, up::latestTrusted(latest)));
  const std::string bytes = readFile(repo + "/pool/main/" + r.file);
  const std::vector<up::ArtifactSpec> arts = {
      {.name = r.file, .sha512 = up::sha512Hex(bytes), .length = static_cast<int64_t>(bytes.size())}};
  const std::string manifest = up::manifestBody(r.package, r.version, arts);
  put(repo, "kelvra/releases/" + r.package + "/" + r.version + "/manifest.json", manifest,
      work.SignFile(manifest, up::manifestTrusted(r.package, r.version)));
  appCatalogue(repo, wp, work);
  check(writeFile(dir + "/update-root.key", root.KeyLine() + "\n"), "the root key");
  check(writeFile(dir + "/update-version", r.version + "\n"), "the version");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: mainjob-fixtures DIR MAIL_HASH DEB WORDPRESS_ARCHIVE WORDPRESS_VERSION [CACHE]\n";
    return 2;
  }
  const std::string dir = argv[1], hash = argv[2], deb = argv[3], cache = argc == 7 ? argv[6] : "";
  try {
    std::vector<fx::Member> members = fx::daLayout("dana", "dana.example");
    // The mailbox whose maildir the layout carries, with its password.
    members.push_back(fx::file("backup/dana.example/email/passwd", "info:" + hash + "\n"));
    members.push_back(fx::file("backup/dana.example/email/quota", "info:104857600\n"));
    const std::string tar = dir + "/user.admin.dana.tar";
    if (!writeFile(tar, fx::tarOf(members))) {
      std::cerr << "mainjob-fixtures: cannot write " << tar << "\n";
      return 1;
    }
    std::cout << "wrote " << tar << "\n";
    updateRepository(dir, deb, {argv[4], argv[5]}, cache);
    std::cout << "wrote " << dir << "/update-repo\n";
  } catch (const std::exception& e) {
    std::cerr << "mainjob-fixtures: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
