// cPGuard's detection view over a large scanner database.
//   cpguard_detections_bench
// Makes, in a temporary tree, 5,000 account records, 10,000 site records
// (two an account, one nested in the other) and a scanner.db with 20,000
// detections spread over the accounts' homes and a few paths outside
// them, then prints, with a warm page cache: the views' own path for all
// of them (sqlite3 run and its JSON answer read whole, decoded, the
// accounts and sites listed and every row attributed to an account and a
// site); and one account's view of the decoded rows; mean and best of 10.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "addons/cpguard_views.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"

#include "mean_best.hpp"

using namespace kelvra;

int main() {
  char tmpl[] = "/tmp/kelvra-cpguard-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  const int accounts = 5000, rows = 20000;
  for (int i = 0; i < accounts; i++) {
    const std::string user = "user" + std::to_string(i);
    state::Account a{.Username = user, .Type = "user", .State = "active"};
    state::Domain main{.Name = user + ".test", .Account = user, .DocrootPath = "/home/" + user + "/public_html"};
    state::Domain shop{.Name = "shop." + user + ".test", .Account = user,
                       .DocrootPath = "/home/" + user + "/public_html/shop"};
    if (!a.Save() || !main.Save() || !shop.Save()) std::abort();
  }
  const std::string db = paths::At("/opt/cpguard/app/data/scanner.db");
  std::filesystem::create_directories(std::filesystem::path(db).parent_path());
  const std::string script = std::string(tmpl) + "/make.sql";
  std::ofstream(script) << "CREATE TABLE scanner_logs(id INTEGER PRIMARY KEY, scan_id INTEGER, path TEXT, reason TEXT,"
                           " definition TEXT, time TEXT, user TEXT, file_size INTEGER, file_status INTEGER,"
                           " cleanup_status INTEGER);\n"
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                        << rows
                        << ") INSERT INTO scanner_logs(scan_id, path, reason, definition, time, user, file_size,"
                           " file_status) SELECT x % 50, CASE WHEN x % 97 = 0 THEN '/var/tmp/f' || x ELSE '/home/user'"
                           " || (x % "
                        << accounts
                        << ") || CASE x % 3 WHEN 0 THEN '/public_html/shop/' WHEN 1 THEN '/public_html/' ELSE '/mail/'"
                           " END || 'file' || x || '.php' END, 'malware', 'php.webshell', '2026-12-01 10:00:00', 'root',"
                           " 4096, x % 6 FROM c;\n";
  if (std::system(("sqlite3 '" + db + "' < '" + script + "'").c_str()) != 0) return 1;

  // The answer's size, for the line below: the same query the views run.
  const std::string json = std::string(tmpl) + "/answer.json";
  const std::string query =
      "SELECT id, COALESCE(scan_id,0) AS scan_id, path, COALESCE(reason,'') AS reason, COALESCE(definition,'') AS "
      "definition, COALESCE(time,'') AS time, COALESCE(user,'') AS user, COALESCE(file_size,0) AS file_size, "
      "COALESCE(file_status,0) AS file_status FROM scanner_logs WHERE 1=1 ORDER BY id DESC LIMIT 20000";
  if (std::system(("sqlite3 -readonly -json '" + db + "' \"" + query + "\" > '" + json + "'").c_str()) != 0) return 1;
  std::ifstream in(json);
  const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  size_t listed = 0, owned = 0;
  bench::MeanAndBest("queried, read, decoded and attributed", [&] {
    auto v = addons::cpguardDetections(0, "", "", std::nullopt, rows, {});
    if (!v || !v->Detections || v->Detections->size() != size_t(rows)) std::abort();
    listed = v->Detections->size();
    owned = 0;
    for (const auto& d : *v->Detections) owned += !d.Domain.empty();
  });
  auto who = addons::cpguardAttribute();
  if (!who) return 1;
  auto decoded = addons::cpguardQuery("/opt/cpguard/app/data/scanner.db", query);
  if (!decoded) return 1;
  bench::MeanAndBest("one account's view of decoded rows",
                     [&] { (void)addons::cpguardDetectionRows(*decoded, "user42", rows, *who); });
  std::printf("%d detections (%zu KiB of JSON), %d accounts, %d sites: %zu listed, %zu in a site\n", rows,
              answer.size() / 1024, accounts, 2 * accounts, listed, owned);
  std::filesystem::remove_all(tmpl);
  return 0;
}
