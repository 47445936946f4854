// What every exchange we drive through libcurl sets up the same way: the
// handle and header list that clean up after themselves, the protocols,
// TLS floor, roots, time-outs and redirects of one request, a body kept up
// to a limit, and the end of a transfer when the caller's context ends.
// The limits themselves, and how a failure is worded, stay with each caller.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/context.h"

namespace qv::curl {

// Once per process, before the first handle; Easy calls it.
void GlobalInit();

// An easy handle, cleaned up with its owner. Empty when libcurl could not
// make one.
class Easy {
 public:
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_ = nullptr;
};

// A list of header lines, freed with its owner.
class List {
 public:
  List() = default;
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  void Add(const std::string& line);
  curl_slist* get() const { return l_; }

 private:
  curl_slist* l_ = nullptr;
};

// The rules of one request; each caller states its own.
struct Rules {
  // The protocols the address may use, in libcurl's words ("https",
  // "http,https").
  const char* protocols = "https";
  // Redirects libcurl follows, each only to the same protocols; 0 leaves a
  // 3xx as the answer.
  long redirects = 0;
  // Refuses TLS older than 1.2.
  bool tls12 = false;
  // The roots to trust in place of the system's bundle (a test's own);
  // empty for the system's.
  std::string ca_file{};
  // With ca_file: the system's folder of roots is not looked in either.
  bool only_ca_file = false;
  // Milliseconds for the connection and for the whole exchange; 0 leaves
  // libcurl's own.
  long connect_ms = 0;
  long total_ms = 0;
};

// Sets the address and the rules on h, and no signals (we run threads).
void Apply(CURL* h, const std::string& url, const Rules& r);

// The answer's body, kept up to limit bytes. Past them the transfer stops
// and over is set; with keep_cut the first limit bytes stay as the body.
struct Body {
  explicit Body(size_t limit, bool keep_cut = false) : limit(limit), keep_cut(keep_cut) {}
  std::string text;
  size_t limit;
  bool keep_cut;
  bool over = false;

  // Makes h write the answer's body here.
  void Attach(CURL* h);
};

// Ends h's transfer (CURLE_ABORTED_BY_CALLBACK) once ctx is done.
void StopWith(CURL* h, const base::Context& ctx);

// The status of the last answer on h; 0 when none came.
long Status(CURL* h);

}  // namespace qv::curl
