// The version views (`kelvctl versions`): what the node runs and what it
// could install of the product's packages, the database server and the
// node's components. A read: it changes nothing and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/inflate.hpp"
#include "base/record.hpp"
#include "http/client.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

struct NodeVersionsParams {
  bool Available = false;
  std::string Channel;
};
KV_RECORD(NodeVersionsParams,
          KV_FIELD(Available, R"(json:"available" cli:"available" doc:"Also list the versions that can be installed or upgraded to")"),
          KV_FIELD(Channel, R"(json:"channel" cli:"channel" enum:"stable,beta" doc:"Read the catalogue of another channel instead of this node's")"));

struct PackageVersions {
  std::string Name, Kind, Series, Installed;
  std::vector<std::string> Available;
  int64_t AvailableCount = 0;
  bool Upgradable = false;
  std::string SeriesSupport, SeriesEOL, SeriesNote;
};
KV_RECORD(PackageVersions, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Kind, R"(json:"kind")"),
          KV_FIELD(Series, R"(json:"series,omitempty")"), KV_FIELD(Installed, R"(json:"installed,omitempty")"),
          KV_FIELD(Available, R"(json:"available,omitempty")"),
          KV_FIELD(AvailableCount, R"(json:"available_count,omitempty")"),
          KV_FIELD(Upgradable, R"(json:"upgradable")"), KV_FIELD(SeriesSupport, R"(json:"series_support,omitempty")"),
          KV_FIELD(SeriesEOL, R"(json:"series_eol,omitempty")"), KV_FIELD(SeriesNote, R"(json:"series_note,omitempty")"));

struct VersionsView {
  std::string Node, Channel, Kelvctl, Protocol, Source, Webserver, Engine, Series, SeriesSupport, SeriesEOL;
  std::vector<PackageVersions> Packages;
  std::vector<std::string> Notes;
  std::string Text() const;
};
KV_RECORD(VersionsView, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Channel, R"(json:"channel")"),
          KV_FIELD(Kelvctl, R"(json:"kelvctl")"), KV_FIELD(Protocol, R"(json:"protocol,omitempty")"),
          KV_FIELD(Source, R"(json:"source,omitempty")"), KV_FIELD(Webserver, R"(json:"webserver,omitempty")"),
          KV_FIELD(Engine, R"(json:"database_engine,omitempty")"), KV_FIELD(Series, R"(json:"database_series,omitempty")"),
          KV_FIELD(SeriesSupport, R"(json:"database_series_support,omitempty")"),
          KV_FIELD(SeriesEOL, R"(json:"database_series_eol,omitempty")"), KV_FIELD(Packages, R"(json:"packages")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"));

using versionTable = std::map<std::string, std::vector<std::string>>;

base::Result<VersionsView> nodeVersions(opreg::Ctx& ctx, const NodeVersionsParams& p);
void registerVersions();

// "agent", "lsphp", "php", "database", "component", or empty.
std::string catalogueKind(std::string_view name);
std::string seriesOf(std::string_view name, std::string_view installed, const std::vector<std::string>& available);
// Installed versions of the product's, database and component packages.
std::map<std::string, std::string> installedVersions();
// What apt-cache madison knows of the package, newest first.
std::vector<std::string> aptVersions(const std::string& name);

struct availableAnswer {
  versionTable versions;
  std::string source;  // "apt" or "index"
  base::Error err;
};
availableAnswer availableVersions(const std::string& channel);
std::vector<std::string> aptListFiles(const std::string& channel);
// The repository's published index of the channel, streamed through gzip.
base::Result<versionTable> fetchPackagesIndex(const std::string& channel);
// The GET of the published index; tests give it their CA.
extern std::function<base::Result<http::Answer>(const http::Outgoing&)> indexCall;

// A Packages index read piece by piece: stanzas' Package and Version, in
// file order. Lines are limited to 4 MiB.
class packagesIndexParser {
 public:
  base::Error Feed(std::string_view piece);
  base::Error Finish();
  versionTable& table() { return table_; }

 private:
  void line(std::string_view l);
  void endStanza();
  versionTable table_;
  std::string pending_, package_, version_;
  bool failed_ = false;
};
// The whole index from a reader that fills a buffer (0 at the end).
base::Result<versionTable> parsePackagesIndex(const std::function<base::Result<size_t>(char*, size_t)>& read,
                                              versionTable* partial = nullptr);
versionTable sortedVersions(versionTable t);

// A gzip stream inflated piece by piece (members one after another, as
// gzip writes them); the output goes to `sink`.
class gunzipStream {
 public:
  explicit gunzipStream(std::function<base::Error(std::string_view)> sink);
  ~gunzipStream();
  gunzipStream(const gunzipStream&) = delete;
  gunzipStream& operator=(const gunzipStream&) = delete;
  base::Error Feed(std::string_view piece);
  // The stream must have ended whole.
  base::Error Finish();

 private:
  base::Inflater z_;
  bool ended_ = false, any_ = false;
  size_t memberOut_ = 0;
  std::function<base::Error(std::string_view)> sink_;
};

}  // namespace kelvra::update
