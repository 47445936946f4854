// A storage bucket of the owner's, at any service that speaks the S3 API;
// its secret is kept in the host's secrets, never in places.json.
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/backups/place_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "qvd/backup/bucket.h"
#include "qvd/backup/errors.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

// Turns a recorded storage bucket into a place that can be opened, and a request for one into a
// record. Make tests the bucket with the secret from the request but returns a record without it;
// Keep puts that secret in the host's store, and Open reads it back to build the place. The secret
// sits under one fixed pair of names, not under the record's id, so a second bucket would
// overwrite the secret of the first.
constexpr const char* kHost = "host";
constexpr const char* kBucketSecret = "BUCKET_SECRET";

class BucketKind final : public PlaceKind {
 public:
  BucketKind()
      : PlaceKind("bucket", {{"bucket", "your storage bucket", "Storage bucket",
                              {.mistake = true, .disk = true, .machine = true, .fire = true}}}) {}

  std::optional<std::string> OneOnly() const override { return "storage bucket"; }

  // Failure comes back as a DownPlace holding the record's id, kind and the error, so the caller
  // still gets a place object for a bucket that can't be built.
  std::unique_ptr<backup::Place> Open(const PlaceRec& rec, const PlaceWorld& w) const override {
    base::Result<std::map<std::string, std::string>> values =
        w.secrets ? w.secrets->Values(kHost, keys::kPrivate)
                  : base::Result<std::map<std::string, std::string>>(base::New("no store"));
    if (!values) {
      return std::make_unique<DownPlace>(rec.id, rec.kind,
                                         backup::PlaceErr(rec.id, "its secret can't be read", values.error()));
    }
    std::string secret;
    // A store that reads well but has no such entry leaves the secret empty, and NewBucket is
    // still called with it; only a failed read or a null store returns earlier.
    if (auto it = values->find(kBucketSecret); it != values->end()) secret = it->second;
    auto b = backup::NewBucket({rec.id, rec.endpoint, rec.bucket, rec.prefix, rec.region, rec.access_key_id, secret},
                               w.bucket_limits);
    if (!b) return std::make_unique<DownPlace>(rec.id, rec.kind, b.error());
    return std::move(*b);
  }

  // Stores nothing itself: it builds a temporary bucket from the request, checks it, and returns
  // only the record.
  base::Result<PlaceRec> Make(const base::Context& ctx, const api::Json& req, const PlaceWorld& w) const override {
    backup::BucketConfig bc{"bucket",
                            ReqText(req, "endpoint"),
                            ReqText(req, "bucket"),
                            ReqText(req, "prefix"),
                            ReqText(req, "region"),
                            ReqText(req, "access_key_id"),
                            ReqText(req, "secret_access_key")};
    auto b = backup::NewBucket(bc, w.bucket_limits);
    base::Status tested = b ? base::Ok() : base::Status(b.error());
    if (b) {
      // The deadline derives from ctx, so the test ends at kPlaceTest or when the caller's context
      // does, whichever is first.
      auto [tctx, cancel] = base::Context::WithTimeout(ctx, kPlaceTest);
      tested = (*b)->Check(tctx);
      cancel();
    }
    if (!tested) {
      auto e = backup::CatalogError(tested.error(), "your storage bucket", "");
      // CatalogError can yield nothing for an error it doesn't map, so a general entry takes its
      // place and the dereference below always has a value.
      if (!e) e = CatalogErr("QV-BACKUP-001", {{"place", "Your storage bucket"}, {"reason", "it can't be used"}}, "");
      return Catalogued(*e);
    }
    return PlaceRec{"bucket", "bucket", "bucket", "", bc.endpoint, bc.bucket, bc.prefix, bc.region, bc.access_key_id,
                    ""};
  }

  // Empty fields are left out of the answer, and the access key id is not shown.
  void Show(const PlaceRec& rec, const PlaceWorld&, api::Json& v) const override {
    if (!rec.endpoint.empty()) v["endpoint"] = rec.endpoint;
    if (!rec.bucket.empty()) v["bucket"] = rec.bucket;
  }

  // Only once no other bucket can be recorded, so that a refused request
  // never replaces the secret of the recorded bucket.
  base::Status Keep(const api::Json& req, const PlaceWorld& w) const override {
    // A null store is an error here, since the secret would otherwise be lost while the bucket
    // stayed recorded.
    base::Status st = w.secrets ? w.secrets->Set(kHost, kBucketSecret, keys::kPrivate, ReqText(req, "secret_access_key"))
                                : base::Status(base::New("no secret store"));
    if (!st) return base::Wrap(st.error(), "store the bucket's secret");
    return base::Ok();
  }

  // A null store is passed over, and the delete's result is dropped because nothing is returned.
  void Forget(const PlaceRec&, const PlaceWorld& w) const override {
    if (w.secrets) (void)w.secrets->Delete(kHost, kBucketSecret);
  }
};

}  // namespace

std::unique_ptr<PlaceKind> BucketPlaceKind() { return std::make_unique<BucketKind>(); }

}  // namespace qv::daemon
