// Whole files through the agent's stream endpoints: download, upload (whole
// or in resumable pieces) and the offset query of a broken upload. Every
// byte is read or written by the file worker running as the account, so the
// account's permissions and quota bound every transfer.
//
// A resumable upload lives only as its part file beside the destination
// (".kelvra-part-<name>", mode 0600, grown piece by piece under an exclusive
// lock and renamed into place by the final piece); a whole upload goes
// through a temporary ".kelvra-upload-*" file that is renamed over the
// destination. Finished uploads have mode 0644.
#pragma once

#include <string>
#include <string_view>

#include "stream/services.hpp"

namespace kelvra::files {

// The part file's name for a destination's last element; past 255 bytes
// ".kelvra-part-" and the first 8 bytes of the name's SHA-256 in hex.
std::string partPath(std::string_view name);

// The node's transfer service. It holds no state; a worker, once started,
// runs to its end even when the caller has gone (the context is not
// passed on).
class Transfers : public stream::TransferService {
 public:
  base::Error Download(const base::Context& ctx, const stream::TransferRequest& req,
                       const std::function<void(const stream::TransferMeta&)>& start,
                       const stream::ByteSink& sink) override;
  base::Result<stream::TransferMeta> Upload(const base::Context& ctx, const stream::TransferRequest& req,
                                            const stream::ByteSource& body) override;
  base::Result<stream::TransferMeta> UploadOffset(const base::Context& ctx, const stream::TransferRequest& req) override;
};

}  // namespace kelvra::files
