// The exposition of a snapshot and the /metrics handler.

#include <mutex>

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "telemetry/metrics.hpp"

namespace kelvra::telemetry::metrics {

std::string quote(std::string_view label) {
  std::string out = "\"";
  for (char c : label) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

std::string num(double v) { return base::FormatFloat(v, 'g', -1, 64); }

namespace {

// The overloads take uint64_t, int64_t and bool. A plain int converts equally well to each of
// them, so such a call is ambiguous and does not compile; callers must hand over one of the three
// types.
std::string integer(uint64_t v) { return std::to_string(v); }
std::string integer(int64_t v) { return std::to_string(v); }
// Sample values are numbers in the text format, so a flag is written as 1 or 0 and not as a word.
std::string integer(bool v) { return v ? "1" : "0"; }

// Collects the output text family by family. family() must come before the samples that belong to
// it, because sample() takes the metric name from the last family() call. The text format wants
// the lines of one metric kept together, so a family has to be finished before the next one
// starts.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  void sample(std::string_view value) {
    out += name_;
    out += ' ';
    out += value;
    out += '\n';
  }
  // The label value goes through quote(), which also supplies the surrounding quotes. The label
  // name and the value are written as they are, so callers pass a valid label name and an already
  // formatted number.
  void sample(std::string_view label, std::string_view labelValue, std::string_view value) {
    out += name_;
    out += '{';
    out += label;
    out += '=';
    out += quote(labelValue);
    out += "} ";
    out += value;
    out += '\n';
  }
  // One family with one sample per element.
  template <class T, class Get>
  void each(std::string_view name, std::string_view type, std::string_view help, std::string_view label,
            const std::vector<T>& list, const Get& get) {
    // The header is written even when the list is empty, so the family is still announced, with no
    // samples under it. A caller that wants it absent must test the list first, as render does for
    // the secondaries.
    family(name, type, help);
    for (const T& e : list) {
      // The pair is held by value, so the strings that get() built stay alive while sample() reads
      // them through views.
      auto [labelValue, value] = get(e);
      sample(label, labelValue, value);
    }
  }

  // Public because render reserves space in it, appends the two-label info line directly and moves
  // the finished text out.
  std::string out;

 private:
  std::string name_;
};

// One metric that exists once per account. The value member is a plain function pointer, so the
// lambdas in the table must not capture anything.
struct AccountFamily {
  const char* name;
  const char* type;
  const char* help;
  std::string (*value)(const Account&);
};

// Rows are exposed in this order, and a new row is all that a further per-account metric needs.
// Each lambda picks num() for a fractional field and integer() for a whole one.
const AccountFamily kAccountFamilies[] = {
    {"kelvra_account_cpu_seconds_total", "counter", "CPU time consumed by an account's slice.",
     [](const Account& a) { return num(a.CPUSeconds); }},
    {"kelvra_account_cpu_throttled_seconds_total", "counter", "Time an account's slice spent held at its CPU quota.",
     [](const Account& a) { return num(a.CPUThrottledSeconds); }},
    {"kelvra_account_memory_bytes", "gauge", "Memory in use by an account's slice.",
     [](const Account& a) { return integer(a.MemoryBytes); }},
    {"kelvra_account_memory_limit_bytes", "gauge", "Memory limit of an account's slice; 0 means unlimited.",
     [](const Account& a) { return integer(a.MemoryLimitBytes); }},
    {"kelvra_account_pids", "gauge", "Processes in an account's slice.",
     [](const Account& a) { return integer(a.PIDs); }},
    {"kelvra_account_disk_bytes", "gauge", "Disk used by an account, from quota.",
     [](const Account& a) { return integer(a.DiskBytes); }},
    {"kelvra_account_inodes", "gauge", "Inodes used by an account, from quota.",
     [](const Account& a) { return integer(a.Inodes); }},
    {"kelvra_account_cpu_throttled_total", "counter", "Periods an account's slice was held at its CPU quota.",
     [](const Account& a) { return integer(a.CPUThrottled); }},
    {"kelvra_account_memory_max_total", "counter",
     "Times an allocation in an account's slice was refused at its memory ceiling.",
     [](const Account& a) { return integer(a.MemoryMaxEvents); }},
    {"kelvra_account_memory_oom_kill_total", "counter",
     "Processes killed in an account's slice because it was out of memory.",
     [](const Account& a) { return integer(a.MemoryOOMKills); }},
    {"kelvra_account_pids_max_total", "counter", "Times a fork in an account's slice was refused at its task limit.",
     [](const Account& a) { return integer(a.PIDsMaxEvents); }},
    {"kelvra_account_cpu_quota_percent", "gauge",
     "An account's CPU ceiling as a percentage of one core; 0 means unlimited.",
     [](const Account& a) { return integer(a.CPUQuotaPercent); }},
    {"kelvra_account_pids_limit", "gauge", "Processes an account's slice may have; 0 means unlimited.",
     [](const Account& a) { return integer(a.PIDsLimit); }},
    {"kelvra_account_php_workers", "gauge", "PHP processes an account is running now.",
     [](const Account& a) { return integer(a.PHPWorkers); }},
    {"kelvra_account_php_workers_limit", "gauge", "PHP workers a website of this account may run at once.",
     [](const Account& a) { return integer(a.PHPWorkersLimit); }},
    {"kelvra_account_db_connections", "gauge", "Database connections the account's busiest login has open.",
     [](const Account& a) { return integer(a.DBConnections); }},
    {"kelvra_account_db_connections_limit", "gauge",
     "Database connections one login of this account may open; 0 means unlimited.",
     [](const Account& a) { return integer(a.DBConnectionLimit); }},
};

using Pair = std::pair<std::string, std::string>;

// Turns a snapshot into the complete text without collecting anything itself. Lists are walked
// once per family rather than once per element: with two filesystems, both sizes are written
// before the first free-space figure, which keeps each family in one block.
std::string render(const Snapshot& s) {
  Exposition e;
  // A starting size that spares most regrowth, not a limit: ten accounts reserve 4096 + 20480 =
  // 24576 bytes, and the string still grows if the text is longer.
  e.out.reserve(4096 + 2048 * s.Accounts.size());
  e.family("kelvra_node_info", "gauge", "Build and provider information.");
  // Written by hand because sample() handles one label and this line has two. The format has no
  // quotes around %s since quote() adds them. The information sits in the labels; the value is a
  // constant 1.
  e.out += base::Sprintf("kelvra_node_info{version=%s,provider=%s} 1\n", quote(s.Version), quote(s.Provider));
  struct Plain {
    const char* name;
    const char* help;
    std::string value;
  };
  // Values are turned into strings while the table is built, which lets doubles and integers share
  // one row type. The loop below exposes every row as a gauge, so a counter does not belong here.
  const Plain node[] = {
      {"kelvra_node_load1", "1-minute load average.", num(s.Load1)},
      {"kelvra_node_load5", "5-minute load average.", num(s.Load5)},
      {"kelvra_node_load15", "15-minute load average.", num(s.Load15)},
      {"kelvra_node_memory_total_bytes", "Total system memory.", integer(s.MemoryTotalBytes)},
      {"kelvra_node_memory_available_bytes", "Memory available to new processes.", integer(s.MemoryFreeBytes)},
      {"kelvra_node_swap_total_bytes", "Total swap space; 0 on a node without swap.", integer(s.SwapTotalBytes)},
      {"kelvra_node_swap_free_bytes", "Swap space not in use.", integer(s.SwapFreeBytes)},
      {"kelvra_node_uptime_seconds", "Seconds since this machine booted.", num(s.UptimeSeconds)},
  };
  for (const Plain& p : node) {
    e.family(p.name, "gauge", p.help);
    e.sample(p.value);
  }
  e.each("kelvra_node_filesystem_size_bytes", "gauge", "Filesystem size.", "mount", s.Filesystems,
         [](const Filesystem& f) { return Pair{f.Mount, integer(f.SizeBytes)}; });
  e.each("kelvra_node_filesystem_free_bytes", "gauge", "Filesystem space available.", "mount", s.Filesystems,
         [](const Filesystem& f) { return Pair{f.Mount, integer(f.FreeBytes)}; });
  e.each("kelvra_node_filesystem_files", "gauge", "Inodes this filesystem has; 0 when it has no fixed inode table.",
         "mount", s.Filesystems, [](const Filesystem& f) { return Pair{f.Mount, integer(f.Files)}; });
  e.each("kelvra_node_filesystem_files_free", "gauge", "Inodes still available on this filesystem.", "mount",
         s.Filesystems, [](const Filesystem& f) { return Pair{f.Mount, integer(f.FilesFree)}; });
  e.each("kelvra_node_disk_read_bytes_total", "counter", "Bytes read from a block device since boot.", "device",
         s.Disks, [](const DiskIO& d) { return Pair{d.Device, integer(d.ReadBytes)}; });
  e.each("kelvra_node_disk_written_bytes_total", "counter", "Bytes written to a block device since boot.", "device",
         s.Disks, [](const DiskIO& d) { return Pair{d.Device, integer(d.WrittenBytes)}; });
  e.each("kelvra_node_disk_io_seconds_total", "counter",
         "Time a block device spent with at least one request in flight.", "device", s.Disks,
         [](const DiskIO& d) { return Pair{d.Device, num(d.IOSeconds)}; });
  e.each("kelvra_node_network_receive_bytes_total", "counter", "Bytes received on an interface since boot.",
         "interface", s.Networks, [](const NetworkIO& n) { return Pair{n.Interface, integer(n.ReceiveBytes)}; });
  e.each("kelvra_node_network_transmit_bytes_total", "counter", "Bytes sent on an interface since boot.",
         "interface", s.Networks, [](const NetworkIO& n) { return Pair{n.Interface, integer(n.TransmitBytes)}; });
  // A unit that is not up stays in the output with the value 0, so it can be told apart from a
  // unit that is not in the list.
  e.each("kelvra_service_up", "gauge", "1 when the managed unit is active.", "unit", s.Services,
         [](const Service& u) { return Pair{u.Unit, integer(u.Up)}; });
  // The outer loop runs over metrics and each() runs over accounts, so three accounts give three
  // adjacent samples per metric. The lambda refers to f, which is fine because each() uses it only
  // during the call.
  for (const AccountFamily& f : kAccountFamilies)
    e.each(f.name, f.type, f.help, "account", s.Accounts,
           [&f](const Account& a) { return Pair{a.Name, f.value(a)}; });
  e.each("kelvra_cert_expiry_seconds", "gauge", "Seconds until a domain's certificate expires.", "domain",
         s.Certificates, [](const Certificate& c) { return Pair{c.Domain, integer(c.ExpirySeconds)}; });
  e.each("kelvra_domain_requests_total", "counter",
         "HTTP requests served for a domain since statistics collection began.", "domain", s.Domains,
         [](const DomainTraffic& d) { return Pair{d.Domain, integer(d.Requests)}; });
  e.each("kelvra_domain_bytes_out_total", "counter", "Bytes sent to visitors of a domain.", "domain", s.Domains,
         [](const DomainTraffic& d) { return Pair{d.Domain, integer(d.BytesOut)}; });
  e.each("kelvra_domain_bytes_in_total", "counter",
         "Bytes received from visitors of a domain; 0 on a node whose access logs predate the request-size field.",
         "domain", s.Domains, [](const DomainTraffic& d) { return Pair{d.Domain, integer(d.BytesIn)}; });
  e.each("kelvra_mail_sent_total", "counter", "Messages sent from a local domain.", "domain", s.MailDomains,
         [](const MailTraffic& m) { return Pair{m.Domain, integer(m.Sent)}; });
  e.each("kelvra_mail_received_total", "counter", "Messages delivered to a local domain.", "domain", s.MailDomains,
         [](const MailTraffic& m) { return Pair{m.Domain, integer(m.Received)}; });
  e.each("kelvra_mail_rejected_total", "counter", "Messages refused at the door for a local domain.", "domain",
         s.MailDomains, [](const MailTraffic& m) { return Pair{m.Domain, integer(m.Rejected)}; });
  // Without queue data all three families are left out. Writing zeros instead would claim that the
  // queue is empty.
  if (s.MailQueue) {
    e.family("kelvra_mail_queue_size", "gauge", "Messages waiting in a Postfix queue.");
    // The label set is fixed: a queue missing from Sizes is reported as 0, and a name in Sizes
    // outside these five is not exposed.
    for (const char* q : {"incoming", "active", "deferred", "hold", "maildrop"}) {
      auto it = s.MailQueue->Sizes.find(q);
      // The typed zero gives both branches a common type that integer() accepts; a bare 0 could
      // leave the call ambiguous.
      e.sample("queue", q, integer(it == s.MailQueue->Sizes.end() ? int64_t{0} : it->second));
    }
    e.family("kelvra_mail_queue_oldest_seconds", "gauge",
             "How long the oldest message in the mail queue has been waiting; 0 when the queue is empty.");
    e.sample(num(s.MailQueue->OldestSeconds));
    e.family("kelvra_mail_queue_oldest_exact", "gauge",
             "1 when the age above was read from every queued message, 0 when it is a lower bound from a sample.");
    e.sample(integer(s.MailQueue->OldestExact));
  }
  // The guard also drops the HELP and TYPE lines on a node with no secondaries, which each() would
  // otherwise still write.
  if (!s.DNSSecondaries.empty()) {
    e.each("kelvra_dns_secondary_lag_seconds", "gauge",
           "How long a secondary nameserver has been serving an older SOA serial than this primary publishes. 0 when "
           "the serials agree.",
           "secondary", s.DNSSecondaries, [](const DNSSecondary& d) { return Pair{d.Host, num(d.LagSeconds)}; });
    e.each("kelvra_dns_secondary_zones_behind", "gauge",
           "Zones a secondary nameserver serves at an older serial, or does not serve at all.", "secondary",
           s.DNSSecondaries, [](const DNSSecondary& d) { return Pair{d.Host, integer(d.ZonesBehind)}; });
    e.each("kelvra_dns_secondary_up", "gauge",
           "1 when a secondary nameserver answered authoritatively for this primary's zones.", "secondary",
           s.DNSSecondaries, [](const DNSSecondary& d) { return Pair{d.Host, integer(d.Answered)}; });
  }
  e.family("kelvra_tasks_total", "gauge", "Tasks currently on disk, by state.");
  // The same rule as for the mail queues: these four states are always present, with 0 for one
  // that has no entry, and another state in the map would not show.
  for (const char* state : {"pending", "running", "done", "failed"}) {
    auto it = s.Tasks.find(state);
    e.sample("state", state, integer(it == s.Tasks.end() ? int64_t{0} : it->second));
  }
  e.family("kelvra_scrape_duration_seconds", "gauge", "Time the last collection took.");
  e.sample(num(s.ScrapeSeconds));
  // The member is moved explicitly because returning a member of a local object would otherwise
  // copy the whole text.
  return std::move(e.out);
}

// The one stored body of the process.
struct Endpoint {
  std::mutex mu;  // held for a whole request; guards body and at
  std::string body;
  // False until the first body is kept; while it is false, body and at mean nothing.
  bool stored = false;
  // The time read before the collection began, so a slow collection counts towards the age of the
  // body.
  base::Time at;
};

Endpoint& endpoint() {
  // Built on first use, and that initialisation is thread-safe. The handler and the test reset
  // reach the same object through here.
  static Endpoint e;
  return e;
}

}  // namespace

// Renders everything first and then calls w exactly once, returning its error. The view points
// into a temporary string that ends with this call, so w must copy what it wants to keep.
base::Error Write(const std::function<base::Error(std::string_view)>& w, const Snapshot& s) { return w(render(s)); }

HandlerSeams& handlerSeams() {
  // Returned by reference so that the clock and the collector can be replaced. The handler looks
  // them up on each request, so a replacement also reaches handlers that already exist.
  static HandlerSeams seams{.now = [] { return base::Time::Now().UTC(); }, .collect = Collect};
  return seams;
}

// Makes the next request collect again. The old time may stay, since the handler tests stored
// before it looks at the age.
void resetHandlerForTesting() {
  std::lock_guard l(endpoint().mu);
  endpoint().stored = false;
  endpoint().body.clear();
}

// Serves the stored body and collects a new one when it is too old. The handler keeps the store
// pointer without owning it, so the store must outlive the handler. Handlers made by separate
// calls share the one stored body.
http::Handler Handler(const task::Store* store, std::string version) {
  return [store, version = std::move(version)](http::Request&, http::ResponseWriter& w) {
    Endpoint& ep = endpoint();
    // Requests take turns here. If several arrive when the body is stale, the first collects while
    // the others wait, and they then find a fresh body.
    std::lock_guard l(ep.mu);
    const base::Time now = handlerSeams().now();
    // A body aged exactly 15 seconds is still served; anything older is collected again. For a
    // body stored at 100 s, a request at 115 s reuses it and one at 116 s does not.
    if (!ep.stored || now.Sub(ep.at) > base::Duration(15 * base::Duration::Second)) {
      std::string text;
      base::Error err = Write(
          [&text](std::string_view rendered) {
            text.assign(rendered);
            return base::Error();
          },
          handlerSeams().collect(store, version));
      if (err) {
        http::Error(w, err.Message(), 500);
        return;
      }
      // The shared fields change only after Write has succeeded, so a failed attempt leaves the
      // earlier body and its time as they were.
      ep.body = std::move(text);
      ep.at = now;
      ep.stored = true;
    }
    // Version 0.0.4 names the Prometheus text format that render produces. The header is set
    // before the status line is sent.
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(ep.body);
  };
}

}  // namespace kelvra::telemetry::metrics
