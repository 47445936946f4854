// Answering what waits for the owner's OK.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qv::client {

struct Cmd;

// QV_APPROVE_SOCK when set and not empty, else the daemon's default.
std::string ApproveSocket();
// One JSON line each way over the approval socket: the reply when it says
// ok, else the catalogued error it holds.
base::Result<base::json::Value> ApproveCall(const std::string& id, const std::string& code, bool peek);
// "<who> asks to <summary>", the summary's first character in lower case.
std::string AskLine(const std::string& agent, const std::string& summary);
// One line of the activity feed; waiting is the list of approvals.
std::string ActivityLine(const base::json::Value& waiting, const base::json::Value& item);

}  // namespace qv::client
