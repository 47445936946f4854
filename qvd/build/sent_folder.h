// The messages of a folder handed from the requester's side to the daemon
// (SendFolder and the small quorvane-copy program send them, ReceiveFolder
// reads them). Only constants: the sending program links nothing of ours.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::build::sent {

// A message is a kind byte and a path; a file message may carry several
// paths, each ended by a zero byte but the last, with one descriptor each
// in the same order. A path never holds a zero byte (the daemon refuses
// one), so the split is unambiguous.
constexpr char kDir = 'D';
constexpr char kFile = 'F';
// The largest message and the most descriptors one may carry. Descriptors
// in flight count against the sender's open-file limit until the daemon
// takes them, so a batch stays small.
constexpr size_t kMaxMessage = 32 * 1024;
constexpr size_t kMaxFiles = 64;
// The folders neither side sends: version control and installed
// dependencies, which a build makes again.
inline bool SkippedFolder(std::string_view name) { return name == ".git" || name == "node_modules"; }

}  // namespace qv::build::sent
