// Test-bed operations for the sign-on tests in the daemon test bed: write a
// ticket as an issuing operation would, render the sign-on endpoints,
// configure one application in a release directory the test laid out, and
// run the web applications' convergence.
// Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>
#include <ctime>
#include <map>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "state/node.hpp"
#include "webapps/configure.hpp"
#include "webapps/converge.hpp"
#include "webapps/endpoints.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

namespace {

// Input for a ticket written without going through an issuing operation, so a test can choose its
// age, id and address.
struct TicketParams {
  // The word "phpmyadmin" picks that application's ticket directory; any other text picks the
  // webmail one.
  std::string Dir;
  std::string Fields;  // a JSON object of texts
  std::string IP;
  int64_t Age = 0;  // seconds the ticket is written in the past
  std::string ID;   // the ticket's id in place of a random one
  bool Audit = false;
};
KV_RECORD(TicketParams, KV_FIELD(Dir, R"(json:"dir" cli:"dir" doc:"webmail or phpmyadmin")"),
          KV_FIELD(Fields, R"(json:"fields" cli:"fields" doc:"The ticket's fields as a JSON object")"),
          KV_FIELD(IP, R"(json:"ip" cli:"ip" doc:"The client address")"),
          KV_FIELD(Age, R"(json:"age" cli:"age" default:"0" doc:"Seconds in the past")"),
          KV_FIELD(ID, R"(json:"id,omitempty" cli:"id" doc:"The ticket id, 32 hex digits")"),
          KV_FIELD(Audit, R"(json:"audit,omitempty" cli:"audit" doc:"Append the audit line of an issue too")"));

struct Done {
  std::string Result;
};
KV_RECORD(Done, KV_FIELD(Result, R"(json:"result")"));

// Follows the steps of an issue: parse the fields, make a ticket, write it, then add the audit
// line if asked. The answer is the ticket's text, which the test can present at a sign-on
// endpoint.
base::Result<Done> writeTestTicket(opreg::Ctx&, const TicketParams& p) {
  std::map<std::string, std::string> fields;
  // Empty fields are skipped, since an empty text is not valid JSON; the ticket then carries an
  // empty map.
  if (!p.Fields.empty())
    if (auto ok = base::UnmarshalJSON(p.Fields, fields); !ok) return base::Fail(ok.error());
  auto t = newTicket();
  if (!t) return base::Fail(t.error());
  if (!p.ID.empty()) {
    // The text starts with the id, so the new id goes in front of what follows the old one. This
    // has to run before the id is replaced, because it cuts by the old id's length: with a
    // 32-digit id, everything from position 32 on is kept.
    t->Text = p.ID + t->Text.substr(t->ID.size());
    t->ID = p.ID;
  }
  std::string dir(p.Dir == "phpmyadmin" ? kPMATickets : kWebmailTickets);
  // The issue time is now less the age: at 1700000000 an age of 600 writes 1699999400. A negative
  // age would put it in the future. The address goes through validClientIP here and in the audit
  // line, so both hold the same form.
  if (base::Error e = writeTicket(paths::At(dir), *t, fields, validClientIP(p.IP),
                                  static_cast<int64_t>(::time(nullptr)) - p.Age))
    return base::Fail(e);
  // Reached only once the ticket is written, so a failed write leaves no audit line. The app is
  // recorded as given in Dir.
  if (p.Audit) ssoAudit({{"event", "issued"}, {"app", p.Dir}, {"client_ip", validClientIP(p.IP)}});
  return Done{t->Text};
}

// Shared by the two operations that take no input; neither of them reads Note.
struct NoParams {
  std::string Note;
};
KV_RECORD(NoParams, KV_FIELD(Note, R"(json:"note,omitempty" cli:"note" doc:"Free text, ignored")"));

// Renders from the node record on disk, so a test has to save its settings before the call.
base::Result<Done> renderEndpoints(opreg::Ctx& ctx, const NoParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Done ahead of the rendering; if the user cannot be ensured, no endpoint is rendered.
  if (base::Error e = ensureWebappsUser()) return base::Fail(e);
  if (base::Error e = renderSignonEndpoints(ctx, *node)) return base::Fail(e);
  return Done{"rendered"};
}

struct ConfigureParams {
  std::string App;
};
KV_RECORD(ConfigureParams, KV_FIELD(App, R"(json:"app" cli:"app" doc:"roundcube, snappymail or phpmyadmin")"));

// Configures a single application without the rest of the convergence. The release directory has
// to be there already, laid out by the test.
base::Result<Done> configureApp(opreg::Ctx& ctx, const ConfigureParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error e = ensureWebappsUser()) return base::Fail(e);
  // Only "phpmyadmin" is told apart here; any other name, known or not, is passed to
  // configureWebmail as it is.
  base::Error e = p.App == "phpmyadmin" ? configurePMA(ctx, *node) : configureWebmail(ctx, *node, p.App);
  if (e) return base::Fail(e);
  return Done{"configured"};
}

// The node-wide reconcile's web applications step, its warnings on
// standard error.
base::Result<Done> converge(opreg::Ctx& ctx, const NoParams&) {
  // Unlike the two operations above, this one does not ensure the user itself but goes straight to
  // the reconcile step.
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error e = reconcileWebapps(ctx, *node)) return base::Fail(e);
  return Done{"converged"};
}

// All four operations are marked as mutating, since each writes to the node's files.
void registerWebappsTestOps() {
  // A variable set to an empty text counts as unset. The null test comes first because getenv
  // returns null for a missing variable.
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<TicketParams, Done>({.Name = "testbed.webapps.ticket", .Summary = "Write a sign-on ticket",
                                       .Method = "POST", .Path = "/v1/testbed/webapps/ticket",
                                       .CLI = "testbed webapps-ticket", .Mutates = true},
                                      writeTestTicket);
  opreg::Register<NoParams, Done>({.Name = "testbed.webapps.endpoints", .Summary = "Render the sign-on endpoints",
                                   .Method = "POST", .Path = "/v1/testbed/webapps/endpoints",
                                   .CLI = "testbed webapps-endpoints", .Mutates = true},
                                  renderEndpoints);
  opreg::Register<NoParams, Done>({.Name = "testbed.webapps.converge", .Summary = "Converge the web applications",
                                   .Method = "POST", .Path = "/v1/testbed/webapps/converge",
                                   .CLI = "testbed webapps-converge", .Mutates = true},
                                  converge);
  opreg::Register<ConfigureParams, Done>({.Name = "testbed.webapps.configure",
                                          .Summary = "Configure one web application", .Method = "POST",
                                          .Path = "/v1/testbed/webapps/configure", .CLI = "testbed webapps-configure",
                                          .Mutates = true},
                                         configureApp);
}

// Constructing this object hands the function over for registration; nothing else here calls it.
// It must stay below the function it names.
const opreg::TestbedRegistration reg("webapps", registerWebappsTestOps);

}  // namespace

}  // namespace kelvra::webapps
