// The app's own settings file, quorvane.json, at the top of its source: the
// keys the app needs before it may go live, its scheduled jobs, response
// headers and rewrites of a website. Every fault stops the publish with a
// catalogued error naming the first fault found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "qvd/releases/record.h"
#include "qvd/releases/routes.h"

namespace qv::releases {

inline constexpr std::string_view kAppFileName = "quorvane.json";
inline constexpr size_t kAppFileMaxBytes = 65536;

// What the file declares, in the order the release record stores it.
struct AppFileDoc {
  std::vector<std::string> required;  // distinct, in the order first seen
  std::vector<Job> jobs;
  std::vector<HeaderRule> headers;
  std::vector<Rewrite> rewrites;
};

// Reads <source>/quorvane.json; no file gives an empty document.
base::Result<AppFileDoc> ReadAppFile(const std::string& source);

// Checks each rewrite's destination against the copied website: it must
// name a regular file there (a folder's index.html for a trailing "/").
base::Status RewriteFiles(const std::string& output, const std::vector<Rewrite>& rewrites);

// The catalogued errors of the file: QV-KEYS-006, QV-DETECT-005 and
// QV-DETECT-006 with their <what> and <why> filled.
base::Err BadRequired(std::string_view what);
base::Err BadJob(std::string_view what, std::string_view why);
base::Err BadHeaders(std::string_view what, std::string_view why);

// Why a header-rule or rewrite source is no good, or "" when it is.
std::string SourceWhy(std::string_view source, std::string_view example);

// A job's key: its name in lower case with every "_" made "-". No two
// jobs of an app share one.
std::string JobKeyOf(std::string_view name);

}  // namespace qv::releases
