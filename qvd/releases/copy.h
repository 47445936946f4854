// What of a user's folder reaches a release. The source copy leaves out
// version-control, dependency and build-output folders and never copies a
// .env file (only the names it sets); a website publishes only files that
// are safe to serve and reports what it held back; a built Node.js app
// keeps its internal links but none that lead out of it. Every tree is read
// through a confined safefs::Tree: no link is followed and only regular
// files are opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "qvd/releases/record.h"
#include "qvd/safefs/safefs.h"

namespace qv::releases {

// "releases: symlink points outside the release".
const base::Err& ErrSymlinkEscapes();

// Folder names never copied, at any depth.
bool IsExcluded(std::string_view name);
// Folder names also left out of a source copy, at any depth.
bool IsBuildOutput(std::string_view name);
// ".env" and ".env.<anything>".
bool IsEnvFile(std::string_view name);
// Whether a website may not publish this relative path.
bool Denied(std::string_view rel);
// Whether this relative path names an archive (published, but listed).
bool IsArchive(std::string_view rel);

// Copies src into dst. With source set, build-output folders stay out as
// well. hash, when given, receives each copied file's relative path, a zero
// byte and its bytes, in walk order; key_names, when given, collects the
// variable names that .env files set (sorted, distinct).
base::Status CopyTree(const std::string& src, const std::string& dst, bool source, const safefs::Writer* hash,
                      std::vector<std::string>* key_names);

// Adds the names that the .env file rel of tree sets to list and sorts it.
// An unreadable file adds nothing.
void EnvNames(const safefs::Tree& tree, std::string_view rel, std::vector<std::string>* list);

// Copies a website, publishing only what Denied allows, and fills safety.
// The summary is filled also when the copy fails.
base::Status CopyWebsite(const std::string& src, const std::string& dst, Safety* safety);

// CopyTree and CopyWebsite from a tree that only this process made and
// reaches (the daemon's own copy of a build's output, in a folder shut to
// everyone else): its files become dst's by hard links instead of copies.
// A release never changes, so sharing a file with it is harmless while
// nobody else holds a name or a descriptor of that file; a tree a user can
// still reach would let them change the release through their own name.
// A file in it that is not this process's own is copied all the same.
// bytes, when given, adds the sizes of the regular files dst receives: what
// a measure of dst would count, without walking it again.
base::Status LinkTree(const std::string& src, const std::string& dst, bool source, const safefs::Writer* hash,
                      std::vector<std::string>* key_names, int64_t* bytes = nullptr);
base::Status LinkWebsite(const std::string& src, const std::string& dst, Safety* safety, int64_t* bytes = nullptr);

// Copies a built Node.js app; links that stay inside it are recreated, a
// link that leads out fails with ErrSymlinkEscapes.
base::Status CopyNodeOutput(const std::string& src, const std::string& dst);

// Makes <output>/.next/cache when <output>/.next is a real folder.
base::Status NextCacheFolder(const std::string& output);

// The longest revalidation time of a built Next.js app in whole seconds
// (rounded up, at most 2147483647), 0 when there is nothing to read.
int64_t Revalidate(const std::string& output);

}  // namespace qv::releases
