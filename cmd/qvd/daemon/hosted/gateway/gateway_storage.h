// What the Backend gateway reads of a file storage call: its size on the
// wire, whether it makes a file, and whether it is a multi-object delete of
// the S3 protocol sent without a content type (which the storage service
// would refuse). Pure functions of the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"

namespace qv::daemon {

// The bytes an upload brings: its Content-Length; else, for a signed S3
// upload in chunks, its decoded length n as n + n/64 + 4096 (the chunks'
// own framing); else -1 (undeclared).
int64_t StorageWireSize(const http::Request& r);
// Whether a stored answer to the request means a new file.
bool StorageCreates(const http::Request& r);
// A POST ?delete to a bare bucket of the S3 protocol with no Content-Type
// and none signed.
bool S3DeleteUntyped(const http::Request& r);

// The room on an app's disk as users read it: "1.5 GB", "700 MB", "0 MB".
std::string LeftText(int64_t n);

// A query's pairs in their order, decoded; pairs that don't decode (or
// hold a ";") are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);
// Pairs as a query, keys sorted (values of one key in their order).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> q);

}  // namespace qv::daemon
