/*
 * Holds a fixed table of container images, each with its tag and digest, and hands it out either
 * as raw rows or as the pin table that builds look images up in. A caller that passes a path gets
 * the table loaded from that file instead; the two are never merged. The rows are compile-time
 * constants, so nothing has to be set up before the first call.
 */
#include "qvd/build/image_pins.h"

namespace qv::build {

namespace {

// Resolved from each tag's index on its registry. Keep one row per key;
// the keys are those of kBuildImageKey, the generated Dockerfiles' bases
// and the Backend's service kinds.
constexpr PinRow kRows[] = {
    {"node:22", "docker.io/library/node:22-bookworm",
     "sha256:e13726ca604184d7a91fcacab1fc09eefd642dc28e79ac34e85540dd93b78cfb"},
    {"python:3.12-slim", "docker.io/library/python:3.12-slim",
     "sha256:5e2bdb1b0d542d5039cffb8181c65930093949194a65c365dfb1b0fe13a4fa5b"},
    {"golang:1.25", "docker.io/library/golang:1.25-bookworm",
     "sha256:3b4a11519ad929d1e1d261a12cff056f0c85b735253d7d861346b9c6f8b36437"},
    {"static", "gcr.io/distroless/static-debian13:nonroot",
     "sha256:aafe993665bf6200db38a02c11a9351e782a84b6a45e7f33b6695638c88e3931"},
    {"postgres", "docker.io/library/postgres:17.12",
     "sha256:87c8b42f423b45d5247e6aa8fdb2e7762fec164c68a50fe3eb07e7bfcaf4dbcf"},
    {"redis", "docker.io/library/redis:7.4.12",
     "sha256:2e3eb11462c4e3759e6972678dd051d150ff54b1e60714b3c33b701260172a90"},
    {"postgis", "docker.io/postgis/postgis:17-3.5",
     "sha256:01a6a70e41e6c4467c8f55f6063555ed72db2d6662cd0d571040d42eadaeb6f6"},
    {"supabase", "docker.io/supabase/postgres:17.6.1.136",
     "sha256:f371b5f3f2ac0a05703f33d6e6134515fb2498cab708fb948a0aeb7481467c00"},
    {"postgrest", "docker.io/postgrest/postgrest:v14.18",
     "sha256:c7cd7e265a85b05248abf53f4473fcec7e327c282d0bd0cf60f1551996d09fcf"},
    {"auth", "docker.io/supabase/gotrue:v2.197.0",
     "sha256:1736a63078f5922b198c4cbe50f80ab9a2d3b54fe8b7b6cfb2e9dc5dbbc12c6b"},
    {"storage", "docker.io/supabase/storage-api:v1.89.12",
     "sha256:8526956cb462e9f7d392e9848ec77133b2769982ed614e9753cc687e8e4339a6"},
    {"imgproxy", "docker.io/darthsim/imgproxy:v4.0.21",
     "sha256:69ae09dbc3349944564cb2f66cf35f80a4a9a78fda73d06061a337849520ab1f"},
    {"realtime", "docker.io/supabase/realtime:v2.148.3",
     "sha256:25cf375b9b7cb71d90cdf6e04a1a30996e39a8df866ebd0525bba1d959edc8d6"},
    {"functions", "docker.io/supabase/edge-runtime:v1.77.9",
     "sha256:6b850a2ccf0bf50ecac9accff8098095cd191c389c2a53c59b857aa0f53a8343"},
    {"meta", "docker.io/supabase/postgres-meta:v0.100.0",
     "sha256:145325b7e39f8ef4931d6e8cfd3f6f4d655de09d72a2ccc96d9513542c2202bd"},
    {"studio", "docker.io/supabase/studio:2026.11.02-sha-a05e7ec",
     "sha256:727a7f37b15f4c76c44e0d765e6be231d8d71c67f2933b2df8c6cbcc9b04c5d0"},
};

}  // namespace

// The span points at static storage, so it stays valid for the whole run and callers may keep it.
std::span<const PinRow> BuiltinPinRows() { return kRows; }

registry::PinTable BuiltinPins() {
  registry::PinTable t;
  // The static row, for one, becomes gcr.io/distroless/static-debian13:nonroot@sha256:aafe and so
  // on. Assignment through [] lets a later row silently replace an earlier one with the same key,
  // which is why keys must be unique.
  for (const PinRow& r : kRows) t.pins[std::string(r.key)] = std::string(r.reference) + "@" + std::string(r.digest);
  return t;
}

base::Result<registry::PinTable> ImagePins(const std::string& path) {
  // An empty path can't fail: the table is built afresh from the constants and returned by value.
  if (path.empty()) return BuiltinPins();
  return registry::LoadPins(path);
}

}  // namespace qv::build
