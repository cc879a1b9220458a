/*
 * Pins the JSON form of the account manifest: which keys appear, their names and order, and how
 * the text is laid out. The first test serialises an empty manifest, while two others share one
 * filled-in manifest, comparing it with a literal text and then sending it through parsing and
 * back. The remaining tests cover the indented text from metaJSON, the shorter header taken from a
 * manifest, and the time stamp in archive names. Expected texts are spelled out by hand, so a
 * renamed, moved or newly written key fails here until the literal is changed too.
 */
#include "archive/meta.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelvra::archive {
namespace {

// A manifest with every field zero: only the keys that are always written.
TEST(AccountMeta, EmptyManifestLeavesOutOptionalKeys) {
  // Zero alone does not drop a key: cpu_percent and home_files are written as 0, while
  // source_node, scope, domains, cron, the two db_max limits and database_bytes vanish.
  const AccountMeta m;
  EXPECT_EQ(base::ToJSON(m),
            R"({"format":"","schema_version":0,"created_at":"","producer":"",)"
            R"("account":{"username":"","type":"","state":"","limits":{"cpu_percent":0,"memory_mb":0,)"
            R"("tasks_max":0,"io_weight":0,"disk_mb":0,"inodes":0,"php_workers":0}},)"
            R"("contents":{"home_files":0,"home_bytes":0,"mail_files":0,"mail_bytes":0,"databases":0,)"
            R"("zones":0,"certificates":0}})");
}

// Gives fields non-zero values so that keys omitted when empty show up as well. A field added to
// the manifest has to be set here and added to the expected text below, or the tests built on this
// helper may not exercise it.
AccountMeta fullManifest() {
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = kMetaSchemaVersion;
  m.CreatedAt = "2026-01-02T03:04:05Z";
  m.Producer = "kelvctl import directadmin";
  m.SourceNode = "old.example";
  m.SourceIPv4 = "192.0.2.1";
  m.SourceIPv6 = "2001:db8::1";
  m.Scope = AccountMetaScope{.Role = "web", .Domain = "a.example"};
  m.Account = {.Username = "bob", .Type = "user", .Owner = "admin", .State = "active",
               .Limits = {.CPUPercent = 100, .MemoryMB = 1024, .TasksMax = 100, .IOWeight = 100, .DiskMB = 10,
                          .Inodes = 1000, .PHPWorkers = 10, .DBMaxUserConnections = 5, .DBMaxQueriesPerHour = 6},
               .Nameservers = {"ns1.example"}, .CreatedAt = "2020-01-01T00:00:00Z", .UID = 1001, .GID = 1002,
               .Shell = "/bin/bash", .PasswordHash = "$6$s$h"};
  AccountMetaDomain d{.Name = "a.example", .PHP = "82"};
  // An alias list built from plain names is still written as objects, here [{"name":"b.example"}].
  d.Aliases = state::AliasList({"b.example"});
  d.Parent = "p.example";
  d.DocrootStyle = "da";
  d.SSL = true;
  d.Wildcard = true;
  d.Mail = "local";
  d.DNS = "local";
  d.Nameservers = {"ns2.example"};
  d.DocRoot = "domains/a.example/public_html";
  d.ZoneFile = "dns/a.example.db";
  d.ZoneInParent = "p.example";
  d.SSLDir = "ssl/a.example";
  d.CreatedAt = "2021-01-01T00:00:00Z";
  m.Domains = {d};
  m.Databases = {{.Name = "bob_db", .Dump = "db/bob_db.sql",
                  .Users = {{.User = "bob_u", .Host = "localhost", .CreateUser = "CREATE USER x",
                             .Grants = {"GRANT ALL ON x"}}},
                  .Restricted = true}};
  m.Mailboxes = {{.Address = "me@a.example", .Domain = "a.example", .LocalPart = "me",
                  .PasswordHash = "{SHA512-CRYPT}$6$x", .QuotaBytes = 7, .Active = true, .Maildir = "mail/a.example/me"}};
  m.Aliases = {{.Source = "x@a.example", .Destination = "me@a.example", .Domain = "a.example", .Kind = "alias",
                .Active = true}};
  m.Autoresponders = {{.Address = "me@a.example", .Domain = "a.example", .Subject = "away", .Message = "back soon",
                       .Starts = "2026-01-01T00:00:00Z", .Ends = "2026-02-01T00:00:00Z", .Interval = 2,
                       .Active = true}};
  m.Cron = "cron/crontab";
  // The counters run from 1 to 8 without repeats, so two swapped fields change the expected text.
  m.Contents = {.HomeFiles = 1, .HomeBytes = 2, .MailFiles = 3, .MailBytes = 4, .Databases = 5,
                .DatabaseBytes = 6, .Zones = 7, .Certs = 8};
  return m;
}

// Every key under its name and in its order.
TEST(AccountMeta, FullManifestKeysInOrder) {
  // The format name and schema version are literals here though the helper takes them from the
  // constants, so changing either constant fails this comparison.
  EXPECT_EQ(
      base::ToJSON(fullManifest(), {.escape_html = false}),
      R"({"format":"kelvra-account-backup","schema_version":1,"created_at":"2026-01-02T03:04:05Z",)"
      R"("producer":"kelvctl import directadmin","source_node":"old.example","source_ipv4":"192.0.2.1",)"
      R"("source_ipv6":"2001:db8::1","scope":{"role":"web","domain":"a.example"},)"
      R"("account":{"username":"bob","type":"user","owner":"admin","state":"active","limits":{"cpu_percent":100,)"
      R"("memory_mb":1024,"tasks_max":100,"io_weight":100,"disk_mb":10,"inodes":1000,"php_workers":10,)"
      R"("db_max_user_connections":5,"db_max_queries_per_hour":6},"nameservers":["ns1.example"],)"
      R"("created_at":"2020-01-01T00:00:00Z","uid":1001,"gid":1002,"shell":"/bin/bash","password_hash":"$6$s$h"},)"
      R"("domains":[{"name":"a.example","php":"82","aliases":[{"name":"b.example"}],"parent":"p.example",)"
      R"("docroot_style":"da","ssl":true,"wildcard":true,"mail":"local","dns":"local","nameservers":["ns2.example"],)"
      R"("docroot":"domains/a.example/public_html","zone_file":"dns/a.example.db","zone_in_parent":"p.example",)"
      R"("ssl_dir":"ssl/a.example","created_at":"2021-01-01T00:00:00Z"}],)"
      R"("databases":[{"name":"bob_db","dump":"db/bob_db.sql","users":[{"user":"bob_u","host":"localhost",)"
      R"("create_user":"CREATE USER x","grants":["GRANT ALL ON x"]}],"restricted":true}],)"
      R"("mailboxes":[{"address":"me@a.example","domain":"a.example","local_part":"me",)"
      R"("password_hash":"{SHA512-CRYPT}$6$x","quota_bytes":7,"active":true,"maildir":"mail/a.example/me"}],)"
      R"("aliases":[{"source":"x@a.example","destination":"me@a.example","domain":"a.example","kind":"alias",)"
      R"("active":true}],"autoresponders":[{"address":"me@a.example","domain":"a.example","subject":"away",)"
      R"("message":"back soon","starts":"2026-01-01T00:00:00Z","ends":"2026-02-01T00:00:00Z","interval_days":2,)"
      R"("active":true}],"cron":"cron/crontab","contents":{"home_files":1,"home_bytes":2,"mail_files":3,)"
      R"("mail_bytes":4,"databases":5,"database_bytes":6,"zones":7,"certificates":8}})");
}

// What is written reads back to the same manifest.
TEST(AccountMeta, RoundTrip) {
  // Comparing the second text with the first covers the written keys without needing equality on
  // the structs. A field that is neither written nor read would slip through, which is why the
  // key-by-key test above matters too.
  const std::string text = base::ToJSON(fullManifest());
  AccountMeta back;
  ASSERT_TRUE(base::UnmarshalJSON(text, back));
  EXPECT_EQ(base::ToJSON(back), text);
  // Must be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(back.Scope.has_value());
  EXPECT_EQ(back.Scope->Domain, "a.example");
  EXPECT_TRUE(back.Databases.at(0).Restricted);
}

// meta.json as written: two-space indents, HTML characters escaped, one
// line break at the end; the header carries four of its keys.
TEST(AccountMeta, TheFileTextAndItsHeader) {
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = kMetaSchemaVersion;
  m.CreatedAt = "2025-03-14T09:30:05Z";
  m.Producer = "kelvctl <dev> & co";
  m.Account.Username = "alice";
  const std::string text = metaJSON(m);
  // Matching from the opening brace fixes both the indent and the place of the first two keys.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"kelvra-account-backup\",\n  \"schema_version\": 1,\n"))
      << text;
  EXPECT_NE(text.find("\"producer\": \"kelvctl \\u003cdev\\u003e \\u0026 co\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"account\": {\n    \"username\": \"alice\",\n"), std::string::npos) << text;
  // The two-space brace closes contents, the last key, and the next one closes the document. A
  // second trailing line break would fail the match.
  EXPECT_TRUE(text.ends_with("\n  }\n}\n")) << text;
  // Producer and account are set in the manifest yet stay out of the header, and the empty source
  // node leaves no key.
  EXPECT_EQ(base::ToJSON(headerOf(m)),
            R"({"format":"kelvra-account-backup","schema_version":1,"created_at":"2025-03-14T09:30:05Z"})");
  m.SourceNode = "web1.example";
  EXPECT_EQ(headerOf(m).SourceNode, "web1.example");
}

TEST(AccountMeta, ArchiveNamesAreStampedInUTC) {
  // 10:30:05 at +01:00 is 09:30:05 in UTC, hence 093005Z in the name; a stamp in the input's own
  // offset would give 103005.
  const base::Time at = *base::ParseRFC3339("2025-03-14T10:30:05+01:00");
  EXPECT_EQ(archiveName("alice", at), "alice-20250314T093005Z.tar");
}

}  // namespace
}  // namespace kelvra::archive
