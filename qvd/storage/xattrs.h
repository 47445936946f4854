// The extended attributes file storage keeps with its files: those whose
// names begin "user.supabase." (the storage service's object metadata).
// Every other attribute is neither copied nor compared.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::storage {

inline constexpr std::string_view kKeptAttrs = "user.supabase.";

// Name to value; empty when the file has none.
using Attrs = std::map<std::string, std::string>;

// A list or read of a size that may change between the call that asks the
// length and the one that fills the buffer: call(buf, n) returns the
// length or -1 with errno, and with no buffer the length it needs. ERANGE
// (it grew meanwhile) starts again, for three rounds in all.
base::Result<std::string> SizedXattr(const std::function<ssize_t(char* buf, size_t n)>& call);

// The kept attributes of the open file fd, which is named name in errors.
// A file system without extended attributes has none.
base::Result<Attrs> FileAttrs(int fd, const std::string& name);

// Whether two sets of kept attributes are the same.
bool SameAttrs(const Attrs& a, const Attrs& b);

}  // namespace qv::storage
