// The mail side of the statistics: the journal pass (`Collector::CollectMail`)
// and its buckets (`Collector::MailBuckets`). This build counts no mail yet:
// the pass answers empty counts and the reader no buckets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "stats/store.hpp"

namespace kelvra::stats {

// One bucket of mail statistics.
struct MailBucket {
  std::string Domain;
  base::Time Start;
  std::string Resolution;
  int64_t Sent = 0, Received = 0, Rejected = 0, Bounced = 0, Deferred = 0, Spam = 0, BytesIn = 0, BytesOut = 0;
};
KV_RECORD(MailBucket, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Start, R"(json:"start")"),
          KV_FIELD(Resolution, R"(json:"resolution")"), KV_FIELD(Sent, R"(json:"sent")"),
          KV_FIELD(Received, R"(json:"received")"), KV_FIELD(Rejected, R"(json:"rejected")"),
          KV_FIELD(Bounced, R"(json:"bounced")"), KV_FIELD(Deferred, R"(json:"deferred")"),
          KV_FIELD(Spam, R"(json:"spam")"), KV_FIELD(BytesIn, R"(json:"bytes_in")"),
          KV_FIELD(BytesOut, R"(json:"bytes_out")"));

struct MailBucketsResult {
  std::vector<MailBucket> Buckets;
  bool Truncated = false;
};

}  // namespace kelvra::stats
