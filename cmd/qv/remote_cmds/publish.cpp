// Publishing on another server: the source goes up in parts, the app is
// added there (or updated, asking first when its name is taken), its publish
// starts and its job is read until the app has its address or has ended.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/remotes/calls.h"
#include "core/remotes/fields.h"
#include "core/remotes/follow.h"
#include "core/remotes/pack.h"

namespace qv::remotes {

using base::Err;
namespace json = base::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns null for a step without an entry, including an empty one, and ProgressTo then prints
// nothing for it. A new step has to be added here before users see it.
const char* StepWord(const std::string& step) {
  static const std::pair<const char*, const char*> words[] = {
      {"getting-files", "Getting your files"}, {"installing", "Installing"}, {"building", "Building"},
      {"starting", "Starting"},               {"checking", "Checking"},     {"going-online", "Going online"},
  };
  for (const auto& [k, v] : words)
    if (step == k) return v;
  return nullptr;
}

// Shows up to five names and ends in an ellipsis when there are more than those shown. Count comes
// from the server and may exceed the names it sent: a count of 7 with five names lists all five
// and adds the ellipsis, because 5 < 7. Six names with a count of 6 get it through total > 5. An
// entry that isn't a string counts towards total but isn't shown.
std::string ListLine(const std::string& lead, int64_t count, const json::Value& names) {
  std::string s = lead + ": " + std::to_string(count) + " — ";
  size_t total = 0, shown = 0;
  if (names.is_array()) {
    for (const auto& n : names) {
      ++total;
      if (shown < 5 && n.is_string()) s += (shown++ ? ", " : "") + n.get<std::string>();
    }
  }
  if (static_cast<int64_t>(total) < count || total > 5) s += "…";
  return s;
}

// The steps of a followed job as they come, each line once.
std::function<void(const json::Value&)> ProgressTo(std::ostream& o) {
  // Shared, because std::function may copy the callback and the copies must agree on what was
  // already printed. The stream is held by reference and has to outlive the returned function.
  auto printed = std::make_shared<std::set<std::string>>();
  return [&o, printed](const json::Value& job) {
    auto say = [&](const std::string& line) {
      if (printed->insert(line).second) o << line << '\n' << std::flush;
    };
    // The same step is reported on each read of the job; say prints it the first time and drops
    // the repeats.
    if (const char* w = StepWord(Str(job, "step"))) say(std::string(w) + "…");
    if (const json::Value& steps = At(job, "steps"); steps.is_array()) {
      for (const auto& s : steps) {
        // Step details are matched by exact wording and the rest are left out, so a change to
        // either text on the server's side makes its line disappear here.
        std::string d = Str(s, "detail");
        if (d.starts_with("Runs your Procfile's release: line (") ||
            d == "Workers don't see /data; they share data through the app's database.") {
          say(Printable(d));
        }
      }
    }
  };
}

}  // namespace

std::string AppWord(const json::Value& app) { return api::CommandApp(Str(app, "name"), Str(app, "id")); }

base::Result<json::Value> CLI::FindApp(API& api, const std::string& target, const std::string& ref) {
  return remotes::FindApp(api, target, ref, Flag());
}

// Takes two routes to the same end. A git link is sent as a link for the server to fetch, with no
// upload. A path is packed, uploaded and then named by its upload id. Both go through AddAsking
// and PublishAdded. An app_ref is looked up first and goes along as "into", so with one given the
// server is contacted before the local path is checked.
int CLI::Publish(const std::string& server, const PublishArgs& pa, const std::string& app_ref, bool as_new) {
  const bool git = IsGitLink(pa.source);
  // A malformed link or ref is refused before a client is made.
  if (git) {
    if (Err e = CheckGitLink(pa.source, pa.ref)) return Fail(e);
  }
  auto client = ClientFor(server);
  if (!client) return Fail(client.error());
  if (sleep) client->sleep = sleep;
  std::string into;
  if (!app_ref.empty()) {
    auto app = FindApp(*client, server, app_ref);
    if (!app) return Fail(app.error());
    into = Str(*app, "id");
  }
  json::Value add = json::Value::object();
  if (!pa.name.empty()) add["name"] = pa.name;
  if (!into.empty()) add["into"] = into;
  if (git) {
    add["git_url"] = pa.source;
    if (!pa.ref.empty()) add["ref"] = pa.ref;
    auto app = AddAsking(*client, server, as_new, pa.source, add);
    if (!app) return Fail(app.error());
    return PublishAdded(*client, *app);
  }

  std::error_code ec;
  // Normalizing is purely textual: "." and ".." are folded, symbolic links aren't resolved. The
  // absolute form is what the user sees and what goes along as from_path, so it doesn't depend on
  // the directory the command ran in.
  const std::string abs = fs::absolute(pa.source, ec).lexically_normal().string();
  if (ec) return Fail(base::New("can't make " + pa.source + " absolute: " + ec.message()));
  if (Err e = Unreadable(abs)) return Fail(e);
  auto packed = Pack(abs);
  if (!packed) return Fail(packed.error());
  if (!json) {
    std::string what = packed->entries == 1 ? "1 file" : fmt::format("{} files and folders", packed->entries);
    *out << "Sending " << abs << " (" << what << ") to " << server << "…\n" << std::flush;
  }
  auto up = client->Upload(packed->f.Get(), packed->size);
  // The local pack is removed before the upload's result is looked at, so a failed upload leaves
  // no pack behind either.
  packed->Remove();
  if (!up) return Fail(up.error());
  const std::string upload_id = Str(*up, "upload_id");
  add["upload_id"] = upload_id;
  // Machine and path travel as a pair: if there is no machine id, or FromPathOK turns the path
  // down, neither is sent and the publish goes on without them.
  if (std::string m = MachineID(); !m.empty() && api::FromPathOK(abs)) {
    add["from_machine"] = m;
    add["from_path"] = abs;
  }
  auto app = AddAsking(*client, server, as_new, abs, add);
  if (!app) {
    // Without an app that uses it, the upload would stay on the server. This covers a failed add
    // as well as a "no" to the update question. The outcome of the release isn't looked at, so the
    // user sees the reason the add failed.
    client->ReleaseUpload(upload_id);
    return Fail(app.error());
  }
  return PublishAdded(*client, *app);
}

// Sends the add request once, and a second time with on_exists set to "update" if the name is
// taken and the user agrees. The request is taken by value, so setting on_exists here doesn't
// reach the caller's object.
base::Result<json::Value> CLI::AddAsking(Client& c, const std::string& server, bool as_new, const std::string& what,
                                         json::Value add) {
  if (as_new) add["on_exists"] = "new";
  json::Value app;
  auto first = api::call::AddProject(c, &add, &app);
  Err e = first ? Err() : first.error();
  const auto* x = e ? base::As<ExistsError>(e) : nullptr;
  // With --new the answer is already given, and in JSON mode a question would break the output, so
  // in both cases a taken name is returned as a plain error.
  if (x && !add.contains("on_exists") && !json) {
    const std::string question = "Update " + Printable(x->name) + " from " + Printable(what) +
                                 "? It keeps its address, password, keys and database. [y/N]";
    // Without a terminal the answer stays no and stdin isn't read; the question goes to stderr so
    // that a log shows what was asked. At a terminal just "y" or "yes" counts, in upper or lower
    // case and with spaces around it; an empty line means no.
    bool yes = false;
    if (Terminal()) {
      *out << question << ' ' << std::flush;
      std::string line;
      char ch;
      while (::read(stdin_fd, &ch, 1) == 1 && ch != '\n') line += ch;
      std::string a = base::TrimSpace(line);
      // The cast keeps a byte above 127 from reaching tolower as a negative value, which is
      // undefined behaviour.
      for (char& k : a) k = static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
      yes = a == "y" || a == "yes";
    } else {
      *err << question << '\n';
    }
    if (yes) {
      add["on_exists"] = "update";
      // Starts from an empty value again, so nothing of the first answer can mix with the second.
      app = json::Value();
      QV_TRY(api::call::AddProject(c, &add, &app));
      e = Err();
    } else {
      json::Value existing = {{"id", x->project}, {"name", x->name}};
      *err << "Nothing was published. Run it again with `--app " << AppWord(existing) << " " << Flag() << " "
           << server << "` to update " << Printable(x->name) << ", or with `--new` to publish it as a new app.\n";
      // The explanation is already on stderr. This error still stops Publish, which releases the
      // upload and returns a failing status.
      return ErrNotAsked;
    }
  }
  if (e) return e;
  if (!json) {
    if (std::string taken = Str(app, "name_taken"); !taken.empty()) {
      *out << "An app called " << Printable(taken) << " is already here, so this one is called "
           << Printable(Str(app, "name")) << ".\n";
    }
  }
  return app;
}

// Starts the publish and leads each outcome into PrintResult. An approval request is wrapped as a
// WaitingForOK error, so waiting is worded in one place, and nothing is followed meanwhile.
int CLI::PublishAdded(Client& c, const json::Value& app) {
  const std::string id = Str(app, "id");
  json::Value answer;
  if (auto st = api::call::Publish(c, id, nullptr, &answer); !st) {
    return Fail(st.error());
  }
  if (!json) *out << "Publishing " << Printable(Str(app, "name")) << "…\n" << std::flush;
  if (const json::Value& a = At(answer, "approval_required"); a.is_object()) {
    return PrintResult(c, nullptr, Err::Make<WaitingForOK>(a), app);
  }
  // The server may answer without a job_id; Follow then gets an empty id and goes by the app's own
  // state. The app printed is f.app, as the follow last saw it, because the one from the add has
  // no address yet. The job pointer leads into f, which lives until PrintResult returns.
  Followed f = Follow(c, Str(answer, "job_id"), app, json ? nullptr : ProgressTo(*out), sleep, now);
  return PrintResult(c, f.job.is_object() ? &f.job : nullptr, f.err, f.app);
}

// Follows with no job id, no progress lines and a null job, so the result is the address without
// the lists of files.
int CLI::FollowOnline(Client& c, const json::Value& app) {
  Followed f = Follow(c, "", app, nullptr, sleep, now);
  return PrintResult(c, nullptr, f.err, f.app);
}

// The order of the checks matters. WaitingForOK and StillOffline arrive as errors but are reported
// as results, so they must be handled before the general test of e turns the rest into failures. A
// null job is allowed.
int CLI::PrintResult(Client& c, const json::Value* job, const Err& e, const json::Value& app) {
  const std::string name = Printable(Str(app, "name"));
  if (const auto* h = base::As<WaitingForOK>(e)) {
    if (json) return Done(json::Value({{"project", Str(app, "id")}, {"approval_required", h->a}}), nullptr);
    // Name, link and id are joined raw here, because the finished line goes through Printable as a
    // whole.
    std::string line = "Waiting for your OK before " + Str(app, "name") + " goes public";
    if (std::string u = Str(h->a, "approve_url"); !u.empty()) {
      line += ". Approve or refuse it at " + u;
    } else {
      line += ". On the computer, run `quorvane approve " + Str(h->a, "id") + "` (or `quorvane refuse " +
              Str(h->a, "id") + "`).";
    }
    *out << Printable(line) << '\n';
    return 0;
  }
  if (base::As<StillOffline>(e)) {
    return Done(app, [&](std::ostream& o) {
      o << "Published, but " << name << " is still offline. Put it back online to make it public.\n";
    });
  }
  if (const auto* na = base::As<NoAddress>(e)) {
    // The first cause says why there is no address, which helps more than the wrapper; the wrapper
    // is used when it carries no cause. With a release present, the text before it makes clear
    // that the publish itself worked.
    auto causes = na->Unwrap();
    if (!json && !Str(app, "release").empty()) {
      *out << "Published " << name << " (release " << Printable(Str(app, "release")) << "), but it isn't public:\n";
    }
    return Fail(causes.empty() ? e : causes[0]);
  }
  if (e) return Fail(e);
  return Done(app, [&](std::ostream& o) {
    const std::string addr = Str(app, "address");
    std::string pw;
    if (Str(app, "state") == "password") {
      json::Value v;
      if (api::call::ProjectPassword(c, Str(app, "id"), &v)) pw = Str(v, "password");
    }
    if (!pw.empty()) {
      o << "Your app: " << Printable(addr) << "\nPassword: " << Printable(pw) << '\n';
    } else {
      o << "Live at " << Printable(addr) << ". Anyone with the link can open it.\n";
    }
    // A publish that ran without a job has no record of its files, so the output ends with the
    // address.
    if (!job) return;
    const json::Value& s = At(*job, "safety");
    if (int64_t n = Num(s, "archive_count"); n > 0) {
      o << Printable(ListLine("Downloads put online", n, At(s, "archives"))) << '\n';
    }
    if (int64_t n = Num(s, "skipped_count"); n > 0) {
      o << Printable(ListLine("Not put online (private files)", n, At(s, "skipped_files"))) << '\n'
        << ".git and node_modules folders are never copied.\n";
    }
  });
}

}  // namespace qv::remotes
