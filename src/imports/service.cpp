/*
 * Hands an upload's name, actor and body to StageMigrationUpload and copies the ID, name, size and
 * SHA-256 of what it staged into the answer; a failure passes through.
 */
#include "imports/service.hpp"

#include "imports/upload.hpp"

namespace kelvra::imports {

base::Result<stream::StagedUpload> MigrationStaging::StageUpload(const base::Context&, const std::string& name,
                                                                 const std::string& actor,
                                                                 const stream::ByteSource& body) {
  auto m = StageMigrationUpload(name, actor, body);
  if (!m) return base::Fail(m.error());
  return stream::StagedUpload{.ID = m->ID, .Name = m->Name, .Size = m->Size, .SHA256 = m->SHA256};
}

}  // namespace kelvra::imports
