// Unpacking an upload, in the unprivileged helper that runs as the uploader,
// and the one-line JSON result it prints for the daemon to read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "qvd/uploads/uploads.h"

namespace qv::uploads {

// Extract, then Normalize. statfs measures the disk a zip would fill.
base::Result<Info> Unpack(const std::string& dir, base::Reader& tar, int64_t entries, int64_t bytes,
                          const StatfsFunc& statfs = Statfs);
// Unpacks a tar stream into the empty folder dir.
base::Status Extract(const std::string& dir, base::Reader& tar, int64_t entries, int64_t bytes);
// Decides what the unpacked folder holds (unzipping a lone zip file).
base::Result<Info> Normalize(const std::string& dir, int64_t entries, int64_t bytes, const StatfsFunc& statfs = Statfs);
// Unpacks the zip file open at fd (size bytes) into dir, refusing before it
// writes anything when what it declares would leave dir's disk 85 % full.
base::Status Unzip(const std::string& dir, int fd, uint64_t size, int64_t entries, int64_t bytes,
                   const StatfsFunc& statfs = Statfs);

// The refusal line for err (with its newline), when err is one of the four
// refusals; nothing otherwise.
std::optional<std::string> RefusalLine(const base::Err& err);
// The success line for info, with its newline.
std::string InfoLine(const Info& info);
// The refusal a helper's captured standard output names, or nil.
base::Err ParseHelperResult(std::string_view out);
bool KnownKind(std::string_view kind);

// The reason checkName gives for a name, or "" when it passes. *shown is
// the name as a refusal shows it.
std::string CheckName(std::string_view name, std::string* shown);

// The internal-extract sub-command: args are what follows it.
int HelperMain(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

}  // namespace qv::uploads
