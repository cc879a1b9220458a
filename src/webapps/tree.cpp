/*
 * Creates directories and writes files for the webapps through open directory descriptors. A
 * caller gets a descriptor from webappsDir, or hands writeInto or renderInto a directory and a
 * file name, and errors come back as values. A null owner becomes -1 for both ids.
 */
#include "webapps/tree.hpp"

#include "homedoor/tree.hpp"
#include "sys/render.hpp"
#include "webapps/converge.hpp"

namespace kelvra::webapps {

// The function-local static is one object shared by all callers, so a value set through the
// reference holds until it is reset.
std::optional<sys::UnixIDs>& webappsIDsForTesting() {
  static std::optional<sys::UnixIDs> ids;
  return ids;
}

base::Result<sys::UnixIDs> webappsIDs() {
  if (const auto& fixed = webappsIDsForTesting()) return *fixed;
  return sys::userIDs(kWebappsUser);
}

base::Result<homedoor::Fd> webappsDir(const std::string& path, mode_t mode, bool exact, const sys::UnixIDs* owner) {
  // Mode and owner are set on this descriptor, not by looking the path up again.
  auto fd = homedoor::MakeTreeDir(path, mode);
  if (!fd) return fd;
  if (base::Error e = homedoor::SetDirAt(fd->get(), path, exact ? mode : homedoor::kKeepMode,
                                         owner ? owner->uid : -1, owner ? owner->gid : -1))
    return base::Fail(e);
  return fd;
}

base::Error passRefused(const opreg::Ctx* ctx, base::Error err) {
  // A null error leaves here too, before Is looks at it.
  if (!err || !base::Is(err, homedoor::ErrRefused())) return err;
  opreg::Warnf(ctx, "[kelvra] warning: %v", err);
  return nullptr;
}

sys::ChangeResult writeInto(const std::string& dir, const std::string& name, std::string_view content, mode_t mode,
                            const sys::UnixIDs* owner) {
  auto fd = homedoor::MakeTreeDir(dir, 0755);
  if (!fd) return {false, fd.error()};
  auto wrote = homedoor::WriteFileAt(fd->get(), name, dir + "/" + name, content, mode, owner ? owner->uid : -1,
                                     owner ? owner->gid : -1);
  if (!wrote) return {false, wrote.error()};
  return {*wrote, nullptr};
}

sys::ChangeResult renderInto(std::string_view tmpl, const std::string& dir, const std::string& name,
                             const std::map<std::string, std::string>& values, mode_t mode,
                             const sys::UnixIDs* owner) {
  // Rendering comes first, so a template that fails leaves no new directory behind.
  auto text = sys::RenderTemplate(tmpl, values);
  if (!text) return {false, text.error()};
  return writeInto(dir, name, *text, mode, owner);
}

}  // namespace kelvra::webapps
