// A place in a storage bucket of any service that speaks the S3 API,
// signed with Signature Version 4 over an unsigned payload. Uploads stream
// in parts of 16 MiB as the backup is written; nothing is spooled to disk.
#pragma once

#include <memory>
#include <string>

#include "qvd/backup/place.h"

namespace qv::backup {

struct BucketConfig {
  std::string id, endpoint, bucket, prefix, region, access_key_id, secret_access_key;
  // Never shows the credentials.
  std::string String() const { return endpoint + "/" + bucket; }
};

struct Endpoint {
  std::string host;  // with port
  bool secure = true;
};
base::Result<Endpoint> ParseEndpoint(const std::string& s);
// The folder without its slashes, or nullopt when it can't be one.
std::optional<std::string> NormalizePrefix(const std::string& p);

inline constexpr size_t kPartSize = 16u << 20;

class Bucket final : public Place {
 public:
  base::Status Delete(const base::Context& ctx, const std::string& name) override;
  std::optional<int64_t> Free(const base::Context&) override { return std::nullopt; }
  base::Result<std::unique_ptr<base::Reader>> Get(const base::Context& ctx, const std::string& name) override;
  std::string ID() const override { return cfg_.id; }
  std::string Kind() const override { return "bucket"; }
  base::Result<std::vector<Object>> List(const base::Context& ctx, const std::string& prefix) override;
  // First aborts the multipart uploads that writes of an earlier run, cut
  // short, left open where this write's would lie (LeftoverScope).
  base::Status Put(const base::Context& ctx, const std::string& name, base::Reader& r) override;
  base::Status Check(const base::Context& ctx);
  const std::string& Endpoint() const { return cfg_.endpoint; }
  const std::string& Name() const { return cfg_.bucket; }

  struct Answer;  // one HTTP answer, inside bucket.cpp

 private:
  friend base::Result<std::unique_ptr<Bucket>> NewBucket(const BucketConfig& cfg);
  base::Err MapErr(const base::Err& e) const;
  void Abort(const base::Context& ctx, const std::string& key, const std::string& upload);
  void SweepUploads(const base::Context& ctx, const std::string& name);
  std::string URL(const std::string& key, const std::string& query) const;
  std::string Path(const std::string& key) const;
  BucketConfig cfg_;
  std::string prefix_;
  backup::Endpoint ep_;
  bool virtual_host_ = false;
};

base::Result<std::unique_ptr<Bucket>> NewBucket(const BucketConfig& cfg);

// One page of a bucket's listing (ListObjectsV2's XML): the backups under
// prefix it names, and the token of the next page, "" on the last.
struct ListPage {
  std::vector<Object> objects;
  std::string next;
};
ListPage ReadListPage(const std::string& body, const std::string& prefix);

// The Signature Version 4 headers of one request (exposed for tests).
struct Signed {
  std::string amz_date, authorization;
};
Signed SignV4(const std::string& method, const std::string& host, const std::string& path,
              const std::string& query, const std::string& region, const std::string& key_id,
              const std::string& secret, std::chrono::system_clock::time_point now);

}  // namespace qv::backup
