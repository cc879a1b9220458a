// The two entry points of the impact engine: every rule family in its fixed
// order, the engine's own findings, then deduplication and ordering.
#include "base/fmt.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/text.hpp"

namespace kelvra::dnsrecord {
namespace {

// Takes the findings by value so that their strings can be moved rather than copied. The order of
// the calls is kept until sortImpacts runs.
void append(std::vector<DNSImpact>& out, std::vector<DNSImpact> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// Sets Planned on a copy because the caller's context is const and can serve further assessments;
// the rule families then run on that copy.
std::vector<DNSImpact> assessWrite(const impactContext& ctx, const plannedRecord& p, bool proxied) {
  impactContext c = ctx;
  c.Planned = p;
  std::vector<DNSImpact> out;
  append(out, c.providerImpacts(p.Type, p.Name, p.TTL, proxied));
  append(out, c.shapeImpacts(p));
  append(out, c.typeImpacts(p));
  append(out, c.wildcardImpacts(p.Name, p.Type, false));
  append(out, c.loopImpacts(p.Name, p.Type, p.Content));
  // Replaces is also true for a brand-new set, so Existing has to show that there are values to
  // replace.
  if (p.Replaces && !p.Existing.empty())
    out.push_back(finding("warning", "replaces_existing_values", nameAndType(p.Name, p.Type),
                          base::Sprintf("this replaces the %d value(s) already at %s %s",
                                        static_cast<int64_t>(p.Existing.size()), bare(p.Name), p.Type)));
  // Current is empty when nothing is served at this name and type yet; the null pointer passes
  // that on.
  out.push_back(propagationImpact(p.Name, p.Type, p.TTL, p.Current ? &*p.Current : nullptr));
  return sortImpacts(std::move(out));
}

std::vector<DNSImpact> assessRemoval(const impactContext& ctx, const plannedRemoval& p) {
  std::vector<DNSImpact> out = ctx.removalTypeImpacts(p);
  append(out, ctx.wildcardImpacts(p.Name, p.Type, true));
  // Whole means no value of the set is left, so taking out one of two addresses adds no such
  // warning.
  if (p.Whole)
    out.push_back(finding("warning", "name_stops_answering", nameAndType(p.Name, p.Type),
                          base::Sprintf("%s stops answering for %s: this takes out the last %d value(s)", bare(p.Name),
                                        p.Type, static_cast<int64_t>(p.Removed.size()))));
  out.push_back(propagationImpact(p.Name, p.Type, p.TTL, &p.Current));
  return sortImpacts(std::move(out));
}

}  // namespace kelvra::dnsrecord
