// A backup file's contents once decrypted: its tar stream (settings, keys,
// the release's and data's files, the manifest and its MAC), restored into
// empty folders. The input is the plaintext, sealed here with a fixed key,
// so that the search reaches the reader behind the encryption; an input
// that is already an age file is read as it is.
//
// The input is read twice: as it is, and signed: its entries (any but a
// manifest) written again after a manifest made here that lists each with
// its size, digest and link, under the MAC of the fixed key, so that the
// search reaches the restore's end, where the files are put in place.
//
// What must hold: a restore that fails leaves nothing (no part, no hidden
// folder beside one); a restore that succeeds leaves only its parts, in
// each only what the archive brought: each file at its own name with its
// own bytes, no file reached through a link, each link the archive's own
// and pointing inside its part. A manifest read, written and read again
// is written the same.
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/backup_key.h"
#include "base/hex.h"
#include "base/io.h"
#include "base/tar.h"
#include "qvd/backup/age.h"
#include "qvd/backup/format.h"

namespace {

namespace fs = std::filesystem;

struct StringWriter final : qv::backup::Writer {
  std::string out;
  qv::base::Status Write(std::string_view d) override {
    out.append(d);
    return {};
  }
};

std::string Seal(std::string_view plain) {
  StringWriter w;
  qv::backup::Encrypter e(w, qv::fuzz::BackupIdentities()[0].Public());
  if (!e.Write(plain) || !e.Close()) std::abort();
  return std::move(w.out);
}

struct Entry {
  qv::base::TarEntry h;
  std::string body;
};

// The entries of a plaintext tar stream; nothing when it isn't one or is
// too large to be worth signing.
std::optional<std::vector<Entry>> Entries(std::string_view plain) {
  qv::base::StringReader r{std::string(plain)};
  std::vector<Entry> out;
  size_t total = 0;
  for (;;) {
    auto h = qv::base::ReadTarHeader(r, 1 << 16);
    if (!h) return std::nullopt;
    if (!*h) return out;
    Entry e{std::move(**h), {}};
    if (e.h.type != '2' && e.h.type != '5') {
      if (e.h.size < 0 || size_t(e.h.size) > (1 << 20) - total) return std::nullopt;
      e.body.resize(size_t(e.h.size));
      if (!qv::base::ReadTarFull(r, e.body.data(), e.body.size()) || !qv::base::SkipTarPad(r, e.h.size))
        return std::nullopt;
      total += e.body.size();
    }
    if (e.h.name != "manifest.json" && out.size() < 256) out.push_back(std::move(e));
  }
}

std::string Sha(std::string_view d) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
  return qv::base::Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

bool Part(const std::string& name) {
  return name.starts_with("release/") || name.starts_with("data/") || name.starts_with("services/");
}

// The entries again, after a manifest of them under the fixed key's MAC.
std::string Signed(const std::vector<Entry>& entries) {
  qv::backup::Manifest m;
  m.app = "app";
  m.name = "fuzz";
  std::string tar;
  for (const Entry& e : entries) {
    const bool link = e.h.type == '2';
    tar += qv::base::TarHeader(e.h.name, e.h.type, e.h.mode, 0, link ? 0 : int64_t(e.body.size()), e.h.link);
    tar += e.body;
    tar += qv::base::TarPad(int64_t(e.body.size()));
    if (e.h.type == '5') continue;
    m.files.push_back({e.h.name, int64_t(e.body.size()), Sha(e.body), e.h.mode & 0777, "system", link ? e.h.link : ""});
  }
  const std::string list = qv::backup::EncodeManifest(m);
  const std::string mac = qv::base::TarPaxRecord("QUORVANE.mac", qv::backup::ManifestMAC(qv::fuzz::BackupIdentities()[0], list));
  tar += qv::base::TarHeader("manifest.json", '0', 0600, 0, int64_t(list.size()), "", mac);
  tar += list;
  tar += qv::base::TarPad(int64_t(list.size()));
  tar += qv::base::TarEnd();
  return tar;
}

// A link's target, read from the folder the link is in, stays in its part.
bool Inside(const std::string& rel, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  fs::path p = (fs::path(rel).parent_path() / target).lexically_normal();
  return !p.empty() && *p.begin() != "..";
}

void Restore(const std::string& sealed, const std::vector<Entry>* brought) {
  qv::fuzz::ScratchDir dir;
  qv::backup::Dest dest;
  dest.release_dir = dir.path() + "/release";
  dest.data_dir = dir.path() + "/data";
  dest.services_dir = dir.path() + "/services";
  qv::base::StringReader r(sealed);
  auto restored = qv::backup::Extract(r, dest, {8 << 20, 200}, qv::fuzz::BackupIdentities());
  const auto found = qv::fuzz::Walk(dir.path());
  if (!restored) {
    if (!found.empty()) qv::fuzz::Fail("a refused restore left " + found.front().path);
    return;
  }
  std::map<std::string, const qv::backup::File*> listed;
  for (const auto& f : restored->manifest.files) listed[f.path] = &f;
  std::map<std::string, const Entry*> by_name;
  if (brought)
    for (const Entry& e : *brought) by_name[e.h.name] = &e;
  for (const auto& f : found) {
    if (f.path == "release" || f.path == "data" || f.path == "services") continue;
    if (!Part(f.path)) qv::fuzz::Fail("a restore left " + f.path + " beside its parts");
    const std::string rel = f.path.substr(f.path.find('/') + 1);
    if (f.type == fs::file_type::directory) continue;
    auto l = listed.find(f.path);
    if (l == listed.end()) qv::fuzz::Fail("a restore wrote " + f.path + ", which its list doesn't name");
    if (f.type == fs::file_type::symlink) {
      std::error_code ec;
      std::string target = fs::read_symlink(dir.path() + "/" + f.path, ec).string();
      if (ec || target != l->second->link || !Inside(rel, target))
        qv::fuzz::Fail("a restore made the link " + f.path + " to " + target);
      continue;
    }
    if (f.type != fs::file_type::regular) qv::fuzz::Fail("a restore made " + f.path + ", neither file, folder nor link");
    if (!l->second->link.empty() || int64_t(f.size) != l->second->size)
      qv::fuzz::Fail("a restore wrote " + f.path + " other than its list says");
    if (auto e = by_name.find(f.path); e != by_name.end()) {
      std::ifstream in(dir.path() + "/" + f.path, std::ios::binary);
      std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (have != e->second->body) qv::fuzz::Fail("a restore wrote " + f.path + " with other bytes than the archive's");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& ids = qv::fuzz::BackupIdentities();
  std::string_view in = qv::fuzz::Bytes(data, size);
  const bool sealed_already = in.starts_with("age-encryption.org/");
  const std::string sealed = sealed_already ? std::string(in) : Seal(in);
  qv::backup::Limits lim{8 << 20, 200};
  {
    qv::base::StringReader r(sealed);
    (void)qv::backup::ReadManifest(r, lim, ids);
  }
  Restore(sealed, nullptr);
  if (!sealed_already)
    if (auto entries = Entries(in)) Restore(Seal(Signed(*entries)), &*entries);
  if (size < 65536)
    if (auto m = qv::backup::DecodeManifest(in)) {
      const std::string once = qv::backup::EncodeManifest(*m);
      auto back = qv::backup::DecodeManifest(once);
      if (!back) qv::fuzz::Fail("a manifest written is refused: " + once);
      if (qv::backup::EncodeManifest(*back) != once) qv::fuzz::Fail("a manifest written twice changes: " + once);
    }
  return 0;
}
