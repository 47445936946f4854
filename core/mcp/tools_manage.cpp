// What an app runs beside its code (database, Backend, SQL, undo) and the
// looking after of apps and the machine (jobs, delete, room, health,
// activity, approvals).
#include <algorithm>
#include <functional>
#include <regex>

#include "base/hex.h"
#include "core/api/client.h"
#include "core/api/git.h"
#include "core/api/health_text.h"
#include "core/mcp/tools.h"

namespace qv::mcp {

namespace {

// Copies only the named members, so a field the service adds later stays out of the answer until
// it is named here. Values keep their type and are not wrapped; text that needs wrapping has to be
// handled by the caller.
Json Pick(const Json& from, std::initializer_list<const char*> keys) {
  Json o = Json::object();
  for (const char* k : keys) o[k] = At(from, k);
  return o;
}


}  // namespace

static Outcome ToolDatabase(Server& s, const Json& raw) {
  // One sentence serves both the decoding failure and the value check below.
  constexpr const char* kUsage = "database takes {project, kind: postgres|redis|postgis, on: true|false}";
  Args a;
  Resolved r = ProjectArg(s, "database", raw, &a, kUsage);
  if (!r.project) return r.outcome;
  const std::string kind = a.S("kind");
  // a.B("on") tests whether on was given, not whether it is true, so on: false passes and only a
  // missing on is refused. The dereference on the next line relies on this.
  if ((kind != "postgres" && kind != "redis" && kind != "postgis") || !a.B("on")) return BadArgs(kUsage);
  Json in = {{"service", kind}, {"on", *a.B("on")}}, got;
  if (auto st = api::call::SetDatabase(s, Str(*r.project, "id"), &in, &got); !st) return Failure(st.error());
  // got is the project as the call left it, so the answer shows the new state and not the record
  // that was resolved before the change.
  Json o = {{"project", ProjectOut(s, got)}};
  if (const Json& db = At(got, "database"); db.is_object())
    o["database"] = {{"postgres", Flag(db, "postgres")}, {"redis", Flag(db, "redis")},
                     {"postgis", Flag(db, "postgis")}, {"supabase", Flag(db, "supabase")}};
  return OK(std::move(o));
}

// Works in a fixed order: check the arguments, switch or read the Backend, then the parts, the key
// rotation, the keys and the sign-in settings. Each step is a call of its own and the first error
// is returned at once; nothing here takes back the steps that had succeeded before it.
static Outcome ToolBackend(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "backend", raw, &a,
                          "backend takes {project, on: true|false, show_secret, rotate: publishable|secret|s3, "
                          "confirm_email, redirect_add, redirect_remove, provider: google|github with provider_on, "
                          "storage_on, realtime_on, functions_on, import}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  // Comes before the first Backend call, so import: true changes nothing even when other arguments
  // are given with it. The answer is marked as an error because the import was not done; its
  // sentence carries the command for the user. import: false has no effect.
  if (a.True("import"))
    return {{{"error",
              {{"sentence", "An import needs the Supabase project's database password, which never goes through a tool. "
                            "The user runs `quorvane backend " + id + " import" + To(s) +
                                "` in a terminal on their own computer: it asks for the connection string and the secret "
                                "key."}}}},
            true};
  const std::string rotate = a.S("rotate"), provider = a.S("provider");
  // Checked before anything is switched, so a mistyped value can't leave half of a request done.
  if (!rotate.empty() && rotate != "publishable" && rotate != "secret" && rotate != "s3")
    return BadArgs("rotate takes publishable, secret or s3");
  // The first test compares presence with presence: provider and provider_on come together or not
  // at all. {provider: google} alone is refused, and so is {provider_on: false} alone. The second
  // test limits which provider may be named.
  if (a.Has("provider") != a.B("provider_on").has_value() ||
      (a.Has("provider") && provider != "google" && provider != "github"))
    return BadArgs("provider takes google or github, with provider_on: true or false");
  Json be;
  base::Status st = base::Ok();
  // Both branches fill be with the Backend's record, so the code below need not know whether this
  // call switched it or only asked.
  if (auto on = a.B("on")) {
    Json in = {{"on", *on}};
    st = api::call::SetBackend(s, id, &in, &be);
  } else {
    st = api::call::Backend(s, id, &be);
  }
  if (!st) return Failure(st.error());
  Json o = {{"project", ProjectOut(s, *r.project)}, {"backend", {{"on", Flag(be, "on")}, {"supabase", Flag(be, "supabase")}}}};
  // With the Backend off there are no parts, keys or sign-in settings to read, so the handler ends
  // in this block. A request for one of them is refused with what is lacking; a plain question
  // gets just the project and the two flags.
  if (!Flag(be, "on")) {
    auto off = [](const char* what) {
      return BadArgs(std::string("Backend is off for this app, so it has no ") + what + ": turn it on first (on: true)");
    };
    // The first match names the reason, so a call asking for both a key rotation and storage hears
    // about keys.
    if (!rotate.empty() || a.True("show_secret")) return off("keys");
    if (a.B("confirm_email") || !a.S("redirect_add").empty() || !a.S("redirect_remove").empty() || a.Has("provider"))
      return off("sign-in");
    // Tests presence, so storage_on: false is refused here as well as true; the two switches below
    // work alike.
    if (a.B("storage_on")) return off("file storage");
    if (a.B("realtime_on")) return off("live updates");
    if (a.B("functions_on")) return off("functions");
    return OK(std::move(o));
  }
  // One row for each part that can be switched alone: its argument, the call that sets it, its
  // member in the Backend's record and in the answer, and the fields the agent gets. A further
  // part of this shape needs a row here, an argument in the schema and a line in the block for a
  // Backend that is off.
  struct Part {
    const char* arg;
    // A std::function doesn't carry default arguments, so the query has to be part of the type and
    // is passed as {} where set is called.
    std::function<base::Status(remotes::API&, api::call::Param, api::call::In, api::call::Out, api::call::Query)> set;
    const char* key;
    std::initializer_list<const char*> fields;
  };
  const Part parts[] = {
      {"storage_on", api::call::SetBackendStorage, "storage", {"on", "turned_off", "running", "files_bytes"}},
      {"realtime_on", api::call::SetBackendRealtime, "realtime", {"on", "running", "reserve_mb"}},
      {"functions_on", api::call::SetBackendFunctions, "functions", {"on", "running", "reserve_mb", "functions"}},
  };
  for (const Part& p : parts) {
    // Starts from what the Backend's record says, which is what the answer shows when this part is
    // not being switched.
    Json rec = At(be, p.key);
    if (auto v = a.B(p.arg)) {
      Json in = {{"on", *v}};
      // Emptied first, so that the state from before the switch can't be answered if the call
      // leaves rec unfilled; in that case the part is left out below.
      rec = Json();
      if (auto e = p.set(s, id, &in, &rec, {}); !e) return Failure(e.error());
    }
    // The test guards Pick, which expects an object. A part the record doesn't describe is left
    // out of the answer.
    if (rec.is_object()) o[p.key] = Pick(rec, p.fields);
  }
  // Studio is not opened from here. The agent gets its state and the command, built once and used
  // both as a field and inside the sentence, so the two can't differ. To(s) adds the server when
  // the work is on another one.
  if (const Json& studio = At(be, "studio"); studio.is_object()) {
    const std::string cmd = "quorvane backend " + id + " studio" + To(s);
    o["studio"] = {{"running", At(studio, "running")},
                   {"idle_minutes", At(studio, "idle_minutes")},
                   {"command", cmd},
                   {"next", "Ask the user to run `" + cmd +
                                "` on their own computer and open the address it prints in their browser; it stays open "
                                "until they press Ctrl-C." + RemoteNote(cmd)}};
  }
  // Must come before the keys are read below: that way the keys in the answer are the ones made by
  // this rotation and not those it replaced.
  if (!rotate.empty()) {
    Json in = {{"key", rotate}}, got;
    if (auto e = api::call::RotateBackendKey(s, id, &in, &got); !e) return Failure(e.error());
    o["rotated"] = rotate;
    // Set only when the call says a republish is needed, as for built files that carry a
    // publishable key. Without that text there is no next step to tell.
    if (std::string rp = Str(got, "republish"); !rp.empty())
      o["next"] = "Its built files still hold the old key until " + Str(*r.project, "name") +
                  " is published again: `" + rp + "`.";
  }
  {
    // The query asks for the secret only when show_secret is true, and the copies below test the
    // same flag again. So a secret would stay out of the answer even if the service sent one
    // unasked.
    const bool secret = a.True("show_secret");
    Json keys;
    if (auto e = api::call::BackendKeys(s, id, &keys, secret ? "secret=true" : ""); !e)
      return Failure(e.error());
    // The address and the publishable key are answered on each call that gets this far, without
    // show_secret: the publishable key is the one that built website files carry.
    Json k = {{"url", Str(keys, "url")}, {"publishable_key", Str(keys, "publishable_key")}};
    if (secret && !Str(keys, "secret_key").empty()) k["secret_key"] = Str(keys, "secret_key");
    if (const Json& s3 = At(keys, "s3"); s3.is_object()) {
      Json o3 = {{"endpoint", Str(s3, "endpoint")}, {"region", Str(s3, "region")}};
      // The id decides for the pair: both halves are answered or neither is. Endpoint and region
      // are no secrets and are given either way.
      if (secret && !Str(s3, "access_key_id").empty()) {
        o3["access_key_id"] = Str(s3, "access_key_id");
        o3["secret_access_key"] = Str(s3, "secret_access_key");
      }
      k["s3"] = std::move(o3);
    }
    o["keys"] = std::move(k);
  }
  {
    Json got;
    base::Status e = base::Ok();
    // One setting is changed per call, and the order of the branches decides which. With
    // confirm_email and redirect_add both given, only confirm_email is sent and the redirect is
    // ignored. Whichever branch runs, got holds the sign-in record that the answer is picked from.
    if (auto ce = a.B("confirm_email")) {
      Json in = {{"confirm_email", *ce}};
      e = api::call::SetBackendAuth(s, id, &in, &got);
    } else if (!a.S("redirect_add").empty()) {
      Json in = {{"add_redirect", a.S("redirect_add")}};
      e = api::call::SetBackendAuth(s, id, &in, &got);
    } else if (!a.S("redirect_remove").empty()) {
      Json in = {{"remove_redirect", a.S("redirect_remove")}};
      e = api::call::SetBackendAuth(s, id, &in, &got);
    } else if (provider.empty() || a.True("provider_on")) {
      e = api::call::BackendAuth(s, id, &got);
    } else {
      e = api::call::RemoveBackendProvider(s, id, provider, &got);
    }
    if (!e) return Failure(e.error());
    o["auth"] = Pick(got, {"running", "mail_ready", "mail_from", "confirm_email", "google", "github", "redirects",
                           "addresses", "callback_url", "firewall"});
  }
  if (!provider.empty() && a.True("provider_on")) {
    // The provider's secret is the user's to type: never turned on here.
    Json m;
    // Asked for the dashboard address of the machine being worked on, which ProviderWhere needs to
    // say where the user types the secret.
    if (auto e = api::call::Machines(s, &m); !e) return Failure(e.error());
    ProviderWhere(s, provider, Str(At(m, "this"), "dashboard"), o, id);
  }
  return OK(std::move(o));
}

// Passes the query on as it is: whether it is a single read-only statement is not tested in this
// handler. What it adds is the length limit and the wrapping of the result, as column names and
// cells are an app's own data.
static Outcome ToolSQL(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "sql", raw, &a, "sql takes {project, query}");
  if (!r.project) return r.outcome;
  const std::string app = Str(*r.project, "id"), query = a.S("query");
  // The size is in bytes, not characters: 16384 bytes pass and 16385 do not. Text outside ASCII
  // reaches the limit with fewer characters.
  if (query.empty() || query.size() > 16384) return BadArgs("sql takes one query of up to 16 KB");
  Json in = {{"query", query}}, got;
  if (auto st = api::call::SQL(s, app, &in, &got); !st) return Failure(st.error());
  Json out = {{"project", app}, {"columns", Json::array()}, {"rows", Json::array()}};
  // A name that isn't a string becomes an empty one instead of being skipped, so the columns still
  // line up with the cells of each row.
  if (const Json& cols = At(got, "columns"); cols.is_array())
    for (const Json& c : cols) out["columns"].push_back(Untrusted(c.is_string() ? c.get<std::string>() : ""));
  if (const Json& rows = At(got, "rows"); rows.is_array())
    for (const Json& row : rows) {
      // A row that isn't an array stays as an empty list, which keeps the number of rows. Within a
      // row, a string cell is wrapped and anything else becomes null, so positions are kept there
      // too.
      Json cells = Json::array();
      if (row.is_array())
        for (const Json& cell : row)
          cells.push_back(cell.is_string() ? Untrusted(cell.get<std::string>()) : Json(nullptr));
      out["rows"].push_back(std::move(cells));
    }
  // truncated is answered in both cases, so the agent can tell a full result from a cut one
  // without looking for next.
  const bool cut = Flag(got, "truncated");
  out["truncated"] = cut;
  if (cut)
    out["next"] = "Only the first 1,000 rows or 100 KB came back. Narrow the query (WHERE, LIMIT, fewer columns) to see the rest.";
  return OK(std::move(out));
}

static Outcome ToolUndo(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "undo", raw, &a, "undo takes {project}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json got;
  if (auto st = api::call::Undo(s, id, nullptr, &got); !st) return Failure(st.error());
  // Tested before the normal answer: here the service has put the undo before the user, so the
  // agent must not be told that the old release is back. The approval's id and summary are
  // answered in place of the project.
  if (const Json& p = At(got, "pending_approval"); p.is_object())
    return OK({{"project", id},
               {"pending_approval", {{"id", Str(p, "id")}, {"summary", Untrusted(Str(p, "summary"))}}},
               {"next", "This needs the user's approval on the computer: ask the user to approve it there. You cannot "
                        "approve."}});
  Json o = {{"project", ProjectOut(s, got)}};
  // The detail is free text from the service and is wrapped; when empty it is left out.
  if (std::string d = Str(got, "detail"); !d.empty()) o["detail"] = Untrusted(d);
  return OK(std::move(o));
}

// ---- keys and git tokens ----

namespace {

// The bounds are 1 and 128, so an empty name fails without a test of its own. STRIPE_SECRET_KEY
// passes; MY-KEY and a name with a space do not. Callers rely on this to put a name bare into a
// command or an answer. The pattern is static, so it is compiled once.
bool KeyNameOK(const std::string& n) {
  static const std::regex re("^[A-Za-z0-9_]{1,128}$");
  return std::regex_match(n, re);
}
constexpr const char* kKeyName = "a key's name is letters, digits and _ (up to 128), e.g. STRIPE_SECRET_KEY";
constexpr const char* kDefaultGitHost = "github.com";

// Expects a dashboard address that isn't empty, which both callers test first. For an app with the
// id shop the result ends in /#/p/shop/settings. The id is escaped because it is one segment of
// the path.
std::string SettingsLink(const std::string& dashboard, const std::string& app) {
  return dashboard + "/#/p/" + Esc(app) + "/settings";
}

}  // namespace

// Answers name, scope and whether a value is set. The record is copied member by member, so a
// value would not get through even if the service sent one.
static Outcome ToolKeys(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "keys", raw, &a, "keys takes {project}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json got;
  if (auto st = api::call::ListKeys(s, id, &got); !st) return Failure(st.error());
  Json list = Json::array();
  const Json& keys = got.is_object() ? At(got, "keys") : got;
  if (keys.is_array())
    for (const Json& k : keys) {
      // Names go out bare, so one that breaks the form is left out of the list and not wrapped.
      if (!KeyNameOK(Str(k, "name"))) continue;
      list.push_back({{"name", Str(k, "name")}, {"scope", Str(k, "scope")}, {"set", Flag(k, "set")}});
    }
  return OK({{"project", id}, {"keys", std::move(list)}});
}

// The value comes from the agent and so has already been in the chat; that is why this tool is for
// values the agent made, and request_key for those the user has.
static Outcome ToolKeySet(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "key_set", raw, &a, "key_set takes {project, name, value}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id"), name = a.S("name");
  if (!KeyNameOK(name)) return BadArgs(kKeyName);
  // Empty is refused here with its own sentence, because decoding alone lets an empty string
  // through.
  if (a.S("value").empty()) return BadArgs("key_set takes {project, name, value}: value is empty");
  // The scope is fixed and not an argument: a key set by an agent is private.
  Json in = {{"scope", "private"}, {"value", a.S("value")}};
  if (auto st = api::call::SetKey(s, id, name, &in, nullptr); !st) return Failure(st.error());
  // The value isn't repeated in the answer, only that it was set.
  return OK({{"project", id}, {"key", name}, {"set", true}});
}

static Outcome ToolKeyRemove(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "key_remove", raw, &a, "key_remove takes {project, name}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id"), name = a.S("name");
  // Checked before the call, so a malformed name gets the sentence about its form instead of an
  // error from the service.
  if (!KeyNameOK(name)) return BadArgs(kKeyName);
  if (auto st = api::call::DeleteKey(s, id, name, nullptr); !st) return Failure(st.error());
  return OK({{"project", id}, {"key", name}, {"removed", true}});
}

// Changes nothing: it only works out where the user can type the secret and words that for the
// agent. There are three outcomes for a key: a dashboard link, a command for this computer, or a
// command that names another server.
static Outcome ToolRequestKey(Server& s, const Json& raw) {
  constexpr const char* kUsage = "request_key takes {project, name} or {project, provider: google|github}";
  Args a;
  Resolved r = ProjectArg(s, "request_key", raw, &a, kUsage);
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id"), name = a.S("name"), provider = a.S("provider");
  // Exactly one of name and provider may be given. A provider along with a name, or one other than
  // the two known, is refused here; neither of them falls to the next line, where the empty name
  // fails the check.
  if (!provider.empty() && ((provider != "google" && provider != "github") || !name.empty())) return BadArgs(kUsage);
  if (provider.empty() && !KeyNameOK(name)) return BadArgs(kKeyName);
  Json m;
  if (auto st = api::call::Machines(s, &m); !st) return Failure(st.error());
  const std::string dashboard = Str(At(m, "this"), "dashboard");
  // A provider has a client ID and a secret to fill in instead of one named key, so its directions
  // come from ProviderWhere, as in the backend tool.
  if (!provider.empty()) {
    Json o = {{"project", id}, {"provider", provider}};
    ProviderWhere(s, provider, dashboard, o, id);
    return OK(std::move(o));
  }
  Json o = {{"project", id}, {"key", name}};
  // Shared by the three endings, so the warning against asking for the value in the chat can't be
  // missing from one of them.
  const std::string tail = ". Never ask for the value in this chat. Then check keys until " + name + " is set.";
  // The link is preferred when the machine has a dashboard address; the commands are for when it
  // has none.
  if (!dashboard.empty()) {
    const std::string link = SettingsLink(dashboard, id);
    o["url"] = link;
    // The tail starts with a full stop, and the space before it keeps that stop from being read as
    // part of the link. The commands below stand in backquotes and need no such space.
    o["next"] = "Show the user this link word for word and ask them to set " + name + " there: " + link + " " + tail;
  } else if (s.Remote.empty()) {
    // No server is named in this command: with Remote empty the work is on this computer, where
    // the user is to run it.
    const std::string cmd = "quorvane keys set " + name + " --app " + id;
    o["command"] = cmd;
    o["next"] = "Ask the user to run this in a terminal on the computer, which asks for the value: `" + cmd + "`" + tail;
  } else {
    // Here the user's computer isn't the one the app runs on, so To(s) names the server in the
    // command and RemoteNote adds its remark.
    const std::string cmd = "quorvane keys set " + name + " --app " + id + To(s);
    o["command"] = cmd;
    o["next"] = "Ask the user to run this in a terminal on their own computer, which asks for the value: `" + cmd + "`" +
                RemoteNote(cmd) + tail;
  }
  return OK(std::move(o));
}

// Follows the same three endings as request_key, for the token that fetches an app's repository.
// The host is settled first because the command names it.
static Outcome ToolRequestGitToken(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "request_git_token", raw, &a, "request_git_token takes {project, host?}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  // The host is chosen in this order: the one given, else the host of the app's git link, else
  // this default. A link that can't be parsed also leaves the default in place and is not an
  // error.
  std::string host = kDefaultGitHost;
  if (a.Has("host")) {
    // Normalised first and then checked, so what is tested is the very text that goes into the
    // command. A host that was given but is no good is refused, not replaced by the default.
    auto n = api::NormalizeGitHost(a.S("host"));
    if (!n || !api::GitHostOK(*n)) return BadArgs(std::string("host is a host name like ") + kDefaultGitHost);
    host = *n;
  } else if (std::string link = Str(At(*r.project, "source"), "git_url"); !link.empty()) {
    if (auto g = api::ParseGitURL(link)) host = g->host;
  }
  Json m;
  if (auto st = api::call::Machines(s, &m); !st) return Failure(st.error());
  const std::string dashboard = Str(At(m, "this"), "dashboard");
  Json o = {{"project", id}, {"host", host}};
  // Ends with publishing again, where the tail for keys ends with checking them: publishing is
  // what uses the token.
  const std::string tail = ". Never ask for the token in this chat. Then publish again.";
  if (!dashboard.empty()) {
    const std::string link = SettingsLink(dashboard, id);
    o["url"] = link;
    o["next"] = "Show the user this link word for word and ask them to paste the repository's access token under \"Git "
                "token for this app\" there: " + link + " " + tail;
  } else if (s.Remote.empty()) {
    // The host stands before --app, so an agent that gave no host can still see from the command
    // which one the token is for.
    const std::string cmd = "quorvane git-token add " + host + " --app " + id;
    o["command"] = cmd;
    o["next"] = "Ask the user to run this in a terminal, which asks for the token: `" + cmd + "`" + tail;
  } else {
    const std::string cmd = "quorvane git-token add " + host + " --app " + id + To(s);
    o["command"] = cmd;
    o["next"] = "Ask the user to run this in a terminal on their own computer, which asks for the token: `" + cmd + "`" +
                RemoteNote(cmd) + tail;
  }
  return OK(std::move(o));
}

// ---- looking after apps ----

static Outcome ToolJobs(Server& s, const Json& raw) {
  // The list shows the jobs as the app declares them. Name, schedule and command are the app's own
  // text and are wrapped, while the times and the exit code are not.
  Args a;
  Resolved r = ProjectArg(s, "jobs", raw, &a, "jobs takes {project}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json got;
  if (auto st = api::call::ScheduledJobs(s, id, &got); !st) return Failure(st.error());
  Json list = Json::array();
  if (const Json& jobs = At(got, "jobs"); jobs.is_array())
    for (const Json& j : jobs) {
      Json o = {{"name", Untrusted(Str(j, "name"))},
                {"schedule", Untrusted(Str(j, "schedule"))},
                {"command", Untrusted(Str(j, "command"))},
                {"running", Flag(j, "running")}};
      // A job that has not run has no last_run, and one that isn't planned has no next_run; the
      // member is then left out, not answered as an empty string.
      for (const char* k : {"next_run", "last_run"})
        if (!Str(j, k).empty()) o[k] = Str(j, k);
      // Tests for a number and not for a value other than 0, since an exit of 0 is a job that went
      // well and has to be told.
      if (At(j, "last_exit").is_number()) o["last_exit"] = j["last_exit"];
      list.push_back(std::move(o));
    }
  // runs is about the app as a whole and says whether its jobs are being run now; running above is
  // about a single job.
  return OK({{"project", id}, {"runs", Flag(got, "runs")}, {"jobs", std::move(list)}});
}

// The call either deletes at once or answers that the user must approve, and both come back as
// success. The answer is first written as a deletion and corrected below.
static Outcome ToolDelete(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "delete", raw, &a, "delete takes {project}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json got;
  if (auto st = api::call::DeleteProject(s, id, &got); !st) return Failure(st.error());
  Json o = {{"project", id}, {"deleted", true}};
  // Read from the project as it was resolved before the call, because afterwards there may be no
  // record left to count from.
  const Json& tokens = At(*r.project, "app_tokens");
  // A missing count or 0 adds no sentence. 1 gives the singular wording, and 3 gives: Its 3 app
  // tokens stop working.
  if (int64_t n = tokens.is_number() ? tokens.get<int64_t>() : 0; n > 0)
    o["tokens"] = n == 1 ? std::string("Its app token stops working.")
                         : "Its " + std::to_string(n) + " app tokens stop working.";
  // This has to run before the answer is given: without it, a request still waiting for the user
  // would be told as deleted. Asked then adds the approval to the same object.
  if (const Json& ar = At(got, "approval_required"); ar.is_object()) {
    o["deleted"] = false;
    return Asked(std::move(o), ar);
  }
  return OK(std::move(o));
}

static Outcome ToolCapacity(Server& s, const Json& raw) {
  // There is no project to decode, so the arguments are tested by hand. Null and {} both count as
  // none; an empty array or any member is refused.
  if (!raw.is_null() && !(raw.is_object() && raw.empty())) return BadArgs("capacity takes no arguments");
  Json got;
  if (auto st = api::call::Machines(s, &got); !st) return Failure(st.error());
  const Json& card = At(got, "this");
  // Read from the record of the machine being worked on, so the room on other machines does not
  // enter into it.
  Json o = Pick(card, {"apps_fit", "memory_free_mb", "disk_free_mb", "free_addresses"});
  // The sentence is made from the same card as the numbers above, so the two agree.
  o["line"] = api::sizes::CapacityLine(card);
  return OK(std::move(o));
}

namespace {

// Used for the list of the whole machine and for the single app, so both answers describe an app
// in the same members. The measurements are passed on as they came: a null now has a meaning,
// namely that the app isn't running, and must not be turned into 0.
Json AppEntry(const Json& app) {
  return {{"id", Str(app, "id")},
          {"name", Str(app, "name")},
          {"now", At(app, "now")},
          {"peaks_24h", At(app, "peaks_24h")},
          {"size", At(app, "size")},
          {"size_line", At(app, "size_line")},
          {"website", Flag(app, "website")}};
}

}  // namespace

static Outcome ToolHealth(Server& s, const Json& raw) {
  Args a;
  // The project is optional here, so DecodeArgs and Resolve are used one by one; ProjectArg would
  // refuse a call without it.
  if (!DecodeArgs("health", raw, &a)) return BadArgs("health takes {project?}: an app's id, name or absolute path");
  if (a.S("project").empty()) {
    // Without a project the answer covers every app on the machine, which is more than an App
    // token may read. The refusal comes before the call, so nothing is fetched for it.
    if (s.IsAppToken()) return BadArgs("health takes {project} with an App token: it reads only its own app's health");
    Json got;
    if (auto st = api::call::Health(s, &got); !st) return Failure(st.error());
    const Json& m = At(got, "machine");
    Json apps = Json::array();
    if (const Json& list = At(got, "apps"); list.is_array())
      for (const Json& app : list) apps.push_back(AppEntry(app));
    // Each figure goes with its sentence: apps_fit with line, allocated with allocated_line. The
    // agent can repeat the sentence and need not word the numbers itself.
    return OK({{"now", At(m, "now")},
               {"peaks_24h", At(m, "peaks_24h")},
               {"apps_fit", At(got, "apps_fit")},
               {"line", At(got, "fit_line")},
               {"allocated", At(got, "allocated")},
               {"allocated_line", At(got, "allocated_line")},
               {"apps", std::move(apps)}});
  }
  // An App token gets this far only with a project named; the reference is then looked up like
  // anyone else's.
  Resolved r = Resolve(s, a.S("project"));
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json got;
  if (auto st = api::call::ProjectHealth(s, id, &got); !st) return Failure(st.error());
  return OK({{"project", id}, {"app", AppEntry(At(got, "app"))}});
}

namespace {

// Escaping keeps a & or = inside a value from being read as the start of another parameter.
std::string QueryEscape(std::string_view v) { return base::PercentEscape(v, base::Plus::kSpace); }

}  // namespace

static Outcome ToolActivity(Server& s, const Json& raw) {
  Args a;
  if (!DecodeArgs("activity", raw, &a)) return BadArgs("activity takes {since?, token?}: since like 24h or 7d");
  std::string q;
  // Builds the query from the arguments that were given: 7d and a token ab make since=7d&token=ab,
  // the token alone makes token=ab, and neither leaves it empty, which asks for everything kept.
  // The & is added only once q holds something.
  for (const char* k : {"since", "token"})
    if (std::string v = a.S(k); !v.empty()) q += (q.empty() ? "" : "&") + std::string(k) + "=" + QueryEscape(v);
  Json got;
  if (auto st = api::call::Activity(s, &got, q); !st) return Failure(st.error());
  Json list = Json::array();
  if (const Json& items = At(got, "activity"); items.is_array())
    for (const Json& it : items) {
      // WordOut decides for each value: a plain word stays readable and the rest is wrapped. An
      // app's name below is wrapped without that test, because even a plain word there was chosen
      // by somebody else.
      Json o = {{"time", At(it, "time")}, {"result", WordOut(Str(it, "result"))}};
      // Which of these an entry has depends on what was done, so the empty ones are left out to
      // keep a long list short.
      for (const char* k : {"machine", "token", "tool", "action", "asked", "method", "route", "project", "key"})
        if (std::string v = Str(it, k); !v.empty()) o[k] = WordOut(v);
      if (std::string n = Str(it, "name"); !n.empty()) o["name"] = Untrusted(n);
      const Json& ag = At(it, "agent");
      // The agent is recorded either as a bare string or as an object with a name; both end as one
      // name.
      const std::string agent = ag.is_string() ? ag.get<std::string>() : Str(ag, "name");
      // self_declared tells the reader that the name is what the tool called itself, so it proves
      // nothing about who acted.
      if (!agent.empty()) o["agent"] = {{"name", Untrusted(agent)}, {"self_declared", true}};
      // 0 stands for no status and is left out like the empty texts above.
      if (const Json& st = At(it, "status"); st.is_number() && st.get<int64_t>() != 0) o["status"] = st;
      list.push_back(std::move(o));
    }
  // Counted before the list is moved into the answer; afterwards its size would no longer be the
  // number of entries.
  const size_t n = list.size();
  return OK({{"activity", std::move(list)}, {"count", n}});
}

static Outcome ToolApproval(Server& s, const Json& raw) {
  Args a;
  // The order matters: when decoding fails, the id is not looked at. A missing id reads as empty
  // and goes to AskIDOK like any other text, so both mistakes get the same sentence.
  if (!DecodeArgs("approval", raw, &a) || !AskIDOK(a.S("id")))
    return BadArgs("approval takes {id}: the id from approval_required (ask_…)");
  const std::string id = a.S("id");
  Json got;
  if (auto st = api::call::Approval(s, id, &got); !st) return Failure(st.error());
  const std::string state = Str(got, "state");
  // The four states this tool knows go out bare; another one is still answered, but wrapped.
  const bool known = state == "pending" || state == "approved" || state == "refused" || state == "expired";
  Json o = {{"id", id},
            {"state", known ? Json(state) : Untrusted(state)},
            {"summary", Untrusted(Str(got, "summary"))},
            {"expires_at", At(got, "expires_at")}};
  // The link is of use only while the request waits, so it is left out once the state has moved
  // on, even if the record still holds one.
  if (state == "pending" && !Str(got, "approve_url").empty()) o["approve_url"] = Str(got, "approve_url");
  // Approved means the action has already been carried out, so the agent is sent to look at the
  // result and must not repeat the request. Refused and expired share the last sentence.
  o["next"] = state == "pending"    ? "Still waiting for the user. Check again later; you cannot approve."
              : state == "approved" ? "The user approved it; it was done. Check status for the result."
                                    : "Nothing was done. Ask the user before asking again.";
  if (std::string p = Str(got, "project"); !p.empty()) o["project"] = WordOut(p);
  return OK(std::move(o));
}

// The tools that manage an app, in the catalogue's order.
std::vector<ToolEntry> ManageTools() {
  // Every argument a handler reads has to be named in its schema here, since decoding refuses
  // unknown members. Required covers only what each call needs: for backend that is the project
  // alone, and the pairing of provider with provider_on is tested in the handler. The request
  // tools are marked R+ because they only answer where the user should go.
  return {
      Entry("database", "Turn an app's database on or off", "R-D+I+O-",
            {{"project", Prop("string", kProject)},
             {"kind", Enum({"postgres", "redis", "postgis"}, "postgres, redis or postgis")},
             {"on", Prop("boolean", "true to turn it on, false to turn it off")}},
            {"project", "kind", "on"},
            "Turn a web app's own Postgres or Redis on or off. On, the app gets DATABASE_URL or REDIS_URL and restarts with "
            "it; off, the app restarts without it and the data is kept until the app is deleted. Kind postgis turns Postgres "
            "on with PostGIS, or moves a plain one to it with its data, at the same DATABASE_URL, and it can't be turned off "
            "again. supabase true in the answer means its Postgres is the Backend's.",
            ToolDatabase),
      Entry("backend", "Turn an app's or website's Backend on or off", "R-D+I+O-",
            {{"project", Prop("string", kProject)},
             {"import", Prop("boolean", "true answers the command the user runs to bring an app on hosted Supabase into this one")},
             {"on", Prop("boolean", "true to turn it on, false to turn it off; leave it out to ask")},
             {"show_secret", Prop("boolean", "true to see the secret key too")},
             {"rotate", Enum({"publishable", "secret", "s3"}, "make a new publishable or secret key, or a new S3 key pair")},
             {"storage_on", Prop("boolean", "true starts file storage now; false stops it (its files stay)")},
             {"realtime_on", Prop("boolean", "true turns live updates (Realtime) on; false turns them off")},
             {"functions_on", Prop("boolean", "true turns functions (supabase/functions) on; false turns them off")},
             {"confirm_email", Prop("boolean", "sign-up asks new users to confirm their email (true, recommended) or not (false)")},
             {"redirect_add", Prop("string", "A URL sign-in may send people back to, e.g. http://localhost:5173")},
             {"redirect_remove", Prop("string", "A redirect to remove")},
             {"provider", Enum({"google", "github"}, "Google or GitHub sign-in, with provider_on")},
             {"provider_on", Prop("boolean", "false turns the provider off; true answers the command the user runs to turn it on")}},
            {"project"},
            "Backend is a web app's or website's own Supabase-compatible set of services: a Postgres database, sign-in, a "
            "Data API and file storage at the app's own address, for apps that use supabase-js. Leave it off until the app's "
            "code uses supabase-js, and only turn it on when the user wants it. Turning it on moves the app's database to "
            "Supabase's roles, schemas and extensions (vector, pg_cron, pg_net, pg_graphql); for the database that cannot be "
            "undone. Without arguments beyond project it tells whether Backend is on. A website's build gets "
            "VITE_SUPABASE_URL, VITE_SUPABASE_PUBLISHABLE_KEY, VITE_SUPABASE_ANON_KEY, NEXT_PUBLIC_SUPABASE_URL and "
            "NEXT_PUBLIC_SUPABASE_ANON_KEY, never the secret key; an app gets SUPABASE_URL and SUPABASE_ANON_KEY, and its "
            "server code may read SUPABASE_SERVICE_ROLE_KEY (see it with show_secret). rotate makes a new publishable or "
            "secret key, or a new S3 key pair; a website must be published again to carry a new publishable key, and the "
            "answer says how. Sign-in: the answer's auth tells mail_ready (whether sign-in mail can leave), confirm_email, "
            "the providers (google, github), the redirects sign-in may send people back to and the callback_url to register "
            "at a provider; change confirm_email, redirect_add or redirect_remove one per call. A provider's client ID and "
            "secret are the user's: with provider and provider_on true the answer is a link or a command where the user "
            "types them, never this chat; provider_on false turns it off. File storage starts by itself on the first upload; "
            "storage_on true starts it now, false stops it and keeps its files. Live updates (Realtime) are off by default "
            "and take about 256 MB more memory: realtime_on. Functions (supabase/functions/<name>/index.ts) are off by "
            "default and take about 64 MB more memory: functions_on. Studio, the database's admin page, is opened only by "
            "the user's command, which the answer gives; it stops after 30 minutes unused. import brings nothing in through "
            "this tool: the answer is the command the user runs, which asks for the hosted project's database password "
            "itself.",
            ToolBackend),
      Entry("sql", "Read an app's database", "R+D-O-",
            {{"project", Prop("string", kProject)},
             {"query", Prop("string", "One SQL query, e.g. SELECT id, email FROM users ORDER BY id DESC LIMIT 20")}},
            {"project", "query"},
            "Run one read-only query (SELECT, TABLE, VALUES or WITH … SELECT; no semicolons between statements) on a web "
            "app's Postgres. Nothing can be written. It stops after 10 seconds and answers at most 1,000 rows and 100 KB "
            "(truncated says it cut); the rows are wrapped as untrusted.",
            ToolSQL),
      Entry("undo", "Put the previous release back", "R-D+O-", {{"project", Prop("string", kProject)}}, {"project"},
            "Put a project's previous release back online at the same address; its data stays.", ToolUndo),
      Entry("keys", "An app's keys", "R+D-O-", {{"project", Prop("string", kProject)}}, {"project"},
            "The names of a project's keys (environment variables), whether each is private or public and whether it is set. "
            "Values are never shown, to anyone.",
            ToolKeys),
      Entry("jobs", "An app's scheduled jobs", "R+D-O-", {{"project", Prop("string", kProject)}}, {"project"},
            "The scheduled jobs a web app lists in its quorvane.json (\"jobs\": name, schedule as 5 cron fields in UTC or "
            "@hourly/@daily/@weekly, command), each with its next run, last run and last exit (137: stopped after an hour), "
            "and whether the app runs them now (only while online). Wrapped as untrusted.",
            ToolJobs),
      Entry("key_set", "Set a key you made", "R-D-I+O-",
            {{"project", Prop("string", kProject)},
             {"name", Prop("string", "The key's name, e.g. SESSION_SECRET")},
             {"value", Prop("string", "The value you made")}},
            {"project", "name", "value"},
            "Set a private key of a project to a value you made yourself (e.g. a random session secret); the app restarts. "
            "Never use it for a secret the user has (a password, an API key): call request_key so the user types it there.",
            ToolKeySet),
      Entry("key_remove", "Remove a key", "R-D+I+O-",
            {{"project", Prop("string", kProject)}, {"name", Prop("string", "The key's name")}}, {"project", "name"},
            "Remove a key; the app restarts without it. A name the project has no key of is refused (QV-KEYS-008) and "
            "nothing restarts.",
            ToolKeyRemove),
      Entry("request_key", "Ask the user for a secret", "R+D-O-",
            {{"project", Prop("string", kProject)},
             {"name", Prop("string", "The key's name, e.g. STRIPE_SECRET_KEY")},
             {"provider", Enum({"google", "github"}, "Instead of name: Google's or GitHub's client ID and secret for the app's sign-in")}},
            {"project"},
            "Where the user types a secret the app needs, so it never goes through this chat: a link to the app's keys page "
            "on the online dashboard, or the command to run on the computer. Show it word for word, then check keys until "
            "the name is set. With provider instead of name: where the user types that sign-in provider's client ID and "
            "secret.",
            ToolRequestKey),
      Entry("request_git_token", "Ask the user for an app's git token", "R+D-O-",
            {{"project", Prop("string", kProject)},
             {"host", Prop("string", "The repository's host, e.g. github.com (default: the host of the app's git link)")}},
            {"project"},
            "Where the user types the access token of a private git repository for one app, so it never goes through this "
            "chat. It is stored for that app only and never shown again.",
            ToolRequestGitToken),
      Entry("delete", "Delete an app", "R-D+O+", {{"project", Prop("string", kProject)}}, {"project"},
            "Delete a project, its address and its data. It may wait for the user's OK (approval_required with approve_url, "
            "shown word for word; nothing is deleted until the user approves). Its app tokens stop working. Only when the "
            "user asks.",
            ToolDelete),
      Entry("capacity", "Room left on this machine", "R+D-O-", Json::object(), {},
            "How many more apps fit (apps_fit: the count a publish is admitted by, said in line), free memory and disk, and "
            "free public addresses (-1: no fixed limit).",
            ToolCapacity),
      Entry("health", "This machine's and its apps' health", "R+D-O-",
            {{"project", Prop("string", "Only this app: its id, name or absolute path")}}, {},
            "CPU, memory, disk and temperature now and their highest in the last 24 hours (temp_c null with no_sensor: "
            "nothing is wrong), apps_fit, each app's CPU and memory now (now null: not running), each app's allocation "
            "(size, size_line, reserved) and the running apps' total (allocated, allocated_line); websites have their disk "
            "only. With project only that app. An App token reads only its own app's.",
            ToolHealth),
      Entry("activity", "What agents did", "R+D-O-",
            {{"since", Prop("string", "Only newer than this, e.g. 24h or 7d (default: all kept)")},
             {"token", Prop("string", "Only this token's")}},
            {},
            "The newest 200 things tokens and AI tools did on this machine (time, token, agent, tool or route, project, "
            "result). Agent and app names are wrapped as untrusted. Undoing one is the user's, on the dashboard.",
            ToolActivity),
      Entry("approval", "An ask-first request's state", "R+D-O-", {{"id", Prop("string", "The id from approval_required")}},
            {"id"},
            "Whether the user approved, refused or hasn't answered a request from approval_required (its id), and its "
            "approve_url while it waits.",
            ToolApproval),
  };
}

}  // namespace qv::mcp
