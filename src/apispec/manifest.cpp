/*
 * Turns the operation register into the tool manifest and either writes it or compares it with the
 * file on disk. BuildManifest reads the register anew at each call, so the operations must be
 * registered before it runs. Writing and checking both take their bytes from EncodeManifest, which
 * is what makes an exact comparison possible. The command reports success on descriptor 1,
 * explains a stale file on descriptor 2, and hands failures back as errors.
 */
#include "apispec/manifest.hpp"

#include <algorithm>

#include "apispec/files.hpp"
#include "apispec/spec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "opreg/ctx.hpp"
#include "opreg/registry.hpp"

namespace kelvra::apispec {

Manifest BuildManifest() {
  Manifest m;
  for (const opreg::Op* op : opreg::Ops()) {
    // The initialisers must keep the order of Tool's members, as C++ requires. An operation that
    // names no roles is listed for "admin".
    Tool t{.Name = op->Name,
           .Group = groupOf(op->Name),
           .Summary = op->Summary,
           .CLI = op->CLI,
           .Method = op->Method,
           .Path = op->Path,
           .Mutates = op->Mutates,
           .Destructive = op->Destructive,
           .Billable = op->Billable,
           .ReturnsSecret = op->ReturnsSecret,
           .Exposed = op->AIExposed(),
           .Roles = op->Roles.empty() ? std::vector<std::string>{"admin"} : op->Roles,
           .Deprecated = op->Deprecated};
    if (auto fields = op->Fields()) {
      for (const auto& f : *fields) {
        // Skipping here, before both uses below, keeps a withheld field out of Required too, so
        // Required never names a property that is absent.
        if (f.AIWithheld) continue;
        ManifestProp p{.Type = fieldType(f), .Description = f.Doc, .Enum = f.Enum, .Secret = f.Secret};
        // An empty default is treated like none, and omitempty then drops the key.
        if (f.HasDefault && !f.Default.empty()) p.Default = f.Default;
        t.Input.Properties[f.Name] = std::move(p);
        if (f.IsRequired()) t.Input.Required.push_back(f.Name);
      }
      // Sorted by name, so reordering an operation's fields does not make the written file stale.
      std::sort(t.Input.Required.begin(), t.Input.Required.end());
    }
    m.Tools.push_back(std::move(t));
  }
  // Ops() is in name order already, and names are unique.
  return m;
}

base::Result<std::string> EncodeManifest(const Manifest& m) {
  auto text = base::TryMarshalJSON(base::RefOf(m), {.indent = 2});
  if (!text) return base::Fail(text.error());
  // The line feed is part of the compared bytes; a file without it fails the check.
  return *text + "\n";
}

base::Error WriteManifest(const std::string& path, const Manifest& m) {
  auto bytes = EncodeManifest(m);
  if (!bytes) return bytes.error();
  return writeFile(path, *bytes);
}

base::Error cmdManifest(const std::vector<std::string>& words) {
  auto flags = parseGenFlags("agent manifest",
                             {"write the manifest", "fail when the written manifest is out of date", "docs/api",
                              "directory holding the API description files"},
                             words);
  if (!flags) return flags.error();
  const std::string* dir = &flags->dir;

  const Manifest m = BuildManifest();
  const std::string path = joinPath(*dir, "tools.v1.json");
  // Tested before the write flag, so giving both flags writes nothing.
  if (flags->check) {
    auto want = EncodeManifest(m);
    if (!want) return want.error();
    auto have = base::ReadFile(path);
    if (!have) {
      // Only a missing file gets the hint to write it first; other read errors are passed on
      // unchanged.
      if (base::Is(have.error(), base::ErrNotExist()))
        return base::Errorf("%s does not exist \u2014 write it first: kelvctl agent manifest --write", path);
      return have.error();
    }
    if (*have == *want) {
      opreg::FdWriter(1)(base::Sprintf("[kelvra] manifest check: %s matches the operation register (%d operations)\n",
                                       "tools.v1.json", m.Tools.size()));
      return {};
    }
    opreg::FdWriter(2)(base::Sprintf(
        "kelvctl: %s is out of date with the operation register.\n\nRegenerate it, and the panel's tool registry "
        "with it:\n  kelvctl agent manifest --write --dir %s\n  kelvra-panel gen --write --root <repo>\n",
        path, *dir));
    return base::Errorf("%s is out of date", "tools.v1.json");
  }
  // Reached when neither flag was given.
  if (!flags->write) return base::New(std::string(kSpecUsage));
  // The directory may not exist yet on a first write.
  if (auto e = base::MkdirAll(*dir, 0755)) return e;
  if (auto e = WriteManifest(path, m)) return e;
  const auto exposed = std::count_if(m.Tools.begin(), m.Tools.end(), [](const Tool& t) { return t.Exposed; });
  opreg::FdWriter(1)(
      base::Sprintf("[kelvra] wrote %s (%d operations, %d exposed to AI)\n", path, m.Tools.size(), exposed));
  return {};
}

}  // namespace kelvra::apispec
