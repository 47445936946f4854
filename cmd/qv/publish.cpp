// Publishing from this computer: add the app (or find the one it updates),
// start the publish, follow the daemon's event stream until the job has
// ended and the app has its address, and print the outcome. The daemon
// reads a local source from its path, so nothing is uploaded.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/machines.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/build_steps.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/pagetext/pagetext.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/pack.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
namespace fs = std::filesystem;
using base::Err;
using remotes::Printable;

namespace {

const std::pair<const char*, const char*> kStepWords[] = {
    {"getting-files", "Getting your files"}, {"installing", "Installing"}, {"building", "Building"},
    {"starting", "Starting"},               {"checking", "Checking"},     {"going-online", "Going online"},
};
const char* StepWord(const std::string& step) {
  for (const auto& [k, v] : kStepWords)
    if (step == k) return v;
  return nullptr;
}

bool NotedDetail(const std::string& d) {
  return d.starts_with("Runs your Procfile's release: line (") ||
         d == "Workers don't see /data; they share data through the app's database.";
}

std::string ListLine(const std::string& lead, int64_t count, const json::Value& names) {
  std::vector<std::string> shown;
  size_t total = 0;
  if (names.is_array()) {
    for (const auto& n : names) {
      ++total;
      if (shown.size() < 5 && n.is_string()) shown.push_back(n.get<std::string>());
    }
  }
  std::string s = lead + ": " + std::to_string(count) + " — " + Join(shown, ", ");
  if (static_cast<int64_t>(total) < count || total > 5) s += "…";
  return s;
}

std::optional<errors::Error> ErrorOf(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  errors::Error e;
  if (!json::Unmarshal(json::Marshal(v), e, json::Mode::kLenient) || e.id.empty()) return std::nullopt;
  return e;
}

// The title of a single page, at most 80 characters; "" for anything else.
std::string PageName(const std::string& abs) {
  std::string low = abs;
  for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!low.ends_with(".html") && !low.ends_with(".htm")) return "";
  std::string t = pagetext::FileTitle(abs);
  std::string out;
  std::string_view rest = t;
  for (int n = 0; n < 80 && !rest.empty(); ++n) {
    base::Rune r = base::DecodeRune(rest);
    out.append(rest.substr(0, static_cast<size_t>(r.size)));
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

// "0.4 s", "42 s", "3 min 12 s".
std::string TookWords(std::chrono::system_clock::duration d) {
  const auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  if (ms < 9950) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  const int64_t s = (ms + 500) / 1000;
  if (s < 60) return fmt::format("{} s", s);
  return fmt::format("{} min {} s", s / 60, s % 60);
}

// An image build's own steps, which the daemon gives as the details of the
// job's "building" step: each is shown as it begins and, once the next one
// begins or the job moves on, how long it took, by the times of the
// daemon's events. Two lines a step read well in a log and at a terminal.
class BuildSteps {
 public:
  explicit BuildSteps(std::ostream& out) : out_(out) {}
  // Before a "project_progress" event of the followed job is shown: the
  // step under way ends when the event begins another or moves the job on.
  void Before(const json::Value& e) {
    if (detail_.empty()) return;
    const std::string state = Str(e, "state");
    if (BeginsStep(e).empty() && state == "running" && Str(e, "step") == "building") return;
    if (state == "failed" || state == "cancelled") {
      // A failed build says in its error which step failed.
      detail_.clear();
      return;
    }
    if (began_)
      if (auto at = base::ParseRFC3339(Str(e, "time")))
        out_ << Printable(name_) << " took " << TookWords(*at - *began_) << ".\n" << std::flush;
    detail_.clear();
  }
  // After it is shown: the step it begins, if any.
  void After(const json::Value& e) {
    std::string name = BeginsStep(e);
    if (name.empty()) return;
    detail_ = Str(e, "detail");
    name_ = std::move(name);
    began_.reset();
    if (auto at = base::ParseRFC3339(Str(e, "time"))) began_ = *at;
    out_ << Printable(detail_) << "\u2026\n" << std::flush;
  }

 private:
  // The name of the build step the event begins; "" when it begins none.
  std::string BeginsStep(const json::Value& e) const {
    if (Str(e, "step") != "building" || Str(e, "state") != "running") return "";
    const std::string detail = Str(e, "detail");
    return detail == detail_ ? "" : api::BuildStepName(detail);
  }

  std::ostream& out_;
  std::string detail_, name_;  // the step under way; "" for none
  std::optional<std::chrono::system_clock::time_point> began_;
};

constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kPublishCallTimeout = std::chrono::minutes(25);

class Publisher {
 public:
  Publisher(Cmd& c, const PublishWhat& p) : c_(c), p_(p) {}
  int Run();

 private:
  int Follow();
  int EndWithError(const errors::Error& e);
  int KeptOffline();
  int Finish();
  void PrintSkipped(std::ostream& o);
  void PrintDropped(std::ostream& o);
  void LocalAddress(const errors::Error& e);
  std::optional<json::Value> Job() {
    json::Value j;
    if (job_.empty() || !api::call::Job(c_.c, job_, &j)) return std::nullopt;
    return j;
  }
  void Print(const std::string& line) {
    if (printed_.insert(line).second) c_.out << line << '\n' << std::flush;
  }

  Cmd& c_;
  const PublishWhat& p_;
  json::Value app_;
  std::string job_;
  int64_t cursor_ = 0;
  std::set<std::string> printed_;
  bool job_done_ = false, polled_since_done_ = false, drained_ = false, ended_ = false;
  // The Tailscale door said it is putting the app online and has not said
  // how that ended: its address is still to come.
  bool door_going_ = false;
  BuildSteps build_steps_{c_.out};
};

int Publisher::Run() {
  const bool git = remotes::IsGitLink(p_.source);
  if (git) {
    if (Err e = remotes::CheckGitLink(p_.source, p_.ref)) return c_.Fail(e);
  }
  std::string abs;
  if (!git) {
    std::error_code ec;
    abs = fs::absolute(p_.source, ec).lexically_normal().string();
    if (ec) return c_.Fail(base::New("can't make " + p_.source + " absolute: " + ec.message()));
    if (abs.size() > 1 && abs.ends_with('/')) abs.pop_back();
    // The daemon answers a path this user can't read as one it doesn't
    // know, which reads like an outdated client; say what is wrong here.
    if (Err e = remotes::Unreadable(abs)) return c_.Fail(e);
  }
  json::Value page;
  if (auto st = api::call::Events(c_.c, &page); !st) {
    c_.Fail(st.error());
    const auto* ce = base::As<errors::Error>(st.error());
    if (!c_.json && ce && ce->id == errors::Id("QV-MACHINE-002")) {
      if (auto list = remotes::Load(); list && !list->empty()) {
        c_.err << "To publish to a home server: quorvane publish <folder> --to "
               << (list->size() == 1 ? (*list)[0].name : "<name>") << '\n';
      }
    }
    return 1;
  }
  cursor_ = Num(page, "next");

  json::Value add = json::Value::object();
  if (git) {
    add["git_url"] = p_.source;
    if (!p_.ref.empty()) add["ref"] = p_.ref;
  } else {
    add["path"] = abs;
  }
  std::string name = p_.name;
  if (name.empty() && !git) name = PageName(abs);
  if (!name.empty()) add["name"] = name;
  if (!p_.into.empty()) {
    auto into = FindProject(c_, p_.into);
    if (!into) return c_.Fail(into.error());
    add["into"] = Str(*into, "id");
  }
  if (p_.as_new) add["on_exists"] = "new";

  auto st = api::call::AddProject(c_.c, &add, &app_);
  if (!st) {
    const auto* x = base::As<remotes::ExistsError>(st.error());
    if (!x || c_.json) return c_.Fail(st.error());
    const std::string what = git ? p_.source : abs;
    const std::string question = "Update " + Printable(x->name) + " from " + Printable(what) +
                                 "? It keeps its address, password, keys and database. [y/N]";
    const std::string word = api::CommandApp(x->name, x->project);
    const std::string refusal = "Nothing was published. Run it again with `--app " + word + "` to update " +
                                Printable(x->name) + ", or with `--new` to publish it as a new app.\n";
    if (!c_.Terminal()) {
      c_.err << question << '\n' << refusal << std::flush;
      return 1;
    }
    c_.out << question << ' ' << std::flush;
    auto line = ReadLine(c_.in);
    std::string a = line ? base::TrimSpace(*line) : "";
    for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (a != "y" && a != "yes") {
      c_.err << refusal << std::flush;
      return 1;
    }
    add["on_exists"] = "update";
    if (auto again = api::call::AddProject(c_.c, &add, &app_); !again) return c_.Fail(again.error());
  }
  if (!c_.json) {
    if (std::string taken = Str(app_, "name_taken"); !taken.empty()) {
      c_.out << "An app called " << Printable(taken) << " is already here, so this one is called "
             << Printable(Str(app_, "name")) << ".\n";
    }
  }

  json::Value answer;
  // A website that needs a build is built while the publish call waits:
  // up to the build sandbox's 20 minutes, and the copy and release after.
  c_.c.SetTimeout(kPublishCallTimeout);
  st = api::call::Publish(c_.c, Str(app_, "id"), nullptr, &answer);
  c_.c.SetTimeout(kCallTimeout);
  if (!st) {
    const auto* n = base::As<remotes::NoticeRequired>(st.error());
    if (!n) return c_.Fail(st.error());
    auto ok = AskNotice(c_, n->ToJSON(), "Publish apps to the internet? Type yes to continue:");
    if (!ok) return c_.Fail(ok.error());
    if (!*ok) return NoticeStop(c_, st.error());
    answer = json::Value();
    c_.c.SetTimeout(kPublishCallTimeout);
    auto again = api::call::Publish(c_.c, Str(app_, "id"), nullptr, &answer);
    c_.c.SetTimeout(kCallTimeout);
    if (!again) return c_.Fail(again.error());
  }
  job_ = Str(answer, "job_id");
  if (job_.empty() && answer.is_object()) {
    app_ = answer;
    app_.erase("job_id");
  }
  if (!c_.json) {
    if (!job_.empty()) {
      c_.out << "Publishing " << Printable(Str(app_, "name")) << "…\n";
    } else {
      c_.out << "Published " << Printable(Str(app_, "name")) << " (release " << Printable(Str(app_, "release"))
             << ").\n";
    }
    c_.out.flush();
  }
  if (job_.empty() && Flag(app_, "taken_offline")) {
    return c_.Done(app_, [&](std::ostream& o) {
      o << "Published, but " << Printable(Str(app_, "name"))
        << " is still offline. Put it back online to make it public.\n";
    });
  }
  return Follow();
}

}  // namespace

// Nothing more will change for an app without an address: its job has ended
// and no front door is still at work for it. A preview-only publish ends
// this way; waiting out the deadline would only hide that it is done.
bool AddressSettled(const json::Value& app, const std::optional<json::Value>& doors) {
  const std::string state = Str(app, "state");
  if (state == "public" || state == "password") return false;
  if (const json::Value& domains = At(app, "domains"); domains.is_array()) {
    for (const auto& d : domains)
      if (Str(d, "route_state") == "connecting") return false;
  }
  if (doors) {
    if (const json::Value& list = At(*doors, "frontdoors"); list.is_array()) {
      for (const auto& d : list) {
        if (Str(d, "state") == "starting" || At(d, "action").is_object()) return false;
      }
    }
  }
  return true;
}

bool LANCanGive(DaemonClient& dc) {
  json::Value lan;
  return api::call::LAN(dc, &lan) && Flag(lan, "on");
}

std::function<std::chrono::steady_clock::time_point()>& FollowClock() {
  static std::function<std::chrono::steady_clock::time_point()> clock;
  return clock;
}

namespace {

std::chrono::steady_clock::time_point FollowNow() {
  const auto& clock = FollowClock();
  return clock ? clock() : std::chrono::steady_clock::now();
}

int Publisher::Follow() {
  const auto deadline = FollowNow() + std::chrono::minutes(30);
  std::optional<json::Value> doors;
  bool looked = false;  // one full round has been made since the start
  std::optional<bool> lan;  // the LAN door can give an address; asked once, when it matters
  while (true) {
    const bool has_address = !Str(app_, "address").empty();
    const bool over = job_.empty() || ended_ || drained_;
    if (has_address && over) break;
    // While the door is still putting the app online, an error shown on
    // the app (its address not in public DNS yet, say) is the door's
    // progress, not the end: the door ends it with an event of its own.
    if (!has_address && over && looked && !door_going_) {
      if (auto e = ErrorOf(At(app_, "error"))) return EndWithError(*e);
      if (Flag(app_, "taken_offline")) return KeptOffline();
      if (AddressSettled(app_, doors)) {
        if (!lan) lan = LANCanGive(c_.c);
        if (!*lan) break;
      }
    }
    if (FollowNow() >= deadline) {
      if (has_address) break;
      bool signed_in = false;
      json::Value list;
      if (api::call::Frontdoors(c_.c, &list)) {
        if (const json::Value& l = At(list, "frontdoors"); l.is_array()) {
          for (const auto& d : l)
            if (Str(d, "provider") == "tailscale" && Str(d, "state") == "ready") signed_in = true;
        }
      }
      return c_.Fail(remotes::AsErr(remotes::CatalogErr(signed_in ? errors::Id("QV-FRONTDOOR-016") : errors::Id("QV-FRONTDOOR-001"))));
    }
    // A publish that answered without a job has ended already: like a job
    // seen done, one immediate poll collects what it left in the stream.
    const bool ended_already = job_done_ || job_.empty();
    const bool quick = ended_already && !polled_since_done_;
    json::Value page;
    if (auto st = api::call::Events(c_.c, &page, fmt::format("since={}&wait={}", cursor_, quick ? "0" : "25")); !st) {
      return c_.Fail(st.error());
    }
    if (At(page, "next").is_number()) cursor_ = Num(page, "next");
    if (ended_already) {
      polled_since_done_ = true;
      drained_ = true;
    }
    const std::string id = Str(app_, "id");
    if (const json::Value& events = At(page, "events"); events.is_array()) {
      for (const auto& e : events) {
        const std::string type = Str(e, "type"), project = Str(e, "project");
        if (!project.empty() && project != id) continue;
        if (type == "progress") {
          // The Tailscale door's own step for an app it starts to put online.
          if (project == id && Str(e, "step") == "Going online") door_going_ = true;
          if (c_.json) {
            c_.err << json::Marshal(e) << '\n' << std::flush;
          } else {
            Print(Printable(Str(e, "step")) + "…");
          }
        } else if (type == "project_error" || type == "frontdoor_error") {
          auto err = ErrorOf(At(e, "error"));
          if (!err || (err->id == errors::Id("QV-FRONTDOOR-003") && !job_.empty())) continue;
          return EndWithError(*err);
        } else if ((type == "project_online" || type == "project_offline") && project == id) {
          door_going_ = false;
        } else if (type == "frontdoor_action") {
          ShowAction(c_, Str(e, "provider"), Str(e, "step"), Str(e, "url"));
        } else if (type == "project_progress" && Str(e, "job_id") == job_) {
          if (c_.json) {
            c_.err << json::Marshal(e) << '\n' << std::flush;
          } else {
            build_steps_.Before(e);
            if (const char* w = StepWord(Str(e, "step"))) Print(std::string(w) + "…");
            if (std::string d = Str(e, "detail"); NotedDetail(d)) Print(Printable(d));
            build_steps_.After(e);
          }
          const std::string state = Str(e, "state");
          if (state == "failed" || state == "cancelled") {
            if (auto err = ErrorOf(At(e, "error"))) return EndWithError(*err);
          } else if (state == "done" && Str(e, "step") == "offline") {
            return KeptOffline();
          } else if (state == "done") {
            ended_ = true;
          }
        }
      }
    }
    doors = PendingActions(c_);
    if (!job_.empty()) {
      json::Value j;
      if (auto st = api::call::Job(c_.c, job_, &j); !st) return c_.Fail(st.error());
      const std::string state = Str(j, "state");
      if (state == "failed" || state == "cancelled") {
        auto err = ErrorOf(At(j, "error"));
        return EndWithError(err ? *err : remotes::CatalogErr("QV-MACHINE-004", {{"action", "publish"}}));
      }
      if (state == "done" && Str(j, "step") == "offline") return KeptOffline();
      if (state == "done") job_done_ = true;
    }
    if (auto st = api::call::Project(c_.c, Str(app_, "id"), &app_); !st) return c_.Fail(st.error());
    looked = true;
  }
  return Finish();
}

int Publisher::EndWithError(const errors::Error& e) {
  c_.Fail(remotes::AsErr(e));
  LocalAddress(e);
  FreeMachineHint(c_.json, remotes::AsErr(e), p_.source, c_.err);
  return 1;
}

void Publisher::LocalAddress(const errors::Error& e) {
  if (c_.json || (e.id != errors::Id("QV-FRONTDOOR-003") && e.id != errors::Id("QV-FRONTDOOR-017"))) return;
  json::Value app;
  if (!api::call::Project(c_.c, Str(app_, "id"), &app)) return;
  if (std::string p = Str(app, "preview_url"); !p.empty()) c_.out << "On this computer: " << Printable(p) << '\n';
}

int Publisher::KeptOffline() {
  json::Value app;
  if (auto st = api::call::Project(c_.c, Str(app_, "id"), &app); !st) return c_.Fail(st.error());
  return c_.Done(app, [&](std::ostream& o) {
    const json::Value& keys = At(app, "waiting_for_keys");
    std::vector<std::string> names;
    if (keys.is_array())
      for (const auto& k : keys)
        if (k.is_string()) names.push_back(k.get<std::string>());
    if (!names.empty()) {
      o << Printable("Waiting for keys before " + Str(app, "name") + " goes public: " + Join(names, ", ") +
                     ". Set each with `quorvane keys set <NAME> --app " +
                     api::CommandApp(Str(app, "name"), Str(app, "id")) +
                     "`; it goes public by itself once all are set.")
        << '\n';
    } else {
      o << "Published, but " << Printable(Str(app, "name"))
        << " is still offline. Put it back online to make it public.\n";
    }
    PrintSkipped(o);
  });
}

void Publisher::PrintSkipped(std::ostream& o) {
  auto j = Job();
  if (!j) return;
  const json::Value& s = At(*j, "safety");
  if (int64_t n = Num(s, "archive_count"); n > 0) o << Printable(ListLine("Downloads put online", n, At(s, "archives"))) << '\n';
  if (int64_t n = Num(s, "skipped_count"); n > 0) {
    o << Printable(ListLine("Not put online (private files)", n, At(s, "skipped_files"))) << '\n'
      << ".git and node_modules folders are never copied.\n";
  }
}

void Publisher::PrintDropped(std::ostream& o) {
  auto j = Job();
  if (!j) return;
  const json::Value& steps = At(*j, "steps");
  if (!steps.is_array()) return;
  std::string last;
  for (const auto& s : steps) {
    std::string d = Str(s, "detail");
    if (d.starts_with("Each copy keeps its own cache:")) o << Printable(d) << '\n';
    if (!d.empty()) last = d;
  }
  if (last.starts_with("Dropped requests during the switch:")) o << Printable(last) << '\n';
}

int Publisher::Finish() {
  return c_.Done(app_, [&](std::ostream& o) {
    PrintProject(o, c_.c, app_);
    if (Str(app_, "address").empty()) {
      o << Printable(Str(app_, "name")) << " has no public address yet.\n";
    }
    if (!job_.empty()) {
      PrintSkipped(o);
      PrintDropped(o);
    }
  });
}

}  // namespace

int PublishFrom(Cmd& c, const PublishWhat& p) { return Publisher(c, p).Run(); }

Into PublishInto(const std::vector<std::string>& words) {
  Into r;
  if (words.empty() || words[0] != "publish") return r;
  auto to = std::find(words.begin(), words.end(), "--to");
  if (to == words.end()) {
    if (std::find(words.begin(), words.end(), "--app") == words.end()) return r;
    std::vector<std::string> rest = words;
    if (!remotes::TakeApp(rest, &r.ref)) return Into{};
    r.rest = std::move(rest);
    r.handled = true;
    return r;
  }
  if (to + 1 == words.end()) return r;
  auto list = remotes::Load();
  if (!list) return r;
  const std::string& word = *(to + 1);
  for (const auto& s : *list)
    if (s.name == word) return r;
  r.handled = true;
  r.ref = word;
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (it == to) {
      ++it;
      continue;
    }
    r.rest.push_back(*it);
  }
  return r;
}

namespace {

int EventsCmd(Cmd& c, const std::string& since) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(since.data(), since.data() + since.size(), v);
  if (since.empty() || ec != std::errc() || p != since.data() + since.size() || v < 0) {
    return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-MACHINE-003")));
  }
  json::Value page;
  if (auto st = api::call::Events(c.c, &page, fmt::format("since={}", v)); !st) return c.Fail(st.error());
  return c.Done(page, [&](std::ostream& o) {
    const json::Value& list = At(page, "events");
    if (!list.is_array()) return;
    for (const auto& e : list) {
      o << Num(e, "seq") << ' ' << Printable(Str(e, "time")) << ' ' << Printable(Str(e, "type"));
      for (const char* k : {"provider", "project", "step", "address", "url"}) {
        if (std::string s = Str(e, k); !s.empty()) o << ' ' << Printable(s);
      }
      if (auto err = ErrorOf(At(e, "error"))) o << ' ' << err->id;
      o << '\n';
    }
  });
}

}  // namespace

std::span<const Row> EventRows() {
  static const Row rows[] = {
      {{"events", "events --since <n>"},
       [](Runner& r) {
         if (r.n() == 1) {
           Cmd c = r.Command();
           return EventsCmd(c, "0");
         }
         int64_t since = -1;
         const std::string& v = r.w[2];
         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), since);
         if (ec != std::errc() || p != v.data() + v.size() || since < 0) {
           return qv::helpgroups::UsageErr(r.err, "events",
                                           "--since takes an event number (0, or the next value it printed)");
         }
         Cmd c = r.Command();
         return EventsCmd(c, v);
       }},
  };
  return rows;
}

}  // namespace qv::client
