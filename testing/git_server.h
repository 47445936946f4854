// A git server for tests: git http-backend behind a TLS listener on
// 127.0.0.1 with a certificate of its own, which clients trust through its
// CA file. Repositories under "private/" need Basic authentication with the
// server's user and password; under "redirect/" every request answers 301;
// under "slow/" nothing ever answers. It stops with the fixture.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

class GitServer {
 public:
  // The name the certificate is for; tests resolve it to 127.0.0.1.
  static constexpr const char* kHost = "git.example.com";

  GitServer(std::string user = "", std::string password = "");
  // The same listening on addr, run behind the words of wrap (a program
  // that goes on to run it, such as one entering a network namespace).
  GitServer(std::string user, std::string password, std::vector<std::string> wrap, std::string addr);
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  bool Running() const;
  int port() const;
  // A PEM file anyone may read that holds the server's certificate.
  std::string ca_file() const;
  // "https://git.example.com:<port>/<rel>".
  std::string Url(const std::string& rel) const;

  // Makes (first call) or adds to the repository rel: one commit on branch
  // that writes files (path → content) and pushes it. Returns the commit
  // id, or "" when git failed.
  std::string Commit(const std::string& rel, const std::map<std::string, std::string>& files,
                     const std::string& branch = "main", const std::string& subject = "a commit");
  // Runs git in rel's work tree (tags, submodules); true when it succeeded.
  bool Git(const std::string& rel, const std::vector<std::string>& args);

  // The requests seen so far, one "<method> <path> auth=<yes|no>" each.
  std::vector<std::string> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::testing
