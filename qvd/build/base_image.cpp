/*
 * Turns a base image into a name@digest reference, pulls it into the store and reports failures as
 * ImageError. PullBase gets the reference from PinBase, pulls exactly that, then inspects the
 * image's config before accepting it. RegistryOptions hands the registry client the same address
 * rules that PinBase applies to the host up front.
 */
#include "qvd/build/base_image.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fmt/format.h"

namespace qv::build {

std::string ImageError::Message() const {
  std::string m = fmt::format("image build: {} (line {})", failure, line);
  for (const std::string* part : {&reason, &src, &image, &base, &step}) {
    if (!part->empty()) m += ": " + *part;
  }
  if (err) m += ": " + err.Message();
  return m;
}

std::vector<base::Err> ImageError::Unwrap() const {
  if (err) return {err};
  return {};
}

std::string Shorten(std::string_view text) {
  if (text.size() <= 120) return std::string(text);
  std::string_view head = text.substr(0, 120);
  std::string out;
  while (!head.empty()) {
    base::Rune r = base::DecodeRune(head);
    if (r.size == 0) break;
    // The last character may have been cut in half: its bytes go too.
    bool invalid = r.r == base::kRuneError && r.size == 1;
    // A three-byte character starting at byte 119 leaves two stray bytes, each decoded as a
    // one-byte error and dropped, so 118 bytes remain. A real U+FFFD is three bytes long and
    // stays.
    if (!invalid) out.append(head.substr(0, static_cast<size_t>(r.size)));
    head.remove_prefix(static_cast<size_t>(r.size));
  }
  return out + "…";
}

registry::Options RegistryOptions(const BaseRules& rules) {
  registry::Options o;
  // The lambda captures its own copy, since the options may outlive rules.
  GitNet net = rules.net;
  o.addrs = [net](const base::Context& ctx, std::string_view host) { return net.PublicAddrs(ctx, host); };
  o.ca_file = rules.net.ca_file;
  o.mirror = rules.mirror;
  return o;
}

namespace {

base::Err BaseErr(const BaseImage& b, std::string problem, base::Err cause) {
  ImageError e;
  e.failure = "base_image";
  e.line = b.line;
  e.image = Shorten(b.key);
  e.base = std::move(problem);
  e.err = std::move(cause);
  return base::Err::Make<ImageError>(std::move(e));
}

bool PrivateAddress(const base::Err& e) {
  const auto* g = base::As<GitError>(e);
  return g && g->failure == "private_address";
}

}  // namespace

base::Result<std::string> PinBase(const base::Context& ctx, const BaseRules& rules, registry::ImageRegistry& reg,
                                  const std::map<std::string, std::string>& recorded, const BaseImage& b) {
  // The short public domain is served from its API host: that is the host
  // a pull would contact.
  std::string host = b.ref.ApiHost();
  // The configured mirror is exempt from the address check; the match is on the whole host:port.
  if (host != rules.mirror) {
    auto addrs = rules.net.PublicAddrs(ctx, host);
    if (!addrs) return BaseErr(b, PrivateAddress(addrs.error()) ? "private_address" : "unreadable", addrs.error());
  }
  std::string name = b.ref.Name();
  if (!b.pinned.empty()) return name + "@" + b.pinned;
  // Returned unchanged, so a recorded pin must already be a full name@digest; PullBase cuts the
  // digest out after the last '@'.
  if (auto it = recorded.find(b.key); it != recorded.end() && !it->second.empty()) return it->second;
  // The 120 seconds bound only this lookup; PullBase pulls under the caller's own context.
  auto lim = base::Context::WithTimeout(ctx, std::chrono::seconds(120));
  registry::Reference tagged = b.ref;
  tagged.digest.clear();
  auto digest = reg.Digest(lim.ctx, tagged.String());
  lim.cancel();
  if (!digest) {
    std::string problem = base::Is(digest.error(), registry::ErrImageNotFound) ? "not_found"
                          : base::Is(digest.error(), registry::ErrImageLogin)  ? "login"
                                                                               : "unreadable";
    return BaseErr(b, problem, digest.error());
  }
  if (!registry::DigestOK(*digest)) return BaseErr(b, "unreadable", base::New("bad digest " + base::Quote(*digest)));
  return name + "@" + *digest;
}

base::Result<std::string> PullBase(const base::Context& ctx, const BaseRules& rules, registry::ImageRegistry& reg,
                                   const registry::Store& store, const std::map<std::string, std::string>& recorded,
                                   std::map<std::string, std::string>& pins, const BaseImage& b) {
  QV_ASSIGN(std::string pinned, PinBase(ctx, rules, reg, recorded, b));
  std::string digest = pinned.substr(pinned.rfind('@') + 1);
  auto pulled = reg.Pull(ctx, pinned, store);
  if (!pulled) {
    // A cancelled or expired build returns the context's error, not a base image failure.
    if (ctx.Done()) return ctx.Error();
    const base::Err& e = pulled.error();
    std::string problem = base::Is(e, registry::ErrImageNotFound)    ? "not_found"
                          : base::Is(e, registry::ErrImageLogin)     ? "login"
                          : base::Is(e, registry::ErrDigestMismatch) ? "digest_mismatch"
                                                                     : "unreadable";
    // An address can also be refused during the pull, for instance on a redirect; that cause
    // overrides the kind chosen above.
    if (PrivateAddress(e)) problem = "private_address";
    return BaseErr(b, problem, e);
  }
  // With exceptions off, malformed JSON yields a discarded value that is no object, so it counts
  // as zero steps, as does a null or absent OnBuild.
  nlohmann::json cfg = nlohmann::json::parse(pulled->config, nullptr, false);
  size_t onbuild = 0;
  if (cfg.is_object() && cfg.contains("config") && cfg["config"].is_object()) {
    auto it = cfg["config"].find("OnBuild");
    if (it != cfg["config"].end() && it->is_array()) onbuild = it->size();
  }
  if (onbuild > 0) {
    ImageError e;
    e.failure = "dockerfile";
    e.line = b.line;
    e.reason = "its image `" + Shorten(b.key) + "` has ONBUILD steps, which Quorvane doesn't run";
    e.err = base::New(fmt::format("{} ONBUILD steps", onbuild));
    return base::Err::Make<ImageError>(std::move(e));
  }
  // Recorded only after the pull and the ONBUILD check, so a refused base leaves pins as it was.
  pins[b.key] = pinned;
  return "oci-layout://bases@" + digest;
}

}  // namespace qv::build
