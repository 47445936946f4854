/*
 * Checks the backend command at three levels: the parser that turns words into a BackendCall, the
 * functions that turn a JSON answer into lines, and whole runs against a local TLS server with
 * canned replies. The parser and text tests call their functions directly and need no server. The
 * fixture saves one remote named home in a temporary config directory, runs BackendTo with its own
 * streams and sleep, and hands back the exit status, the output and the requests past the app
 * lookup. Many expected texts are compared whole, so a change of wording has to be made here too.
 */
#include "cmd/qv/remote_cmds/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/io.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/tls_test_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

namespace json = base::json;
using testing::Reply;
using testing::Seen;
using testing::TLSServer;

// Flattens a call into one string so that a table row can be compared at once. what, ref and state
// are always there; the other fields appear only when set, so a field the parser sets by mistake
// shows up as extra text. For example, `shop auth confirm-email off` gives "what=auth ref=shop
// state= confirm=off".
std::string Describe(const BackendCall& c) {
  std::string s = "what=" + c.what + " ref=" + c.ref + " state=" + c.state;
  if (c.show_secret) s += " show-secret";
  if (!c.rotate.empty()) s += " rotate=" + c.rotate;
  if (c.auth) {
    // Whether confirm_email was given and what it was set to are two questions: an explicit off
    // must print " confirm=off" and not vanish like a field that was never set.
    if (c.auth->confirm_email) s += std::string(" confirm=") + (*c.auth->confirm_email ? "on" : "off");
    if (!c.auth->add_redirect.empty()) s += " add=" + c.auth->add_redirect;
    if (!c.auth->remove_redirect.empty()) s += " remove=" + c.auth->remove_redirect;
  }
  if (!c.provider.empty()) s += " provider=" + c.provider + (c.on ? ":on" : ":off");
  if (c.list) s += " list";
  // Port 0 stands for no port given, which can't hide a real one, since the parser refuses `--port
  // 0`.
  if (c.port) s += " port=" + std::to_string(c.port);
  return s;
}

// Each row gives the words and what comes of them: the described call when they parse, the
// refusal's exact text when they don't. The rows also fix that on and off are case-sensitive, and
// that a word such as on can be an app's ref when a keyword follows it.
TEST(ParseBackend, FormsAndTheirRefusals) {
  // Refusals shared by several rows are named once; a wrong use of a keyword answers with the
  // forms of that keyword alone.
  const std::string keys = "say `keys`, `keys --show-secret` or `keys rotate publishable|secret|s3`";
  const std::string auth =
      "say `auth`, `auth confirm-email on|off`, `auth redirect add|remove <url>`, `auth redirect list` or `auth "
      "google|github on|off`";
  // The rows try both sides of the upper bound, 65535 and 65536, as well as 0, a number with a
  // trailing letter and a missing number.
  const std::string studio = "say `studio`, or `studio --port N` for a port other than 54323";
  struct Case {
    std::vector<std::string> words;
    std::string want;  // Describe of the call, or the refusal
  } cases[] = {
      {{}, "what= ref= state="},
      {{"on"}, "what= ref= state=on"},
      {{"shop"}, "what= ref=shop state="},
      {{"shop", "off"}, "what= ref=shop state=off"},
      {{"shop", "On"}, "say on or off, e.g. `quorvane backend my-app on`"},
      {{"my-app", "maybe"}, "say on or off, e.g. `quorvane backend my-app on`"},
      {{"a", "b", "keys"}, "the words after it don't fit any of its forms"},
      {{"on", "keys"}, "what=keys ref=on state="},
      {{"keys", "--show-secret"}, "what=keys ref= state= show-secret"},
      {{"keys", "rotate", "s3"}, "what=keys ref= state= rotate=s3"},
      {{"my-app", "keys", "rotate"}, keys},
      {{"keys", "--show-secret", "extra"}, keys},
      {{"keys", "show"}, keys},
      {{"auth"}, "what=auth ref= state="},
      {{"shop", "auth", "confirm-email", "off"}, "what=auth ref=shop state= confirm=off"},
      {{"auth", "redirect", "add", "https://x.test/cb?a=1"}, "what=auth ref= state= add=https://x.test/cb?a=1"},
      {{"auth", "redirect", "remove", "http://localhost:3000"}, "what=auth ref= state= remove=http://localhost:3000"},
      {{"auth", "redirect", "list"}, "what=auth ref= state= list"},
      {{"auth", "github", "on"}, "what=auth ref= state= provider=github:on"},
      {{"auth", "google", "off"}, "what=auth ref= state= provider=google:off"},
      {{"auth", "redirect", "add"}, auth},
      {{"auth", "google"}, auth},
      {{"auth", "gitlab", "on"}, auth},
      {{"storage", "on"}, "what=storage ref= state=on"},
      {{"storage", "maybe"}, "say `storage`, `storage on` or `storage off`"},
      {{"shop", "realtime", "off"}, "what=realtime ref=shop state=off"},
      {{"functions", "on", "now"}, "say `functions`, `functions on` or `functions off`"},
      {{"import"}, "what=import ref= state="},
      {{"import", "now"}, "say `import` alone; the connection string and the secret key are asked for"},
      {{"studio", "--port", "65535"}, "what=studio ref= state= port=65535"},
      {{"studio", "--port", "0"}, studio},
      {{"studio", "--port", "65536"}, studio},
      {{"studio", "--port", "80x"}, studio},
      {{"studio", "--port"}, studio},
      // The first keyword in the fixed order that is the first or second word decides.
      {{"auth", "keys"}, "what=keys ref=auth state="},
      {{"keys", "keys"}, keys},
  };
  for (const auto& c : cases) {
    // A new call for each row, so that nothing set by an earlier row can leak into the description
    // of a later one.
    BackendCall call;
    // An empty string means the words were accepted; only then is call worth describing.
    std::string why = ParseBackend(c.words, &call);
    EXPECT_EQ(why.empty() ? Describe(call) : why, c.want) << ::testing::PrintToString(c.words);
  }
}

// Each row calls a text function with hand-made JSON and compares the whole sentence. The
// variations are app or website, with or without a --to flag, and a state that was asked for or
// just looked at.
TEST(BackendTexts, AnswersAreWordedPerCase) {
  const json::Value none = json::Value::object();
  const json::Value on = {{"on", true}, {"supabase", true}}, off = {{"on", false}};
  // Off, but with supabase still true: the Backend was on once and the database stayed Supabase's.
  // The texts for this differ from those for a plain off, which recommends staying off.
  const json::Value off_supa = {{"on", false}, {"supabase", true}};
  auto one = [](const std::vector<std::string>& v) { return v.empty() ? std::string("<none>") : v[0]; };
  // The sizes sit on the edges of the units: 1536 bytes are 1.5 KB and print as "2 KB", 1048575 is
  // one byte short of a megabyte and still prints as "1024 KB", and 1048576 is the first to print
  // as "1.0 MB". Among the key rows, a new secret key must not appear in the text even though the
  // answer holds it, and the escape byte in a publishable key is dropped.
  struct Case {
    std::string got, want;
  } cases[] = {
      {FilesWords(0), "0 KB"},
      {FilesWords(1536), "2 KB"},
      {FilesWords(1048575), "1024 KB"},
      {FilesWords(1048576), "1.0 MB"},
      {FilesWords(1572864), "1.5 MB"},
      {FilesWords(int64_t{1} << 30), "1.0 GB"},
      {Plural(1, "table", "tables"), "1 table"},
      {Plural(0, "table", "tables"), "0 tables"},
      {one(BackendLines("Shop", "", false, "on", on, on)), "Backend is already on for Shop."},
      {one(BackendLines("Shop", "", false, "off", on, off_supa)),
       "Backend is off for Shop. Its database stays Supabase's Postgres, with its data."},
      {one(BackendLines("Shop", " --to home", false, "", off, off)),
       "Backend is off for Shop (recommended until the app uses supabase-js). Turn it on when it does: `quorvane "
       "backend Shop on --to home`."},
      {one(BackendLines("Shop", "", false, "", off_supa, off_supa)),
       "Backend is off for Shop. Its database stays Supabase's Postgres, with its data."},
      {one(BackendLines("Site", "", true, "", off_supa, off_supa)),
       "Backend is off for Site: its services stopped. Its database stays Supabase's Postgres, with its data, for "
       "when Backend is on again."},
      {one(BackendLines("Site", "", true, "", on, on)),
       "Backend is on for Site: Supabase's Postgres, sign-in, the Data API and file storage at its own address."},
      {one(BackendLines("Shop", "", false, "", on, on)),
       "Backend is on for Shop: its database is Supabase's Postgres (the same DATABASE_URL), with vector, pg_cron, "
       "pg_net and pg_graphql."},
      {one(BackendLines("Site", " --to home", true, "on", off, on)),
       "Backend is on for Site: Supabase's Postgres, sign-in, the Data API and file storage at its own address. "
       "Publish it again so its build gets the URL and publishable key (VITE_SUPABASE_URL, "
       "VITE_SUPABASE_PUBLISHABLE_KEY); for ready-made files, paste them in from `quorvane backend Site keys --to "
       "home`."},
      {RotateLine("Shop", "", false, "s3", none),
       "A new S3 key pair for Shop. The old one no longer works. Show it: `quorvane backend Shop keys --show-secret`."},
      {RotateLine("Site", "", true, "s3", none),
       "A new S3 key pair for Site. The old one no longer works. Show it: `quorvane backend Site keys --show-secret`."},
      {RotateLine("Site", "", true, "publishable", {{"publishable_key", "pk_1"}, {"republish", "quorvane publish ."}}),
       "A new publishable key for Site: pk_1. The old one no longer works. Its built files still hold the old key "
       "until Site is published again: `quorvane publish .`."},
      {RotateLine("Site", "", true, "publishable", {{"publishable_key", "pk_1"}}),
       "A new publishable key for Site: pk_1. The old one no longer works; put the new one into Site's files and "
       "publish them again."},
      {RotateLine("Shop", " --to home", false, "secret", {{"secret_key", "never-shown"}}),
       "A new secret key for Shop. The old one no longer works; Shop got the new one. Show it: `quorvane backend Shop "
       "keys --show-secret --to home`."},
      {RotateLine("Shop", "", false, "publishable", {{"publishable_key", "pk_\x1b[2"}}),
       "A new publishable key for Shop: pk_[2. The old one no longer works; Shop got the new one."},
      {StorageLine("Shop", "", false, "", {{"on", true}, {"files_bytes", 2048}}),
       "File storage for Shop is on: 2 KB of files on this server. It runs while the app does."},
      {StorageLine("Shop", "", false, "", {{"turned_off", false}}),
       "File storage for Shop isn't used yet: it starts by itself on the app's first upload (supabase-js's storage), "
       "or now: `quorvane backend Shop storage on`."},
      {StorageLine("Shop", "", false, "", {{"turned_off", true}, {"files_bytes", 1048576}}),
       "File storage for Shop is off; its 1.0 MB of files stay on this server. Turn it on: `quorvane backend Shop "
       "storage on`."},
      {RealtimeLine("Site", "", true, "on", {{"reserve_mb", 64}}),
       "Live updates are on for Site. They reserve 64 MB of memory. It runs while the website is online."},
      {RealtimeLine("Shop", "", false, "", {{"reserve_mb", 64}}),
       "Live updates for Shop are off (recommended until the app uses supabase-js's channels). Turn them on: "
       "`quorvane backend Shop realtime on` (64 MB more memory reserved)."},
      {FunctionsLine("Shop", "", false, "",
                     {{"on", true}, {"running", true}, {"reserve_mb", 128}, {"functions", {"hello", "pay\x07"}}}),
       "Functions for Shop are on and running (128 MB of memory reserved). Its functions: hello, pay."},
      {FunctionsLine("Shop", "", false, "off", {{"reserve_mb", 128}}),
       "Functions are off for Shop: their 128 MB of memory are free again."},
      {FunctionsLine("Site", "", true, "on", {{"reserve_mb", 128}}),
       "Functions are on for Site. They reserve 128 MB of memory. They run while the website is online. No functions "
       "in its live release yet: put each in supabase/functions/<name>/index.ts and publish again."},
  };
  // The texts were already made while the table was built, so this loop only compares them.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Without an s3 record the keys are exactly three lines; secrets show only
  // when the answer holds them.
  EXPECT_EQ(KeysLines("Shop", "", {{"url", "https://shop.test"}, {"publishable_key", "pk"}}),
            (std::vector<std::string>{
                "URL: https://shop.test",
                "Publishable key: pk   (fine in the browser: row-level security decides what it reads)",
                "Secret key: hidden. Show it: `quorvane backend Shop keys --show-secret`.",
            }));
  // With an s3 record three more lines follow. The empty endpoint and the absent url both get the
  // "none yet" wording, and the --to flag isn't needed because no line suggests a command.
  EXPECT_EQ(KeysLines("Shop", " --to home",
                      {{"publishable_key", "pk"},
                       {"secret_key", "sk"},
                       {"s3", {{"endpoint", ""}, {"access_key_id", "AK"}, {"secret_access_key", "SK"}}}}),
            (std::vector<std::string>{
                "URL: none yet: Shop has no public address until it is online.",
                "Publishable key: pk   (fine in the browser: row-level security decides what it reads)",
                "Secret key: sk   (full access, past row-level security: keep it on the server)",
                "S3 endpoint: none yet: Shop has no public address until it is online.",
                "S3 access key ID: AK",
                "S3 secret access key: SK   (full access to the app's files: keep it on the server)",
            }));

  // The plain view adds the sign-in mail line, lower-cased, and the firewall note last.
  json::Value blocked = {{"on", true}, {"auth", {{"mail_from", "a@b.test"}, {"firewall", "Port 25 is blocked."}}}};
  // The record has no mail_ready, and it has both a firewall note and a mail_from, which is what
  // MailLine needs for its firewall text. The same record is passed twice because nothing was
  // changed by this view.
  EXPECT_EQ(BackendLines("Shop", "", false, "", blocked, blocked),
            (std::vector<std::string>{
                "Backend is on for Shop: its database is Supabase's Postgres (the same DATABASE_URL), with vector, "
                "pg_cron, pg_net and pg_graphql.",
                "Sign-in mail: can't go out while this computer's firewall blocks it (below).",
                "Port 25 is blocked.",
            }));
}

// Covers the sign-in lines twice: first by calling AuthLines and MailLine directly, then through
// parsed words, so that AuthCallLines has to pick the right branch for each form.
TEST(BackendTexts, SignInLines) {
  // The members left out matter as much as those given: without running, mail_ready, google and
  // callback_url, each must read as off or as not there yet.
  json::Value offline = {{"confirm_email", true}, {"github", true}, {"redirects", json::Value::array()}};
  const std::string mail_here =
      "Mail: can't go out yet: no sending domain is verified. Add one in Settings › Alerts › Email (or `quorvane email "
      "domain add mail.example.com`). Until then only sign-up with confirm-email off works; magic links and password "
      "resets need mail.";
  EXPECT_EQ(AuthLines("Site", "", true, offline),
            (std::vector<std::string>{
                "Sign-in for Site starts once it is online.",
                mail_here,
                "Confirm email is on for Site (recommended): new users confirm their email before they sign in.",
                "Google: off · GitHub: on",
                "Redirects: its own addresses (always), and none added (add one: `quorvane backend Site auth redirect "
                "add http://localhost:3000`).",
                "Callback URL for Google and GitHub: none yet: Site has no public address until it is online.",
            }));
  // With a flag given, the hint says that the command belongs on the server. Only the part around
  // the insertion is compared; the rest of the sentence is covered by the case without a flag.
  EXPECT_NE(MailLine(" --to home", offline).find("domain add mail.example.com` on the server). Until"),
            std::string::npos);
  EXPECT_EQ(MailLine("", {{"mail_ready", true}, {"mail_from", "no-reply@shop.test"}}),
            "Mail: goes out from no-reply@shop.test.");

  // An answer with everything set except the firewall note, which is an empty string and so must
  // not add a line of its own.
  json::Value live = {{"running", true},
                      {"mail_ready", true},
                      {"mail_from", "m@shop.test"},
                      {"addresses", {"https://shop.test"}},
                      {"redirects", {"http://localhost:3000", "https://app.test"}},
                      {"callback_url", "https://shop.test/auth/v1/callback"},
                      {"firewall", ""}};
  // Goes through ParseBackend instead of filling a BackendCall by hand, so the branches are tested
  // with the combinations of fields that real words produce.
  auto lines = [&](std::vector<std::string> words, const json::Value& answer) {
    BackendCall call;
    EXPECT_EQ(ParseBackend(words, &call), "");
    return AuthCallLines("Shop", "", false, call, answer);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(lines({"auth", "redirect", "list"}, live),
            V{"Redirects: https://shop.test (always), and http://localhost:3000, https://app.test."});
  // The answer contradicts the request on purpose: on was asked for, false came back, and the line
  // has to report off.
  EXPECT_EQ(lines({"auth", "confirm-email", "on"}, {{"confirm_email", false}}),
            V{"Confirm email is off for Shop: anyone signs up with an email and a password, and no mail is sent."});
  // This URL isn't among the answer's redirects, which shows that the line is made from the
  // request and doesn't look at what the list held.
  EXPECT_EQ(lines({"auth", "redirect", "remove", "https://never.test"}, live),
            V{"Sign-in for Shop no longer sends people back to https://never.test."});
  EXPECT_EQ(lines({"auth", "redirect", "add", "https://x.test"}, live),
            V{"Sign-in for Shop may now send people back to https://x.test."});
  EXPECT_EQ(lines({"auth", "google", "on"}, live),
            (V{"Google sign-in is on for Shop.",
               "Register this callback URL at Google (its OAuth app's redirect or callback URL): "
               "https://shop.test/auth/v1/callback"}));
  // An empty answer has no callback_url, so the second line says when the address will come
  // instead of showing an empty one.
  EXPECT_EQ(lines({"auth", "github", "on"}, json::Value::object()),
            (V{"GitHub sign-in is on for Shop.",
               "Its callback URL comes once Shop is online: <address>/auth/v1/callback. Register it at GitHub then."}));
  EXPECT_EQ(lines({"auth", "github", "off"}, live),
            V{"GitHub sign-in is off for Shop; its client ID and secret are removed here."});
  // Six lines: running, mail, confirm email, the providers, redirects and callback URL. A seventh
  // would mean that the empty firewall note was printed.
  EXPECT_EQ(lines({"auth"}, live).size(), 6u);
}

// The two calls are the extremes of ImportLines: a result with every optional line, and one with a
// single count and nothing else.
TEST(BackendTexts, ImportSummary) {
  // The counts 1, 0 and 2 try both forms of Plural. In paste_again, "google" has a label while
  // "gitlab" has none and carries an escape byte, which must be gone from both the sentence and
  // the suggested command.
  json::Value r = {{"users", 1},
                   {"tables", 0},
                   {"buckets", 2},
                   {"files", 1},
                   {"confirm_email", false},
                   {"paste_again", {"google", "gitlab\x1b"}},
                   {"not_here", {"apple", "azure"}}};
  // The remote is passed as plain "home"; the " --to home" at the end of the commands is made by
  // ImportLines.
  EXPECT_EQ(ImportLines("Shop", false, "home", r),
            (std::vector<std::string>{
                "Shop has the Supabase project now: 1 sign-in user (their passwords work as before), 0 tables, 1 file "
                "in 2 buckets.",
                "Its files and sign-in settings weren't copied: no secret key was given.",
                "Confirm email is off, as it was there.",
                "Google sign-in was on there: turn it on here with its client ID and secret (Supabase never shows the "
                "secret again): `quorvane backend Shop auth google on --to home`.",
                "gitlab sign-in was on there: turn it on here with its client ID and secret (Supabase never shows the "
                "secret again): `quorvane backend Shop auth gitlab on --to home`.",
                "Sign-in with Apple, Azure was on there and isn't here: those users can sign in with email instead.",
            }));
  // With a key given and the optional members absent, only the summary line is left, and the
  // missing counts show as 0.
  EXPECT_EQ(ImportLines("Shop", true, "", {{"users", 3}}),
            std::vector<std::string>{
                "Shop has the Supabase project now: 3 sign-in users (their passwords work as before), 0 tables, 0 "
                "files in 0 buckets."});
}

// A pipe holding input, as the command's stdin.
base::Fd Piped(const std::string& input) {
  auto p = base::MakePipe();
  EXPECT_TRUE(p);
  // Everything is written before anybody reads, so the input has to fit into the pipe's buffer.
  // The longest here is 5008 bytes.
  EXPECT_TRUE(base::WriteAll(p->write.Get(), input));
  // The write end must be closed before the reader starts. Otherwise a read past the last byte
  // would wait for more instead of seeing the end of input, and a row with only one line would
  // hang.
  p->write.Reset();
  // A member reached through p isn't moved implicitly on return, so the move is spelled out.
  return std::move(p->read);
}

// Runs ReadTwo through ReadProvider, so the 4096-byte limit applies. The empty input and the lone
// newline are kept apart: the first is no input at all, the second is two empty values. In the
// last row the 5000 x's use up the limit before the first newline, which leaves 4096 of them and
// nothing for the second value.
TEST(ReadTwo, PipedLines) {
  struct Case {
    std::string input;
    bool no_input;
    std::string first, second;
  } cases[] = {
      {"", true, "", ""},
      {"\n", false, "", ""},
      {"  id-1  \n  sec ret  ", false, "id-1", "sec ret"},
      {"only\n", false, "only", ""},
      {"a\nb\nc\n", false, "a", "b"},
      {std::string(5000, 'x') + "\nsecond\n", false, std::string(4096, 'x'), ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    CLI cli;
    cli.err = &err;
    base::Fd in = Piped(c.input);
    // The CLI gets only the descriptor's number; in keeps owning it and has to live until the read
    // is over.
    cli.stdin_fd = in.Get();
    auto got = ReadProvider(cli, "Google");
    if (c.no_input) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNoInput));
      // A failed result has no values to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(got->first, c.first);
    EXPECT_EQ(got->second, c.second);
    EXPECT_EQ(err.str(), "");  // no prompts without a terminal
  }
}

// A server with two apps: Shop (an app) and Site (a website).
class BackendToTest : public ::testing::Test {
 protected:
  // The server has to exist before the remote is saved, because the remote's address contains the
  // port the server got. The config directory is set even earlier, so that Save writes into the
  // temporary one.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    server = std::make_unique<TLSServer>(cert, [this](const Seen& s) { return Answer(s); });
    // The token is the one Run later expects in the authorization header of each request.
    ASSERT_TRUE(Save({Remote{"home", "https://127.0.0.1:" + std::to_string(server->Port()), "tok-1"}}));
  }
  // The variable belongs to the whole process, so it is removed again; a later test would
  // otherwise look for its config in this test's directory.
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Answers the project list itself, then looks for a canned reply under "METHOD target", and
  // refuses the rest with a catalogued 404. The target is compared as it was sent, so keys in
  // replies need escaped paths and the query string, as in
  // "/v1/projects/p1/backend/keys?secret=true".
  Reply Answer(const Seen& s) {
    const std::string key = s.method + " " + s.target;
    if (key == "GET /v1/projects") {
      return {200,
              {},
              R"({"projects":[{"id":"p1","name":"Shop","kind":"node"},{"id":"s 1","name":"Site","kind":"static"}]})"};
    }
    if (auto it = replies.find(key); it != replies.end()) {
      // An empty list counts as no reply and ends in the 404, so a row that expects no GET can
      // simply leave its list empty.
      if (!it->second.empty()) {
        Reply r = it->second.front();
        // Replies are used up in order, but the last one stays and repeats. With running and then
        // done, the first GET gets running and each later one gets done; a single running goes on
        // for ever.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return r;
      }
    }
    return {404, {}, json::Marshal(errors::ToJSON(CatalogErr("QV-MACHINE-003")))};
  }

  // What one run left behind. The calls don't include the app lookup, so an empty list means that
  // nothing was sent beyond it, not that nothing was sent at all.
  struct Ran {
    int status;
    std::string out, err;
    std::vector<std::string> calls;  // "METHOD target body" past the app lookup
  };
  // Runs the command on the remote home. A null input leaves stdin_fd as the CLI has it, while an
  // empty string is a real pipe that ends at once; the tests use both.
  Ran Run(std::vector<std::string> words, const std::string* input = nullptr, bool json_mode = false) {
    std::ostringstream out, err;
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    // The transport is given the test certificate, the same one the server was started with.
    cli.http = NewHTTPSTransport({cert.cert_pem});
    cli.json = json_mode;
    // Pauses are noted instead of waited out, so following a job takes no real time and the tests
    // can check the length of each pause.
    cli.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    // Declared outside the if so that the pipe stays open until BackendTo has returned.
    base::Fd in;
    if (input) {
      in = Piped(*input);
      cli.stdin_fd = in.Get();
    }
    // The server remembers the requests of the whole test. This mark lets a test call Run several
    // times and get only the new ones each time.
    size_t before = server->Requests().size();
    int st = BackendTo(cli, "home", words);
    Ran r{st, out.str(), err.str(), {}};
    auto seen = server->Requests();
    for (size_t i = before; i < seen.size(); ++i) {
      // Checked before the lookup is skipped, so the token is required on that request too.
      EXPECT_EQ(seen[i].headers["authorization"], "Bearer tok-1");
      if (seen[i].target == "/v1/projects") continue;
      r.calls.push_back(seen[i].method + " " + seen[i].target + (seen[i].body.empty() ? "" : " " + seen[i].body));
    }
    return r;
  }

  qv::testing::TempDir tmp{"qv-backend"};
  testing::Cert cert = testing::MakeCert();
  std::unique_ptr<TLSServer> server;
  std::map<std::string, std::vector<Reply>> replies;
  std::vector<std::chrono::milliseconds> slept;
};

// Each row fixes the exit status, the whole of stdout and the requests with their bodies, in
// order. The words name the apps in lower case, while the output has the names the server gave,
// Shop and Site.
TEST_F(BackendToTest, EachFormCallsItsRouteAndPrintsItsAnswer) {
  // The state before and the state after are both on, which is what makes `shop on` answer
  // "already on". The PUT is sent all the same, as the row's calls show.
  replies["GET /v1/projects/p1/backend"] = {{200, {}, R"({"on":true,"supabase":true})"}};
  replies["PUT /v1/projects/p1/backend"] = {{200, {}, R"({"on":true,"supabase":true})"}};
  // The website's id is "s 1"; the space has to reach the server as %20, or the request misses
  // this reply and gets the 404.
  replies["POST /v1/projects/s%201/backend/keys/rotate"] = {{200, {}, R"({"publishable_key":"pk_2"})"}};
  replies["GET /v1/projects/p1/backend/keys?secret=true"] = {
      {200, {}, R"({"url":"https://shop.test","publishable_key":"pk","secret_key":"sk"})"}};
  replies["PUT /v1/projects/p1/backend/storage"] = {{200, {}, R"({"on":true,"running":true,"files_bytes":0})"}};
  replies["DELETE /v1/projects/p1/backend/auth/google"] = {{200, {}, R"({"google":false})"}};
  replies["PUT /v1/projects/p1/backend/auth"] = {{200, {}, R"({"confirm_email":true})"}};
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {{"shop", "on"},
       0,
       "Backend is already on for Shop.\n",
       {"GET /v1/projects/p1/backend", "PUT /v1/projects/p1/backend {\"on\":true}"}},
      {{"site", "keys", "rotate", "s3"},
       0,
       "A new S3 key pair for Site. The old one no longer works. Show it: `quorvane backend Site keys --show-secret "
       "--to home`.\n",
       {"POST /v1/projects/s%201/backend/keys/rotate {\"key\":\"s3\"}"}},
      {{"shop", "keys", "--show-secret"},
       0,
       "URL: https://shop.test\n"
       "Publishable key: pk   (fine in the browser: row-level security decides what it reads)\n"
       "Secret key: sk   (full access, past row-level security: keep it on the server)\n",
       {"GET /v1/projects/p1/backend/keys?secret=true"}},
      {{"shop", "storage", "on"},
       0,
       "File storage is on for Shop: uploads, public and signed links, image resizing and the S3-style API work at "
       "its address. Its files are on this server (0 KB).\n",
       {"PUT /v1/projects/p1/backend/storage {\"on\":true}"}},
      {{"shop", "auth", "google", "off"},
       0,
       "Google sign-in is off for Shop; its client ID and secret are removed here.\n",
       {"DELETE /v1/projects/p1/backend/auth/google"}},
      {{"shop", "auth", "confirm-email", "on"},
       0,
       "Confirm email is on for Shop (recommended): new users confirm their email before they sign in.\n",
       {"PUT /v1/projects/p1/backend/auth {\"confirm_email\":true}"}},
      // Routes the server lacks: its refusal, exit 1.
      {{"shop", "realtime"}, 1, "", {"GET /v1/projects/p1/backend/realtime"}},
      {{"nope", "functions"}, 1, "", {}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.words);
    const std::string what = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.status, c.status) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.calls, c.calls) << what;
    // The table only asks that a refused command says something on stderr; two of those messages
    // are checked after the loop.
    if (c.status == 1) {
      EXPECT_NE(r.err, "") << what;
    }
  }
  // The server has no reply for this route, so its 404 comes back, and the error's code has to be
  // in the message.
  auto r = Run({"shop", "realtime"});
  EXPECT_NE(r.err.find("(QV-MACHINE-003)"), std::string::npos) << r.err;
  // An app that isn't in the project list is refused by the client itself, with the command that
  // lists the apps; the row in the table shows that no further request follows.
  r = Run({"nope", "functions"});
  EXPECT_EQ(r.err, "There's no app \"nope\" on home; `quorvane status --to home` lists them.\n");
}

// Turning the Backend on reads the state first and then writes it. The first run shows the text
// for a change from off to on, the second that a failed read keeps the PUT from being sent.
TEST_F(BackendToTest, OnWhenOffSendsBothCallsAndAGETFailureStopsBeforeThePUT) {
  // Two replies for two runs: the first run uses up the off, so the second one meets the 500.
  replies["GET /v1/projects/p1/backend"] = {{200, {}, R"({"on":false})"}, {500, {}, R"({"sentence":"broken"})"}};
  replies["PUT /v1/projects/p1/backend"] = {{200, {}, R"({"on":true,"supabase":true})"}};
  auto r = Run({"shop", "on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Backend is on for Shop: its database is now Supabase's Postgres, with its data and the same DATABASE_URL "
            "(vector, pg_cron, pg_net and pg_graphql are there).\n");
  r = Run({"shop", "on"});
  EXPECT_EQ(r.status, 1);
  // Only the GET is there. A PUT would have been answered well, since its reply is still in place,
  // so its absence is the client's doing.
  EXPECT_EQ(r.calls, std::vector<std::string>{"GET /v1/projects/p1/backend"});
}

// Refused words exit with 2, unlike other failures, which exit with 1. The refusal and the usage
// go to stderr and look the same in JSON mode, where stdout stays empty as well.
TEST_F(BackendToTest, RefusedWordsPrintTheUsageAndSendNothing) {
  for (bool json_mode : {false, true}) {
    auto r = Run({"shop", "maybe"}, nullptr, json_mode);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(
        r.err.starts_with("quorvane backend: say on or off, e.g. `quorvane backend my-app on`.\nusage:\n"
                          "  backend [<app>] [on|off] | backend [<app>] keys [--show-secret] |"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("Supabase's connection string and key are asked for, never on the command line)\n"))
        << r.err;
    // Ten line ends: one for the refusal, one for "usage:" and eight for the forms and their
    // notes. A line added to the usage changes this number.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10);
  }
}

// The rows go from no input through unusable input to a good pair, and only the good pair may lead
// to a PUT. A blank inside the client ID and a missing second line are refused with the same
// sentence.
TEST_F(BackendToTest, ProviderCredentialsAreReadAndCheckedBeforeAnythingIsSent) {
  replies["PUT /v1/projects/p1/backend/auth/github"] = {{200, {}, R"({"github":true,"callback_url":"https://cb"})"}};
  // has_input separates a run without a pipe from one whose pipe is empty; both have to end in the
  // same advice, which repeats the app's name as it was typed. The last row has no newline after
  // the secret, which still counts as a full line.
  struct Case {
    std::string input;
    bool has_input;
    int status;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      {"",
       false,
       1,
       "There's no terminal here to type GitHub's client ID and secret. Run this in a terminal, or pass them (the "
       "client ID, then the secret, one per line) in from a file: `quorvane backend shop auth github on --to home < "
       "github.txt`. Nothing changed.\n",
       {}},
      {"",
       true,
       1,
       "There's no terminal here to type GitHub's client ID and secret. Run this in a terminal, or pass them (the "
       "client ID, then the secret, one per line) in from a file: `quorvane backend shop auth github on --to home < "
       "github.txt`. Nothing changed.\n",
       {}},
      {"my id\nsecret\n",
       true,
       1,
       "GitHub needs both its client ID and its client secret (each one line, no spaces); nothing changed.\n",
       {}},
      {"id-only\n",
       true,
       1,
       "GitHub needs both its client ID and its client secret (each one line, no spaces); nothing changed.\n",
       {}},
      {"cid\ncsecret",
       true,
       0,
       "",
       {"PUT /v1/projects/p1/backend/auth/github {\"client_id\":\"cid\",\"secret\":\"csecret\"}"}},
  };
  // JSON mode must not change the errors, the exit status or the requests; it changes only the
  // form of the final answer.
  for (bool json_mode : {false, true}) {
    for (const auto& c : cases) {
      auto r = Run({"shop", "auth", "github", "on"}, c.has_input ? &c.input : nullptr, json_mode);
      EXPECT_EQ(r.status, c.status) << c.input;
      EXPECT_EQ(r.err, c.err) << c.input;
      EXPECT_EQ(r.calls, c.calls) << c.input;
      // Checked for each row in both modes: the secret goes to the server and must never come back
      // on stdout.
      EXPECT_EQ(r.out.find("csecret"), std::string::npos);
      if (c.status == 0) {
        EXPECT_EQ(r.out, json_mode ? "{\"github\":true,\"callback_url\":\"https://cb\"}\n"
                                   : "GitHub sign-in is on for Shop.\nRegister this callback URL at GitHub (its OAuth "
                                     "app's redirect or callback URL): https://cb\n");
      }
    }
  }
}

// Follows the import from the piped secrets to the last line, with the server's job played by
// lists of replies. The rows cover a job that needs two looks, one that is done in the first
// answer, a failed one, one the server doesn't know, and a blank connection string.
TEST_F(BackendToTest, ImportFollowsTheJobToItsEnd) {
  const std::string done =
      R"({"state":"done","result":{"users":2,"tables":1,"buckets":1,"files":1,"paste_again":[],"not_here":[]}})";
  // post and get are the replies in order, and gets is the number of times the client should ask.
  // In the first row the POST says running, the first GET says running and the second says done,
  // so gets is 2. An empty err on a failing row means that the text isn't compared there.
  struct Case {
    std::string input;
    std::vector<Reply> post, get;
    int status;
    std::string out, err;
    size_t gets;
  } cases[] = {
      {"postgres://u:pw@db/x\n\n",
       {{202, {}, R"({"state":"running"})"}},
       {{200, {}, R"({"state":"running"})"}, {200, {}, done}},
       0,
       "Shop has the Supabase project now: 2 sign-in users (their passwords work as before), 1 table, 1 file in 1 "
       "bucket.\nIts files and sign-in settings weren't copied: no secret key was given.\n",
       "Importing the Supabase project into Shop (this can take a few minutes)…\n",
       2},
      {"postgres://u:pw@db/x\nsb_secret\n",
       {{200, {}, done}},
       {},
       0,
       "Shop has the Supabase project now: 2 sign-in users (their passwords work as before), 1 table, 1 file in 1 "
       "bucket.\n",
       "Importing the Supabase project into Shop (this can take a few minutes)…\n",
       0},
      {"postgres://x\n",
       {{202, {}, R"({"state":"running"})"}},
       {{200,
         {},
         json::Marshal(json::Value{{"state", "failed"},
                                   {"error", errors::ToJSON(CatalogErr("QV-MACHINE-004", {{"action", "import"}}))}})}},
       1,
       "",
       "",
       1},
      {"postgres://x\n",
       {{200, {}, R"({"state":"none"})"}},
       {},
       1,
       "",
       "Importing the Supabase project into Shop (this can take a few minutes)…\nThe server lost track of the import "
       "into Shop; look at its Backend before running it again.\n",
       0},
      {"   \n", {}, {}, 1, "", "An import needs the Supabase project's connection string; nothing changed.\n", 0},
  };
  for (const auto& c : cases) {
    // Set anew for each row, because Answer uses the lists up and a rest from one row would answer
    // the next.
    replies["POST /v1/projects/p1/backend/import"] = c.post;
    replies["GET /v1/projects/p1/backend/import"] = c.get;
    // The fixture collects pauses over the whole test, so they are cleared to be counted per row.
    slept.clear();
    auto r = Run({"shop", "import"}, &c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    if (c.status == 0 || !c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.input;
    }
    size_t gets = 0, posts = 0;
    for (const auto& call : r.calls) {
      // The comparison gives a bool, which adds 1 for a GET and 0 otherwise.
      gets += call.starts_with("GET ");
      if (call.starts_with("POST ")) {
        ++posts;
        // The body is cut out from the first brace on, which works because the method and the path
        // contain none.
        auto body = json::ParseStrict(call.substr(call.find('{')));
        ASSERT_TRUE(body);
        // The connection string has to arrive exactly as the first input line, without its
        // newline.
        EXPECT_EQ((*body)["database_url"], c.input.substr(0, c.input.find('\n')));
        // Looks for the member itself: without a key, service_key must be absent, not empty.
        EXPECT_EQ(body->contains("service_key"), c.input.find("sb_secret") != std::string::npos);
      }
    }
    EXPECT_EQ(gets, c.gets) << c.input;
    EXPECT_EQ(posts, c.post.empty() ? 0u : 1u) << c.input;
    // One pause for each GET, and none when the POST's answer already ends the job.
    EXPECT_EQ(slept.size(), c.gets) << c.input;
    for (auto d : slept) EXPECT_EQ(d, std::chrono::seconds(2));
    // The connection strings in the first two rows contain a password; neither stream may repeat
    // it.
    EXPECT_EQ((r.out + r.err).find("pw@"), std::string::npos);
  }

  // A failed import prints the catalogued error; in JSON mode the only
  // output is one value, nothing on stderr while following.
  replies["POST /v1/projects/p1/backend/import"] = cases[2].post;
  replies["GET /v1/projects/p1/backend/import"] = cases[2].get;
  std::string in = "postgres://x\n";
  auto r = Run({"shop", "import"}, &in);
  EXPECT_NE(r.err.find("(QV-MACHINE-004)"), std::string::npos) << r.err;
  replies["POST /v1/projects/p1/backend/import"] = cases[0].post;
  replies["GET /v1/projects/p1/backend/import"] = cases[0].get;
  // The input has no key, yet no note about it appears: JSON mode prints the server's result
  // alone, and the "Importing" line is left out too.
  r = Run({"shop", "import"}, &in, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({"users":2,"tables":1,"buckets":1,"files":1,"paste_again":[],"not_here":[]})"
                   "\n");

  // Nothing on stdin: the suggested command, and no call at all, not even
  // the app's lookup.
  const size_t before = server->Requests().size();
  r = Run({"import"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "There's no terminal here to type the Supabase project's connection string. Run this in a terminal, or "
            "pass it (the connection string, then the secret key or an empty line, one per line) in from a file: "
            "`quorvane backend <app> import --to home < supabase.txt`. Nothing changed.\n");
  // Counted on the server itself, because the calls that Run returns leave out the lookup and
  // couldn't show that it didn't happen.
  EXPECT_EQ(server->Requests().size(), before);
}

// Calls ImportRun directly, since Run offers no way to pass in a clock. With a made-up clock and a
// sleep that does nothing, the limit of 61 minutes is reached at once.
TEST_F(BackendToTest, ImportGivesUpWaitingAfterItsLimit) {
  replies["POST /v1/projects/p1/backend/import"] = {{202, {}, R"({"state":"running"})"}};
  // The only reply in the list, so it repeats for as long as the client asks.
  replies["GET /v1/projects/p1/backend/import"] = {{200, {}, R"({"state":"running"})"}};
  std::ostringstream out, err;
  CLI cli;
  cli.out = &out;
  cli.err = &err;
  cli.http = NewHTTPSTransport({cert.cert_pem});
  cli.sleep = [](std::chrono::milliseconds) {};
  auto c = cli.ClientFor("home");
  ASSERT_TRUE(c);
  auto t = std::chrono::steady_clock::time_point{};
  int asked = 0;
  // Each look at the clock is 20 minutes later: the fourth is past 61.
  auto now = [&] {
    ++asked;
    // Returns the time after moving it on, so the first look already reads 20 minutes.
    return t += std::chrono::minutes(20);
  };
  int st = ImportRun(cli, *c, {"postgres://x", ""}, "home", {{"id", "p1"}, {"name", "Shop"}}, now);
  EXPECT_EQ(st, 1);
  // Five looks fit a start taken at the first one, at 20 minutes. The others then lie 20, 40, 60
  // and 80 minutes after it, and 80 is the first beyond 61.
  EXPECT_EQ(asked, 5);
  // Only the end is compared, because the line that announces the import comes before it on the
  // same stream.
  EXPECT_TRUE(err.str().ends_with(
      "The import into Shop is still running on the server; its Backend shows the result when it ends.\n"))
      << err.str();
}

}  // namespace
}  // namespace qv::remotes
