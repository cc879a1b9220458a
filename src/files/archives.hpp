// Archives inside an account's home: files.extract unpacks a zip or tar
// (plain, gzip, bzip2 or xz) into a directory of the home, files.compress
// packs entries of the home into a new zip or tar.gz. The worker side
// (archives.cpp) runs as the account: every member name is hostile, so a
// member that is absolute, climbs with "..", or would be reached through a
// link leading out of the home is refused with a note; links, devices and
// pipes are never created; setuid, setgid, sticky bits, owners and times of
// members are never restored. The account's quota bounds what is written.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "files/ops.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::files {

struct FilesExtractParams {
  std::string Account;
  std::string Path;
  std::string To;
};
KV_RECORD(FilesExtractParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the archive belongs to")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Archive relative to the account's home (.zip, .tar, .tar.gz, .tar.bz2, .tar.xz)")~"),
          KV_FIELD(To, R"~(json:"to" cli:"to" doc:"Directory to extract into, relative to the account's home (default: beside the archive)")~"));

struct FilesCompressParams {
  std::string Account;
  std::string Paths;
  std::string To;
  std::string Format = "zip";
};
KV_RECORD(FilesCompressParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the entries belong to")~"),
          KV_FIELD(Paths, R"~(json:"paths" cli:"paths" doc:"Entries to put in the archive, comma separated, relative to the account's home")~"),
          KV_FIELD(To, R"~(json:"to" cli:"to" doc:"Archive to write, relative to the account's home")~"),
          KV_FIELD(Format, R"~(json:"format" cli:"format" default:"zip" enum:"zip,tar.gz" doc:"Archive format")~"));

base::Result<FileResult> filesExtract(opreg::Ctx& ctx, const FilesExtractParams& p);
base::Result<FileResult> filesCompress(opreg::Ctx& ctx, const FilesCompressParams& p);

}  // namespace kelvra::files
