// The processor this program was built for, and the image platform that
// goes with it.
#pragma once

#include <string_view>

namespace qv::base {

// The processor's name as images and the vendors' release files give it:
// "amd64", "arm64", or empty where nothing is made for it.
constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

// Whether an image index's entry is for a computer of processor want:
// Linux on that processor, with no variant but arm64's only one, "v8",
// which indexes name or leave out alike; BuildPlatform, for this one.
constexpr bool PlatformFits(std::string_view os, std::string_view arch, std::string_view variant,
                            std::string_view want) {
  if (os != "linux" || arch.empty() || arch != want) return false;
  return variant.empty() || (arch == "arm64" && variant == "v8");
}
constexpr bool BuildPlatform(std::string_view os, std::string_view arch, std::string_view variant) {
  return PlatformFits(os, arch, variant, BuildArch());
}

}  // namespace qv::base
