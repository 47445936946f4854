// The upload tar reader: headers, PAX and GNU long-name records, entry data,
// and the name check every entry's name goes through.
//
// What must hold: an entry gives no more data than its header says; and a
// name the check lets through is one that can't leave the folder it is
// unpacked into nor name the same file two ways: relative, no empty, "."
// or ".." segment, no "\", NUL or other control character, valid text.
#include "fuzz/fuzz.h"
#include "base/io.h"
#include "qvd/uploads/tar.h"
#include "qvd/uploads/unpack.h"

namespace {

// Well-formed UTF-8, written out here rather than borrowed from the
// reader: no overlong form, no surrogate, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      r = r << 6 | (d & 0x3f);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kLeast[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

void CheckSafe(std::string_view name) {
  auto bad = [&](const char* why) { qv::fuzz::Fail(std::string("CheckName passes a name ") + why); };
  if (name.empty()) bad("that is empty");
  if (name.front() == '/') bad("that is absolute");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') bad("with a control character or backslash");
  for (size_t i = 0; i <= name.size();) {
    size_t j = std::min(name.find('/', i), name.size());
    std::string_view seg = name.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") bad("with an empty, \".\" or \"..\" segment");
    i = j + 1;
  }
  if (!ValidUTF8(name)) bad("that is not valid text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::base::StringReader in{std::string(qv::fuzz::Bytes(data, size))};
  qv::uploads::TarReader tar(in);
  char buf[4096];
  for (int i = 0; i < 1000; i++) {
    auto h = tar.Next();
    if (!h || !*h) break;
    std::string shown;
    if (qv::uploads::CheckName((*h)->name, &shown).empty()) CheckSafe((*h)->name);
    int64_t got = 0;
    for (;;) {
      auto n = tar.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += int64_t(*n);
    }
    if (got > (*h)->size) qv::fuzz::Fail("an entry gave more data than its header says");
  }
  // A name on its own, as a refusal's record may bring one.
  if (size <= 8192) {
    std::string shown;
    std::string_view name = qv::fuzz::Bytes(data, size);
    if (qv::uploads::CheckName(name, &shown).empty()) CheckSafe(name);
  }
  return 0;
}
