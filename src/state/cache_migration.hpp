// The record of the object cache's one-time move from Redis to Valkey,
// /var/lib/kelvra/cache-migration.json. Its presence is what makes the move
// one-time. Writers hold the node write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::state {

// The spam filter's statistics across the move.
struct CacheBayes {
  bool Present = false;
  int64_t LearnsBefore = 0;
  int64_t LearnsAfter = 0;
  bool Retrained = false;
  std::string Reason;

  // Nothing to keep, or everything kept.
  bool Preserved() const { return !Present || (!Retrained && LearnsAfter >= LearnsBefore); }
};
KV_RECORD(CacheBayes, KV_FIELD(Present, R"(json:"present")"), KV_FIELD(LearnsBefore, R"(json:"learns_before")"),
          KV_FIELD(LearnsAfter, R"(json:"learns_after")"), KV_FIELD(Retrained, R"(json:"retrained")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"));

struct CacheMigration {
  base::Time At;  // UTC
  std::string From, To, RestorePoint;
  CacheBayes Bayes;
  std::vector<std::string> Dropped, Notes;
};
KV_RECORD(CacheMigration, KV_FIELD(At, R"(json:"at")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(To, R"(json:"to")"), KV_FIELD(RestorePoint, R"(json:"restore_point,omitempty")"),
          KV_FIELD(Bayes, R"(json:"bayes")"), KV_FIELD(Dropped, R"(json:"dropped,omitempty")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"));

// No record and no error when the file is missing.
base::Result<std::optional<CacheMigration>> LoadCacheMigration();
// JSON indented by two spaces and a final newline, mode 0600, through a
// temporary file and a rename: a torn record would fail every later reconcile.
base::Error SaveCacheMigration(const CacheMigration& m);

}  // namespace kelvra::state
