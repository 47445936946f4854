// An app's mask: what hides the app's secrets in text that came out of its
// sandboxes (error texts, log tails, build and release output) before that
// text reaches a log line, a catalogued error, a job or the owner.
//
// Each secret is hidden in the ten spellings it commonly shows up in: as it
// is, inside a JSON string, URL-escaped for a query and for a path segment,
// in the four base64 forms and as hexadecimal in either case. Each becomes
// "[hidden: NAME]". Values shorter than 8 code points are too likely to
// stand for ordinary words and are never hidden.
//
// A mask is built afresh for each use (keys change at any moment) and
// replaces in one pass, longest spelling first at each position, so a
// marker is never cut into by a later replacement.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

// Text in, the same text with the secrets hidden out.
using Mask = std::function<std::string(std::string_view)>;

// The shortest value that is hidden, in code points (an invalid UTF-8 byte
// counts as one).
inline constexpr size_t kMaskMinChars = 8;

// "[hidden: NAME]".
std::string MaskMarker(std::string_view name);

// The ten spellings of a value, in the order listed above (repeats kept).
std::vector<std::string> MaskSpellings(std::string_view value);

// The mask of a secret set (name → value); the identity for an empty set.
Mask MaskValues(const std::map<std::string, std::string>& secrets);
// The same for secrets from several stores, where one name may stand for
// two values.
Mask MaskValueList(const std::vector<std::pair<std::string, std::string>>& secrets);

// Where an app's secrets come from.
struct SecretSources {
  // The app's keys of scope "private"; empty when the daemon has no app-key
  // store. A refusal of the store counts as no keys.
  std::function<base::Result<std::map<std::string, std::string>>(const std::string& app)> private_keys;
  // The app's service secrets (service passwords, role keys, sign-in
  // secrets), by name; they replace private keys of the same name. Empty:
  // the app has none (no services run in this build yet).
  std::function<std::map<std::string, std::string>(const std::string& app)> service_secrets;
};

// The reader of an app's private keys from the app-key store; an empty
// reader for a null store.
std::function<base::Result<std::map<std::string, std::string>>(const std::string& app)> PrivateKeys(keys::Store* store);

// The app's mask from its sources, read once.
Mask LogMask(const SecretSources& sources, const std::string& app);

// Recognises the errors of a start that never got ready or never answered
// (the runtime's not-ready error, a copy that did not answer) and returns the
// catalogued error the publish error mapping makes of them for the action
// "publishing" (QV-START-001 or QV-START-007 with the app's crash lines,
// masked there); an empty Err for any other error. That mapping lives with
// the start path, so this part only takes the hook.
using StartFailure = std::function<base::Err(const std::string& app, const base::Err& err)>;

// An error made safe to log and show: no error and catalogued errors (or
// errors wrapping one) as they are; a start failure through start_failure
// when set; anything else a new plain error whose text is masked. The chain
// of the error passed in is not kept, so its kind can't be recognised any
// more.
base::Err MaskErr(const SecretSources& sources, const StartFailure& start_failure, const std::string& app,
                  const base::Err& err);

}  // namespace qv::daemon
