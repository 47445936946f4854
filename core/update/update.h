// Judging a release: the record of the release site's release.json and its
// checks, the order of version numbers, and the check of a release's
// signature against the release-signing key built into the program. No
// state, no input or output.
#pragma once

#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::update {

struct Asset {
  std::string name;
  std::string sha256;
};

struct ReleaseJSON {
  std::string version;
  Asset linux_amd64;
  // Nothing when usable, else the plain reason.
  base::Status Check() const;
};
// release.json's text, unknown keys ignored and key names matched without
// regard to case; the decoder's message when it isn't such a record.
base::Result<ReleaseJSON> ParseRelease(std::string_view text);
void DecodeFields(base::json::Decoder& d, Asset& a);
void DecodeFields(base::json::Decoder& d, ReleaseJSON& r);

// "the release signature doesn't match".
extern const base::Err ErrBadSignature;

bool Valid(std::string_view v);
// Both are versions and a comes strictly after b.
bool Newer(std::string_view a, std::string_view b);
std::string TarballName(std::string_view version);
std::string Message(std::string_view tarball, std::string_view version, std::string_view sha256);
// Nothing when sig (standard base64, blanks around allowed) is a good
// Ed25519 signature by key (32 bytes) of the release's message.
base::Status Verify(std::string_view key, std::string_view tarball, std::string_view version,
                    std::string_view sha256, std::string_view sig);
// The build's release-signing public key, 32 bytes; empty when the build
// was made without one.
std::string PublicKey();

}  // namespace qv::update
