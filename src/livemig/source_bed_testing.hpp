// Test-only: the source bed of the live-migration suite (source_bed_setup.hpp)
// beside the shared bed, which plays the node.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "livemig/conn.hpp"
#include "livemig/source_bed_setup.hpp"
#include "livemig/vault.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::livemig {

// Inside the node: a shell script that must succeed; its standard output.
inline std::string nodeSh(const std::string& script) {
  sys::Completed r = testing::ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.err.Message() << r.errout;
  return r.out;
}

// The source bed, booted, linked to the node (the shared bed) and set up on
// first use; powered off at exit.
inline testing::Bed& SourceBed() {
  static std::unique_ptr<testing::Bed> source = [] {
    auto b = std::make_unique<testing::Bed>("bookworm");
    testing::LinkBeds(*b, testing::Bed::Shared(), "192.0.2.1/24", "192.0.2.2/24");
    setUpSource(*b);
    return b;
  }();
  return *source;
}

// True inside the node; outside, makes sure the source is up and runs the
// current test in the node (see InBed).
inline bool OnLinkedNode() {
  if (!std::getenv("KELVRA_IN_BED")) SourceBed();
  return testing::InBed();
}

// Inside the node: the migration's key pair, which the source's sshd accepts
// for the login of creds. The first test of a bed that asks for a login makes
// a pair for its migration and installs it with the password (installSourceKey,
// the product's own road) and keeps a copy in /run/lm-test-keys; later tests
// take that pair into their migration in place of a password login of their
// own. Nothing on the node or the source ever takes a key away again, and a
// bed that has none makes one, so no test depends on another having run. The
// tests of the install itself call installSourceKey directly.
inline base::Result<liveKeys> authorizedKeypair(const LiveMigration& m, const liveCredentials& creds) {
  const std::string kept = "/run/lm-test-keys/" + creds.SSH->User + "/id_ed25519";
  const std::string own = liveKeyFile(m.ID);
  auto priv = base::ReadFile(kept);
  auto pub = base::ReadFile(kept + ".pub");
  if (priv && pub) {
    if (base::Error e = base::MkdirAll(LiveMigrationDir(m.ID), 0700)) return base::Fail(e);
    if (auto w = base::WriteFileAtomic(own, *priv, 0600); !w) return base::Fail(w.error());
    if (auto w = base::WriteFileAtomic(own + ".pub", *pub, 0644); !w) return base::Fail(w.error());
    return liveKeypair(m);
  }
  auto keys = liveKeypair(m);
  if (!keys) return keys;
  if (base::Error e = installSourceKey(nullptr, m, creds, keys->publicLine)) return base::Fail(e);
  priv = base::ReadFile(own);
  pub = base::ReadFile(own + ".pub");
  if (!priv || !pub) return base::Fail(base::New("the migration's key pair went missing"));
  if (base::Error e = base::MkdirAll("/run/lm-test-keys/" + creds.SSH->User, 0700)) return base::Fail(e);
  if (auto w = base::WriteFileAtomic(kept + ".pub", *pub, 0644); !w) return base::Fail(w.error());
  if (auto w = base::WriteFileAtomic(kept, *priv, 0600); !w) return base::Fail(w.error());
  return keys;
}

}  // namespace kelvra::livemig
