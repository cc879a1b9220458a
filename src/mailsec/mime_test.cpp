/*
 * Checks Documents, mailParts and decompress on messages built by the fixture helpers: small ones
 * whose documents are compared byte for byte, then streams that are broken or cut off. The last
 * test is about limits: it lets a forked child take an expanding message apart and compares the
 * child's memory with the level the parent read beforehand.
 */
#include "mailsec/mime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>

#include "mailsec/fixtures_testing.hpp"
#include "testsupport/held_memory.hpp"

namespace kelvra::mailsec {
namespace {

using testing::Base64Lines;
using testing::Feedback;
using testing::Gzip;
using testing::Message;
using testing::Zip;

const std::string kXML = Feedback("google.com", "r1", 1700000000);
const std::string kJSON = R"({"report-id":"t1"})";
// 17 bytes make 24 base64 characters, the last one "=", so the first 23 are the same text without
// padding. kJSON, at 18 bytes, would have no padding to drop.
const std::string kJSON17 = R"({"report-id":"t"})";

TEST(Documents, FindsTheReportsOfAMessage) {
  // "=3D" stands for "=", and "=" at a line end is a soft break, so the id split over two lines
  // must come out as plain "x".
  std::string qp = "<?xml version=3D\"1.0\"?><feedback><report_id>=\r\nx</report_id></feedback>";
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> want;
  } cases[] = {
      {"base64 gzip part", testing::GzipReportMail(kXML), {kXML}},
      {"zip of two reports",
       Message({{"application/zip", "base64", Base64Lines(Zip({{"a.xml", kXML}, {"dir/b.json", kJSON}}))}}),
       {kXML, kJSON}},
      {"quoted-printable part",
       Message({{"text/xml", "Quoted-Printable", qp}}),
       {"<?xml version=\"1.0\"?><feedback><report_id>x</report_id></feedback>"}},
      {"base64 without padding", Message({{"text/xml", "BASE64", base::Base64(kJSON17).substr(0, 23)}}), {kJSON17}},
      {"bare XML without headers", "\xEF\xBB\xBF  " + kXML, {"\xEF\xBB\xBF  " + kXML}},
      {"bare gzip", Gzip(kXML), {kXML}},
      {"single-part base64 message",
       "Subject: r\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(Gzip(kJSON)), {kJSON}},
      {"plain text only", Message({{"text/plain", "", "Nothing here."}}), {}},
      {"nested multipart is not opened",
       Message({{"multipart/alternative; boundary=inner", "", "--inner\r\n\r\n" + kXML + "\r\n--inner--"}}), {}},
      {"part without its closing delimiter",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" + kXML + "\r\n--b\r\nContent-Type: x\r\n\r\n{}",
       {kXML}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Documents(c.message), c.want) << c.name;
  }
}

TEST(MailParts, UnreadableHeadersGiveNothing) {
  // A folded line continues the header before it; as the first line it has none, so the block does
  // not read.
  EXPECT_TRUE(mailParts(" Subject: folded first\r\n\r\nbody").empty());
  EXPECT_TRUE(mailParts("Subject: x\r\nno colon here\r\n\r\nbody").empty());
  // An unreadable header block still lets the whole message be read bare.
  EXPECT_EQ(Documents("no colon\n" + kJSON).size(), 0u);
  // Here the text itself begins with "{" and is taken whole; in the check above, the words before
  // the JSON keep it from being recognised.
  EXPECT_EQ(Documents(kJSON), std::vector<std::string>{kJSON});
  // A Content-Type that does not parse is text/plain: the body is one part.
  EXPECT_EQ(mailParts("Content-Type: multipart/mixed; boundary\r\n\r\n" + kJSON),
            std::vector<std::string>{kJSON});
}

TEST(Decompress, BrokenAndCutOffStreams) {
  // One budget serves the whole test; the calls together expand to far less than 64 MiB, so none
  // is cut short by it.
  ExpandBudget b;
  std::string gz = Gzip(std::string(200000, 'x'), 1);
  auto cut = decompress(gz.substr(0, gz.size() / 2), b);
  ASSERT_EQ(cut.size(), 1u);
  // What was inflated before the cut is kept: something, but less than the 200000 bytes that went
  // in.
  EXPECT_GT(cut[0].size(), 0u);
  EXPECT_LT(cut[0].size(), 200000u);
  EXPECT_TRUE(decompress("\x1f\x8b\x00garbage", b).empty());
  EXPECT_TRUE(decompress("PK\x03\x04 not a zip", b).empty());
  EXPECT_TRUE(decompress("", b).empty());
  EXPECT_TRUE(decompress("hello", b).empty());
  // Members one after another read as one stream.
  EXPECT_EQ(decompress(Gzip("<a>") + Gzip("</a>"), b), std::vector<std::string>{"<a></a>"});
  // A gzip inside a zip stays compressed.
  auto inner = decompress(Zip({{"r.xml.gz", Gzip(kXML)}, {"empty", ""}}), b);
  // Two entries went in; the empty one gives no document.
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0], Gzip(kXML));
}

// The peak resident size, in MiB, of a child that takes `message` apart; and
// the decompressed bytes it got. Under a sanitizer, whose own memory fills
// the resident size, the heap the child holds with the documents instead.
std::pair<long, size_t> expandInChild(const std::string& message) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit below, so it never returns into the test runner nor runs its
  // exit handlers.
  if (pid == 0) {
    std::vector<std::string> docs = Documents(message);
    size_t total = 0;
    for (const auto& d : docs) total += d.size();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto heap = ::kelvra::testing::SanitizerHeldBytes();
    // ru_maxrss counts KiB on Linux, hence the division; the heap figure is in bytes, hence the
    // shift by 20. `docs` is still alive here, so its memory is counted.
    long vals[2] = {heap ? static_cast<long>(*heap >> 20) : ru.ru_maxrss / 1024, static_cast<long>(total)};
    (void)!::write(fds[1], vals, sizeof vals);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that dies early makes the read return 0
  // instead of waiting for ever, and the expectation fails.
  long vals[2] = {0, 0};
  EXPECT_EQ(::read(fds[0], vals, sizeof vals), static_cast<ssize_t>(sizeof vals));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {vals[0], static_cast<size_t>(vals[1])};
}

TEST(Decompress, OneMessageExpandsTo64MiBAtMost) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto heap = ::kelvra::testing::SanitizerHeldBytes();
  long base_mib = heap ? static_cast<long>(*heap >> 20) : before.ru_maxrss / 1024;
  // A zip bomb of zeros in two entries, and many small gzip parts.
  std::string zeros(80u << 20, '\0');
  std::string zipped = Zip({{"a", zeros}, {"b", zeros}});
  // clear() alone keeps the 80 MiB buffer; it is given back before the fork so that the child does
  // not start with it.
  zeros.clear();
  zeros.shrink_to_fit();
  auto [zip_rss, zip_bytes] = expandInChild(zipped);
  // The first entry alone is larger than the budget, so the total must stop at exactly 67108864
  // bytes.
  EXPECT_EQ(zip_bytes, kMaxExpandedBytes);
  EXPECT_LT(zip_rss - base_mib, 200) << "peak RSS of the zip bomb " << zip_rss << " MiB";

  // 400 parts of 1 MiB each: the budget is used up after 64 of them.
  std::vector<testing::Part> parts(400, {"application/gzip", "base64", Base64Lines(Gzip(std::string(1u << 20, 'a')))});
  auto [gz_rss, gz_bytes] = expandInChild(Message(parts));
  EXPECT_EQ(gz_bytes, kMaxExpandedBytes);
  EXPECT_LT(gz_rss - base_mib, 200) << "peak RSS of the many-parts message " << gz_rss << " MiB";
}

}  // namespace
}  // namespace kelvra::mailsec
