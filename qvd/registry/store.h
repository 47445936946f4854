// A content store kept as an OCI image layout (oci-layout, index.json,
// blobs/sha256/…): what a pull writes and what BuildKit and the engine's
// import read. Every blob is checked against its digest and size while it
// is written and becomes visible only when it matches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace qv::registry {

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
};

class Store {
 public:
  // Makes the layout at dir when it is not there yet.
  static base::Result<Store> Open(const std::string& dir);

  const std::string& Dir() const { return dir_; }
  std::string BlobPath(std::string_view digest) const;
  bool Has(const Descriptor& d) const;
  // The blob's bytes; a blob larger than max is refused unread.
  base::Result<std::string> Read(std::string_view digest, int64_t max) const;
  // Names desc in index.json (annotation org.opencontainers.image.ref.name),
  // replacing an entry of the same name.
  base::Status Tag(const Descriptor& desc, const std::string& name) const;

  // One blob being written: bytes go into a file of the store's ingest
  // folder and are hashed on the way; Commit moves it into place when
  // digest and size are the expected ones.
  class Writer {
   public:
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Refuses bytes beyond the expected size.
    base::Status Write(std::string_view bytes);
    // A digest other than the expected one is "unexpected commit digest"
    // wrapped around ErrDigestMismatch of the client.
    base::Status Commit();
    int64_t Written() const;

   private:
    friend class Store;
    struct State;
    explicit Writer(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
  };
  base::Result<std::unique_ptr<Writer>> Begin(const Descriptor& d) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace qv::registry
