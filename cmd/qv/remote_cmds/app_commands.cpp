// The everyday app commands on another server: list, logs, delete, offline
// and online, undo and scheduled jobs.
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
namespace json = base::json;

namespace {

// An empty result means there is nothing to say, and Delete tests for that to leave out both the
// sentence and the JSON field.
std::string AppTokensLine(int64_t n) {
  if (n <= 0) return "";
  if (n == 1) return "Its app token stops working.";
  return fmt::format("Its {} app tokens stop working.", n);
}

// Gives minutes in UTC whatever the computer's time zone: 2026-01-02T03:04:05Z becomes "2026-01-02
// 03:04 UTC". A time that can't be parsed is returned as it came, so the line still shows
// something.
std::string JobTime(const std::string& t) {
  auto p = base::ParseRFC3339(t);
  if (!p) return t;
  std::time_t tt = std::chrono::system_clock::to_time_t(*p);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

std::string StateWord(const json::Value& app) {
  const std::string st = Str(app, "state");
  if (st == "added") return "Not published yet";
  // A domain that is still connecting matters only while the app has no address and its state
  // doesn't already tell the user more. A preview with such a domain reads "going online", while
  // an offline app with the same domain stays "offline".
  if (Str(app, "address").empty() && st != "public" && st != "password" && st != "problem" && st != "offline") {
    if (const json::Value& d = At(app, "domains"); d.is_array()) {
      for (const auto& x : d)
        if (Str(x, "route_state") == "connecting") return "going online";
    }
  }
  return st;
}

std::string CopiesNowLine(const json::Value& app) {
  const json::Value& res = At(app, "resources");
  if (!res.is_object()) return "";
  // The lower bound is at least 1, so copies 0 with copies_max 3 gives the range 1–3. With copies
  // 2 and copies_max 2 there is no range, the number is fixed, and the line is left out.
  int64_t least = std::max<int64_t>(Num(res, "copies"), 1), most = Num(res, "copies_max");
  if (most <= least) return "";
  const std::string range = fmt::format("{}–{}", least, most);
  const int64_t now = Num(app, "copies_now");
  if (now == 0) return "Automatic copies: " + range;
  if (now == 1) return "1 copy now (automatic " + range + ")";
  return fmt::format("{} copies now (automatic {})", now, range);
}

// Joins the workers into one line, such as "Workers: mail running · queue stopped". Anything but a
// filled array gives an empty string, which Status takes as no line.
std::string WorkersLine(const json::Value& workers) {
  if (!workers.is_array() || workers.empty()) return "";
  std::string s = "Workers: ";
  bool first = true;
  for (const auto& w : workers) {
    s += (first ? "" : " · ") + Printable(Str(w, "name")) + " " + Str(w, "state");
    first = false;
  }
  return s;
}

// With a ref the app is found first and then read in full, and the result is put into a list of
// one, so both forms share the same JSON shape and the same printing code.
int CLI::Status(Client& c, const std::string& server, const std::string& ref) {
  json::Value list = json::Value::array();
  if (ref.empty()) {
    json::Value answer;
    if (auto st = api::call::Projects(c, &answer); !st) return Fail(st.error());
    // An answer without a proper array leaves the empty list from above, so the JSON still holds
    // an array.
    if (At(answer, "projects").is_array()) list = At(answer, "projects");
  } else {
    auto app = FindApp(c, server, ref);
    if (!app) return Fail(app.error());
    json::Value one;
    if (auto st = api::call::Project(c, Str(*app, "id"), &one); !st) return Fail(st.error());
    list.push_back(std::move(one));
  }
  return Done(json::Value{{"projects", list}}, [&](std::ostream& o) {
    o << server << " (" << c.Address() << "): " << list.size() << " app(s)\n";
    for (const auto& a : list) {
      o << "  " << Printable(Str(a, "name")) << "  " << StateWord(a) << "  " << Str(a, "address") << "  "
        << Str(a, "id");
      if (std::string copies = CopiesNowLine(a); !copies.empty()) o << "  " << copies;
      o << '\n';
      if (const json::Value& e = At(a, "error"); e.is_object()) {
        o << "    " << Printable(Str(e, "sentence")) << " (" << Str(e, "id") << ")\n";
      }
      if (const json::Value& e = At(a, "last_publish_error"); e.is_object()) {
        std::string s = Str(e, "sentence");
        // The id and a new full stop follow the sentence, so its own stop is taken off: "The build
        // failed." becomes "The build failed (QV-BUILD-022)."
        if (s.ends_with('.')) s.pop_back();
        o << "    "
          << Printable("Your last publish didn't go live: " + s + " (" + Str(e, "id") + "). " + Str(a, "name") +
                       " still serves the earlier version.")
          << '\n';
      }
      const json::Value& db = At(a, "database");
      // These lines are a promise about the first start, so they appear just for an app with
      // neither a release nor a job.
      if (db.is_object() && Str(a, "release").empty() && Str(a, "job_id").empty()) {
        // Both flags are tested first; the plain Postgres branch would otherwise also catch an app
        // with PostGIS and hide it.
        if (remotes::Flag(db, "postgres") && remotes::Flag(db, "postgis")) {
          o << "    Postgres with PostGIS: on, starts with the app\n";
        } else if (remotes::Flag(db, "postgres")) {
          o << "    Postgres: on, starts with the app\n";
        }
        if (remotes::Flag(db, "redis")) o << "    Redis: on, starts with the app\n";
      }
      if (std::string w = WorkersLine(At(a, "workers")); !w.empty()) o << "    " << w << '\n';
    }
  });
}

int CLI::Delete(Client& c, const std::string& server, const std::string& ref, bool yes) {
  auto app = FindApp(c, server, ref);
  if (!app) return Fail(app.error());
  // The raw name is kept for comparing with what the user types, and the cleaned one is for
  // printing.
  const std::string name = Str(*app, "name"), clean = Printable(name), id = Str(*app, "id");
  // Worked out before the delete, from the app as it was found, because it is needed for the
  // question and again once the app is gone.
  const std::string tokens = AppTokensLine(Num(*app, "app_tokens"));
  if (!yes) {
    // A bare json in these methods is the CLI's flag, while json::Value still means the namespace,
    // since the lookup of a name before :: skips variables. Without a terminal, or in JSON mode,
    // there is nobody to ask, so --yes is required and the status is 2, not the one Fail returns.
    if (json || !Terminal()) {
      Fail(SentenceErr("To delete " + clean + ", run this in a terminal to confirm, or add --yes."));
      return 2;
    }
    *out << "Delete " << clean << " on " << server
         << "? Its address stops working and its data on the server is deleted. Your own folder is kept."
         << (tokens.empty() ? "" : " " + tokens) << "\nType the app's name (" << clean << ") to delete it: "
         << std::flush;
    std::string line;
    // Reading byte by byte takes nothing beyond the newline. End of input or a read error also
    // ends the loop, and what was typed so far is then compared.
    char ch;
    while (::read(stdin_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    // Spaces around the answer are forgiven but case is not: "site " deletes site, "Site" doesn't.
    if (base::TrimSpace(line) != name) {
      *out << "Not deleted.\n";
      return 1;
    }
  }
  json::Value answer;
  if (auto st = api::call::DeleteProject(c, id, &answer); !st) return Fail(st.error());
  // The server may hold the delete until it is approved. That is reported with deleted set to
  // false, so a script can tell it from a finished one.
  if (const json::Value& a = At(answer, "approval_required"); a.is_object()) {
    return Done(json::Value{{"deleted", false}, {"project", id}, {"approval_required", a}}, [&](std::ostream& o) {
      std::string line = "Waiting for your OK before " + name + " is deleted";
      if (std::string u = Str(a, "approve_url"); !u.empty()) {
        line += ". Approve or refuse it at " + u;
      } else {
        line += ". On the computer, run `quorvane approve " + Str(a, "id") + "` (or `quorvane refuse " + Str(a, "id") +
                "`).";
      }
      o << Printable(line) << '\n';
    });
  }
  json::Value v = {{"deleted", true}, {"project", id}};
  if (!tokens.empty()) v["tokens"] = tokens;
  return Done(v, [&](std::ostream& o) { o << clean << " is deleted." << (tokens.empty() ? "" : " " + tokens) << '\n'; });
}

int CLI::SetOnline(Client& c, const std::string& server, const std::string& ref, bool on) {
  auto app = FindApp(c, server, ref);
  if (!app) return Fail(app.error());
  json::Value after;
  const std::string id = Str(*app, "id");
  if (auto st = on ? api::call::Online(c, id, nullptr, &after) : api::call::Offline(c, id, nullptr, &after); !st)
    return Fail(st.error());
  // The name in the answer wins, as it is newer than the one from the lookup, which fills in when
  // the answer has none.
  const std::string name = Printable(Str(after, "name").empty() ? Str(*app, "name") : Str(after, "name"));
  if (!on) {
    return Done(after, [&](std::ostream& o) {
      o << name << " is offline. Its address stays the same; `quorvane online " << name << " " << Flag() << " "
        << server << "` puts it back.\n";
    });
  }
  // Two cases end here at once: the address is already there, or there is no release and so
  // nothing that could come online. A release without an address goes on to the follow below.
  if (!Str(after, "address").empty() || Str(after, "release").empty()) {
    return Done(after, [&](std::ostream& o) {
      if (std::string a = Str(after, "address"); !a.empty()) {
        o << "Live at " << Printable(a) << ".\n";
      } else {
        o << name << " is back online; publish it to give it an address.\n";
      }
    });
  }
  if (!json) *out << "Going online…\n" << std::flush;
  // FollowOnline gets just the client and this value, so the app's id must be in it even if the
  // answer left it out.
  if (!after.contains("id")) after["id"] = Str(*app, "id");
  return FollowOnline(c, after);
}

int CLI::Undo(Client& c, const std::string& server, const std::string& ref) {
  auto app = FindApp(c, server, ref);
  if (!app) return Fail(app.error());
  json::Value answer = json::Value::object();
  if (auto st = api::call::Undo(c, Str(*app, "id"), nullptr, &answer); !st) {
    return Fail(st.error());
  }
  // A server that wants approval has not switched releases yet, so this has to be handled before
  // the text that says the app is back.
  if (const json::Value& p = At(answer, "pending_approval"); p.is_object()) {
    return Done(json::Value{{"pending_approval", p}}, [&](std::ostream& o) {
      o << "Going back needs approval: run `quorvane approve " << Str(p, "id") << "` on " << server << ".\n";
    });
  }
  return Done(answer, [&](std::ostream& o) {
    std::string name = Str(answer, "name").empty() ? Str(*app, "name") : Str(answer, "name");
    o << Printable(name) << " on " << server << " is back on release " << Str(answer, "release") << ".\n";
    // A detail is shown only when it tells of requests dropped during the switch; other details
    // stay in the JSON.
    if (std::string d = Str(answer, "detail"); d.starts_with("Dropped requests during the switch:")) {
      o << Printable(d) << '\n';
    }
  });
}

// The caller passes in how an app is found, and server may be empty, in which case the texts leave
// out " on <server>". Words may hold one app at most and no option; with none, find gets an empty
// string and decides which app is meant.
int CLI::Jobs(API& api, const std::string& server, const std::function<base::Result<json::Value>(const std::string&)>& find,
              const std::vector<std::string>& words, bool json_mode) {
  json = json_mode;
  if (words.size() > 1 || (words.size() == 1 && words[0].starts_with("-"))) {
    *err << UsageOf("jobs");
    return 2;
  }
  auto app = find(words.empty() ? "" : words[0]);
  if (!app) return Fail(app.error());
  json::Value answer;
  if (auto st = api::call::ScheduledJobs(api, Str(*app, "id"), &answer); !st) {
    return Fail(st.error());
  }
  // The answer is brought into shape before it is used, so the JSON and the printed text can both
  // rely on an array of jobs.
  if (!answer.is_object()) answer = json::Value::object();
  if (!At(answer, "jobs").is_array()) answer["jobs"] = json::Value::array();
  return Done(answer, [&](std::ostream& o) {
    const std::string n = Printable(Str(*app, "name")), on = server.empty() ? "" : " on " + server;
    const json::Value& jobs = At(answer, "jobs");
    if (jobs.empty()) {
      o << n << on << " has no scheduled jobs. An app lists them in its quorvane.json: {\"jobs\": [{\"name\": …, "
        << "\"schedule\": …, \"command\": …}]}.\n";
      return;
    }
    for (const auto& j : jobs) {
      std::string next = Str(j, "next_run").empty() ? "next —" : "next " + JobTime(Str(j, "next_run"));
      std::string last;
      const std::string lr = Str(j, "last_run");
      // The order matters: a running job may still carry the exit of an earlier run, so running is
      // tested first. The exit is printed only if it is a number, so a missing one isn't shown as
      // 0. A finished job reads "last 2026-01-02 03:04 UTC, exit 1".
      if (remotes::Flag(j, "running") && !lr.empty()) {
        last = "running since " + JobTime(lr);
      } else if (!lr.empty() && At(j, "last_exit").is_number()) {
        last = "last " + JobTime(lr) + ", exit " + std::to_string(Num(j, "last_exit"));
      } else if (!lr.empty()) {
        last = "last " + JobTime(lr);
      } else {
        last = "never ran";
      }
      o << Printable(Str(j, "name")) << "  " << Printable(Str(j, "schedule")) << "  " << next << "  " << last << '\n';
    }
    // This is about the app as a whole, so it is said once after the list. An app without jobs has
    // already returned above and doesn't get it.
    if (!remotes::Flag(answer, "runs")) {
      o << n << on << " runs its jobs only while it is online; it isn't now, so none will run.\n";
    }
  });
}

}  // namespace qv::remotes
