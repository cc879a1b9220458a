/*
 * Builds signed apt repositories on the host with a short-lived key and moves them into a bed. The
 * constructor makes the key in a GNUPGHOME below a temporary directory, Index hands that directory
 * to a bash script which packs the .debs and signs the suites, and Keyring exports the public
 * half. ServeEmptyPackageSource chains these with CopyIntoBed for a repository without packages.
 * Error() has to be checked before Index, which signs with the key.
 */
#include "testsupport/apt_repo.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "sys/run.hpp"

namespace kelvra::testing {
namespace {

// $1 the repository, $2 GNUPGHOME, then one name:version:marker:depends
// spec per package (depends as a Depends field reads, possibly empty).
constexpr const char* kIndexScript = R"SH(set -e
shopt -s nullglob
repo=$1; export GNUPGHOME=$2; shift 2
mkdir -p "$repo/pool/main" "$repo/.build"
for spec in "$@"; do
  IFS=: read -r name version marker depends <<< "$spec"
  d=$repo/.build/${name}_$version
  rm -rf "$d"; mkdir -p "$d/DEBIAN" "$d/usr/share/doc/$name"
  printf 'Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: Kelvra tests <tests@kelvra.test>\nDescription: test build\n' \
    "$name" "$version" > "$d/DEBIAN/control"
  [ -z "$depends" ] || printf 'Depends: %s\n' "$depends" >> "$d/DEBIAN/control"
  echo "$name $version $marker" > "$d/usr/share/doc/$name/README"
  dpkg-deb --root-owner-group -Zgzip --build "$d" "$repo/pool/main/${name}_${version}_amd64.deb" >/dev/null
done
rm -rf "$repo/.build"
cd "$repo"
for suite in ${SUITES:-stable}; do
  P=dists/$suite/main/binary-amd64/Packages
  mkdir -p "dists/$suite/main/binary-amd64"
  : > $P
  for f in pool/main/*.deb; do
    dpkg-deb -f "$f" >> $P
    printf 'Filename: %s\nSize: %s\nSHA256: %s\n\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)" >> $P
  done
  printf 'Origin: Kelvra\nLabel: Kelvra\nSuite: %s\nCodename: %s\nDate: %s\nArchitectures: amd64\nComponents: main\nSHA256:\n %s %s main/binary-amd64/Packages\n' \
    "$suite" "$suite" "$(LC_ALL=C date -Ru)" "$(sha256sum $P | cut -d' ' -f1)" "$(stat -c %s $P)" > dists/$suite/Release
  gpg --batch --yes -q --clearsign -o dists/$suite/InRelease dists/$suite/Release
done
)SH";

std::string failure(base::Error err) { return err ? err.Message() : std::string(); }

}  // namespace

SignedAptRepo::SignedAptRepo() : home_(host_.path() + "/gnupg") {
  if (::mkdir(home_.c_str(), 0700) != 0) {
    error_ = "cannot make " + home_;
    return;
  }
  // Loopback pinentry with an empty passphrase lets gpg run without a terminal, here and when the
  // script signs later. The key can only sign and expires after two days.
  error_ = failure(sys::RunQ("env", {"GNUPGHOME=" + home_, "gpg", "--batch", "-q", "--pinentry-mode", "loopback",
                                     "--passphrase", "", "--quick-gen-key", "Kelvra test archive <archive@kelvra.test>",
                                     "ed25519", "sign", "2d"}));
}

// gpg leaves an agent running for this GNUPGHOME. It is stopped here because host_, which holds
// the directory, is destroyed only after this body.
SignedAptRepo::~SignedAptRepo() { (void)sys::RunQ("env", {"GNUPGHOME=" + home_, "gpgconf", "--kill", "gpg-agent"}); }

std::string SignedAptRepo::Index(const std::string& dir, const std::vector<AptPackage>& debs,
                                 const std::string& suites) {
  // After bash -c, "repo" fills $0, so dir becomes $1 and home_ $2, as the script expects; the
  // package specs follow.
  std::vector<std::string> args = {"SUITES=" + suites, "bash", "-c", kIndexScript, "repo", dir, home_};
  for (const AptPackage& p : debs) {
    std::string depends;
    for (const std::string& d : p.depends) depends += (depends.empty() ? "" : ", ") + d;
    // The script splits at colons, so name, version and marker must hold none; depends comes last
    // and takes the rest. Dependencies a and b of x 1.0 with marker m give "x:1.0:m:a, b".
    args.push_back(p.name + ":" + p.version + ":" + p.marker + ":" + depends);
  }
  return failure(sys::RunQ("env", args));
}

std::string SignedAptRepo::Keyring() {
  const std::string keyring = host_.path() + "/keyring.gpg";
  if (sys::RunQ("env", {"GNUPGHOME=" + home_, "gpg", "--batch", "-q", "--yes", "-o", keyring, "--export"})) return "";
  return ReadFile(keyring);
}

BedResult CopyIntoBed(Bed& bed, const std::string& from, const std::string& to) {
  TempDir scratch;
  const std::string tar = scratch.path() + "/copy.tar";
  if (base::Error err = sys::RunQ("tar", {"-C", from, "-cf", tar, "."})) return BedResult{-1, "", err.Message()};
  // The archive arrives on standard input. `to` is pasted unquoted into the command, so it must be
  // a plain path without spaces or shell characters.
  return bed.Exec({"bash", "-c", "rm -rf " + to + " && mkdir -p " + to + " && tar -C " + to + " -xf -"}, ReadFile(tar));
}

BedResult ServeEmptyPackageSource(Bed& bed, const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> served;  // "<bed>:<dir>"
  // Held through the whole build, so a second caller for the same bed waits and then finds the
  // entry.
  std::lock_guard lock(mu);
  if (served.contains(bed.Name() + ":" + dir)) return BedResult{0, "", ""};
  SignedAptRepo repo;
  if (!repo.Error().empty()) return BedResult{-1, "", repo.Error()};
  TempDir host;
  // The node's own channels' suite and the product mirror's suites that
  // the database, node store and LiteSpeed sources name.
  if (std::string err = repo.Index(host.path(), {}, "stable mariadb-11.4 mariadb-10.11 mysql-8.4-lts postgresql-pgdg litespeed");
      !err.empty())
    return BedResult{-1, "", err};
  BedResult r = CopyIntoBed(bed, host.path(), dir);
  if (r.status != 0) return r;
  const std::string keyring = repo.Keyring();
  if (keyring.empty()) return BedResult{-1, "", "gpg could not export the test archive key"};
  bed.WriteFile("/usr/share/keyrings/kelvra-archive-keyring.gpg", keyring);
  // Recorded only once files and key are both in place, so a failed attempt is repeated by the
  // next call.
  served.insert(bed.Name() + ":" + dir);
  return r;
}

}  // namespace kelvra::testing
