// An in-memory exchange for handing requests to ServeHTTP in tests, the way
// in-process callers do: the body to read, and what was answered.
#pragma once

#include <cstring>
#include <string>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"

namespace qv::api::testing {

// Plays both ends of a request in memory: the handler reads the body given at construction, and
// the test then looks at the status, headers and output kept here.
class MemExchange : public http::Exchange {
 public:
  explicit MemExchange(std::string body = "") : in_(std::move(body)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Never goes past the end; once all is read, k is 0, which tells the reader to stop.
    size_t k = std::min(n, in_.size() - at_);
    std::memcpy(buf, in_.data() + at_, k);
    at_ += k;
    return k;
  }
  base::Status WriteHeader(int status, const http::Headers& headers) override {
    // Zero stands for "no header yet", so a second header is an error and the first one stays.
    if (status_ != 0) return base::New("header written twice");
    status_ = status;
    headers_ = headers;
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    // Output without a header counts as 200.
    if (status_ == 0) status_ = 200;
    out_ += data;
    return base::Ok();
  }
  base::Result<http::Hijacked> Hijack() override { return base::New("no connection to take over"); }

  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  const std::string& body() const { return out_; }
  size_t read() const { return at_; }
  // Output that does not parse gives a null value, so id() then returns "".
  nlohmann::ordered_json json() const {
    auto v = base::json::ParseStrict(out_);
    return v ? *v : nlohmann::ordered_json();
  }
  std::string id() const {
    auto j = json();
    return j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : "";
  }

 private:
  std::string in_;
  size_t at_ = 0;
  int status_ = 0;
  http::Headers headers_;
  std::string out_;
};

}  // namespace qv::api::testing
