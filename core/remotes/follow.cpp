#include "core/remotes/follow.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kPublishWait = std::chrono::minutes(30);
constexpr auto kPollEvery = 2s;

}  // namespace

Followed Follow(API& api, const std::string& job_id, json::Value app,
                const std::function<void(const json::Value& job)>& seen,
                const std::function<void(std::chrono::milliseconds)>& sleep,
                const std::function<std::chrono::steady_clock::time_point()>& now) {
  auto clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
  const auto deadline = clock() + kPublishWait;
  const std::string path = "projects/" + PathEscape(Str(app, "id"));
  Followed f;
  f.app = std::move(app);
  auto read_app = [&]() -> Err {
    json::Value a;
    if (auto st = api.Do("GET", path, nullptr, &a); !st) return st.error();
    f.app = std::move(a);
    return Err();
  };
  while (true) {
    const std::string state = Str(f.job, "state");
    if (!job_id.empty() && (f.job.is_null() || state == "queued" || state == "running")) {
      json::Value j;
      if (auto st = api.Do("GET", "jobs/" + PathEscape(job_id), nullptr, &j); !st) {
        f.err = st.error();
        return f;
      }
      f.job = std::move(j);
      if (seen) seen(f.job);
      const std::string now = Str(f.job, "state");
      if (now == "failed" || now == "cancelled") {
        Err e = ErrorOf(At(f.job, "error"));
        f.err = e ? e : AsErr(CatalogErr("QV-MACHINE-004", {{"action", "publish"}}));
        return f;
      }
      if (now == "done" && At(f.job, "approval_required").is_object()) {
        f.err = Err::Make<WaitingForOK>(At(f.job, "approval_required"));
        return f;
      }
      if (now == "done" && Str(f.job, "step") == "offline") {
        Err e = read_app();
        f.err = e ? e : Err::Make<StillOffline>();
        return f;
      }
    }
    if (job_id.empty() || Str(f.job, "state") == "done") {
      if (Err e = read_app()) {
        f.err = e;
        return f;
      }
      if (!Str(f.app, "address").empty()) return f;
      if (Err e = ErrorOf(At(f.app, "error"))) {
        f.err = Err::Make<NoAddress>(e);
        return f;
      }
      if (remotes::Flag(f.app, "taken_offline")) {
        f.err = Err::Make<StillOffline>();
        return f;
      }
      // No address, no error and not offline: the server is still giving
      // the app its address (a first Tailscale name can take many minutes
      // to reach public DNS), so it is read again until the deadline.
    }
    if (clock() >= deadline) {
      f.err = AsErr(CatalogErr("QV-FRONTDOOR-016"));
      return f;
    }
    if (sleep) {
      sleep(kPollEvery);
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
  }
}

Waited WaitForJob(API& api, const std::string& action, json::Value job, std::chrono::steady_clock::duration limit,
                  const std::function<void(std::chrono::milliseconds)>& sleep,
                  const std::function<std::chrono::steady_clock::time_point()>& now) {
  auto clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
  const auto deadline = clock() + limit;
  while (!Str(job, "job_id").empty()) {
    const std::string st = Str(job, "state");
    if (!st.empty() && st != "queued" && st != "running") break;
    if (clock() > deadline) return {job, Err::Make<StillRunning>()};
    if (sleep) {
      sleep(kPollEvery);
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
    json::Value next;
    if (auto s = api.Do("GET", "jobs/" + PathEscape(Str(job, "job_id")), nullptr, &next); !s) {
      return {job, s.error()};
    }
    job = std::move(next);
  }
  const std::string st = Str(job, "state");
  if (st == "failed" || st == "cancelled") {
    Err e = ErrorOf(At(job, "error"));
    if (!e) e = AsErr(CatalogErr("QV-MACHINE-004", {{"action", action}}));
    return {job, e};
  }
  return {job, Err()};
}

}  // namespace qv::remotes
