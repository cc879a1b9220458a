// Test-bed operation: stages a file of the bed as a migration upload, as the
// agent's upload stream does with what the panel sends, so bed tests import
// from a staged upload without a panel. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "imports/upload.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::imports {

namespace {

struct StageParams {
  std::string File;
};
KV_RECORD(StageParams, KV_FIELD(File, R"(json:"file" arg:"1" required:"true" doc:"The backup file to stage")"));

void registerImportTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<StageParams, MigrationUpload>(
      {.Name = "testbed.import.stage", .Summary = "Stage a file as a migration upload", .Method = "POST",
       .Path = "/v1/testbed/import/stage", .CLI = "testbed import-stage", .Mutates = true},
      [](opreg::Ctx&, const StageParams& p) -> base::Result<MigrationUpload> {
        auto body = base::ReadFile(p.File);  // the bed's fixtures are small
        if (!body) return base::Fail(body.error());
        size_t at = 0;
        return StageMigrationUpload(p.File.substr(p.File.rfind('/') + 1), "admin",
                                    [&](char* buf, size_t n) -> base::Result<size_t> {
                                      const size_t k = std::min(n, body->size() - at);
                                      std::copy_n(body->data() + at, k, buf);
                                      at += k;
                                      return k;
                                    });
      });
}

const opreg::TestbedRegistration reg("imports", registerImportTestOps);

}  // namespace

}  // namespace kelvra::imports
