#include "apispec/diff.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"

namespace kelvra::apispec {

std::map<std::string, opEntry> opsByID(const Spec& s) {
  std::map<std::string, opEntry> m;
  for (const auto& [path, methods] : s.Paths) {
    for (const auto& [method, op] : methods) {
      m[op.OperationID] = opEntry{base::ascii::ToUpper(method) + " " + path, op};
    }
  }
  return m;
}

std::map<std::string, fieldShape> fields(const opEntry& e) {
  std::map<std::string, fieldShape> m;
  for (const auto& p : e.op.Parameters) m[p.Name] = fieldShape{p.Schema.Type, p.Required, p.Schema.Enum};
  if (e.op.RequestBody) {
    for (const auto& [media, content] : e.op.RequestBody->Content) {
      const Schema& body = content.Schema;
      for (const auto& [name, prop] : body.Properties) {
        bool required = std::find(body.Required.begin(), body.Required.end(), name) != body.Required.end();
        m[name] = fieldShape{prop.Type, required, prop.Enum};
      }
    }
  }
  return m;
}

std::vector<std::string> breakingFields(const std::string& id, const std::map<std::string, fieldShape>& old_fields,
                                        const std::map<std::string, fieldShape>& new_fields) {
  std::vector<std::string> out;
  // std::map iterates its names in byte order.
  for (const auto& [name, was] : old_fields) {
    auto it = new_fields.find(name);
    if (it == new_fields.end()) {
      out.push_back(base::Sprintf("%s: field %q was removed", id, name));
      continue;
    }
    const fieldShape& now = it->second;
    if (was.Type != now.Type)
      out.push_back(base::Sprintf("%s: field %q changed type from %s to %s", id, name, was.Type, now.Type));
    if (!was.Required && now.Required) out.push_back(base::Sprintf("%s: field %q became required", id, name));
    std::string dropped;
    for (const auto& v : was.Enum) {
      if (std::find(now.Enum.begin(), now.Enum.end(), v) != now.Enum.end()) continue;
      dropped += (dropped.empty() ? "" : ", ") + v;
    }
    if (!dropped.empty()) out.push_back(base::Sprintf("%s: field %q no longer accepts %s", id, name, dropped));
  }
  for (const auto& [name, now] : new_fields)
    if (!old_fields.contains(name) && now.Required)
      out.push_back(base::Sprintf("%s: new field %q is required", id, name));
  return out;
}

std::vector<std::string> Breaking(const Spec& frozen, const Spec& current) {
  const auto was = opsByID(frozen);
  const auto now = opsByID(current);
  std::vector<std::string> out;
  for (const auto& [id, old_entry] : was) {
    auto it = now.find(id);
    if (it == now.end()) {
      out.push_back(base::Sprintf("operation %s was removed", id));
      continue;
    }
    if (old_entry.route != it->second.route)
      out.push_back(base::Sprintf("operation %s moved from %s to %s", id, old_entry.route, it->second.route));
    for (auto& f : breakingFields(id, fields(old_entry), fields(it->second))) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kelvra::apispec
