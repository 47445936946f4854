// Test stand-ins for what the alert watch asks of the parts around it
// (health/alert_seams.h), one per interface. Each answers what the test set
// and records what it was asked; a test that needs a part to be absent
// passes a null pointer instead. The watch under test calls them from the
// test's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/health/alert_seams.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/server.h"
#include "core/update/update.h"

namespace qv::daemon::fixture {

// The apps as records the test keeps, or, with registry set, as that
// registry holds them; those in live run. No app has a start alert.
class FakeAlertApps final : public AlertApps {
 public:
  std::vector<std::string> Ids() override {
    std::vector<std::string> ids;
    if (registry != nullptr) {
      for (const Project& p : registry->All()) ids.push_back(p.id);
      return ids;
    }
    for (const auto& [id, p] : records) ids.push_back(id);
    return ids;
  }
  base::Result<Project> Get(const std::string& id) override {
    if (registry != nullptr) return registry->Get(id);
    auto it = records.find(id);
    if (it == records.end()) return api::ErrNotFound;
    return it->second;
  }
  std::optional<FoundAlert> StartAlert(const Project&) override { return std::nullopt; }
  bool LiveRuns(const std::string& app) override { return live.count(app) != 0; }

  std::map<std::string, Project> records;
  const AppRegistry* registry = nullptr;
  std::set<std::string> live;
};

// The places listed as the test set them; the ids those of listed.
class FakeAlertPlaces final : public AlertPlaces {
 public:
  base::Result<std::vector<PlaceState>> Places(const base::Context&) override { return listed; }
  std::set<std::string> PlaceIds() override {
    std::set<std::string> ids;
    for (const PlaceState& p : listed) ids.insert(p.id);
    return ids;
  }

  std::vector<PlaceState> listed;
};

// The disk at the test's figure; the Tailscale key as the test set it
// (none: no door).
class FakeAlertReadings final : public AlertReadings {
 public:
  std::optional<KeyReading> KeyExpiry() override { return key; }
  base::Result<uint64_t> DiskUsed() override { return disk; }

  std::optional<KeyReading> key;
  uint64_t disk = 10;
};

// Each release check asks offer and is counted; versions compare as the
// daemon compares them.
class FakeAlertReleases final : public AlertReleases {
 public:
  std::pair<std::string, std::string> SignedRelease(const base::Context&) override {
    ++checks;
    return offer ? offer() : std::pair<std::string, std::string>{"", "no release site"};
  }
  bool Newer(const std::string& a, const std::string& b) override { return update::Newer(a, b); }

  std::function<std::pair<std::string, std::string>()> offer;
  int checks = 0;
};

// A mail box: with set_up false every mail is not set up, with err set every
// send is refused with it; else the mail is kept in sent. Every hold of
// the day's budget is free.
class FakeAlertMailer final : public AlertMailer {
 public:
  struct Mail {
    std::string key, subject, text;
  };
  MailOutcome Send(const base::Context&, const std::string& key, const std::string& subject,
                   const std::string& text) override {
    if (!set_up) return MailOutcome{true, "", {}};
    if (err) return MailOutcome{false, "refused", err};
    sent.push_back({key, subject, text});
    return MailOutcome{false, "id 1", {}};
  }
  std::pair<bool, base::Err> HoldHostMail() override { return {true, {}}; }
  void UnholdHostMail() override {}

  std::vector<Mail> sent;
  bool set_up = true;
  base::Err err;
};

// This computer's name and the dashboard's address as the test set them.
class FakeAlertNames final : public AlertNames {
 public:
  std::string MachineName() override { return machine; }
  std::string ApproveBase() override { return approve_base; }

  std::string machine = "den";
  std::string approve_base;
};

}  // namespace qv::daemon::fixture
