// A website's Backend: a static site has no app copies, yet its owner may
// turn its Backend on. Its services then run on their own: admitted against
// the memory budget as services alone, started in service order (the ones
// started are stopped again when a later one fails) with a publish, when
// the site goes online and after the computer restarts; its build gets the
// Backend's public address and key under the names client code reads; and
// a new publishable key comes with the command that builds it again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/ondemand/ondemand.h"
#include "cmd/qvd/daemon/hosted/services/service_seams.h"

namespace qv::daemon {

struct Project;

// The variables a website's build sees, in order.
const std::vector<std::string>& SiteVars();
// "quorvane publish <source> --app <name>" for a built site; "" when not
// built.
std::string RepublishFor(const Project& p, bool built);

class SiteBackends final : public WebsiteBackend {
 public:
  struct Uses {
    ServiceSeams svc;
    std::function<bool(const std::string& app)> has_release;
    // The live release's source folder; "" when none.
    std::function<std::string(const std::string& app)> source_dir;
    // The admission of the services alone, and its form after a restart.
    std::function<base::Status(const std::string& app, const DatabaseConf* db)> admit_alone;
    std::function<base::Status(const std::string& app, const DatabaseConf* db)> keep_reserve;
    // The Backend's keys, made at their first use.
    std::function<base::Result<std::pair<std::string, std::string>>(const std::string& app)> keys;
    // The app's own keys of a scope.
    std::function<base::Result<std::map<std::string, std::string>>(const std::string& app, std::string_view scope)>
        own_keys;
    std::function<std::string(const Project& p)> address;  // the view's
  };
  explicit SiteBackends(Uses u) : u_(std::move(u)) {}

  // Whether the site's Backend services should run: a website with its
  // Backend on, online, with a live release, the engine answering.
  bool SiteServices(const Project& p) const;
  base::Status StartLocked(const base::Context& ctx, const std::string& app);
  base::Status Start(const base::Context& ctx, const std::string& app);
  // Before the release a publish made goes live (the app's lock held by
  // the publish).
  base::Status StartForPublish(const base::Context& ctx, const std::string& app);
  // The Backend switch of a website (the app's lock held).
  base::Status BackendLocked(const base::Context& ctx, const Project& p, bool on) override;
  // The websites owed their Backend after a restart, sorted.
  std::vector<std::string> BootSites() const;
  // Each of them started under the boot mark; failures logged.
  void StartBootSites(const base::Context& ctx);
  std::vector<std::string> BuildEnv(const Project& p) const override;
  std::string RepublishCommand(const Project& p) const;

 private:
  Uses u_;
};

}  // namespace qv::daemon
