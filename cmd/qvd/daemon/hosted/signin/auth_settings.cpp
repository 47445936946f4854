/*
 * Works out what an app's sign-in service starts with and applies the changes a user makes to it.
 * AuthRun gathers the public addresses, the record's redirects and the kept secrets into one set
 * of start values, and returns the joined addresses beside it. AuthStarted hands that joined
 * string to the sign-in net, where RestartMoved later compares it with the addresses of the
 * moment. The two setters save first, one to the app record and one to the secrets store, and then
 * go through AuthChanged, which restarts a running service and answers with a fresh view.
 * RestartAuth takes the app's lock itself.
 */
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"

#include <algorithm>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "core/api/backend_values.h"
#include "core/api/server.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"
#include "qvd/signin/firewall_check.h"

namespace qv::daemon {

using Json = api::Json;

namespace {

// Counted against the user's own redirects in the record; the two entries AuthRun adds for each
// public address don't use it up.
constexpr size_t kMaxRedirects = 50;

// An app's redirects and confirmation as its record keeps them.
AuthConf AuthOf(const Project& p) {
  // A missing database or auth object means the defaults: no redirects, and confirmation on.
  // SetBackendAuth relies on this when it drops an auth object that holds nothing else.
  return p.database && p.database->auth ? *p.database->auth : AuthConf{};
}

// The result serves as the identity of a set of addresses: RestartMoved compares it as text, so a
// changed order counts as a move just as a changed address does.
std::string JoinSites(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

std::vector<std::string> AuthAddresses(const api::Project& view) {
  std::vector<std::string> all = {view.address};
  for (const api::Domain& d : view.domains) all.push_back(d.address);
  std::vector<std::string> out;
  // Taken by value, so that the slash can be cut and the string moved out. The cut comes before
  // the two tests: a lone "/" becomes empty and is skipped, and two spellings of one address are
  // found equal.
  for (std::string a : all) {
    if (a.ends_with('/')) a.pop_back();
    if (a.empty() || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

SignInSettings::SignInSettings(Uses u) : u_(std::move(u)) {}

// May be null, either because no such function was given or because it returned null, so the
// callers test it before use.
keys::Store* SignInSettings::Store() const { return u_.secrets ? u_.secrets() : nullptr; }

// Gives the record back, so a caller needs no second lookup. An app with a database but without
// the Backend is refused too.
base::Result<Project> SignInSettings::AuthOn(const std::string& id) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  if (p.database && p.database->backend) return p;
  return Catalogued(CatalogErr("QV-DATABASE-018", {{"name", p.name}, {"command", "backend " + p.name + " on"}}, ""));
}

// A missing store, or one that can't be read, gives an empty map and no error; a start and the
// view then both treat the providers as off.
std::map<std::string, runtime::OAuthClient> SignInSettings::AuthProviders(const std::string& id) {
  std::map<std::string, runtime::OAuthClient> out;
  keys::Store* store = Store();
  if (store == nullptr) return out;
  auto values = store->Values(id, keys::kPrivate);
  if (!values) return out;
  for (const auto& [provider, names] : authProviderSecrets()) {
    auto cid = values->find(names.client_id);
    auto sec = values->find(names.secret);
    // A client is of use only as a pair, so a provider with one value missing or empty is left out
    // as a whole.
    if (cid == values->end() || sec == values->end() || cid->second.empty() || sec->second.empty()) continue;
    out[provider] = runtime::OAuthClient{cid->second, sec->second};
  }
  return out;
}

// Holds the relay password and the provider secrets but not the client IDs. Empty values are left
// out, so a mask gets no empty text to look for.
std::map<std::string, std::string> SignInSettings::Secrets(const std::string& id) {
  std::map<std::string, std::string> out;
  keys::Store* store = Store();
  if (store == nullptr) return out;
  auto values = store->Values(id, keys::kPrivate);
  if (!values) return out;
  std::vector<std::string> names = {kRelayPasswordName};
  for (const auto& [provider, n] : authProviderSecrets()) names.push_back(n.secret);
  for (const auto& name : names)
    if (auto it = values->find(name); it != values->end() && !it->second.empty()) out[name] = it->second;
  return out;
}

// The string returned must reach AuthStarted once the service has started; without it RestartMoved
// has no true value to compare the addresses with.
base::Result<std::pair<runtime::AuthRun, std::string>> SignInSettings::AuthRun(const std::string& app, int index) {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  keys::Store* store = Store();
  if (store == nullptr) return base::New("qvd: no store of generated secrets");
  QV_ASSIGN(std::string password,
            backend::KeptSecret(*store, app, kRelayPasswordName, true,
                                [] { return backend::RandomSecret(); }));
  QV_ASSIGN(SignInNet::Addrs addrs, u_.net.AuthListen(app, index));
  const std::vector<std::string> sites = AuthAddresses(u_.view(p));
  const AuthConf conf = AuthOf(p);
  runtime::AuthRun run;
  // Without any public address the service still gets a site to start with. Redirects then holds
  // nothing but the user's own entries.
  run.SiteURL = sites.empty() ? "http://localhost" : sites.front();
  for (const auto& s : sites) {
    run.Redirects.push_back(s);
    run.Redirects.push_back(s + "/**");
  }
  run.Redirects.insert(run.Redirects.end(), conf.redirects.begin(), conf.redirects.end());
  // Same sense on both sides: confirmation off in the record means that new users are confirmed
  // without an e-mail.
  run.Autoconfirm = conf.confirm_email_off;
  run.SenderName = MailName(p.name);
  run.RelayAddr = addrs.relay;
  run.GateAddr = addrs.gate;
  run.RelayUser = app;
  run.RelayPassword = password;
  auto providers = AuthProviders(app);
  if (auto it = providers.find("google"); it != providers.end()) run.Google = it->second;
  if (auto it = providers.find("github"); it != providers.end()) run.GitHub = it->second;
  return std::make_pair(std::move(run), JoinSites(sites));
}

void SignInSettings::AuthStarted(const std::string& app, const std::string& site) { u_.net.SetSite(app, site); }

// Returns without waiting for the restarts, as long as go runs its task elsewhere. Without a go
// function nothing is restarted.
void SignInSettings::AuthRestartIfMoved() {
  // Route pushes come in bursts: one pass at a time, and one more after it
  // when another push came meanwhile, sees them all.
  if (!u_.go) return;
  // Must be set before moving_ is tested. A push that finds a pass running then has already left
  // its mark, and that pass picks it up.
  again_.store(true);
  if (moving_.exchange(true)) return;
  u_.go([this](const base::Context& ctx) {
    for (;;) {
      while (again_.exchange(false) && !ctx.Done()) RestartMoved(ctx);
      // Cleared before again_ is read once more. If a push sets again_ just before this line and
      // returns, the check below sees it and takes moving_ back; if it comes just after, either
      // that push or this task wins the exchange, and one of them goes on.
      moving_.store(false);
      // A push that came after the last look but found the pass still
      // running is taken up here.
      if (ctx.Done() || !again_.load() || moving_.exchange(true)) return;
    }
  });
}

// One app's failure is logged and the loop goes on with the next. The new site isn't recorded
// here; that is left to AuthStarted.
void SignInSettings::RestartMoved(const base::Context& ctx) {
  for (const auto& [app, site] : u_.net.Sites()) {
    auto p = u_.apps.Get(app);
    if (!p) continue;
    const std::vector<std::string> sites = AuthAddresses(u_.view(*p));
    // An app that lost every address keeps the sign-in it has.
    if (sites.empty() || JoinSites(sites) == site) continue;
    if (base::Status st = RestartAuth(ctx, app); !st) {
      const std::string why = u_.mask ? u_.mask(app, st.error().Message()) : st.error().Message();
      u_.log.Logf("qvd: sign-in of {} didn't start again with its new address: {}", app, why);
    }
  }
}

base::Status SignInSettings::RestartAuth(const base::Context& ctx, const std::string& id) {
  // The lock is taken before running is asked, so the answer is used under the same lock as the
  // start that follows from it.
  std::function<void()> unlock = u_.lock_app ? u_.lock_app(id) : nullptr;
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } release{unlock};
  // A service that doesn't run needs no start: AuthRun reads the saved settings anew when it is
  // next started.
  if (!u_.running || !u_.running(ctx, id)) return base::Ok();
  QV_ASSIGN(int index, u_.net_index(id));
  return u_.start ? u_.start(ctx, id, index) : base::Ok();
}

// Asks the firewall, the mail sender and the container's state at each call, so the answer is that
// of the moment and nothing is cached.
api::Json SignInSettings::AuthView(const base::Context& ctx, const Project& p) {
  const AuthConf conf = AuthOf(p);
  const auto providers = AuthProviders(p.id);
  const std::vector<std::string> sites = AuthAddresses(u_.view(p));
  std::string fw;
  bool blocks = false;
  // The firewall is asked about an app network, so an app without a network index gets no firewall
  // words and nothing counts as blocked.
  if (p.net_index && u_.firewall) {
    signin::FirewallFinding f = u_.firewall(ctx, int(*p.net_index));
    fw = std::move(f.sentence);
    blocks = f.blocks;
  }
  auto [from, why] = u_.mail ? u_.mail(p) : std::pair<std::string, std::string>{};
  Json v = Json::object();
  v["running"] = u_.running && u_.running(ctx, p.id);
  // Needs a sender and no block. A firewall sentence alone doesn't make it false: a firewall that
  // couldn't be read still leaves the mail ready.
  v["mail_ready"] = !from.empty() && !blocks;
  if (!from.empty()) v["mail_from"] = from;
  if (!why.empty()) v["mail_why"] = why;
  v["confirm_email"] = !conf.confirm_email_off;
  v["google"] = providers.count("google") > 0;
  v["github"] = providers.count("github") > 0;
  v["redirects"] = conf.redirects;
  v["addresses"] = sites;
  v["callback_url"] = sites.empty() ? "" : sites.front() + "/auth/v1/callback";
  if (!fw.empty()) v["firewall"] = fw;
  return v;
}

api::R<api::Json> SignInSettings::BackendAuth(const api::Ctx& ctx, const std::string& id) {
  QV_ASSIGN(Project p, AuthOn(id));
  return AuthView(ctx, p);
}

api::R<api::Json> SignInSettings::AuthChanged(const base::Context& ctx, const std::string& id) {
  // A failed restart is the answer; the change stays saved.
  QV_TRY(RestartAuth(ctx, id));
  // Read again after the restart, so the view shows the record as saved and not a copy from before
  // the change.
  QV_ASSIGN(Project p, u_.apps.Get(id));
  return AuthView(ctx, p);
}

api::R<api::Json> SignInSettings::SetBackendAuth(const api::Ctx& ctx, const std::string& id, const api::Json& in) {
  // Checked before the input, so an app whose Backend is off gets that answer even for a malformed
  // request.
  if (auto on = AuthOn(id); !on) return on.error();
  // A value of another type counts as not given, so {"add_redirect": 5} by itself ends as a bad
  // request.
  auto text = [&](const char* key) {
    return in.contains(key) && in[key].is_string() ? in[key].get<std::string>() : std::string();
  };
  const std::string add = text("add_redirect"), remove = text("remove_redirect");
  const bool confirm_given = in.contains("confirm_email") && in["confirm_email"].is_boolean();
  if (!confirm_given && add.empty() && remove.empty()) return api::ErrBadRequest;
  // Only an addition is checked for its form; a removal just has to match a listed entry.
  if (!confirm_given && !add.empty() && !api::RedirectOK(add)) {
    return Catalogued(CatalogErr("QV-DATABASE-019", {{"url", add}}, ""));
  }
  // The change is made inside the registry's update, on the record as it is
  // then, so two changes at one moment can't undo each other.
  base::Err refused;
  // Returning false leaves the record as it was. That happens for a redirect already listed, which
  // still counts as success, and for a full list, which sets refused.
  base::Status saved = u_.apps.UpdateIf(id, [&](Project& p) {
    AuthConf conf = AuthOf(p);
    if (confirm_given) {
      conf.confirm_email_off = !in["confirm_email"].get<bool>();
    } else if (!add.empty()) {
      // Comes before the limit, so adding a listed redirect again succeeds even when 50 are kept.
      if (std::find(conf.redirects.begin(), conf.redirects.end(), add) != conf.redirects.end()) return false;
      if (conf.redirects.size() >= kMaxRedirects) {
        refused = Catalogued(CatalogErr(
            "QV-DATABASE-020", {{"name", p.name}, {"command", "backend " + p.name + " auth redirect remove <url>"}}, ""));
        return false;
      }
      conf.redirects.push_back(add);
    } else {
      std::erase(conf.redirects, remove);
    }
    if (!p.database) p.database = DatabaseConf{};
    // Default settings are kept as no auth object at all, so a record changed back to them carries
    // none.
    if (!conf.confirm_email_off && conf.redirects.empty()) {
      p.database->auth.reset();
    } else {
      p.database->auth = std::move(conf);
    }
    return true;
  });
  // Looked at before saved, so a full list is answered with its own catalogued error.
  if (refused) return refused;
  if (!saved) return Internal(u_.log, "save the sign-in settings", saved.error());
  return AuthChanged(ctx, id);
}

api::R<api::Json> SignInSettings::SetBackendProvider(const api::Ctx& ctx, const std::string& id,
                                                     const std::string& provider,
                                                     const std::optional<api::Json>& settings) {
  // The provider must match a known key exactly. The names found here are also the ones
  // AuthProviders reads, so both sides agree on where the values are.
  auto names = authProviderSecrets().find(provider);
  if (names == authProviderSecrets().end()) return api::ErrBadRequest;
  if (auto on = AuthOn(id); !on) return on.error();
  keys::Store* store = Store();
  if (!settings) {
    const base::Err why = base::New("the secrets store refused it");
    if (store == nullptr) return Internal(u_.log, "remove the provider's client ID and secret", why);
    base::Status a = store->Delete(id, names->second.client_id);
    // Both deletions are tried before either result is looked at, so a failure on the client ID
    // doesn't keep the secret from being removed.
    base::Status b = store->Delete(id, names->second.secret);
    if (!a || !b) return Internal(u_.log, "remove the provider's client ID and secret", why);
    return AuthChanged(ctx, id);
  }
  auto value = [&](const char* key) {
    return settings->contains(key) && (*settings)[key].is_string() ? (*settings)[key].get<std::string>()
                                                                    : std::string();
  };
  const std::string client_id = value("client_id"), secret = value("secret");
  // Both values are checked before the first is stored, so a bad secret can't leave a new client
  // ID behind.
  if (!api::ProviderValueOK(client_id) || !api::ProviderValueOK(secret)) return api::ErrBadRequest;
  const base::Err why = base::New("the secrets store refused it");
  if (store == nullptr) return Internal(u_.log, "keep the provider's client ID and secret", why);
  if (!store->Set(id, names->second.client_id, keys::kPrivate, client_id) ||
      !store->Set(id, names->second.secret, keys::kPrivate, secret)) {
    return Internal(u_.log, "keep the provider's client ID and secret", why);
  }
  return AuthChanged(ctx, id);
}

}  // namespace qv::daemon
