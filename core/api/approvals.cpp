/*
 * Holds changes until the owner confirms them. Request files one under a random id and writes its
 * code to a file of that name; then either UseCode takes it out for the right code, or Claim marks
 * it busy and Finish drops or frees it. The store never runs the work: UseCode and Claim hand it
 * to their caller. Entries and code files change together under one mutex. No timer removes
 * expired entries; they go when Request, List, Peek, UseCode or Claim next runs.
 */
#include "core/api/approvals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <re2/re2.h>

#include "base/hex.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"

namespace qv::api {

const base::Err ErrApprovalGone = base::New("approval unknown, used, cancelled or expired");
const base::Err ErrApprovalBusy = base::New("approval is being confirmed");
const base::Err ErrWrongCode = base::New("wrong code");
const base::Err ErrApprovalCancelled = base::New("cancelled after 3 wrong codes");

namespace {

constexpr auto kLife = std::chrono::hours(24);
constexpr int kTries = 3;

base::Err SysErr(const std::string& what, int e) { return base::New("api: " + what + ": " + std::strerror(e)); }

// Matches just the form of id that NewIDAndCode makes, so Open leaves files with other names
// alone.
const re2::RE2& IDRE() {
  static const re2::RE2 re("^[0-9a-f]{20}$");
  return re;
}

}  // namespace

Json ToJSON(const PendingApproval& v) {
  return Json{{"id", v.id}, {"action", v.action}, {"summary", v.summary}, {"expires_at", base::FormatRFC3339(v.expires_at)}};
}

// b must hold at least 18 bytes: 10 for the id and 8 for the code. The low five bits of a byte
// pick one of 32 characters, each equally likely since 256 is a multiple of 32. Byte 42, for
// example, gives 42 & 31 = 10, which is 'A'.
std::pair<std::string, std::string> NewIDAndCode(std::string_view b) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = base::Hex(b.substr(0, 10)), code;
  for (size_t i = 10; i < 18; ++i) {
    if (i == 14) code += '-';
    code += kAlphabet[static_cast<unsigned char>(b[i]) & 31];
  }
  return {id, code};
}

base::Result<std::unique_ptr<Approvals>> Approvals::Open(std::string dir, std::function<Time()> now) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return SysErr("make " + dir, ec.value());
  // Creating the folder does not change the mode of one that already exists, so the mode is set in
  // either case.
  if (::chmod(dir.c_str(), 0700) != 0) return SysErr("chmod " + dir, errno);
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return SysErr("list " + dir, ec.value());
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    // The new store starts with no entries, so a code file left from before can confirm nothing.
    if (re2::RE2::FullMatch(name, IDRE())) ::unlink(e.path().c_str());
  }
  return std::unique_ptr<Approvals>(new Approvals(std::move(dir), std::move(now)));
}

void Approvals::SweepLocked() {
  Time now = now_();
  // The ids are collected first because erasing inside the loop over the map would break its
  // iterator. A busy entry is kept past its expiry, so that Finish still finds it. The caller
  // holds mu_.
  std::vector<std::string> gone;
  for (const auto& [id, p] : by_id_)
    if (!(p.view.expires_at > now) && !p.busy) gone.push_back(id);
  for (const auto& id : gone) DropLocked(id);
}

// The caller holds mu_. id must not refer to the map's own key, since it is used again after the
// erase.
void Approvals::DropLocked(const std::string& id) {
  by_id_.erase(id);
  ::unlink((dir_ + "/" + id).c_str());
}

base::Result<PendingApproval> Approvals::Request(const std::string& request_key, const std::string& action,
                                                 const std::string& project, const std::string& summary,
                                                 std::function<base::Status(const base::Context&)> run) {
  std::lock_guard l(mu_);
  SweepLocked();
  if (!request_key.empty()) {
    // A repeat gets the approval first filed: its expiry is not extended, no new code is made and
    // the new run is dropped.
    for (const auto& [_, p] : by_id_)
      if (p.request == request_key) return p.view;
  }
  auto [id, code] = NewIDAndCode(base::RandomBytes(18));
  std::string path = dir_ + "/" + id;
  // O_EXCL makes the call fail if the name is already there, so no existing file or link is
  // written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysErr("create " + path, errno);
  std::string text = code + "\n";
  base::Err err;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = SysErr("write " + path, errno);
  if (::close(fd) != 0 && !err) err = SysErr("close " + path, errno);
  // The umask can take bits from the mode given to open; this sets exactly 0600.
  if (!err && ::chmod(path.c_str(), 0600) != 0) err = SysErr("chmod " + path, errno);
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  Pending p;
  p.view = PendingApproval{id, action, summary, now_() + kLife};
  p.project = project;
  p.request = request_key;
  p.code = code;
  p.run = std::move(run);
  // Copied before p is moved into the map. The entry is added only once its code file is complete,
  // so a failure above leaves neither behind.
  PendingApproval view = p.view;
  by_id_.emplace(id, std::move(p));
  return view;
}

std::vector<PendingApproval> Approvals::List() {
  std::lock_guard l(mu_);
  SweepLocked();
  std::vector<PendingApproval> out;
  for (const auto& [_, p] : by_id_) out.push_back(p.view);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.expires_at < b.expires_at; });
  return out;
}

base::Result<PendingApproval> Approvals::Peek(const std::string& id) {
  std::lock_guard l(mu_);
  SweepLocked();
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrApprovalGone;
  return it->second.view;
}

// Does not sweep, so an expired approval that is still stored gives its app.
std::string Approvals::ProjectOf(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? "" : it->second.project;
}

base::Result<Approvals::Pending> Approvals::UseCode(const std::string& id, std::string_view code) {
  std::lock_guard l(mu_);
  SweepLocked();
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second.code.empty()) return ErrApprovalGone;
  Pending& p = it->second;
  // A try during a claim is turned away before the code is compared, so it does not count as a
  // wrong one.
  if (p.busy) return ErrApprovalBusy;
  // Codes hold upper-case letters, so lower-case ones are raised first. The dash is part of the
  // code and must be given.
  std::string given = base::TrimSpace(code);
  for (char& c : given)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Every byte is looked at, whatever the first difference.
  bool same = given.size() == p.code.size();
  unsigned char diff = 0;
  for (size_t i = 0; same && i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ p.code[i]);
  if (same && diff == 0) {
    // The entry is moved out before DropLocked erases it along with its file, so a code works
    // once.
    Pending out = std::move(p);
    DropLocked(id);
    return out;
  }
  // The first and second wrong code leave the approval pending; the third makes the count 3, which
  // is no longer below kTries, and the approval is dropped.
  if (++p.wrong < kTries) return ErrWrongCode;
  DropLocked(id);
  return ErrApprovalCancelled;
}

base::Result<Approvals::Pending> Approvals::Claim(const std::string& id) {
  std::lock_guard l(mu_);
  SweepLocked();
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrApprovalGone;
  if (it->second.busy) return ErrApprovalBusy;
  it->second.busy = true;
  // Returns a copy and leaves the entry in place. Until Finish is called for the id, UseCode and a
  // second Claim answer that it is busy, and the sweep spares it.
  return it->second;
}

void Approvals::Finish(const std::string& id, bool approved) {
  std::lock_guard l(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  if (approved) {
    DropLocked(id);
  } else {
    // The approval can be tried again, by code or by claim, with its count of wrong codes
    // unchanged. If it has expired meanwhile, the next sweep removes it.
    it->second.busy = false;
  }
}

}  // namespace qv::api
