#include "stats/mail.hpp"

namespace kelvra::stats {

std::pair<ScanResult, base::Error> Collector::CollectMail(const std::function<bool(std::string_view)>&) const {
  return {ScanResult{}, {}};
}

base::Result<MailBucketsResult> Collector::MailBuckets(const Query&) const { return MailBucketsResult{}; }

}  // namespace kelvra::stats
