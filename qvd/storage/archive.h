// The storage tar: an app's file storage as one uncompressed POSIX PAX tar
// stream, the form a backup carries it in. The writer walks the storage
// folder (each folder before its contents, names in byte order) and writes
// folders and regular files only, with no owners and fixed modes, each
// file with its "user.supabase." attributes as "SCHILY.xattr." records.
// The reader accepts only that form, and no more entries or bytes than the
// app's storage can hold; it either places the files below a target folder
// or only checks the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace qv::storage {

// Where the tar's bytes go; an error ends the write.
using TarSink = std::function<base::Status(std::string_view bytes)>;

// Writes the tree below folder (its "lost+found" left out) to out. Links,
// devices, pipes, sockets and files with a second hard link are left out
// without an error. Only a complete walk ends the stream; after a failure
// nothing more is written.
base::Status WriteStorageTar(const base::Context& ctx, const std::string& folder, const TarSink& out);

// The entry name checked: for a folder one trailing "/" dropped, then it
// must be a clean relative path with no "." or ".." element, no NUL and
// no backslash; else "bad name %q" of the name as it stood.
base::Result<std::string> StorageTarName(std::string_view name, bool folder);

// The most entries a copy may hold for an app whose disk limit is disk_mb:
// the inodes of its image, fewer when target's file system has fewer free
// (less a twentieth of its inodes) than that.
uint64_t StorageTarEntries(int64_t disk_mb, const std::string& target);

// Gives a made file or folder (name, relative to the open root) its owner.
using TarOwner = std::function<base::Status(int root, const std::string& name)>;

// Reads a storage tar, into target when it is not empty (nothing is
// written otherwise), with at most byte_limit bytes of files and
// entry_limit entries; owner, when given, is called for every file and
// folder made. The number of regular files comes back. Every error ends
// the read at once, with what was written so far left in place.
base::Result<int64_t> ExtractStorageTar(base::Reader& r, const std::string& target, int64_t byte_limit,
                                        uint64_t entry_limit, const TarOwner& owner);

// The largest value of one kept attribute in a copy.
inline constexpr size_t kMaxAttrValue = 65536;

}  // namespace qv::storage
