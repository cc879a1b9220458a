/*
 * Orders certificates from an ACME CA and decides when one is due for renewal. An order goes to
 * the primary CA first and moves to a fallback only when the error is one that another CA might
 * not give. Within one CA, an order refused over its reference to the old certificate is tried
 * once more without it. The planner looks at the certificate's remaining life first and asks the
 * CA only if that leaves the question open. It keeps its client and what it learned about the CA
 * between calls, so one planner can serve many certificates.
 */
#include "ssl/order.hpp"

#include <random>

#include "base/fmt.hpp"
#include "ssl/store.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

constexpr int64_t kDay = 24 * base::Duration::Hour;
// The cap on the local renewal window, reached by lifetimes of 90 days and up.
constexpr base::Duration kMaxWindow = base::Duration(30 * kDay);
// A longer link is left out of the note, not cut short.
constexpr size_t kMaxExplanationURL = 512;
// The figure of the schedule's two log lines, whatever a certificate's window.
constexpr int kScheduleDays = 30;

base::Time notAfter(const ca::Certificate& cert) { return base::Time::Unix(cert.NotAfter()); }

// Draws from 0 up to but not including 1. Each thread seeds its own generator once, so no lock is
// needed.
double uniformDraw() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// Finds the ID by which a new order can name the certificate it replaces, or gives an empty string
// to order without one. The lookup serves as a test: an ID is used only if this CA answers for it,
// since the certificate on disk may come from another. A CA with no renewal information at all is
// passed over without a log line.
std::string ariCertID(opreg::Ctx& ctx, acme::Client& client, const std::optional<ca::Certificate>& onDisk,
                      const acmeProfile& profile) {
  if (!onDisk) return {};
  auto id = acme::ARICertID(*onDisk);
  if (!id) return {};
  auto info = client.GetRenewalInfo(*id);
  if (info) return *id;
  if (!base::As<acme::NoRenewalInfoError>(info.error()))
    ctx.Logf("%s does not recognise the current certificate as one of its own; ordering without an ARI reference",
             profile.Label);
  return {};
}

// Recognises the refusal in both its forms: the dedicated error type, or an ACME problem of that
// type anywhere in the chain of wrapped errors.
bool alreadyReplaced(const base::Error& err) {
  if (base::As<acme::AlreadyReplacedError>(err)) return true;
  for (base::Error e = err; e; e = e.Unwrap())
    if (auto* p = dynamic_cast<const acme::ProblemError*>(e.get()); p && p->Type == acme::kErrAlreadyReplaced)
      return true;
  return false;
}

// A third of the lifetime, capped at 30 days: 90 days give 30, 6 days give 2, and 365 days would
// give over 121 and are cut to 30. Dates that are equal or reversed get the cap.
base::Duration fallbackWindow(const ca::Certificate& cert) {
  int64_t lifetime = cert.NotAfter() - cert.NotBefore();
  if (lifetime <= 0) return kMaxWindow;
  base::Duration third(lifetime * base::Duration::Second / 3);
  return third.ns >= kMaxWindow.ns ? kMaxWindow : third;
}

base::Result<certResource> obtainFrom(opreg::Ctx& ctx, const state::NodeState& node, const acmeProfile& profile,
                                      const std::vector<std::string>& names, challengeKind kind, bool skipPropagation,
                                      const std::optional<ca::Certificate>& onDisk, const std::string& nameForMsgs) {
  (void)nameForMsgs;
  auto client = acmeClient(ctx, node, kind, skipPropagation, profile);
  if (!client) return base::Fail(client.error());
  acme::Client& c = *(*client)->Client;
  std::string replaces = ariCertID(ctx, c, onDisk, profile);
  if (!replaces.empty()) ctx.Logf("this order replaces the certificate on disk (ARI %s)", replaces);
  auto issued = c.Obtain(names, replaces);
  if (!issued && !replaces.empty() && dynamic_cast<const acme::ProblemError*>(issued.error().get())) {
    // The problem came back as it stands, not from inside an authorization:
    // the CA refused the order itself, most likely over its reference.
    if (alreadyReplaced(issued.error()))
      ctx.Logf("%s already counts that certificate as replaced; re-ordering without the ARI reference", profile.Label);
    else
      ctx.Logf("%s refused the order over the certificate it names (%v); re-ordering without the ARI reference",
               profile.Label, issued.error());
    issued = c.Obtain(names);
  }
  if (!issued) return base::Fail(issued.error());
  // Leaf first, then its chain, in one PEM text.
  return certResource{issued->CertPEM + issued->ChainPEM, issued->KeyPEM, issued->CertURL};
}

// The outcome holds either a certificate and a null error, or no certificate and an error. Its
// profile names the CA that issued or, on failure, the one asked last.
orderOutcome obtainCertificate(opreg::Ctx& ctx, const state::NodeState& node, bool staging,
                               const std::vector<std::string>& names, challengeKind kind, bool skipPropagation,
                               const std::optional<ca::Certificate>& onDisk, const std::string& nameForMsgs) {
  acmeProfile primary = primaryProfile(node, staging);
  auto got = obtainFrom(ctx, node, primary, names, kind, skipPropagation, onDisk, nameForMsgs);
  if (got) return {std::move(*got), primary, nullptr};
  base::Error err = got.error();
  std::optional<acmeProfile> fallback = fallbackProfile(node, staging);
  if (fallback && retryableAtAnotherCA(err)) {
    ctx.Warnf("[kelvra] %s could not issue for %s (%v).\n"
              "         This is a rate limit or an outage rather than a problem with the names,\n"
              "         so the same order goes to %s.\n",
              primary.Label, nameForMsgs, err, fallback->Label);
    auto second = obtainFrom(ctx, node, *fallback, names, kind, skipPropagation, onDisk, nameForMsgs);
    // The first CA's error is wrapped and the second's is added as text, so code that inspects the
    // chain finds the original cause.
    if (!second)
      return {std::nullopt, *fallback,
              base::Errorf("%s: %w; %s could not stand in either: %v", primary.Label, err, fallback->Label,
                           second.error())};
    ctx.Logf("%s issued the certificate for %s while %s was unavailable", fallback->Label, nameForMsgs, primary.Label);
    return {std::move(*second), *fallback, nullptr};
  }
  return {std::nullopt, primary, base::MakeError<caFailure>(primary, err)};
}

// Picks a point within the window in proportion to u: from 10:00 to 12:00, a draw of 0.25 gives
// 10:30. An empty or reversed window gives its start.
base::Time ariMoment(const acme::RenewalInfo& info, double u) {
  if (!info.WindowEnd.After(info.WindowStart)) return info.WindowStart;
  base::Duration span = info.WindowEnd.Sub(info.WindowStart);
  return info.WindowStart.Add(base::Duration(static_cast<int64_t>(static_cast<double>(span.ns) * u)));
}

ariPlanner::ariPlanner(opreg::Ctx& ctx, state::NodeState node) : Uniform(uniformDraw), ctx_(ctx), node_(std::move(node)) {}
ariPlanner::~ariPlanner() = default;

// Stays "ari" once any lookup has succeeded. Before the first attempt to reach the CA it is empty,
// as it is when every certificate was settled without asking.
std::string ariPlanner::Source() const {
  if (announced_) return "ari";
  if (tried_) return "schedule";
  return {};
}

// Builds the client on first use. The flag is set before the attempt, so a failure is logged once
// and later calls get null without trying again.
acme::Client* ariPlanner::acmeClient() {
  if (!tried_) {
    tried_ = true;
    profile_ = primaryProfile(node_, false);
    auto c = ssl::acmeClient(ctx_, node_, challengeKind::None, false, profile_);
    if (c)
      client_ = std::move(*c);
    else
      ctx_.Logf("renewal information is unavailable (%v); using the %d-day schedule", textfmt::shortErr(c.error()),
                kScheduleDays);
  }
  return client_ ? &*client_->Client : nullptr;
}

std::optional<acme::RenewalInfo> ariPlanner::renewalInfo(const ca::Certificate& cert) {
  acme::Client* c = acmeClient();
  if (!c) return std::nullopt;
  // A directory without renewalInfo says so whatever the certificate.
  auto id = acme::ARICertID(cert);
  // When no ID can be formed, the error depends on the directory. If it offers no renewal
  // information, the client is dropped below; otherwise only this certificate goes without an
  // answer.
  base::Result<acme::RenewalInfo> info =
      id ? c->GetRenewalInfo(*id)
         : base::Result<acme::RenewalInfo>(base::Fail(c->Dir().RenewalInfo.empty()
                                                          ? base::MakeError<acme::NoRenewalInfoError>()
                                                          : id.error()));
  if (info) {
    if (!announced_) {
      ctx_.Logf("%s advertises renewal information; the CA decides the moment (ARI)", profile_.Label);
      announced_ = true;
    }
    return *info;
  }
  // Dropping the client turns off lookups for the planner's remaining life, because the tried flag
  // stays set. Other errors keep it for the next certificate.
  if (base::As<acme::NoRenewalInfoError>(info.error())) {
    ctx_.Logf("%s does not advertise renewal information; using the %d-day schedule", profile_.Label, kScheduleDays);
    client_.reset();
  }
  return std::nullopt;
}

// Resets the note and fills it in whatever the verdict. The returned reason is empty when renewal
// is not due, though the note still says why.
std::pair<bool, std::string> ariPlanner::decide(const std::optional<ca::Certificate>& cert, base::Time now,
                                                state::CertRenewalNote& note) {
  note = {};
  note.At = now;
  note.Source = "schedule";
  bool due = false;
  std::string reason;
  if (!cert) {
    due = true;
    reason = "there is no certificate on disk";
  } else {
    base::Duration window = fallbackWindow(*cert);
    // Comes before the CA is asked, so its window can bring a renewal forward but not hold it back
    // past this point. For a 90-day certificate, 29 days left is due at once, while exactly 30
    // goes on to the CA.
    if (now.Add(window).After(notAfter(*cert))) {
      due = true;
      reason = base::Sprintf("it expires on %s", expiryDate(*cert));
    } else if (auto info = renewalInfo(*cert)) {
      note.Source = "ari";
      note.WindowStart = info->WindowStart;
      note.WindowEnd = info->WindowEnd;
      if (info->ExplanationURL.size() <= kMaxExplanationURL) note.ExplanationURL = info->ExplanationURL;
      // A fresh draw is made on each call, so the moment isn't fixed between runs. Before the
      // window opens the answer is no, after it closes yes, and in between the chance grows with
      // time.
      due = !ariMoment(*info, Uniform()).After(now);
      reason = due ? "the CA's renewal window has opened (ARI)" : "the CA's renewal window has not opened yet (ARI)";
    } else {
      // Names the certificate's own window in whole days, so a 6-day certificate reads as a 2-day
      // schedule.
      reason = base::Sprintf("the %d-day schedule decides here, and %s is not inside it yet",
                             static_cast<int>(window.ns / base::Duration::Hour / 24), expiryDate(*cert));
    }
  }
  note.Due = due;
  note.Reason = reason;
  return {due, due ? reason : std::string()};
}

}  // namespace kelvra::ssl
