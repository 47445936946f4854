// A hosted project's import handed the daemon's services: commands in the
// app's database container through the sandbox's engine, the app's lock,
// its database started for the read and the load, the sandbox's firewall
// for the relay's opening, the Backend's keys and the sign-in settings.
#include <algorithm>

#include "base/files.h"
#include "cmd/qvd/daemon/gateway_wiring.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/hosted/import/import.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/storage/storage.h"
#include "core/api/records.h"
#include "qvd/backend/secrets.h"
#include "qvd/backup/dump.h"
#include "qvd/keys/keys.h"
#include "qvd/safefs/safefs.h"

namespace qv::daemon {

namespace {

// The last 4096 bytes of a command's error output.
struct Tail {
  std::string buf;
  void Write(std::string_view p) {
    buf.append(p);
    // Cuts from the front, so the newest output stays: 4,000 bytes held plus 500 new make 4,500,
    // and the first 404 go. The kept text can therefore begin in the middle of a line.
    if (buf.size() > 4096) buf.erase(0, buf.size() - 4096);
  }
};

// A command in the app's service container, with what execIn gives: its
// error output's last line as the failure.
base::Status ExecInService(AppServices& s, const base::Context& ctx, const std::string& app, const std::string& service,
                           const std::vector<std::string>& args, const std::vector<std::string>& env, base::Reader* in,
                           const std::function<void(std::string_view)>& out) {
  // The cast gives null both for an engine without Execer and for no engine at all, so one check
  // covers the two.
  auto* exec = dynamic_cast<runtime::Execer*>(s.uses().engine);
  if (exec == nullptr) return base::New("this sandbox engine can't run a command in the database's sandbox");
  auto addr = s.Address(ctx, app, service);
  if (!addr) return base::New("the app's database isn't running");
  runtime::Exec e;
  e.Args = args;
  e.Env = env;
  // A failing input reads to the process as its end: the failure is kept
  // here so that the command fails with it whatever the process made of
  // the end.
  auto in_err = std::make_shared<base::Err>();
  // The callback keeps the bare pointer, so the caller's reader has to live until Exec returns.
  // Without a reader Stdin stays unset.
  if (in != nullptr)
    e.Stdin = [in, in_err](char* buf, size_t len) -> base::Result<size_t> {
      auto n = in->Read(buf, len);
      if (!n) *in_err = n.error();
      return n;
    };
  if (out) e.Stdout = out;
  // Shared with the callback, so the buffer lives as long as any copy of it does and can still be
  // read here after the command ends.
  auto tail = std::make_shared<Tail>();
  e.Stderr = [tail](std::string_view p) { tail->Write(p); };
  runtime::ExitResult r = exec->Exec(ctx, addr->container, s.ServiceExec(addr->container, std::move(e)));
  if (r.Error) return r.Error;
  // Comes before the exit code: when a dump breaks off midway, the process may take the end as
  // normal and exit with 0, and the command must still fail. If it exits with 1 instead, the
  // broken input is reported as the cause, not the tool's complaint about it.
  if (*in_err) return *in_err;
  if (r.Code != 0) return backup::ToolFailure(args.empty() ? "" : args.front(), tail->buf, r.Code);
  return base::Ok();
}

}  // namespace

void Daemon::MakeImports() {
  // Looked up again at each call, not once here, because the sandbox can be absent. A null result
  // means it is down, and each user of this has to handle that.
  auto services = [this]() -> AppServices* { return parts_.sandbox ? parts_.sandbox->Services() : nullptr; };
  // apps_ is dereferenced right here, so it must be set before this runs. The lambdas capture this
  // and read the daemon's other parts only when called, so the daemon has to outlive their use.
  imports_ = std::make_unique<HostedImports>(HostedImports::Uses{
      .log = log_,
      .now = [this] { return Now(); },
      .data_root = cfg_.data_root,
      .apps = *apps_,
      .domains = {.project = cfg_.hosted.project_domain, .pooler = cfg_.hosted.pooler_domain},
      .db_root = [this]() -> std::string {
        // The first source that is set wins: the hook, then the built-in certificate when no file
        // is configured, then the file, which is read anew at each call.
        if (!hooks_.import_db_root.empty()) return hooks_.import_db_root;
        if (cfg_.hosted.db_root_ca.empty()) return std::string(kSupabaseRootCA);
        auto pem = safefs::ReadRegular(cfg_.hosted.db_root_ca, 1 << 16);
        if (!pem) {
          // An unreadable file doesn't fall back to the built-in certificate, which would quietly
          // ignore the configured one: the cause is logged and the caller gets an empty string.
          log_.Logf("qvd: the hosted databases' root certificate can't be read: {}", pem.error().Message());
          return "";
        }
        return *pem;
      },
      .exec = [services](const base::Context& ctx, const std::string& app, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, base::Reader* in,
                         const std::function<void(std::string_view)>& out) -> base::Status {
        AppServices* s = services();
        if (s == nullptr) return base::New("the sandbox is down");
        return ExecInService(*s, ctx, app, "postgres", args, env, in, out);
      },
      .db_password = [services](const std::string& app) -> base::Result<std::string> {
        AppServices* s = services();
        if (s == nullptr) return base::New("the sandbox is down");
        return s->ServicePassword(app, "postgres", false);
      },
      .lock_app = [this](const std::string& app) -> std::function<void()> {
        // The lock is taken before this returns, and running the returned function releases it.
        // The wrapper only turns AppUnlock into the plain function type the import expects.
        AppUnlock unlock = locks_->LockApp(app);
        return [unlock] { unlock(); };
      },
      .with_database = [this, services](const base::Context& ctx, const std::string& app,
                                        const std::function<base::Status()>& op) -> base::Status {
        AppServices* s = services();
        if (s == nullptr) return Internal(log_, "start the app's database", base::New("the sandbox is down"));
        // Remembers who started the database: one that was already running is left running
        // afterwards, and only one started here is stopped again.
        bool started = false;
        if (!s->ServiceRunning(ctx, app, "postgres")) {
          auto index = net_->NetIndex(app);
          if (!index) return Internal(log_, "find the app's network", index.error());
          // When the start fails op is never called, so op can count on a start that succeeded or
          // a database found running.
          if (base::Status st = s->StartServiceAs(ctx, app, *index, "postgres", false); !st)
            return Internal(log_, "start the app's database", st.error());
          started = true;
        }
        base::Status st = op();
        // Runs whether op succeeded or failed, and without the caller's cancellation, so a
        // cancelled import doesn't leave behind the database it started.
        if (started)
          if (base::Status stop = s->StopServices(base::Context::WithoutCancel(ctx), app, {"postgres"}); !stop)
            log_.Logf("qvd: ERROR stopping {}'s services after their import: {}", app, stop.error().Message());
        // The answer is op's own: a failed stop is only logged, since a finished load stays
        // finished and a failed one keeps its cause.
        return st;
      },
      .net_index = [this](const std::string& app) { return net_->NetIndex(app); },
      .relay = {
          .log = log_,
          .daemon_ctx = [this] { return ctx_; },
          .listen = hooks_.auth_listen,
          .net = [this](const base::Context& ctx, int index, int port) -> base::Status {
            // The order matters: a disabled sandbox succeeds before even the hook is asked, and
            // the hook comes before the real firewall.
            if (cfg_.sandbox.disabled) return base::Ok();
            if (hooks_.import_net) return hooks_.import_net(ctx, index, port);
            std::shared_ptr<net::Firewall> fw = net_->firewall();
            // No firewall means there is no rule to open, which counts as success and not as a
            // failure of the import.
            if (fw == nullptr) return base::Ok();
            // The firewall takes a 16-bit port, so port has to lie between 0 and 65535 for the
            // cast to keep its value.
            return fw->SetImportRelay(ctx, index, static_cast<uint16_t>(port));
          },
          .db_ip = [this, services](const std::string& app) -> std::string {
            if (hooks_.service_ip) return hooks_.service_ip(app, "postgres");
            AppServices* s = services();
            if (s == nullptr) return "";
            // Only looks the container up and starts nothing. A database that isn't tracked and a
            // sandbox that is down both give an empty address.
            auto inst = s->Tracked(app, "postgres");
            return inst ? inst->IP : "";
          },
          .dial = hooks_.gate_dial,
      },
      .hosted = {.net = hooks_.gate_net, .dial = hooks_.gate_dial, .roots = hooks_.import_roots},
      .room = [this] { return backup::ComputerRoom(cfg_.data_root); },
      .secret_key = [this](const std::string& app) -> base::Result<std::string> {
        if (!stores_) return base::New("no key store");
        // A failure to get the keys returns from here with its error; of the keys found, only the
        // secret one is handed on.
        QV_ASSIGN(backend::AppKeys k, backend::BackendKeysOf(stores_->secrets(), app, true));
        return k.secret;
      },
      // Never against the owner's "off": the gateway then says storage
      // isn't running.
      .storage_up = [this](const base::Context& ctx, const std::string& app) {
        return storage_->Start(ctx, app, false);
      },
      .gateway_url = [this]() -> std::string {
        // Asked for at each call, so a gateway that comes up after this wiring is still found;
        // until then the URL is empty.
        Gateway* gw = GatewayOf(*this);
        return gw ? gw->URL() : "";
      },
      .confirm_email = [this](const base::Context& ctx, const std::string& app, bool confirm) -> base::Status {
        // Sends confirm_email as the only setting, through the same call that changes the sign-in
        // settings, and passes on just its error, not its answer.
        auto r = signin_->SetBackendAuth(ctx, app, api::Json{{"confirm_email", confirm}});
        if (!r) return r.error();
        return base::Ok();
      },
      .reload_schema = [services](const base::Context& ctx, const std::string& app) {
        // Returns nothing, so with the sandbox down the reload is skipped without the import
        // hearing of it.
        if (AppServices* s = services()) s->ReloadSchema(ctx, app, false);
      },
      .mask = [this](const std::string& app, std::string_view text) { return MaskText(app, text); },
  });
}

}  // namespace qv::daemon
