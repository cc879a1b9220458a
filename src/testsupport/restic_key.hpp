// Test-only: cheap key derivation for the restic repositories tests make.
//
// Every restic command derives the repository's key from the password with
// scrypt at the parameters `restic init` calibrated for this machine (about
// half a CPU-second each). Restic reads N, r, p and the salt from the key
// file, so a test repository whose key files are rewritten with low
// parameters opens in milliseconds; what restic stores and checks is
// otherwise the same.
//
// A key file (keys/<sha-256 of its content>) is JSON: created, username,
// hostname, kdf "scrypt", N, r, p, salt and data (base64). scrypt gives 64
// bytes: the AES-256 key, then the Poly1305-AES MAC key (16 bytes k, the
// AES-128 key that turns the nonce into the one-time pad, and 16 bytes r).
// data is IV (16) || AES-256-CTR of the master key's JSON || the MAC (16)
// of that ciphertext with the IV as nonce.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::testing {

struct ResticKDF {
  int N = 1024, r = 8, p = 1;
};

// The parameters a key file of a restic repository (a directory) holds.
struct ResticKeyFile {
  std::string name;  // under keys/
  ResticKDF kdf;
};
base::Result<std::vector<ResticKeyFile>> ResticKeys(const std::string& repo);

// Rewrites every key file of the repository in directory `repo` that
// `password` opens with `to`'s parameters, a new salt and a new IV: the old
// MAC is checked first, the new file is written under its content's name and
// synced before the old one is removed, so a crash leaves a repository the
// password opens. A password that opens no key is an error, and nothing
// changes.
base::Error RekeyResticRepository(const std::string& repo, const std::string& password, ResticKDF to = {});
// What `restic key add` does, without its calibration and key derivation at
// this machine's parameters: a further key file for the master key that
// `password` opens, opened by `added`, with `to`'s parameters (each key
// file `password` opens gets one). The same errors as above.
base::Error AddResticKey(const std::string& repo, const std::string& password, const std::string& added,
                         ResticKDF to = {});

}  // namespace kelvra::testing
