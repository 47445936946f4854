// Unpacking an upload as the helper does: the tar stream extracted into an
// empty folder (names, entry types, conflicts, limits), then what the folder
// holds decided, a lone zip unzipped, a page's title read; and the result
// line the daemon reads back.
//
// What must hold, whatever the stream: nothing lands outside the folder,
// which holds only plain folders and files (no link, device or pipe), each
// at a path the name check lets through, within the limits; a success
// names a kind the daemon knows and a page that is there; and the line the
// helper prints reads back as the same answer.
#include "fuzz/fuzz.h"
#include "fuzz/upload_folder.h"
#include "base/io.h"
#include "qvd/uploads/archive_fixture.h"
#include "qvd/uploads/unpack.h"

namespace {
constexpr int64_t kEntries = 200, kBytes = 4 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir s;
  const std::string sub = "a/b/up";
  const std::string dir = qv::fuzz::Nest(s, sub);
  qv::base::StringReader in{std::string(qv::fuzz::Bytes(data, size))};
  // Small limits, so that one input can't fill the disk.
  auto info = qv::uploads::Unpack(dir, in, kEntries, kBytes, qv::uploads::fixture::RoomyDisk());
  qv::fuzz::CheckUnpacked(s, sub, kEntries, kBytes);
  if (info) {
    if (!qv::uploads::KnownKind(info->kind)) qv::fuzz::Fail("an unpack of unknown kind " + info->kind);
    // A page or a set of loose files is served from its index.html.
    if ((info->kind == "page" || info->kind == "files") &&
        std::filesystem::symlink_status(dir + "/index.html").type() != std::filesystem::file_type::regular)
      qv::fuzz::Fail("a " + info->kind + " without its index.html");
    if (qv::uploads::ParseHelperResult(qv::uploads::InfoLine(*info)))
      qv::fuzz::Fail("a success line reads back as a refusal");
  } else if (auto line = qv::uploads::RefusalLine(info.error())) {
    // What the helper prints, the daemon reads back as the same refusal:
    // of the same kind, with the same reason or limit, and the same name
    // where the name is text (JSON can't carry other bytes).
    qv::base::Err back = qv::uploads::ParseHelperResult(*line);
    auto again = back ? qv::uploads::RefusalLine(back) : std::nullopt;
    const auto* was = qv::base::As<qv::uploads::RejectError>(info.error());
    const auto* is = back ? qv::base::As<qv::uploads::RejectError>(back) : nullptr;
    const bool same = again && (was ? is && is->reason == was->reason &&
                                          (is->name == was->name || was->reason == "name is not valid text")
                                    : !is && back.Message() == info.error().Message());
    if (!same) qv::fuzz::Fail("the refusal line " + *line + " reads back otherwise");
  }
  return 0;
}
