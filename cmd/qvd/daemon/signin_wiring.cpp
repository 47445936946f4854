// The sign-in service's parts handed the daemon's services: its listeners
// over the store of generated secrets, the e-mail service and the sandbox's
// tracked services; its settings over the registry, the views, the app
// locks and the service start.
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "qvd/signin/firewall_check.h"

namespace qv::daemon {

// Builds the network half of sign-in before the settings half, because the settings take a
// reference to the first one, while the network half reaches back to the settings only through a
// lambda run later. Most dependencies are lambdas over the daemon that look up the sandbox,
// stores, views and locks at each call, so those may come or go after this runs. The log, the
// registry, the listen and gate hooks and the routes are read right here and must already be in
// place.
void Daemon::MakeSignIn() {
  auto services = [this]() -> AppServices* { return parts_.sandbox ? parts_.sandbox->Services() : nullptr; };
  signin_net_ = std::make_unique<SignInNet>(SignInNet::Uses{
      .log = log_,
      .ctx = [this] { return ctx_; },
      .secrets = [this]() -> keys::Store* { return stores_ ? &stores_->secrets() : nullptr; },
      .service_ip = [this, services](const std::string& app, const std::string& service) -> std::string {
        // A set hook decides alone: even an empty address from it is final, and the tracked
        // services aren't asked.
        if (hooks_.service_ip) return hooks_.service_ip(app, service);
        AppServices* s = services();
        if (s == nullptr) return "";
        auto inst = s->Tracked(app, service);
        // An empty string stands for no known address, the same answer as when there is no
        // sandbox.
        return inst ? inst->IP : "";
      },
      .providers_on = [this](const std::string& app) {
        // This may run only once signin_ is set further down; making the lambda earlier is
        // harmless, since it reads the member when called.
        std::set<std::string> on;
        for (const auto& [name, client] : signin_->AuthProviders(app)) on.insert(name);
        return on;
      },
      .send = [this](const base::Context& ctx, const std::string& app, const std::string& to,
                     const std::string& subject, const std::string& text, const std::string& html) {
        return email_->SendAsApp(ctx, app, to, subject, text, html);
      },
      .listen = hooks_.auth_listen,
      .gate_net = hooks_.gate_net,
      .gate_dial = hooks_.gate_dial,
  });
  signin_ = std::make_unique<SignInSettings>(SignInSettings::Uses{
      .log = log_,
      .apps = *apps_,
      .secrets = [this]() -> keys::Store* { return stores_ ? &stores_->secrets() : nullptr; },
      .view = [this](const Project& p) { return views_->View(p); },
      .net = *signin_net_,
      .lock_app = [this](const std::string& app) -> std::function<void()> {
        // The app's lock is taken during this call, and the returned function is what gives it
        // back, so the caller has to run it.
        AppUnlock unlock = locks_->LockApp(app);
        return [unlock] { unlock(); };
      },
      .net_index = [this](const std::string& app) { return net_->NetIndex(app); },
      .running = [services](const base::Context& ctx, const std::string& app) {
        AppServices* s = services();
        // Without a sandbox, auth counts as not running.
        return s != nullptr && s->ServiceRunning(ctx, app, "auth");
      },
      .start = [services](const base::Context& ctx, const std::string& app, int index) -> base::Status {
        AppServices* s = services();
        // With no services there is nothing to start and the answer is still Ok, so Ok alone
        // doesn't prove that auth runs.
        if (s == nullptr) return base::Ok();
        return s->StartServiceAs(ctx, app, index, "auth", false);
      },
      .mail = [this](const Project& p) { return email_->AppSender(p.id, p.name); },
      .firewall = [this](const base::Context& ctx, int index) {
        return signin::CheckFirewall(ctx, index, hooks_.firewall_cmd);
      },
      .mask = [this](const std::string& app, std::string_view text) { return MaskText(app, text); },
      .go = [this](std::function<void(const base::Context&)> task) { Go(std::move(task)); },
  });
  // Every route push from here on may have moved an app's addresses.
  routes_->AfterRefresh([this] { signin_->AuthRestartIfMoved(); });
}

// The sources are put together anew on each call, so the mask follows the secrets as they are now.
std::string Daemon::MaskText(const std::string& app, std::string_view text) {
  SecretSources sources;
  sources.private_keys = PrivateKeys(&stores_->keys());
  sources.service_secrets = [this](const std::string& id) {
    std::map<std::string, std::string> all = signin_->Secrets(id);
    // merge adds only names the map doesn't hold yet: on a shared name the sign-in's value stays.
    if (AppServices* s = parts_.sandbox ? parts_.sandbox->Services() : nullptr) all.merge(s->ServiceSecrets(id));
    return all;
  };
  return LogMask(sources, app)(text);
}

}  // namespace qv::daemon
