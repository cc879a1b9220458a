// The hosted provider's records, zone creation, export and signing, over an
// in-memory provider behind the client's transport seam.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/json.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/cloudflare.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dns {
namespace {

using testing::FakeCF;

// Drives the client's record, zone-creation, signing and export calls and checks both what they
// return and what they send. Most tests build a Fixture, whose in-memory provider supplies the
// transport, logs requests and bodies, and holds the records that a later read folds back into
// sets. A usual test seeds records, calls the client, then inspects the log or the state left in
// the fake. The log grows for the life of a fixture, so table cases build a new one each, and
// later steps compare against a count taken before. Two tests do without it: one scripts its own
// send function, the other runs a TLS server in a child process.
struct Fixture {
  FakeCF fake;
  // Not owned: refers to the zone inside `fake`, so a test can change its signing state between
  // two client calls.
  FakeCF::FakeZone* zone;
  // Declared after `fake` and so destroyed before it, while the provider behind its transport
  // still exists.
  std::unique_ptr<cloudflare> client;
  Fixture() {
    // The first zone added shows up as z1 in the expected request paths; a zone added or created
    // later in the same fake is z2.
    zone = &fake.addZone("example.com");
    // The root only shapes the URLs: requests go to the fake's transport, not to this port.
    client = NewCloudflare("tok", "acct-1", "http://127.0.0.1:1/client/v4", fake.transport());
  }
  // The records at one key, as the provider now holds them.
  std::vector<base::Node> at(const std::string& name, const std::string& type) {
    // Name and type are compared byte for byte, so callers use the provider's form: no trailing
    // dot, upper-case type. Both keys must exist in each seeded record, because the result of Find
    // is dereferenced unchecked.
    std::vector<base::Node> out;
    for (const base::Node& n : zone->records)
      if (n.Find("name")->text == name && n.Find("type")->text == type) out.push_back(n);
    return out;
  }
  // The log has one body per request, GETs included, so this is the batch only when read straight
  // after Apply, before another call. At least one request must have been made.
  std::string lastBody() { return fake.bodies.back(); }
};

// Name and type pass through unchanged, so tests can feed mixed case and trailing dots. ChangeType
// keeps its default, which makes Apply treat `contents` as the complete list wanted at that key.
RRSet set(std::string name, std::string type, int64_t ttl, std::vector<std::string> contents, bool proxied = false) {
  RRSet s{.Name = std::move(name), .Type = std::move(type), .TTL = ttl, .Proxied = proxied};
  for (auto& c : contents) s.Records.push_back({c});
  return s;
}

// Each case goes through three steps: the posted JSON, the set read back, and a repeated Apply
// that must find nothing to do. A TTL of 0 goes out as 1, Cloudflare's value for automatic, and so
// does the 3600 of the proxied record. The MX content "10 mail.example.com." is split into
// priority 10 and a host without its dot.
TEST(CloudflareRecords, WantedRecordsOnTheWire) {
  struct {
    const char* what;
    RRSet set;
    // Compared as text, so key order and left-out keys count: the SRV record has no content, and
    // MX, SRV and TXT have no proxied.
    std::string want;  // the one posted record, as JSON
  } cases[] = {
      {"A with TTL 0, not proxied", set("www.example.com.", "A", 0, {"192.0.2.1"}),
       R"({"type":"A","name":"www.example.com","content":"192.0.2.1","ttl":1,"proxied":false})"},
      {"A proxied, TTL ignored", set("www.example.com.", "A", 3600, {"192.0.2.1"}, true),
       R"({"type":"A","name":"www.example.com","content":"192.0.2.1","ttl":1,"proxied":true})"},
      {"MX with a trailing dot", set("example.com.", "mx", 300, {"10 mail.example.com."}),
       R"({"type":"MX","name":"example.com","content":"mail.example.com","ttl":300,"priority":10})"},
      {"SRV through data", set("_sip._tcp.example.com.", "SRV", 300, {"10 5 5060 sip.example.com."}),
       R"({"type":"SRV","name":"_sip._tcp.example.com","ttl":300,"priority":10,"data":{"priority":10,"weight":5,"port":5060,"target":"sip.example.com"}})"},
      {"TXT unquoted", set("example.com.", "TXT", 300, {R"("v=spf1 -all")"}),
       R"({"type":"TXT","name":"example.com","content":"v=spf1 -all","ttl":300})"},
      {"CNAME keeps proxied false", set("a.example.com.", "CNAME", 60, {"www.example.com."}),
       R"({"type":"CNAME","name":"a.example.com","content":"www.example.com","ttl":60,"proxied":false})"},
  };
  for (auto& c : cases) {
    // With a new, empty zone the one wanted record can only be a post, which is why `deletes` must
    // be absent rather than an empty list.
    Fixture f;
    ASSERT_TRUE(f.client->Apply("example.com", {c.set})) << c.what;
    // Parsed before GetZone below, whose own requests would add to the log and change what
    // lastBody returns.
    auto body = base::ParseJSON(f.lastBody());
    ASSERT_TRUE(body) << c.what;
    ASSERT_NE(body->Find("posts"), nullptr) << c.what;
    EXPECT_EQ(body->Find("deletes"), nullptr) << c.what;
    EXPECT_EQ(base::WriteJSON(body->Find("posts")->items.at(0)), c.want) << c.what;
    // Read back, the set has the presentation it was written with; a second
    // Apply of the same set sends no batch.
    auto z = f.client->GetZone("example.com");
    ASSERT_TRUE(z) << c.what << ": " << z.error().Message();
    // The lookup uses the spelling of the case itself, such as "mx" with a trailing dot on the
    // name, so Find has to match without regard to letter case.
    const RRSet* got = z->Find(c.set.Name, c.set.Type);
    ASSERT_NE(got, nullptr) << c.what;
    // The way back must restore what the wire form dropped: the MX priority and final dot, the SRV
    // fields from `data`, and the quotes around TXT.
    EXPECT_EQ(got->Records.at(0).Content, c.set.Records[0].Content) << c.what;
    // Counted after the first Apply, so only the second can raise it. For the first case this
    // needs a wanted TTL of 0 to equal the stored 1.
    int batches = f.fake.count("POST /zones/z1/dns_records/batch");
    ASSERT_TRUE(f.client->Apply("example.com", {c.set})) << c.what;
    EXPECT_EQ(f.fake.count("POST /zones/z1/dns_records/batch"), batches) << c.what;
  }
}

// The MX cases fail on a missing priority and on one that is not a number. The SRV cases fail on
// three fields instead of four, and on a weight of "x".
TEST(CloudflareRecords, ABadRecordSendsNothing) {
  struct {
    std::string type, content, message;
  } cases[] = {
      {"MX", "mail.example.com.", R"(MX content must be "<priority> <host>": "mail.example.com.")"},
      {"MX", "ten mail.example.com.", R"(MX priority "ten" is not a number)"},
      {"SRV", "10 5 sip.example.com.", R"(SRV content must be "<priority> <weight> <port> <target>": "10 5 sip.example.com.")"},
      {"SRV", "10 x 5060 sip.", R"(SRV priority, weight and port must be numbers: "10 x 5060 sip.")"},
  };
  for (auto& c : cases) {
    Fixture f;
    // A valid set goes ahead of the bad one: if sets were sent as they were converted, this one
    // would already have reached the provider when the error came up.
    RRSet good = set("www.example.com.", "A", 300, {"192.0.2.1"});
    auto r = f.client->Apply("example.com", {good, set("example.com.", c.type, 300, {c.content})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // The count takes the start of a request, so plain "POST" covers the batch as well as any
    // other write.
    EXPECT_EQ(f.fake.count("POST"), 0) << c.content;
  }
}

// Covers one key for each outcome: changed, deleted, absent, unchanged, and not mentioned at all.
// Apply owns just the keys it is given, so a record at an unmentioned key must survive.
TEST(CloudflareRecords, DeletesPatchesAndPostsInOneBatch) {
  Fixture f;
  f.fake.addRecord(*f.zone, R"({"type":"A","name":"www.example.com","content":"192.0.2.1","ttl":300,"proxied":false})");
  f.fake.addRecord(*f.zone, R"({"type":"A","name":"www.example.com","content":"192.0.2.2","ttl":300,"proxied":false})");
  f.fake.addRecord(*f.zone, R"({"type":"TXT","name":"old.example.com","content":"x","ttl":300})");
  f.fake.addRecord(*f.zone, R"({"type":"MX","name":"example.com","content":"MAIL.example.com","priority":10,"ttl":300})");
  f.fake.addRecord(*f.zone, R"({"type":"AAAA","name":"v6.example.com","content":"2001:db8::1","ttl":300,"proxied":false})");
  // Taken before Apply, as the reference for the key that no set names.
  std::vector<base::Node> untouched = f.at("v6.example.com", "AAAA");

  std::vector<RRSet> sets = {
      // .1 kept with a new TTL (patch), .2 dropped (delete), .3 added (post)
      set("WWW.example.com.", "a", 600, {"192.0.2.1", "192.0.2.3"}),
      // deleted in lower case; a key with no record adds no delete
      {.Name = "old.example.com.", .Type = "TXT", .ChangeType = "delete"},
      {.Name = "none.example.com.", .Type = "TXT", .ChangeType = "delete"},
      // same content in other letter case and same TTL: nothing sent
      set("example.com.", "MX", 300, {"10 mail.example.com."}),
  };
  // The zone is given with a trailing dot here and without one below; both must lead to the same
  // zone.
  ASSERT_TRUE(f.client->Apply("example.com.", sets));
  EXPECT_EQ(f.fake.count("POST /zones/z1/dns_records/batch"), 1);
  auto body = base::ParseJSON(f.lastBody());
  EXPECT_EQ(body->Find("deletes")->items.size(), 2u);
  EXPECT_EQ(body->Find("patches")->items.size(), 1u);
  EXPECT_EQ(body->Find("posts")->items.size(), 1u);

  // What each key holds now is exactly its set; the other key is untouched.
  auto www = f.client->GetZone("example.com");
  ASSERT_TRUE(www);
  const RRSet* a = www->Find("www.example.com", "A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(SameRecords(a->Records, {{"192.0.2.1"}, {"192.0.2.3"}}));
  EXPECT_EQ(a->TTL, 600);
  EXPECT_EQ(www->Find("old.example.com", "TXT"), nullptr);
  // Equal ignoring case counts as unchanged: the provider's spelling stays.
  EXPECT_EQ(www->Find("example.com", "MX")->Records.at(0).Content, "10 MAIL.example.com.");
  // Comparing the whole JSON catches a record that was deleted and posted again with the same
  // content but a new id.
  EXPECT_EQ(base::WriteJSON(f.at("v6.example.com", "AAAA").at(0)), base::WriteJSON(untouched.at(0)));

  // Three sets that change nothing: no batch, one listing.
  size_t before = f.fake.requests.size();
  // The www addresses are given in reverse order, since the order of contents within a set is not
  // a change.
  ASSERT_TRUE(f.client->Apply("example.com", {set("www.example.com.", "A", 600, {"192.0.2.3", "192.0.2.1"}),
                                              set("example.com.", "MX", 300, {"10 mail.example.com."}),
                                              set("v6.example.com.", "AAAA", 300, {"2001:db8::1"})}));
  // One request in all: the zone id is cached by now, the few records fit on one page, and the
  // three sets share that listing.
  EXPECT_EQ(f.fake.requests.size(), before + 1);
  EXPECT_EQ(f.fake.requests.back(), "GET /zones/z1/dns_records?page=1&per_page=100");
  // An empty change sends nothing at all.
  ASSERT_TRUE(f.client->Apply("example.com", {}));
  // Unchanged from the check above, so not even the listing is fetched for an empty change.
  EXPECT_EQ(f.fake.requests.size(), before + 1);
}

TEST(CloudflareRecords, ReadingFoldsAndPresents) {
  Fixture f;
  // These 250 records and the six below make 256, which at 100 a page takes three requests.
  for (int i = 0; i < 250; ++i)
    f.fake.addRecord(*f.zone, base::Sprintf(R"({"type":"A","name":"h%03d.example.com","content":"192.0.2.%d","ttl":300})", i, i % 250));
  f.fake.addRecord(*f.zone, R"({"type":"A","name":"www.example.com","content":"192.0.2.1","ttl":300,"proxied":false})");
  f.fake.addRecord(*f.zone, R"({"type":"A","name":"www.example.com","content":"192.0.2.2","ttl":60,"proxied":true})");
  // Numbers may arrive as 1.0, as the string "2" or as 3, and must come out as "1 2 3". The
  // leading underscore sorts before the lower-case letters in ASCII, which puts this set first in
  // the zone.
  f.fake.addRecord(*f.zone, R"({"type":"SRV","name":"_x._tcp.example.com","data":{"priority":1.0,"weight":"2","port":3,"target":"t.example.com"},"ttl":300})");
  // The missing priority and weight read as 0 and the missing target as empty text, giving "0 0 3
  // " with a space at the end.
  f.fake.addRecord(*f.zone, R"({"type":"SRV","name":"_y._tcp.example.com","data":{"port":3},"ttl":300})");
  f.fake.addRecord(*f.zone, R"({"type":"TXT","name":"example.com","content":"","ttl":300})");
  f.fake.addRecord(*f.zone, R"({"type":"CAA","name":"example.com","content":"0 issue \"ca.example\"","ttl":300})");
  auto z = f.client->GetZone("Example.COM.");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(f.fake.count("GET /zones/z1/dns_records?page="), 3);
  // The two www records fold into one set, so the six extra records give five sets.
  ASSERT_EQ(z->RRsets.size(), 250u + 5u);
  const RRSet* www = z->Find("www.example.com", "A");
  // The www records disagree, 300 unproxied against 60 proxied: the set reports 300 and counts as
  // proxied.
  EXPECT_EQ(www->TTL, 300);
  EXPECT_TRUE(www->Proxied);
  EXPECT_EQ(www->Records.size(), 2u);
  EXPECT_EQ(z->Find("_x._tcp.example.com", "SRV")->Records[0].Content, "1 2 3 t.example.com.");
  EXPECT_EQ(z->Find("_y._tcp.example.com", "SRV")->Records[0].Content, "0 0 3 ");
  // Empty TXT content is presented as a pair of quotes, so the record does not vanish into empty
  // text.
  EXPECT_EQ(z->Find("example.com", "TXT")->Records[0].Content, "\"\"");
  EXPECT_EQ(z->Find("example.com", "CAA")->Records[0].Content, "0 issue \"ca.example\"");
  // Sorted by name ignoring case, then type.
  EXPECT_EQ(z->RRsets.front().Name, "_x._tcp.example.com.");
  EXPECT_FALSE(z->DNSSEC);
}

TEST(CloudflareRecords, CreateAdoptsOrCreatesAndSigns) {
  // The apex SOA and NS belong to the provider and must be left out, even with the name in another
  // letter case and the type in lower case. The NS at sub.newzone.test. is a delegation and has to
  // stay.
  std::vector<RRSet> sets = {set("newzone.test.", "SOA", 3600, {"ns1. h. 1 2 3 4 5"}),
                             set("NEWZONE.test.", "ns", 3600, {"ns1.example.net."}),
                             set("sub.newzone.test.", "NS", 3600, {"ns1.example.net."}),
                             set("www.newzone.test.", "A", 300, {"192.0.2.9"})};
  {
    // The fake does not hold newzone.test, so the lookup finds nothing and the client creates the
    // zone.
    Fixture f;
    auto z = f.client->CreateZone({.Name = "NewZone.test.", .RRsets = sets, .Sign = true});
    ASSERT_TRUE(z) << z.error().Message();
    EXPECT_EQ(z->Name, "newzone.test");
    // The result describes the zone as created: it lists no sets and says unsigned, although
    // records and a signing request were sent. A caller who needs the final state must read the
    // zone again.
    EXPECT_TRUE(z->RRsets.empty());
    EXPECT_FALSE(z->DNSSEC);
    ASSERT_EQ(f.fake.count("POST /zones"), 2);  // the zone, then the batch
    // Index 0 is the empty body of the lookup GET, so the creation is at 1.
    EXPECT_EQ(f.fake.bodies[1], R"({"name":"newzone.test","type":"full","account":{"id":"acct-1"}})");
    // The id is cached: the batch needs no second lookup.
    EXPECT_EQ(f.fake.count("GET /zones?name="), 1);
    // The signing PATCH comes last, which leaves the batch one before the end. Records are in
    // place before signing is requested.
    auto batch = base::ParseJSON(f.fake.bodies[f.fake.bodies.size() - 2]);
    EXPECT_EQ(batch->Find("posts")->items.size(), 2u);  // the delegation and the A, not the apex SOA/NS
    EXPECT_EQ(f.fake.requests.back(), "PATCH /zones/z2/dnssec");
    EXPECT_EQ(f.fake.bodies.back(), R"({"status":"active"})");
  }
  {
    // Here the zone already exists, so it is adopted: its records are written but no zone is
    // created.
    Fixture f;
    f.fake.addZone("newzone.test");
    auto z = f.client->CreateZone({.Name = "newzone.test", .RRsets = sets});
    ASSERT_TRUE(z) << z.error().Message();
    // Compared whole, because the batch path also begins with "POST /zones" and a count would
    // include it.
    for (const std::string& r : f.fake.requests) EXPECT_NE(r, "POST /zones");
    EXPECT_EQ(f.fake.count("POST /zones/z2/dns_records/batch"), 1);
    // Sign was not set, so the signing state of an adopted zone is left alone.
    EXPECT_EQ(f.fake.count("PATCH"), 0);
  }
}

TEST(CloudflareRecords, SigningStateAndExport) {
  Fixture f;
  f.fake.addRecord(*f.zone, R"({"type":"A","name":"www.example.com","content":"192.0.2.1","ttl":300})");
  // Set directly on the fake, as the provider would report a signed zone. The expected DS text
  // carries key_tag, algorithm, digest_type and digest in that order: 2371 13 2 ABCD.
  f.zone->dnssec = *base::ParseJSON(
      R"({"status":"active","ds":"","algorithm":"13","digest":"ABCD","digest_type":"2","key_tag":2371,"key_type":"ECDSAP256SHA256","flags":257})");
  auto st = f.client->DNSSEC("example.com.");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Zone, "example.com");
  EXPECT_TRUE(st->Signed);
  EXPECT_EQ(st->KeyManager, "cloudflare");
  ASSERT_EQ(st->DS.size(), 1u);
  EXPECT_EQ(st->DS[0], "example.com. IN DS 2371 13 2 ABCD");
  ASSERT_EQ(st->Keys.size(), 1u);
  // In DNSSEC, flags 257 is the zone-key bit (256) plus the secure-entry-point bit (1), the mark
  // of a key-signing key.
  EXPECT_EQ(st->Keys[0].Type, "ksk");
  // The name from key_type is shown, not the algorithm number 13.
  EXPECT_EQ(st->Keys[0].Algorithm, "ECDSAP256SHA256");
  EXPECT_TRUE(f.client->GetZone("example.com")->DNSSEC);

  // Asking for nsec3 while switching off is no error; the state returned is simply the disabled
  // one.
  auto off = f.client->SetDNSSEC("example.com", false, true);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Signed);
  EXPECT_EQ(off->Status, "disabled");
  EXPECT_TRUE(off->DS.empty());

  // A failing signing request does not hide the records.
  f.zone->dnssecFails = true;
  // GetZone fetches the signing state as an extra. When that fails it still succeeds and says
  // unsigned, so false can also mean that the state could not be read.
  auto z = f.client->GetZone("example.com");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_FALSE(z->DNSSEC);
  EXPECT_NE(z->Find("www.example.com", "A"), nullptr);

  auto text = f.client->Export("example.com");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "; zone file of example.com\n");
  EXPECT_EQ(f.fake.requests.back(), "GET /zones/z1/dns_records/export");

  auto none = f.client->GetZone("Missing.Example.");
  ASSERT_FALSE(none);
  // The message keeps the caller's letter case and drops only the trailing dot.
  EXPECT_EQ(none.error().Message(), "cloudflare: no zone Missing.Example in this account");
}

TEST(CloudflareRecords, ExportIsOneBareRequest) {
  std::vector<HTTPRequest> seen;
  CFTransport t;
  // Does nothing, so a retry would not slow the test down and would show up in `seen`.
  t.sleep = [](std::chrono::milliseconds) {};
  // A 503 is the kind of answer that other calls try again, which makes it the one to show that
  // Export does not.
  t.send = [&](const HTTPRequest& r) -> base::Result<HTTPResponse> {
    seen.push_back(r);
    return HTTPResponse{503, "503 Service Unavailable", {}, "  down  \n"};
  };
  auto c = NewCloudflare("tok", "", "http://127.0.0.1:1/client/v4", t);
  // Fills the id cache, so no zone lookup comes first and the export is the only request.
  c->SetZoneID("example.com", "z9");
  auto r = c->Export("example.com");
  ASSERT_FALSE(r);
  // The body is plain text rather than an envelope, and is added to the status line with its
  // surrounding white space trimmed.
  EXPECT_EQ(r.error().Message(), "cloudflare api: 503 Service Unavailable: down");
  ASSERT_EQ(seen.size(), 1u);  // no retry
  ASSERT_EQ(seen[0].headers.size(), 1u);
  EXPECT_EQ(seen[0].headers[0].first, "Authorization");
}

}  // namespace
}  // namespace kelvra::dns

namespace kelvra::dns {
namespace {

// Over real TLS: a small server of the test's own (Python's TLS, OpenSSL
// underneath) with a certificate from a CA made here, trusted only through
// the client's CA-bundle seam.
TEST(CloudflareTLS, TrustsTheGivenBundleOnly) {
  kelvra::testing::TempDir t;
  const std::string d = t.path();
  // Makes a CA and a server certificate signed by it. The certificate needs the IP subjectAltName
  // because the client connects by address, which is checked against that extension and not the
  // CN. The steps are joined with &&, so one failure fails the whole command.
  std::string mk =
      "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -subj /CN=kelvra-test-ca -days 1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext && "
      "true";
  // The server: one fixed envelope for every GET, over TLS.
  const char* server =
      "import http.server, ssl, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        b = b'{\"success\":true,\"errors\":[],\"result\":{\"status\":\"active\"}}'\n"
      "        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers()\n"
      "        self.wfile.write(b)\n"
      "    def log_message(self, *a): pass\n"
      "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "s.serve_forever()\n";
  ASSERT_EQ(std::system((mk + " >/dev/null 2>&1").c_str()), 0);
  int port = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then reads
    // it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The server runs under `timeout 20`, so it ends by itself even when a failed assertion leaves
    // the test before the kill.
    std::string p = std::to_string(port);
    ::execlp("timeout", "timeout", "20", "python3", "-c", server, p.c_str(), (d + "/srv.pem").c_str(),
             (d + "/srv.key").c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit keeps the child from going on as a second copy of the
    // test program.
    _exit(127);
  }
  std::string base = "https://127.0.0.1:" + std::to_string(port) + "/client/v4";
  CFTransport trusted;
  // Only the bundle is set; the empty send, sleep and now mean the real HTTP client and clock are
  // used.
  trusted.ca_file = d + "/ca.pem";

  auto c = NewCloudflare("tok", "", base, trusted, std::chrono::milliseconds(1));
  // Starts as a failure, since the loop runs only while `ok` holds an error.
  base::Result<void> ok = base::Fail(base::New("not tried"));
  for (int i = 0; i < 50 && !ok; ++i) {  // until the server listens, at most 5 s
    ok = c->VerifyToken();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ok) << ok.error().Message();
  // The system's roots do not know this CA.
  auto untrusted = NewCloudflare("tok", "", base, CFTransport{}, std::chrono::milliseconds(1));
  auto refused = untrusted->VerifyToken();
  ASSERT_FALSE(refused);
  // Only the prefix is compared, as the rest is the TLS library's own wording.
  EXPECT_TRUE(refused.error().Message().starts_with("cloudflare api: ")) << refused.error().Message();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace kelvra::dns
