/*
 * Turns one Backend feature of an app on or off and keeps its stored switch in step with its
 * service. SetFeature does this under the app's lock, from the first read of the record to the
 * last change, and BackendFeatureOn gives callers the check that the Backend itself is on.
 * RandomHexSecret makes the values such services keep as secrets.
 */
#include "cmd/qvd/daemon/hosted/ondemand/ondemand.h"

#include "base/hex.h"
#include "base/random.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"

namespace qv::daemon {

base::Result<Project> BackendFeatureOn(AppRegistry& apps, errors::Id id, const std::string& app) {
  QV_ASSIGN(Project p, apps.Get(app));
  if (p.database && p.database->backend) return p;
  return Catalogued(CatalogErr(id, {{"name", p.name}, {"command", "backend " + p.name + " on"}}, ""));
}

base::Status SetFeature(const ServiceSeams& s, const base::Context& ctx, const std::string& app, bool on,
                        const FeatureSwitch& f) {
  const AppHold hold(s, app);
  QV_ASSIGN(Project p, s.apps.Get(app));
  auto store = [&](bool value) {
    return s.apps.Update(app, [&](Project& r) {
      // Starts from the settings as they are at this moment, so only the one switch changes and an
      // app without database settings gets default ones.
      DatabaseConf c = r.database ? *r.database : DatabaseConf{};
      c.*f.flag = value;
      r.database = c;
    });
  };
  // A caller that goes away doesn't leave the service half stopped.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  if (!on) {
    if (base::Status st = store(false); !st) return Internal(s.log, "turn " + f.words + " off", st.error());
    if (base::Status st = s.stop(keep, app, {f.service}); !st) return Internal(s.log, "stop " + f.words, st.error());
    return base::Ok();
  }
  const bool live = s.live && s.live(p);
  // Remembered so that a failed start puts back only a switch this call turned on. A feature that
  // was on before stays on, and its admission isn't checked again.
  const bool was = p.database && (*p.database).*f.flag;
  if (!was) {
    if (live && s.admit) {
      DatabaseConf next = p.database ? *p.database : DatabaseConf{};
      next.*f.flag = true;
      QV_TRY(s.admit(app, next));
    }
    if (base::Status st = store(true); !st) return Internal(s.log, "turn " + f.words + " on", st.error());
  }
  // An app that isn't live starts the service with its next start.
  if (!live || s.running(ctx, app, f.service)) return base::Ok();
  QV_ASSIGN(int index, s.net_index(app));
  base::Status started = f.before_start ? f.before_start(ctx, app) : base::Ok();
  if (started) started = s.start(ctx, app, index, f.service);
  if (!started && !was)
    if (base::Status back = store(false); !back)
      s.log.Logf("qvd: ERROR turning {}'s {} back off: {}", app, f.words, back.error().Message());
  return started;
}

base::Result<std::string> RandomHexSecret(int n) {
  QV_ASSIGN(std::string bytes, base::TryRandomBytes(static_cast<size_t>(n)));
  return base::Hex(bytes);
}

}  // namespace qv::daemon
