// The daemon's memory of the bot shield's blocks: every block the front
// reports is kept per app in <projects>/<app>/shield/blocks.json until it
// ends, and handed back to the front when it starts, so a restart does not
// let a blocked scanner back in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "qvd/proxy/shield.h"

namespace qv::daemon {

class ShieldStore {
 public:
  static constexpr size_t kMax = 10000;
  using Clock = std::function<proxy::Time()>;
  ShieldStore(std::string projects, Clock now) : projects_(std::move(projects)), now_(std::move(now)) {}

  // Reads the apps' files; blocks that are invalid or ended are left out.
  void Load(const std::vector<std::string>& apps);
  // A block the front reported.
  void Add(const proxy::Block& b);
  // Lifts one block; whether there was one.
  bool Remove(const std::string& app, const std::string& visitor);
  void Clear(const std::string& app);
  // A deleted app: its blocks go without a write.
  void Forget(const std::string& app);
  std::vector<proxy::Block> List(const std::string& app);
  // Every app's current blocks, apps in id order.
  std::vector<proxy::Block> Active();
  void Flush();
  // Writes after each change until ctx ends, then once more.
  void Loop(const base::Context& ctx);

 private:
  struct Stored {
    std::string visitor, rule;
    proxy::Time until, made;
  };
  std::vector<Stored>& Live(const std::string& app, proxy::Time now);
  void Kick();

  const std::string projects_;
  const Clock now_;
  std::mutex wmu_;
  std::mutex mu_;
  std::map<std::string, std::vector<Stored>> apps_;
  std::set<std::string> dirty_;
  std::condition_variable cv_;
  bool kicked_ = false;
};

}  // namespace qv::daemon
