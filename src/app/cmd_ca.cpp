/*
 * Turns the words after `kelvctl ca` into calls on a certificate authority kept in a directory.
 * cmdCA picks a handler by the first word, or the first two for token. A handler adds its own
 * flags to a Flags object, parses them, and then opens the authority; parsing must come first
 * because --dir says which one to open. init creates the authority instead of opening it. What the
 * commands share is that directory, not anything in memory, and an error that stops a command is
 * returned to the caller rather than printed.
 */
#include "app/cmd_ca.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "app/output.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "ca/ca.hpp"
#include "ca/files.hpp"
#include "caserve/service.hpp"
#include "cli/flag.hpp"
#include "opreg/ctx.hpp"
#include "sys/host.hpp"

namespace kelvra::app {

namespace {

// Starting value of --dir in every subcommand, so init and the later commands meet in the same
// place when the flag is left out.
constexpr const char* kDefaultDir = "/var/lib/kelvra/ca";
constexpr const char* kDefaultFragment = "/etc/kelvra/ca-firewall/allow.nft";

// A name as the listings print it: as it is when it is plain printable
// ASCII, else quoted with every other character escaped, so no name forges
// a row, hides a character or passes for another in a look-alike script.
std::string shownName(const std::string& name) {
  // The bytes are read as unsigned, so those of a UTF-8 sequence compare as 0x80 and above instead
  // of negative. A space passes, while a tab or DEL makes the whole name quoted.
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f) return base::QuoteToASCII(name);
  return name;
}

// "2006-01-02 15:04" in UTC.
std::string minuteUTC(base::Time t) {
  // Works on the by-value copy. The result is 16 characters for a four-digit year, which fits the
  // 20-wide time columns of the listings.
  t = t.UTC();
  return base::Sprintf("%04d-%02d-%02d %02d:%02d", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute());
}

// A repeatable list flag: each occurrence splits at commas and appends the
// trimmed pieces that are not empty.
class multiFlag : public cli::FlagValue {
 public:
  // Borrows the caller's vector, which must stay alive for as long as the flag is parsed or shown.
  explicit multiFlag(std::vector<std::string>* v) : v_(v) {}
  // Joined by bare commas, the form that Set splits again.
  std::string String() const override {
    std::string s;
    for (size_t i = 0; i < v_->size(); ++i) s += (i ? "," : "") + (*v_)[i];
    return s;
  }
  // Appends and never clears, so "--address a,b --address c" collects a, b, c. It accepts any text
  // and keeps repeats; judging the pieces is left to the code that uses the list.
  base::Error Set(std::string_view text) override {
    size_t start = 0;
    // The <= admits the last piece: for "a, ,b" start runs 0, 2, 4, then 6, past the length of 5.
    // The middle piece is blank after trimming and is skipped.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string_view piece = text.substr(start, comma - start);
      while (!piece.empty() && isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      if (!piece.empty()) v_->emplace_back(piece);
      start = comma + 1;
    }
    return {};
  }

 private:
  std::vector<std::string>* v_;
};

// A subcommand's flag set with --dir, parsed the mixed way.
struct Flags {
  // Callers add their own flags to fs between construction and Parse; a flag added later would
  // miss the words.
  explicit Flags(const std::string& name) : fs(name) { dir = fs.String("dir", kDefaultDir, "CA directory"); }
  // Hands back only the error. Positional words are dropped, as these subcommands take their input
  // through flags.
  base::Error Parse(const std::vector<std::string>& words) {
    auto rest = cli::ParseMixed(fs, words);
    return rest ? base::Error() : rest.error();
  }
  cli::FlagSet fs;
  std::string* dir;
};

// Call only after Parse, since until then *f.dir is still the default. The caller owns the
// authority it gets.
base::Result<std::unique_ptr<ca::CA>> open(const Flags& f) { return ca::CA::Open(*f.dir); }

// Who runs the command, for the revocation ledger.
std::string actorName() {
  // SUDO_USER comes first because under sudo the other variables usually say root. Unset, empty
  // and root values fall through to the next: SUDO_USER=ops gives "ops@console", and root
  // everywhere gives plain "console".
  for (const char* var : {"SUDO_USER", "USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v && *v && std::string_view(v) != "root") return std::string(v) + "@console";
  }
  return "console";
}

base::Error caInit(const std::vector<std::string>& words) {
  Flags f("ca init");
  auto* cn = f.fs.String("cn", "Kelvra Root", "common name of the root certificate");
  if (auto e = f.Parse(words)) return e;
  // Init rather than open: this is the one handler that does not need an existing authority.
  auto c = ca::CA::Init(*f.dir, *cn);
  if (!c) return c.error();
  std::string fp = (*c)->Fingerprint();
  out(base::Sprintf("[kelvra] CA ready in %s\n", *f.dir));
  out(base::Sprintf("  subject      %s\n", (*c)->Cert().GetNames().common_name));
  out(base::Sprintf("  expires      %s\n", base::Time::Unix((*c)->Cert().NotAfter()).RFC3339()));
  out(base::Sprintf("  fingerprint  %s\n", fp));
  // The first 16 characters of the fingerprint printed just above.
  out(base::Sprintf("  pinned as    %s\n", fp.substr(0, 16)));
  return {};
}

base::Error caTokenNew(const std::vector<std::string>& words) {
  Flags f("ca token new");
  auto* node = f.fs.String("node", "", "node name the token is bound to (single label, e.g. web1)");
  auto* ttl = f.fs.Duration("ttl", base::Duration(base::Duration::Hour), "how long the token stays valid");
  if (auto e = f.Parse(words)) return e;
  if (node->empty()) return base::New("a node name is required: kelvctl ca token new --node <name>");
  auto c = open(f);
  if (!c) return c.error();
  auto tok = (*c)->NewToken(*node, *ttl);
  if (!tok) return tok.error();
  // The token goes to standard output alone and the hint below to standard error, so a script can
  // capture the token with nothing around it.
  out(*tok + "\n");
  errOut(base::Sprintf("valid for %s \u2014 join with: kelvctl agent join <ca-host> --token %s\n", ttl->String(), *tok));
  return {};
}

base::Error caTokenRevoke(const std::vector<std::string>& words) {
  Flags f("ca token revoke");
  auto* node = f.fs.String("node", "", "node name whose outstanding tokens are withdrawn");
  if (auto e = f.Parse(words)) return e;
  if (node->empty()) return base::New("a node name is required: kelvctl ca token revoke --node <name>");
  auto c = open(f);
  if (!c) return c.error();
  auto n = (*c)->RevokeTokens(*node);
  if (!n) return n.error();
  // The count is printed as it comes, and zero is not treated as an error.
  out(base::Sprintf("[kelvra] revoked %d outstanding join token(s) for %s\n", *n, *node));
  return {};
}

// Each check on the flags comes before the signing, so a refused name or role leaves no
// certificate issued.
base::Error caIssueClient(const std::vector<std::string>& words) {
  Flags f("ca issue-client");
  auto* cn = f.fs.String("cn", "", "common name, e.g. panel.example.com");
  auto* ou = f.fs.String("ou", "admin", "role: admin or metrics");
  // The output directory, not to be confused with f.dir, which is the authority's own.
  auto* dir = f.fs.String("out", ".", "directory to write <cn>.crt, <cn>.key and ca.crt into");
  if (auto e = f.Parse(words)) return e;
  // The name test further down relies on this one: front() on an empty string is undefined.
  if (cn->empty()) return base::New("a common name is required: kelvctl ca issue-client --cn <name> --ou admin");
  if (*ou != "admin" && *ou != "metrics") return base::Errorf("invalid role %q (admin or metrics)", *ou);
  // The name becomes two file names in --out.
  if (cn->find('/') != std::string::npos || cn->find('\0') != std::string::npos || cn->front() == '.')
    return base::Errorf("invalid common name %q: it names files, so it may not hold \"/\" or begin with \".\"", *cn);
  auto c = open(f);
  if (!c) return c.error();
  auto issued = (*c)->IssueClient(*cn, *ou);
  if (!issued) return issued.error();
  // Owner-only mode, because a private key is about to be written there.
  if (auto r = ca::MakeDirs(*dir, 0700); !r) return r.error();
  // issued holds the certificate first and the key second. The table stores pointers, not copies,
  // so issued and c must outlive the loop. The key leads, so the certificate is written only once
  // its key has been.
  const std::pair<std::string, const std::string*> files[] = {
      {*cn + ".key", &issued->second}, {*cn + ".crt", &issued->first}, {"ca.crt", &(*c)->CertPEM()}};
  for (const auto& [name, data] : files) {
    // Only the private key is restricted to its owner; the two certificates are public material.
    // The test looks at the end of the name, so a common name such as "x.key" still gives
    // "x.key.crt" mode 0644.
    mode_t mode = name.ends_with(".key") ? 0600 : 0644;
    if (auto r = ca::WriteFileAtomic(*dir + "/" + name, *data, mode); !r) return r.error();
  }
  out(base::Sprintf("[kelvra] client certificate for %s (OU=%s) written to %s\n", *cn, *ou, *dir));
  // Worked out from the clock as 20 times 24 hours from now, not read from the certificate.
  out(base::Sprintf("  renew before %s\n", base::Time::Now().UTC().Add(base::Duration(20 * 24 * base::Duration::Hour)).RFC3339()));
  return {};
}

// Records the revocation first, then withdraws what the machine held, and last reads the list back
// for the report. A failure in the first step stops the others.
base::Error caRevoke(const std::vector<std::string>& words) {
  Flags f("ca revoke");
  auto* node = f.fs.String("node", "", "revoke every certificate signed for this node (single label, e.g. web1)");
  auto* serial = f.fs.String("serial", "", "revoke this certificate serial (hexadecimal)");
  auto* cn = f.fs.String("cn", "", "the machine's full common name \u2014 exact, and what to use when a label is ambiguous");
  auto* reason = f.fs.String("reason", "", "why, in a sentence: it is what the next operator reads");
  if (auto e = f.Parse(words)) return e;
  // One of the three is enough. All of them are passed to Revoke, with those left out as empty
  // strings.
  if (node->empty() && serial->empty() && cn->empty())
    return base::New("name a machine or a serial: kelvctl ca revoke --cn web1.example.com --reason \"...\"");
  if (reason->empty()) return base::New("a revocation needs --reason: it is what the next operator reads");
  auto c = open(f);
  if (!c) return c.error();
  // The names found by actorName go with the reason, so the record says who revoked as well as
  // why.
  auto revoked = (*c)->Revoke(*node, *serial, *cn, *reason, actorName(), "");
  if (!revoked) return revoked.error();
  // Skipped when only --serial is given: a serial picks out one certificate, while --node and --cn
  // name a machine.
  if (!node->empty() || !cn->empty()) caserve::WithdrawRevoked(**c, *revoked);
  for (const auto& r : *revoked)
    out(base::Sprintf("[kelvra] revoked %s (serial %s, expires %s)\n", r.CommonName, r.Serial, r.NotAfter.UTC().RFC3339()));
  // Read after the revocation, so the count and generation printed include it.
  auto deny = (*c)->Denylist();
  if (!deny) return deny.error();
  out(base::Sprintf("[kelvra] the revocation list now holds %d serial(s), generation %s\n", deny->Serials.size(),
                    deny->Generation));
  // Advice, so it goes to standard error and standard output keeps only the results. This command
  // itself sends the list to no node.
  errOut("the panel distributes this to every node it can reach; without a panel, write the serials into "
         "/etc/kelvra/agent/revoked per node\n");
  return {};
}

base::Error caRevoked(const std::vector<std::string>& words) {
  Flags f("ca revoked");
  if (auto e = f.Parse(words)) return e;
  auto c = open(f);
  if (!c) return c.error();
  auto deny = (*c)->Denylist();
  if (!deny) return deny.error();
  // An empty list is an ordinary answer and counts as success.
  if (deny->Records.empty()) {
    out("no certificate is revoked\n");
    return {};
  }
  // The widths here must match those of the row format below, or the columns drift apart.
  std::string text = base::Sprintf("%-34s %-28s %-20s %s\n", "serial", "common name", "revoked", "reason");
  for (const auto& r : deny->Records)
    text += base::Sprintf("%-34s %-28s %-20s %s\n", r.Serial, shownName(r.CommonName), minuteUTC(r.RevokedAt), r.Reason);
  text += base::Sprintf("\ngeneration %s (%d serial(s))\n", deny->Generation, deny->Serials.size());
  out(text);
  return {};
}

base::Error caIssued(const std::vector<std::string>& words) {
  Flags f("ca issued");
  if (auto e = f.Parse(words)) return e;
  auto c = open(f);
  if (!c) return c.error();
  auto issued = (*c)->Issued();
  if (!issued) return issued.error();
  // Tested before the header is built, so an empty ledger gives one sentence and not a table
  // without rows.
  if (issued->empty()) {
    out("this authority has signed nothing since it started keeping a ledger\n");
    return {};
  }
  std::string text = base::Sprintf("%-34s %-28s %-8s %-20s %s\n", "serial", "common name", "role", "expires", "state");
  for (const auto& r : *issued) {
    // Speaks of revocation only. A certificate past its date still reads "valid" here, and the
    // expires column is what shows its age.
    std::string state = r.RevokedAt.IsZero() ? std::string("valid") : "revoked: " + r.Reason;
    text += base::Sprintf("%-34s %-28s %-8s %-20s %s\n", r.Serial, shownName(r.CommonName), shownName(r.OU),
                          minuteUTC(r.NotAfter), state);
  }
  out(text);
  return {};
}

base::Error caServe(const std::vector<std::string>& words) {
  Flags f("ca serve");
  auto* listen = f.fs.String("listen", ":9443", "listen address");
  auto* host = f.fs.String("host", "", "the name nodes reach this CA by (default: this machine's hostname)");
  if (auto e = f.Parse(words)) return e;
  auto c = open(f);
  if (!c) return c.error();
  if (host->empty()) {
    // One byte less than the buffer is offered and the buffer starts zeroed, so the name ends in a
    // zero byte even if it was cut short.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return base::Errorf("hostname: %v", base::New(strerror(errno)));
    *host = buf;
  }
  // The authority is passed by reference and stays owned by c, which lives until Serve returns.
  return caserve::Serve(**c, *listen, *host);
}

// One flag set serves all five actions, so a flag that an action does not use is still accepted.
// The steps before the action are the same for each: parse, open, check the word, check for root.
base::Error caFirewall(const std::vector<std::string>& words) {
  if (words.empty()) return base::New(caUsage());
  const std::string& word = words[0];
  Flags f("ca firewall " + word);
  auto* fragment = f.fs.String("fragment", kDefaultFragment, "the nft fragment the ruleset includes (on)");
  auto* name = f.fs.String("name", "", "the server, by its full name (admit, forget)");
  std::vector<std::string> addresses;
  // The flag set owns the multiFlag, but the pieces land in the local vector, which the actions
  // below read.
  f.fs.Var(std::make_unique<multiFlag>(&addresses), "address",
           "an address the server connects from; repeatable (admit, forget)");
  // Leaves out the action word itself; words is known not to be empty here.
  if (auto e = f.Parse({words.begin() + 1, words.end()})) return e;
  auto opened = open(f);
  if (!opened) return opened.error();
  ca::CA& c = **opened;
  // Every other word is turned away here. That is what lets the code after admit treat whatever
  // remains as forget, so a new action must be added to this list and handled before that point.
  if (word != "show" && word != "on" && word != "off" && word != "admit" && word != "forget")
    return base::Errorf("unknown subcommand: ca firewall %s\n\n%s", word, caUsage());
  // show only reads, so it works without root; the other four change the setting or the
  // admissions.
  if (word != "show")
    if (auto e = sys::RequireRoot()) return e;

  if (word == "show") {
    auto frag = c.FirewallFragment();
    // Tested before the value is used, because an error holds no fragment. It is printed instead
    // of returned, so the admissions below are still listed.
    if (!frag) out(base::Sprintf("firewall   UNREADABLE \u2014 every invitation is refused: %v\n", frag.error()));
    else if (frag->empty()) out("firewall   off\n");
    else out(base::Sprintf("firewall   on (%s)\n", *frag));
    auto list = c.Admissions();
    if (!list) return list.error();
    if (list->empty()) {
      out("\nno server is admitted\n");
      return {};
    }
    // The last column gives an expiry only for an entry that is still pending; the others read "in
    // the fleet".
    std::string text = base::Sprintf("\n%-32s %-40s %-12s %s\n", "server", "address", "source", "until");
    for (const auto& a : *list)
      text += base::Sprintf("%-32s %-40s %-12s %s\n", a.Name, a.Address, a.Source,
                            a.Pending() ? a.Expires : std::string("in the fleet"));
    out(text);
    return {};
  }
  if (word == "on") {
    // The success line is printed only after SetFirewall has returned without error.
    if (auto r = c.SetFirewall(*fragment); !r) return r.error();
    out(base::Sprintf("[kelvra] firewall on: %s, loaded\n", *fragment));
    return {};
  }
  if (word == "off") {
    if (auto r = c.SetFirewall(""); !r) return r.error();
    out("[kelvra] firewall off, as a decision: only do this when this machine's ruleset or a firewall in front of "
        "it limits port 9443 to your servers\n");
    return {};
  }
  if (word == "admit") {
    if (name->empty() || addresses.empty())
      return base::New(
          "name the server and at least one address: kelvctl ca firewall admit --name web1.example.com --address "
          "192.0.2.10");
    // All addresses go over in one call, unlike forget, which handles them one at a time.
    if (auto r = c.Admit(*name, addresses, base::Time(), "console"); !r) return r.error();
    std::string joined;
    for (size_t i = 0; i < addresses.size(); ++i) joined += (i ? ", " : "") + addresses[i];
    out(base::Sprintf("[kelvra] %s may reach the certificate service from %s\n", *name, joined));
    return {};
  }
  // forget
  if (name->empty() == addresses.empty())
    return base::New("name a server or an address, not both: kelvctl ca firewall forget --address 192.0.2.10");
  // Exactly one of name and addresses is set by now: the comparison above is true when both are
  // empty and also when both are given, and refuses each case.
  int removed = 0;
  if (!name->empty()) {
    auto n = c.Withdraw(*name, false);
    if (!n) return n.error();
    removed = *n;
  } else {
    // The first error ends the command, and the addresses after it are not tried.
    for (const auto& a : addresses) {
      auto n = c.Forget(a);
      if (!n) return n.error();
      // Sums the counts, since one address may account for more than one admission.
      removed += *n;
    }
  }
  out(base::Sprintf("[kelvra] removed %d admission(s)\n", removed));
  return {};
}

}  // namespace

// Shown when words are missing or unknown. The 1h and :9443 repeat defaults set in caTokenNew and
// caServe, so they have to change together.
std::string caUsage() {
  return "usage:\n"
         "  kelvctl ca init --cn \"Kelvra Root\" [--dir <path>]\n"
         "  kelvctl ca token new --node <name> [--ttl 1h]\n"
         "  kelvctl ca token revoke --node <name>\n"
         "  kelvctl ca issue-client --cn <name> --ou admin|metrics [--out <dir>]\n"
         "  kelvctl ca revoke (--cn <fqdn> | --node <label> | --serial <hex>) --reason <why>\n"
         "  kelvctl ca revoked\n"
         "  kelvctl ca issued\n"
         "  kelvctl ca serve [--listen :9443] [--host <fqdn>]\n"
         "  kelvctl ca firewall show\n"
         "  kelvctl ca firewall on [--fragment /etc/kelvra/ca-allow.nft]\n"
         "  kelvctl ca firewall off\n"
         "  kelvctl ca firewall admit --name <server> --address <ip> [--address <ip>\u2026]\n"
         "  kelvctl ca firewall forget (--name <server> | --address <ip>)";
}

base::Error cmdCA(const std::vector<std::string>& args) {
  if (args.empty()) return base::New(caUsage());
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // token takes a second word, so it is handled before the single-word commands, and that word is
  // removed as well before the flags are parsed.
  if (word == "token") {
    if (rest.empty()) return base::New(caUsage());
    const std::vector<std::string> after(rest.begin() + 1, rest.end());
    if (rest[0] == "new") return caTokenNew(after);
    if (rest[0] == "revoke") return caTokenRevoke(after);
    return base::New(caUsage());
  }
  if (word == "init") return caInit(rest);
  if (word == "issue-client") return caIssueClient(rest);
  if (word == "revoke") return caRevoke(rest);
  if (word == "revoked") return caRevoked(rest);
  if (word == "issued") return caIssued(rest);
  if (word == "serve") return caServe(rest);
  if (word == "firewall") return caFirewall(rest);
  // Names the word it did not know before the usage text; an unknown word after token gets the
  // usage alone.
  return base::Errorf("unknown subcommand: ca %s\n\n%s", word, caUsage());
}

}  // namespace kelvra::app
