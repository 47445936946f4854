// What an app's sign-in service sends the daemon's two small servers on its
// network: a message and its RCPT for the mail relay, and a CONNECT head
// for the gatekeeper that lets it reach its providers.
//
// Input: a selector byte, then
//   even: a RCPT argument, NUL, a whole message;
//   odd: a request head (the part up to its blank line is judged).
//
// What must hold: a recipient taken is one plain address, spelled in the
// argument as it is taken; a message's parts keep to their size; a head
// goes on only as a CONNECT carrying the app's login, to port 443 of a
// sign-in host of a provider that is on, which its target names.
#include <set>

#include "fuzz/fuzz.h"
#include "base/text.h"
#include "qvd/signin/gatekeeper.h"
#include "qvd/signin/mail_parse.h"

namespace {

void Mail(qv::fuzz::Fields& f) {
  const std::string_view arg = f.Next();
  if (auto rcpt = qv::signin::RelayRcpt(arg)) {
    if (!qv::signin::PlainAddress(*rcpt) || arg.find(*rcpt) == std::string_view::npos) std::abort();
  }
  const std::string_view message = f.Rest();
  if (auto m = qv::signin::ParseMail(message)) {
    if (m->text.empty() && m->html.empty()) std::abort();
    if (m->text.size() > qv::signin::kMailPartBytes || m->html.size() > qv::signin::kMailPartBytes) std::abort();
  }
  (void)qv::signin::DecodeWords(message.substr(0, 4096));
}

// "app:pw" in Basic: the one login the app has here.
constexpr std::string_view kLogin = "YXBwOnB3";

void Gate(std::string_view in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  const std::string_view head = in.substr(0, end + 4);
  const std::set<std::string> on = {"github"};
  bool asked = false;
  const auto v = qv::signin::JudgeConnect(
      head,
      [&](std::string_view user, std::string_view password) {
        asked = true;
        return user == "app" && password == "pw";
      },
      on);
  if (v.kind == qv::signin::ConnectVerdict::kRefuse && (v.code < 400 || v.code > 599 || v.why.empty())) std::abort();
  if (v.kind != qv::signin::ConnectVerdict::kResolve) return;
  if (!head.starts_with("CONNECT ") || !asked) std::abort();
  // The login is there in the head, under its header's name in any case.
  const std::string lower = qv::base::Lower(head);
  if (lower.find("\r\nproxy-authorization:") == std::string::npos || head.find(kLogin) == std::string_view::npos)
    std::abort();
  if (!qv::signin::GateAllowed(on, v.host)) std::abort();
  // The target names that host on port 443: as host:443, with a final dot
  // or in brackets.
  const std::string target = qv::base::Lower(v.target);
  bool named = false;
  for (const std::string& h : {v.host, v.host + "."})
    for (const std::string& t : {h + ":443", "[" + h + "]:443"}) named = named || target == t;
  if (!named) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qv::fuzz::Fields f(data + 1, size - 1);
  if (data[0] % 2 == 0) Mail(f);
  else Gate(f.Rest());
  return 0;
}
