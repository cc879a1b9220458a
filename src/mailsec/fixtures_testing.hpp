// Report mails for tests and the benchmark: aggregate report documents, gzip
// streams, zip archives and MIME messages, built in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/deflate_testing.hpp"
#include "base/fmt.hpp"

namespace kelvra::mailsec::testing {

// Seconds in a day: reports cover days that begin at midnight UTC.
constexpr int64_t kDay = 86400;

// A DMARC aggregate report from `org` with `records` rows from distinct addresses.
inline std::string Feedback(const std::string& org, const std::string& id, int64_t begin, int records = 1,
                            const std::string& domain = "example.com") {
  std::string rows;
  for (int i = 0; i < records; ++i)
    rows += base::Sprintf(
        "<record><row><source_ip>192.0.2.%d</source_ip><count>%d</count><policy_evaluated>"
        "<disposition>none</disposition><dkim>pass</dkim><spf>fail</spf></policy_evaluated></row>"
        "<identifiers><header_from>%s</header_from></identifiers></record>",
        i % 250 + 1, i + 1, domain);
  return base::Sprintf(
      "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>%s</org_name><email>r@%s</email>"
      "<report_id>%s</report_id><date_range><begin>%d</begin><end>%d</end></date_range></report_metadata>"
      "<policy_published><domain>%s</domain><p>none</p></policy_published>%s</feedback>",
      org, org, id, begin, begin + 86399, domain, rows);
}

// An SMTP TLS report.
inline std::string TLSReportJSON(const std::string& org, const std::string& id, const std::string& day) {
  return base::Sprintf(
      R"({"organization-name":"%s","date-range":{"start-datetime":"%sT00:00:00Z","end-datetime":"%sT23:59:59Z"},)"
      R"("report-id":"%s","policies":[{"policy":{"policy-type":"sts"},"summary":)"
      R"({"total-successful-session-count":9,"total-failure-session-count":1}}]})",
      org, day, day, id);
}

inline std::string Gzip(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  return base::DeflateForTesting(data, level);
}

// A zip archive of the named entries, deflated.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<char> buf(8u << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Standard base64 in lines of 76, as mailers write it.
inline std::string Base64Lines(const std::string& data) {
  std::string b = base::Base64(data), out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

struct Part {
  std::string type;      // Content-Type
  std::string encoding;  // Content-Transfer-Encoding, empty for none
  std::string body;      // already encoded
};

// A multipart/mixed message with an mbox envelope line first, as the report
// transport delivers it.
inline std::string Message(const std::vector<Part>& parts, const std::string& boundary = "b0undary") {
  std::string m =
      "From reports@receiver.example Mon Jan  1 00:00:00 2024\r\n"
      "From: reports@receiver.example\r\nTo: dmarc-reports@example.com\r\nSubject: Report\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"" +
      boundary + "\"\r\n\r\nThis is a multi-part message.\r\n";
  for (const Part& p : parts) {
    m += "--" + boundary + "\r\nContent-Type: " + p.type + "\r\n";
    if (!p.encoding.empty()) m += "Content-Transfer-Encoding: " + p.encoding + "\r\n";
    m += "\r\n" + p.body + "\r\n";
  }
  return m + "--" + boundary + "--\r\n";
}

// One report as mail senders most often send it: gzip, base64, in a multipart message.
inline std::string GzipReportMail(const std::string& document) {
  return Message({{"text/plain", "", "A report."}, {"application/gzip", "base64", Base64Lines(Gzip(document))}});
}

}  // namespace kelvra::mailsec::testing
