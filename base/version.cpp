#include "base/version.h"

#include <cstring>

namespace qv::base {

namespace {

// In a section of its own and of a fixed size, so that a release can
// replace the text in a linked program without moving anything else.
[[gnu::section(".qv_version"), gnu::used]] const char kSlot[kVersionSlot] = "1.0.15";

}  // namespace

std::string_view ProgramVersion() {
  const char* p = kSlot;
  // The compiler must not fold the text it sees here: the bytes that count
  // are the ones in the program file, which may have been stamped since.
  asm("" : "+r"(p));
  return {p, ::strnlen(p, kVersionSlot)};
}

}  // namespace qv::base
