// Making a container: its shim options, the host steps, the network
// attachment, the OCI runtime document with the sandbox's hardening, its
// snapshot and the container record that owns it.
#include "qvd/runtime/containerd_create.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "fmt/format.h"
#include "github.com/containerd/containerd/pkg/runtimeoptions/v1/api.pb.h"
#include "github.com/containerd/containerd/runtime/v2/runc/options/oci.pb.h"
#include "qvd/runtime/containerd_images.h"
#include "qvd/runtime/harden.h"

namespace qv::runtime {

using namespace std::chrono_literals;

namespace {

constexpr const char* kSpecTypeURL = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
constexpr const char* kRuncOptionsURL = "containerd.runc.v1.Options";
constexpr const char* kCRIOptionsURL = "runtimeoptions.v1.Options";

// The shim options of a container's class: the runc shim running our
// gVisor wrapper, or Kata's configuration file.
Result<google::protobuf::Any> RuntimeOptions(const Spec& s) {
  google::protobuf::Any options;
  if (s.Class == "runsc") {
    QV_ASSIGN(RuncOptions ro, runscOptions(s));
    containerd::runc::v1::Options o;
    o.set_binary_name(ro.BinaryName);
    o.set_root(ro.Root);
    options.set_type_url(kRuncOptionsURL);
    options.set_value(o.SerializeAsString());
    return options;
  }
  struct stat st {};
  if (::stat(paths.KataConfig.c_str(), &st) != 0) {
    return base::Wrap(base::SysErr("stat " + paths.KataConfig, errno), fmt::format("runtime: {} config", s.Class));
  }
  runtimeoptions::v1::Options o;
  o.set_config_path(paths.KataConfig);
  options.set_type_url(kCRIOptionsURL);
  options.set_value(o.SerializeAsString());
  return options;
}

// Host preparation that every container shares, before any is made.
base::Status PrepareHost(ContainerdEngine::Impl& im, const Context& ctx) {
  if (im.seams.checkRouteLocalnet) QV_TRY(im.seams.checkRouteLocalnet("/proc", {"all", "default"}));
  if (im.seams.applyEgress) QV_TRY(im.seams.applyEgress(ctx));
  if (im.seams.writeResolvConf) QV_TRY(im.seams.writeResolvConf());
  return base::Ok();
}

// Writes what containerd stored as the container's runtime document, laid
// out over lines; a failure here is not the container's.
void DumpStoredSpec(ContainerdEngine::Impl& im, const Context& ctx, const Spec& s) {
  auto got = im.GetContainer(ctx, s.ID);
  if (!got) return;
  auto doc = base::json::ParseStrict(got->spec().value());
  if (!doc) return;
  (void)base::WriteFileAtomic(s.DumpSpec, base::json::MarshalIndent(*doc) + "\n", 0644);
}

}  // namespace

Result<Attachment> CreateContainer(ContainerdEngine::Impl& im, const Context& ctx, const Spec& asked) {
  QV_TRY(asked.Validate(im.allowed_roots));
  // The host's own trust file is outside the roots a caller may mount
  // from: it is the configuration's, not the app's.
  Spec trusting;
  if (!im.egress_ca.empty()) {
    trusting = asked;
    trusting.Mounts.push_back({im.egress_ca, std::string(kEgressCAPath), true});
    trusting.Env.push_back("NODE_EXTRA_CA_CERTS=" + std::string(kEgressCAPath));
  }
  const Spec& s = im.egress_ca.empty() ? asked : trusting;
  QV_ASSIGN(google::protobuf::Any options, RuntimeOptions(s));
  QV_TRY(PrepareHost(im, ctx));
  QV_ASSIGN(std::string shim, Shim(s.Class));
  QV_ASSIGN(ImageInfo img, PrepareImage(im, ctx, s.Image));

  Attachment att{s.ID, "", "", NetworkLabel(s.Network)};
  if (im.seams.attach) {
    QV_ASSIGN(att, im.seams.attach(ctx, s.ID, s.Network));
    att.NetworkLabel = NetworkLabel(s.Network);
  }
  auto undo = [&](Err e) -> Err { return base::Join({e, im.Detach(Context::WithoutCancel(ctx), att)}); };
  const std::string what = "runtime: create " + s.ID;
  if (im.seams.checkRouteLocalnet) {
    if (base::Status st = im.seams.checkRouteLocalnet("/proc", {s.Network.Bridge}); !st) return undo(st.error());
  }
  if (im.seams.applyEgress) {
    if (base::Status st = im.seams.applyEgress(ctx); !st) return undo(st.error());
  }

  std::map<std::string, std::string> labels;
  labels["qv.managed"] = "1";
  labels["qv.netns"] = att.NetNS;
  labels["qv.network"] = NetworkLabel(s.Network);
  if (s.StopSignal != 0 || s.StopGrace != 0ns) labels["qv.stop"] = StopLabel(s);
  for (const auto& [k, v] : s.Labels) labels[k] = v;

  std::vector<SpecOpt> opts = {withImageConfig(img.config, s)};
  for (auto& o : secureOpts(att.NetNS, paths.Resolv, s)) opts.push_back(std::move(o));
  nlohmann::json spec = DefaultSpec(paths.Namespace, s.ID);
  if (base::Status st = ApplyOpts(spec, opts); !st) return undo(base::Wrap(st.error(), what));

  // The snapshot, then the container that owns it. Until the container
  // refers to it, nothing but a lease keeps the collector from taking the
  // snapshot, as it did whenever a collection ran between the two.
  auto lease = im.NewLease(ctx, "qv-create-");
  if (!lease) return undo(base::Wrap(lease.error(), what));
  struct DropLease {
    ContainerdEngine::Impl& im;
    const Context& ctx;
    const std::string& id;
    ~DropLease() { im.DropLease(ctx, id); }
  } drop_lease{im, ctx, *lease};
  std::string snap_key = s.ID + "-snap";
  snaps::PrepareSnapshotRequest preq;
  preq.set_snapshotter(kSnapshotter);
  preq.set_key(snap_key);
  preq.set_parent(img.chain.back());
  snaps::PrepareSnapshotResponse presp;
  if (base::Status st = im.Unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Prepare, preq, &presp, *lease);
      !st) {
    return undo(base::Wrap(st.error(), what));
  }
  cntr::CreateContainerRequest creq;
  cntr::Container* c = creq.mutable_container();
  c->set_id(s.ID);
  c->set_image(s.Image);
  for (const auto& [k, v] : labels) (*c->mutable_labels())[k] = v;
  c->mutable_runtime()->set_name(shim);
  *c->mutable_runtime()->mutable_options() = options;
  c->mutable_spec()->set_type_url(kSpecTypeURL);
  // nlohmann's own writer, as ever: a document that is not UTF-8 fails the
  // creation rather than reaching the container with its text replaced.
  c->mutable_spec()->set_value(spec.dump());
  c->set_snapshotter(kSnapshotter);
  c->set_snapshot_key(snap_key);
  cntr::CreateContainerResponse cresp;
  if (base::Status st = im.Unary(ctx, im.containers.get(), &cntr::Containers::Stub::Create, creq, &cresp, *lease);
      !st) {
    Err snap_err = im.RemoveSnapshot(Context::WithoutCancel(ctx), snap_key);
    return base::Join({undo(base::Wrap(st.error(), what)), snap_err});
  }
  if (!s.DumpSpec.empty()) DumpStoredSpec(im, ctx, s);
  return att;
}

}  // namespace qv::runtime
