/*
 * Runs the relay on a loopback port and talks to it over real TCP sockets, comparing its replies
 * word for word. The Relay fixture supplies the callbacks the relay asks for, and these record
 * mails and log lines under one mutex because the relay calls them from its own threads. Client is
 * the peer: it sends raw bytes and gathers replies, with waits of at most five seconds. A test
 * first reads the greeting, usually signs in, then checks both the reply text and what reached the
 * send callback.
 */
#include "qvd/signin/mail_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "core/errors/errors.h"
#include "testing/loopback.h"

namespace qv::signin {
namespace {

using namespace std::chrono_literals;

// If no listener could be opened this gives an empty Fd, so the failure shows later, when a
// client's connect is checked.
base::Fd Listen(int* port) {
  auto l = testing::ListenLoopback(port);
  return l ? std::move(*l) : base::Fd();
}

std::string B64(std::string_view s) { return base::Base64(s, false, true); }

struct Sent {
  std::string app, to, subject, text, html;
};

// One app's relay on a loopback port with the sign-in container at
// 127.0.0.1, the login "app1" / "relay-pw" and a send seam that records.
struct Relay {
  std::string signin_ip = "127.0.0.1";
  base::Status answer = base::Ok();
  // Guards sent and log, which the relay's threads fill while the test thread reads them.
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::string> log;
  std::unique_ptr<MailRelay> relay;
  int port = 0;

  Relay() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      log.emplace_back(l);
    });
    RelayDeps d;
    // Looks at signin_ip on every call, so a test can move or stop the container after the relay
    // has started.
    d.signin_ip = [this](const std::string& a) { return a == "app1" ? signin_ip : ""; };
    d.login_ok = [](const std::string& a, std::string_view u, std::string_view p) {
      return a == "app1" && u == "app1" && p == "relay-pw";
    };
    d.send = [this](const base::Context&, const std::string& a, const std::string& to, const std::string& s,
                    const std::string& t, const std::string& h) {
      std::lock_guard lk(mu);
      sent.push_back({a, to, s, t, h});
      return answer;
    };
    relay = std::make_unique<MailRelay>("app1", std::move(d), base::Context::Background());
    relay->Serve(Listen(&port));
  }
  ~Relay() {
    // The relay goes first: its destructor waits for the connection threads, whose callbacks and
    // log lines still use this object's fields. Only then is the sink removed.
    relay.reset();
    base::SetLogSink(nullptr);
  }
  bool Logged(std::string_view part) {
    // Takes mu itself, so the caller must not hold it. It looks once without waiting: the line has
    // to be logged before the reply or close the test has just seen.
    std::lock_guard lk(mu);
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A client speaking to the relay line by line.
class Client {
 public:
  explicit Client(int port, const char* from = "127.0.0.1") {
    fd_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    // Binding picks the source address the relay will see, which is what it compares with the
    // container's IP. The port stays 0, so the system chooses a free one.
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The reply: its lines joined by "|", up to the one whose code is
  // followed by a blank; "" when the relay closed first.
  std::string Reply() {
    std::string out;
    for (;;) {
      std::string line = Line();
      // Line also gives "" after five silent seconds, so an empty reply alone doesn't prove a
      // close; Closed checks that separately. A reply cut off midway keeps its lines and gains
      // "|<closed>".
      if (line.empty()) return out.empty() ? "" : out + "|<closed>";
      out += (out.empty() ? "" : "|") + line;
      // "250-SIZE 262144" has a dash in fourth place and the loop goes on; "250 AUTH LOGIN" has a
      // blank there and ends the reply.
      if (line.size() < 4 || line[3] == ' ') return out;
    }
  }
  std::string Say(const std::string& line) {
    Send(line + "\r\n");
    return Reply();
  }
  // The relay may hang up while a large body is still being written. MSG_NOSIGNAL turns that into
  // an ignored error instead of a SIGPIPE that would end the test process.
  void Send(const std::string& data) { (void)::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL); }
  // Whether the relay has closed the connection.
  bool Closed() {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    // Zero bytes means an orderly end of the stream. An unread reply makes this false, and
    // MSG_PEEK leaves its byte in place for Line.
    return ::recv(fd_.Get(), &c, 1, MSG_PEEK) == 0;
  }

 private:
  std::string Line() {
    for (;;) {
      // One read can bring several lines, so whatever follows the first CRLF stays in buf_ for the
      // next call.
      if (size_t nl = buf_.find("\r\n"); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return l;
      }
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "";
      char b[4096];
      ssize_t n = ::read(fd_.Get(), b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  base::Fd fd_;
  std::string buf_;
};

// Greeted and signed in.
void SignIn(Client& c) {
  ASSERT_EQ(c.Reply(), "220 quorvane ESMTP");
  // The length is given because the string starts with a NUL and would otherwise be empty: 1 + 4 +
  // 1 + 8 = 14 bytes, an empty first piece, the user and the password.
  ASSERT_EQ(c.Say("AUTH PLAIN " + B64(std::string("\0app1\0relay-pw", 14))), "235 2.7.0 Authentication successful");
}

TEST(MailRelay, OneWholeConversation) {
  Relay r;
  Client c(r.port);
  EXPECT_EQ(c.Reply(), "220 quorvane ESMTP");
  // The order matters, as each step builds on the state the earlier ones left. MAIL is refused
  // before sign-in and accepted after it, and a rejected RCPT leaves the transaction open for the
  // next one.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"ehlo whatever.example", "250-quorvane|250-SIZE 262144|250-8BITMIME|250 AUTH LOGIN"},
      {"HELO", "250 quorvane"},
      {"STARTTLS", "502 5.5.2 Not implemented"},
      {"VRFY ann", "502 5.5.2 Not implemented"},
      {"BDAT 10", "502 5.5.2 Not implemented"},
      {"HELLO", "502 5.5.2 Not implemented"},
      {"MAIL FROM:<a@b.example>", "530 5.7.0 Authentication required"},
      {"RCPT TO:nonsense", "503 5.5.1 MAIL first"},
      // LOGIN with the user as its initial response prompts only for the
      // password.
      {"AUTH LOGIN " + B64("app1"), "334 " + B64("Password:")},
      {B64("relay-pw"), "235 2.7.0 Authentication successful"},
      {"AUTH LOGIN", "503 5.5.1 Already signed in"},
      {"MAIL TO:x", "501 5.5.4 Syntax: MAIL FROM:<address>"},
      {"DATA", "503 5.5.1 RCPT first"},
      {"MAIL FROM:", "250 2.1.0 OK"},
      {"DATA", "503 5.5.1 RCPT first"},
      {"RCPT TO:Ann <ann@example.com>", "553 5.1.3 That isn't one email address"},
      {"RCPT TO:<ann@example.com", "553 5.1.3 That isn't one email address"},
      {"rcpt to:<ann@example.com> NOTIFY=NEVER", "250 2.1.5 OK"},
      {"RCPT TO:<bob@example.com>", "452 4.5.3 One recipient per message"},
      {"DATA", "354 End data with <CR><LF>.<CR><LF>"},
  };
  for (const auto& [say, want] : steps) EXPECT_EQ(c.Say(say), want) << say;
  // Covers three conversions at once: the folded subject becomes "Hello there", the doubled dot
  // becomes one, and each CRLF in the body arrives as a single LF.
  c.Send("From: someone@else.example\r\nTo: other@else.example\r\nSubject: Hello\r\n there\r\n\r\n..dotted\r\nline\r\n.\r\n");
  EXPECT_EQ(c.Reply(), "250 2.0.0 Sent");
  EXPECT_EQ(c.Say("DATA"), "503 5.5.1 RCPT first") << "a new MAIL is needed for the next message";
  EXPECT_EQ(c.Say("RSET"), "250 2.0.0 OK");
  EXPECT_EQ(c.Say("NOOP"), "250 2.0.0 OK");
  EXPECT_EQ(c.Say("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c.Closed());
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].app, "app1");
  EXPECT_EQ(r.sent[0].to, "ann@example.com") << "the headers' addresses are not used";
  EXPECT_EQ(r.sent[0].subject, "Hello there");
  EXPECT_EQ(r.sent[0].text, ".dotted\nline\n");
}

TEST(MailRelay, RefusalsEndTheConnectionWhereTheyShould) {
  struct Case {
    std::string name;
    std::vector<std::string> say;  // after the greeting
    std::string last;              // the last reply; "" for none at all
    bool closed;
  };
  // 4 + 1 + 8 = 13 bytes with a single NUL, so it splits into two pieces where PLAIN needs three.
  const std::string two_pieces = B64(std::string("app1\0relay-pw", 13));
  const std::vector<Case> cases = {
      {"wrong password", {"AUTH LOGIN " + B64("app1"), B64("nope")}, "535 5.7.8 Authentication failed", true},
      {"wrong user", {"AUTH PLAIN " + B64(std::string("\0app2\0relay-pw", 14))}, "535 5.7.8 Authentication failed",
       true},
      {"another mechanism", {"AUTH CRAM-MD5"}, "504 5.5.4 Use AUTH LOGIN", true},
      {"no mechanism", {"AUTH"}, "504 5.5.4 Use AUTH LOGIN", true},
      {"PLAIN with two pieces", {"AUTH PLAIN " + two_pieces}, "", true},
      {"a prompt given up", {"AUTH LOGIN", "*"}, "", true},
      {"a prompt that isn't base64", {"AUTH LOGIN", "not base64!"}, "", true},
  };
  for (const auto& c : cases) {
    // A fresh relay for each case, since these refusals end the connection and a log line left by
    // an earlier case would spoil the check for a wrong login.
    Relay r;
    Client cl(r.port);
    ASSERT_EQ(cl.Reply(), "220 quorvane ESMTP");
    std::string last;
    // Only the reply to the final line is kept; the 334 prompts before it are overwritten.
    for (const auto& s : c.say) last = cl.Say(s);
    if (c.last.empty()) {
      EXPECT_TRUE(last.empty() || last.starts_with("334 ")) << c.name << ": " << last;
    } else {
      EXPECT_TRUE(last.starts_with(c.last)) << c.name << ": " << last;
    }
    EXPECT_EQ(cl.Closed(), c.closed) << c.name;
    // Only a well-formed login with wrong credentials is logged this way. Malformed or abandoned
    // attempts and unknown mechanisms must not be.
    EXPECT_EQ(r.Logged("qvd: sign-in mail relay of app1: a wrong login refused"), c.last.starts_with("535")) << c.name;
  }
}

TEST(MailRelay, OnlyTheSignInContainerIsGreeted) {
  Relay r;
  r.signin_ip = "127.0.0.2";
  Client c(r.port, "127.0.0.1");
  EXPECT_EQ(c.Reply(), "");
  EXPECT_TRUE(r.Logged("qvd: sign-in mail relay of app1: a connection from 127.0.0.1 refused (not its sign-in service)"));
  // While the service isn't running nobody is.
  r.signin_ip = "";
  Client d(r.port);
  EXPECT_EQ(d.Reply(), "");
}

TEST(MailRelay, LimitsOfOneConnection) {
  Relay r;
  {
    // The 64th command line is answered, the 65th ends the connection.
    Client c(r.port);
    SignIn(c);  // the AUTH line is the first
    for (int i = 2; i <= 64; i++) ASSERT_EQ(c.Say("NOOP"), "250 2.0.0 OK") << i;
    EXPECT_EQ(c.Say("NOOP"), "421 4.7.0 Too many commands");
    EXPECT_TRUE(c.Closed());
  }
  {
    // Exactly 256 KB after dot decoding is sent; one byte more is refused
    // and the connection goes on.
    auto message = [](size_t total) {
      std::string m = "Subject: big\n\n";
      while (m.size() + 100 <= total) m += std::string(99, 'a') + "\n";
      // Fills up to the exact size. For 262144, the 14 header bytes and 2621 lines of 100 make
      // 262114, leaving 29 letters and a newline. At least one byte must be left over here.
      m += std::string(total - m.size() - 1, 'b') + "\n";
      return m;
    };
    auto wire = [](const std::string& m) {
      std::string w;
      size_t from = 0;
      while (from < m.size()) {
        size_t nl = m.find('\n', from);
        // Each LF grows to CRLF, so 262144 bytes with 2624 lines travel as 264768 plus the end
        // mark. No line starts with a dot, so none needs doubling.
        w += m.substr(from, nl - from) + "\r\n";
        from = nl + 1;
      }
      return w + ".\r\n";
    };
    // Each on a connection of its own: two such messages would pass the
    // 512 KB that one connection may send.
    for (size_t size : {size_t(262144), size_t(262145)}) {
      Client c(r.port);
      SignIn(c);
      ASSERT_EQ(c.Say("MAIL FROM:<>"), "250 2.1.0 OK");
      ASSERT_EQ(c.Say("RCPT TO:<ann@example.com>"), "250 2.1.5 OK");
      ASSERT_EQ(c.Say("DATA"), "354 End data with <CR><LF>.<CR><LF>");
      ASSERT_EQ(message(size).size(), size);
      c.Send(wire(message(size)));
      EXPECT_EQ(c.Reply(), size == 262144 ? "250 2.0.0 Sent" : "552 5.3.4 The message is larger than 256 KB");
      // A normal answer shows the relay read the oversized message through to its end mark;
      // otherwise leftover body lines would be taken for commands.
      EXPECT_EQ(c.Say("MAIL FROM:<>"), "250 2.1.0 OK");
    }
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.sent.size(), 1u);
    // Line ends count as one byte towards the limit: 262144 less the 14 header bytes leaves 262130
    // bytes of text.
    EXPECT_EQ(r.sent[0].text.size(), 262144u - std::string("Subject: big\n\n").size());
  }
  {
    // What one connection may send in all ends it without a reply.
    Client c(r.port);
    SignIn(c);
    // The sign-in line has already used part of the 524288 bytes, so this goes over the total. It
    // holds no line end, so no command is ever completed that could be answered.
    c.Send(std::string(524288, 'x'));
    EXPECT_EQ(c.Reply(), "");
    EXPECT_TRUE(c.Closed());
  }
}

TEST(MailRelay, WhatTheSendAnswersBecomesTheReply) {
  Relay r;
  auto ten = errors::New("QV-EMAIL-010");
  ASSERT_TRUE(ten);
  // The expected sentence starts with "shop", which comes from this value and not from the relay's
  // own app name.
  ten->Fill({{"app", "shop"}});
  struct Case {
    base::Status answer;
    std::string body;
    std::string reply;
  };
  // The plain error's own text must not reach the client, which sees only the general 451 line. In
  // the last case send would succeed, so the 554 comes from the relay itself, which finds no text
  // or HTML body in the message.
  const std::vector<Case> cases = {
      {base::Status(base::Err(std::make_shared<const errors::Error>(*ten))), "Subject: s\r\n\r\nhi\r\n",
       "554 5.7.1 shop has sent its 50 emails for today, so this one wasn't sent. It can send again tomorrow (the day "
       "starts at 00:00 UTC)."},
      {base::Status(base::New("email: connection refused")), "Subject: s\r\n\r\nhi\r\n",
       "451 4.3.0 The mail wasn't sent; try again later"},
      {base::Ok(), "Subject: s\r\nContent-Type: image/png\r\n\r\nxx\r\n", "554 5.6.0 The message couldn't be read"},
  };
  // All cases share one connection, which shows that a refused mail ends only its own transaction:
  // the next MAIL works without signing in again.
  Client c(r.port);
  SignIn(c);
  for (const auto& k : cases) {
    r.answer = k.answer;
    ASSERT_EQ(c.Say("MAIL FROM:<>"), "250 2.1.0 OK");
    ASSERT_EQ(c.Say("RCPT TO:<ann@example.com>"), "250 2.1.5 OK");
    ASSERT_EQ(c.Say("DATA"), "354 End data with <CR><LF>.<CR><LF>");
    c.Send(k.body + ".\r\n");
    EXPECT_EQ(c.Reply(), k.reply);
  }
  EXPECT_EQ(c.Say("NOOP"), "250 2.0.0 OK") << "still open and signed in";
}

}  // namespace
}  // namespace qv::signin
