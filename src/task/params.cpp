/*
 * Builds the copy of a request's parameters that goes into its task record, and the error for a
 * node held by someone else. Secrets are masked and URLs redacted on copies, so the caller's own
 * values stay whole for the handler.
 */
#include "task/params.hpp"

#include "base/fmt.hpp"
#include "base/time.hpp"
#include "base/urlredact.hpp"
#include "opreg/failure.hpp"

namespace kelvra::task {

namespace {

// A text member with every URL in it redacted (parameters are texts,
// whole numbers and flags).
void redactURLsIn(void* value, const base::TypeDesc* t) {
  if (t->kind != base::Kind::String || !t->set_string) return;
  const std::string_view text = t->get_string(value);
  if (text.find("://") != std::string_view::npos) t->set_string(value, base::RedactURLs(text));
}

}  // namespace

base::Result<Params> redactedParams(const opreg::Op& op, const base::Any& params) {
  const base::TypeDesc* t = op.Params();
  // Descriptors are compared by address: the record must be of the very type the operation
  // declares before field indexes are used on it.
  if (!t || !params.HasValue() || params.Type() != t) {
    std::string got = params.HasValue() && params.Type() ? params.Type()->name : "<nil>";
    return base::Fail(base::Errorf("%s: parameters are %s, want %s", op.Name, got, t ? t->name : "<nil>"));
  }
  auto fields = op.Fields();
  if (!fields) return base::Fail(fields.error());
  Params out;
  for (auto& f : *fields) {
    const base::FieldDesc& fd = t->fields[static_cast<size_t>(f.Index)];
    const void* v = fd.Get(params.Ptr());
    const base::TypeDesc* ft = fd.type();
    // An empty secret is copied as it is, so the record still shows that none was given.
    if (f.Secret && ft->kind == base::Kind::String && !ft->get_string(v).empty()) {
      out[f.Name] = base::Any::Of(std::string("***"));
      continue;
    }
    void* c = ft->create();
    ft->copy(c, v);
    redactURLsIn(c, ft);
    out[f.Name] = base::Any::Adopt(c, ft);
  }
  return out;
}

base::Error busyFailure(const std::optional<nodelock::Holder>& holder, const std::string& op) {
  std::string msg = base::Sprintf("this node is busy with %s; %s did not start",
                                  nodelock::Describe(holder, base::Time::Now()), op);
  // With no known holder, the plain advice to wait is used.
  msg += holder && holder->Yields ? ". It gives the node up between units, so try again shortly"
                                  : ". Try again when it has finished";
  return opreg::Fail("node_busy", "", msg);
}

}  // namespace kelvra::task
