// The OAuth server at the online address as an AI app meets it: an
// authorization request's parameters (client, redirect URI, PKCE, scope,
// resource, state), the owner's consent, then token requests' forms (the
// code, its verifier, the client and redirect URI, refresh tokens), over
// the real token store.
//
// A code is redeemed at most once, and only with the verifier of the
// challenge it was asked with, by its client and redirect URI. The server
// sends a visitor nowhere but to the dashboard's consent page or to a
// redirect URI the client registered.
//
// Input: the authorization request's query, then NUL and a token request's
// form body, as often as wanted. In both, "@C" stands for the client's id,
// "@R" for its first redirect URI (escaped), "@X" for the challenge of the
// verifier "@V", and "@K" for the code the consent gave.
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/route_families.h"
#include "fuzz/fuzz.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/tokens.h"

namespace {

namespace d = qv::daemon;
using qv::api::testing::MemExchange;

constexpr std::string_view kVerifier = "fuzz-verifier-0123456789-abcdefghijklmnopqrstuvwxyz";
const std::vector<std::string> kRedirects = {"http://127.0.0.1:55000/callback", "https://claude.example/cb"};

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); }

std::string S256(std::string_view v) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), md);
  return qv::base::Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

struct World {
  std::unique_ptr<qv::keys::Store> secrets;
  std::unique_ptr<qv::tokens::Store> store;
  std::string client;
  World() {
    static qv::fuzz::ScratchDir dir;
    auto s = qv::keys::Open(dir.path() + "/secrets");
    if (!s) std::abort();
    secrets = std::move(*s);
    qv::tokens::Options o;
    o.secrets = secrets.get();
    o.now = Now;
    store = std::make_unique<qv::tokens::Store>(std::move(o));
    auto c = store->RegisterClient("fuzz app", kRedirects);
    if (!c) std::abort();
    client = c->client_id;
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

std::string Replace(std::string_view in, const std::string& code) {
  const World& w = TheWorld();
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size()) {
      switch (in[i + 1]) {
        case 'C': out += w.client; ++i; continue;
        case 'R': out += qv::base::PercentEscape(kRedirects[0], qv::base::Plus::kSpace); ++i; continue;
        case 'X': out += S256(kVerifier); ++i; continue;
        case 'V': out += kVerifier; ++i; continue;
        case 'K': out += code; ++i; continue;
        default: break;
      }
    }
    out += in[i];
  }
  return out;
}

// The first value of a form's key, decoded as the server decodes it.
std::optional<std::string> FormValue(std::string_view form, std::string_view key) {
  while (!form.empty()) {
    size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = qv::base::PercentUnescape(pair.substr(0, eq), qv::base::Plus::kSpace);
    if (k && *k == key)
      return qv::base::PercentUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), qv::base::Plus::kSpace);
  }
  return std::nullopt;
}

MemExchange Serve(d::OAuthState& st, d::RemoteGuard& guard, const std::string& method, const std::string& target,
                  const std::string& type, const std::string& body) {
  qv::http::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers.Set("Host", "mcp.example");
  r.headers.Set("X-Forwarded-For", "203.0.113.7");
  if (!type.empty()) r.headers.Set("Content-Type", type);
  r.content_length = body.size();
  MemExchange w(body);
  if (!st.Serve(r, w, "mcp.example", guard)) std::abort();  // an OAuth path, always served
  return w;
}

// Where a redirect may send the visitor.
void CheckLocation(const std::string& loc) {
  if (loc.starts_with("https://dash.example/#/authorize/oar_")) return;
  std::string_view l = loc;
  l = l.substr(0, l.find('?'));
  if (l == kRedirects[1]) return;
  // A loopback redirect URI with any port.
  if (l.starts_with("http://127.0.0.1:") && l.ends_with("/callback")) {
    std::string_view port = l.substr(17, l.size() - 17 - 9);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qv::fuzz::LeakCheckAtEndOnly(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  qv::fuzz::Fields f(data, size);
  d::OAuthDeps deps;
  deps.tokens = world.store.get();
  deps.now = Now;
  deps.machine_name = [] { return std::string("den"); };
  deps.admin_uid = 1000;
  deps.app_name = [](const std::string& id) -> std::optional<std::string> { return "app-" + id; };
  deps.fail_delay = std::chrono::milliseconds(0);
  d::OAuthState st(std::move(deps));
  // A client named by its document's address is fetched from no network.
  st.fetcher.resolve = [](const qv::base::Context&, const std::string&) -> qv::base::Result<std::vector<std::string>> {
    return qv::base::New("no network here");
  };
  d::RemoteGuard guard;
  guard.SetHost("dash.example");
  guard.SetMCPHost("mcp.example");
  guard.pages = true;

  const std::string query = Replace(f.Next(), "");
  MemExchange a = Serve(st, guard, "GET", "/oauth/authorize?" + query, "", "");
  if (a.status() == 302) CheckLocation(a.headers().Get("Location"));
  std::string loc = a.headers().Get("Location");
  std::string code;
  const std::string prefix = "https://dash.example/#/authorize/";
  if (a.status() == 302 && loc.starts_with(prefix)) {
    const std::string id = loc.substr(prefix.size());
    auto r = st.consent().ApproveOAuth(qv::base::Context::Background(), id, "ui:1", qv::api::Cred{1000, 1000, 0, 0},
                                       qv::api::Json{{"scope", "deploy"}, {"expires", "30d"}, {"name", "claude"}});
    if (r) {
      std::string redirect = r->value("redirect", "");
      CheckLocation(redirect);
      code = FormValue(redirect.substr(redirect.find('?') + 1), "code").value_or("");
    }
  }
  const std::string challenge = FormValue(query, "code_challenge").value_or("");

  int redeemed = 0;
  while (!f.Empty()) {
    const std::string form = Replace(f.Next(), code);
    MemExchange t = Serve(st, guard, "POST", "/oauth/token", "application/x-www-form-urlencoded", form);
    if (t.status() != 200 || FormValue(form, "grant_type") != "authorization_code") continue;
    // Redeemed: the code the consent gave, once, with its verifier.
    if (code.empty() || FormValue(form, "code") != code) std::abort();
    auto verifier = FormValue(form, "code_verifier");
    if (!verifier || S256(*verifier) != challenge) std::abort();
    if (FormValue(form, "client_id") != world.client) std::abort();
    if (++redeemed > 1) std::abort();
  }

  // The next input starts with no connected apps.
  if (auto grants = world.store->Grants())
    for (const auto& g : *grants) (void)world.store->RevokeGrantNamed(g.name);
  return 0;
}
