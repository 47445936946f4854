/*
 * Draws four random bytes from the kernel and turns each into one word of a 256-entry table. No
 * byte has to be reduced or thrown away, since the 256 values of a byte match the table's indexes
 * one to one.
 */
#include "cmd/qvd/daemon/model/gate.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include <string_view>

namespace qv::daemon {

namespace {

// 256 words of four letters, so that one random byte picks one word.
constexpr std::array<std::string_view, 256> kWords = {
    "able", "acid", "aged", "also", "area", "army", "away", "baby", "back", "ball", "band", "bank", 
    "base", "bath", "bear", "beat", "bell", "belt", "best", "bird", "blow", "blue", "boat", "body", 
    "bone", "book", "boot", "born", "boss", "both", "bowl", "bulk", "burn", "bush", "busy", "cake", 
    "call", "calm", "came", "camp", "card", "care", "cart", "case", "cash", "cast", "cell", "chat", 
    "chip", "city", "clay", "clip", "club", "coal", "coat", "code", "cold", "cook", "cool", "copy", 
    "core", "corn", "cost", "crew", "crop", "dark", "data", "date", "dawn", "deal", "dear", "deep", 
    "desk", "dial", "diet", "disk", "dock", "door", "dose", "down", "draw", "drop", "drum", "duck", 
    "dust", "duty", "each", "earn", "east", "easy", "edge", "else", "even", "ever", "exit", "face", 
    "fact", "fair", "fall", "farm", "fast", "feed", "feel", "fern", "file", "fill", "film", "find", 
    "fine", "fire", "firm", "fish", "five", "flag", "flat", "flow", "folk", "food", "foot", "fork", 
    "form", "fort", "four", "free", "frog", "fuel", "full", "fund", "gain", "game", "gate", "gear", 
    "gift", "girl", "give", "glad", "glow", "goal", "gold", "golf", "good", "gray", "grid", "grow", 
    "gulf", "hair", "half", "hall", "hand", "hang", "hard", "harm", "hawk", "head", "heat", "help", 
    "herb", "hero", "high", "hill", "hint", "hold", "hole", "home", "hook", "hope", "horn", "host", 
    "hour", "huge", "idea", "inch", "iron", "item", "jazz", "join", "jump", "jury", "keen", "keep", 
    "kind", "king", "kite", "knee", "knot", "lake", "lamp", "land", "lane", "last", "lawn", "lead", 
    "leaf", "lean", "left", "lens", "life", "lift", "lime", "line", "lion", "list", "live", "load", 
    "loan", "lock", "loft", "long", "loop", "lord", "loud", "love", "luck", "lung", "made", "mail", 
    "main", "make", "mall", "many", "mark", "mask", "mass", "meal", "meet", "melt", "menu", "mild", 
    "milk", "mill", "mind", "mint", "mode", "mood", "moon", "more", "moss", "most", "move", "much", 
    "nail", "name", "navy", "near", "neat", "neck", "nest", "news", "next", "nice", "nine", "node", 
    "noon", "nose", "note", "oath", 
};

}  // namespace

// The bytes are gathered in full before a word is looked up, so a failed read gives an error and
// not a partly random password. For example, the bytes 0, 1, 255 and 12 give
// "able-acid-oath-base", 19 characters long.
base::Result<std::string> NewPassword() {
  unsigned char pick[4];
  size_t got = 0;
  // getrandom may hand back fewer bytes than asked for, so each turn asks for the rest and writes
  // it behind what is already there.
  while (got < sizeof pick) {
    ssize_t n = ::getrandom(pick + got, sizeof pick - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; got is unchanged and the same
      // request is made again.
      if (errno == EINTR) continue;
      return base::SysErr("qvd: gate password", errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (size_t i = 0; i < sizeof pick; ++i) {
    if (i > 0) out += '-';
    // The index is an unsigned char, 0 to 255, and is not checked against the table, so kWords
    // must keep exactly 256 filled entries.
    out += kWords[pick[i]];
  }
  return out;
}

}  // namespace qv::daemon
