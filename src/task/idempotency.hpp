// Idempotency records: <task dir>/idem/<name>.json links a caller's
// idempotency key to the task it became, so a repeat of the same request by
// the same caller is answered with that task. The name is the SHA-256 of the
// caller and the key, so two callers' keys never meet; neither is written.
// Records of earlier versions, named by the key alone, are still honoured
// for the caller whose task they name.
// The lookup and writing are Store::Remembered and Store::Remember.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "task/task.hpp"

namespace kelvra::task {

struct idemEntry {
  std::string Fingerprint;
  std::string TaskID;
  std::string Op;
  std::string CreatedAt;
};
KV_RECORD(idemEntry,
  KV_FIELD(Fingerprint, R"(json:"fingerprint")"),
  KV_FIELD(TaskID, R"(json:"task_id")"),
  KV_FIELD(Op, R"(json:"op")"),
  KV_FIELD(CreatedAt, R"(json:"created_at")"));

// The key was already used for another request. Unwraps to a Failure with
// code idempotency_conflict and the same text.
class ErrIdempotencyConflict : public base::ErrorValue {
 public:
  ErrIdempotencyConflict(std::string task_id, std::string op);
  std::string TaskID, Op;
  std::string Message() const override;
  base::Error Unwrap() const override { return failure_; }
  std::string_view TypeName() const override { return "*task.ErrIdempotencyConflict"; }

 private:
  base::Error failure_;
};

// The record's file name stem: SHA-256 of the actor, a NUL and the key, in
// lowercase hex.
std::string idemName(const std::string& key, const std::string& actor);
// The stem earlier versions used: SHA-256 of the key alone.
std::string legacyIdemName(const std::string& key);
// SHA-256 over the operation name and the redacted parameters, sorted by name.
std::string idemFingerprint(const std::string& op, const Params& params);

}  // namespace kelvra::task
