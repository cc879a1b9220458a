// The staging service the agent's upload route hands request bodies to.
#pragma once

#include "stream/services.hpp"

namespace kelvra::imports {

// Stages each body as a sealed upload; no state of its own, so any number
// of connections may use one at once.
class MigrationStaging : public stream::MigrationService {
 public:
  base::Result<stream::StagedUpload> StageUpload(const base::Context& ctx, const std::string& name,
                                                 const std::string& actor, const stream::ByteSource& body) override;
};

}  // namespace kelvra::imports
