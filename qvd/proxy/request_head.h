// A visitor's request head on its way to an app: the head of an HTTP/2
// request made from its fields as they arrive, and the head of the
// request written out for the app (its one Host, the forwarded headers,
// the hop-by-hop lines and the gate's cookies left out). Apart from the
// servers and the forwarding so that they can be read on their own.
// Included only by this folder's .cpp files (and the fuzz target).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/container/small_vector.hpp>

#include "qvd/proxy/visitor.h"

namespace qv::proxy {

// An app's address as the tables hold it: "http://host:port/path?query" or
// "unix:/path".
struct Target {
  std::string host, port, path, query;
  // HTTP over the Unix socket at this path ("unix:/path"), without a
  // host, port or path of its own.
  std::string sock;
};
std::optional<Target> ParseURL(std::string_view u);

// The path of the target joined with the request's, one slash between.
std::string JoinPath(const std::string& a, std::string_view b);

bool HopByHop(std::string_view name);
bool HopByHop(const Fields::value_type& f);
// Names listed in the Connection headers, which are hop-by-hop too; views
// into f.
using Tokens = boost::container::small_vector<std::string_view, 4>;
Tokens ConnectionTokens(const Fields& f);
bool Listed(const Tokens& list, std::string_view name);

// Whether an HTTP/1.x request asks for a protocol switch.
bool WantsUpgrade(const Request& req);

// The head of the forwarded request, rewritten for the app at t; visitor
// is the X-Forwarded-For value ("" for none), chunked says the body goes
// in chunks.
std::string RewriteHead(const Request& req, const Target& t, const std::string& visitor, bool chunked);

// An HTTP/2 request's pseudo-fields and size while its fields arrive.
struct H2Head {
  std::string method, path, authority;
  size_t bytes = 0;
  bool too_big = false;
};
// Takes one field of a request's header block into h and head.
void TakeH2Field(H2Head& h, Fields& head, std::string_view name, std::string_view value);
// The request once its header block is whole: method, target and Host
// from the pseudo-fields, the declared length; ended says the stream
// ended with the headers.
void FinishH2Head(const H2Head& h, Request& req, bool ended);

// An HTTP/2 server session set up as the proxy's, its settings submitted:
// the window opens as the app takes the body, not as it arrives (the
// caller consumes what it took). mem may be null.
nghttp2_session* NewH2ServerSession(const nghttp2_session_callbacks* cbs, void* ud, nghttp2_mem* mem);

}  // namespace qv::proxy
