// Signed apt repositories for bed tests: built on the host with dpkg-deb and
// a throwaway gpg key, then copied into a bed, where apt reads them through
// the product's own source text (Signed-By the archive keyring), never
// [trusted=yes].
#pragma once

#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

// One package a repository holds: its README carries the marker, so two
// builds of one version tell apart; `depends` becomes its Depends field.
struct AptPackage {
  std::string name, version, marker;
  std::vector<std::string> depends;
};

class SignedAptRepo {
 public:
  // Makes the signing key in a GNUPGHOME of its own; Error() says why not.
  SignedAptRepo();
  ~SignedAptRepo();
  SignedAptRepo(const SignedAptRepo&) = delete;
  SignedAptRepo& operator=(const SignedAptRepo&) = delete;

  const std::string& Error() const { return error_; }
  // Builds the .debs of the repository directory `dir` on the host beside
  // those already in its pool and (re)writes the index, Release and
  // InRelease of each of `suites` (space-separated), every suite holding
  // every package of the pool. Empty on success, else what failed.
  std::string Index(const std::string& dir, const std::vector<AptPackage>& debs, const std::string& suites = "stable");
  // The public key, exported as a binary keyring (empty on failure).
  std::string Keyring();
  const std::string& Home() const { return home_; }

 private:
  TempDir host_;
  std::string home_;
  std::string error_;
};

// Replaces the bed's directory `to` with the host's directory `from`, whole.
BedResult CopyIntoBed(Bed& bed, const std::string& from, const std::string& to);

// Empty signed suites at `dir` in the bed (the channels' "stable" and the
// product mirror's suites) and its key as the
// archive keyring, so that a node.yaml naming file:<dir> as updates.repo
// gets through the updates step's apt-get update. Once per bed and
// directory; a failure says what went wrong.
BedResult ServeEmptyPackageSource(Bed& bed, const std::string& dir = "/srv/kelvra-repo");

}  // namespace kelvra::testing
