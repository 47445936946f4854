/*
 * Tests the recipient parser, the encoded-word decoder and the message parser through their public
 * functions. Accepted input is compared with the exact expected text; refused input must give no
 * value, the unchanged header value or an error. The multipart cases also pin down which body wins
 * and how deep the nesting may go.
 */
#include "qvd/signin/mail_parse.h"

#include <gtest/gtest.h>

namespace qv::signin {
namespace {

TEST(RelayRcpt, TakesOnePlainAddressSpelledAsGiven) {
  struct Case {
    std::string arg;
    std::string want;  // "" refused
  };
  const Case cases[] = {
      {"TO:<ann@example.com>", "ann@example.com"},
      {"to:<ann@example.com> NOTIFY=NEVER", "ann@example.com"},
      {"To: ann@example.com SIZE=10", "ann@example.com"},
      {"TO:<ann.b+tag@mail.example.com>", "ann.b+tag@mail.example.com"},
      {"TO:Ann <ann@example.com>", ""},        // a display name
      {"TO:<ann@example.com", ""},             // no closing bracket
      {"TO:<\"a b\"@example.com>", ""},        // quoted: parsed form differs
      {"TO:<ann@@example.com>", ""},
      {"TO:<ann..b@example.com>", ""},
      {"TO:<>", ""},
      {"TO:<a@b.example>, <c@d.example>", "a@b.example"},  // the parameters after it are ignored
      {"FROM:<ann@example.com>", ""},
      {"TO:<ann@example.com (comment)>", ""},
  };
  for (const auto& c : cases) {
    auto got = RelayRcpt(c.arg);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.arg;
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.arg;
    }
  }
}

TEST(DecodeWords, EncodedWordsInTheThreeCharsetsAndPlainTextAround) {
  EXPECT_EQ(DecodeWords("=?UTF-8?B?Q29uZmlybSB5b3VyIG1haWw=?="), "Confirm your mail");
  // The two escapes are the two UTF-8 bytes of one letter, and each "_" stands for a blank.
  EXPECT_EQ(DecodeWords("=?utf-8?q?Caf=C3=A9_au_lait?="), "Caf\xc3\xa9 au lait");
  // Here the letter is one Latin-1 byte, E9, and has to come out as the two bytes C3 A9.
  EXPECT_EQ(DecodeWords("=?ISO-8859-1?Q?Caf=E9?= ok"), "Caf\xc3\xa9 ok");
  EXPECT_EQ(DecodeWords("Hello =?us-ascii?q?there?= =?us-ascii?q?you?="), "Hello thereyou")
      << "white space between two encoded words goes";
  EXPECT_EQ(DecodeWords("=?koi8-r?q?abc?= x"), "=?koi8-r?q?abc?= x") << "an unknown charset leaves it as it is";
  // Only one character follows the "=", so the escape is cut short and the value stays as it was.
  EXPECT_EQ(DecodeWords("=?utf-8?q?bad=Z?="), "=?utf-8?q?bad=Z?=");
}

TEST(ParseMail, BodiesSubjectAndDecodings) {
  {
    // A subject folded over two lines with encoded words, and a
    // multipart/alternative with a quoted-printable text part and a base64
    // HTML part.
    auto m = ParseMail(
        "From: x@y.example\n"
        "Subject: =?UTF-8?Q?Your_sign-in?=\n"
        " =?UTF-8?Q?_link?=\n"
        "Content-Type: multipart/alternative; boundary=\"b1\"\n"
        "\n"
        "preamble\n"
        "--b1\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "\n"
        "Click =3D here: https://x.example/a?b=3Dc&d=\n"
        "=3De\n"
        "--b1\n"
        "Content-Type: text/html\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "PHA+Q2xpY2sg\n"
        "aGVyZTwvcD4=\n"
        "--b1--\n"
        "epilogue\n");
    // ASSERT ends the test here on failure, before the lines below read a result that isn't there.
    ASSERT_TRUE(m) << m.error().Message();
    // The blank that joins the folded lines stands between two encoded words and goes; the one
    // before "link" comes from the "_".
    EXPECT_EQ(m->subject, "Your sign-in link");
    // The soft break joins the two lines, and there is no LF at the end because it belongs to the
    // delimiter that follows.
    EXPECT_EQ(m->text, "Click = here: https://x.example/a?b=c&d=e");
    EXPECT_EQ(m->html, "<p>Click here</p>");
  }
  {
    auto m = ParseMail("Subject: hi\nContent-Type: text/html\n\n<b>only html</b>\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "");
    // Outside a multipart no delimiter takes the last LF, so it stays in the body.
    EXPECT_EQ(m->html, "<b>only html</b>\n");
  }
  {
    // No Content-Type is plain text; nested multiparts keep the first
    // non-empty body of each kind in document order.
    auto m = ParseMail("\nplain body\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "plain body\n");
    auto n = ParseMail(
        "Content-Type: multipart/mixed; boundary=o\n\n"
        "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
        "--i\nContent-Type: text/plain\n\n\n--i\nContent-Type: text/plain\n\nsecond\n--i--\n"
        "--o\nContent-Type: text/plain\n\nthird\n"
        "--o\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--o--\n");
    ASSERT_TRUE(n) << n.error().Message();
    // The first text part is empty and doesn't count; "second" is then found inside the inner
    // multipart, and "third" comes too late.
    EXPECT_EQ(n->text, "second");
  }
}

TEST(ParseMail, WhatCantBeReadIsAnError) {
  const char* bad[] = {
      "Subject: x\nContent-Type: image/png\n\nabc\n",                       // only an attachment
      "not a header line\n\nbody\n",                                          // a malformed header block
      "Content-Type: multipart/mixed\n\n--b\n\nx\n--b--\n",                   // no boundary
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n",  // never closed
      "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n!!!!\n",
      "Content-Type: text/plain; charset=\"utf-8\n\nx\n",                    // a media type that doesn't parse
  };
  for (const char* m : bad) EXPECT_FALSE(ParseMail(m)) << m;

  // Four levels of multipart counting the top one are read; a fifth is too deep.
  auto nest = [](int levels) {
    // Each round opens one more multipart inside the last. The closing delimiter is put in front
    // of tail, so the innermost one is closed first.
    std::string head, tail;
    for (int i = 0; i < levels; i++) {
      head += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
      tail = "\n--b" + std::to_string(i) + "--" + tail;
    }
    return head + "Content-Type: text/plain\n\ndeep" + tail + "\n";
  };
  // The multiparts stand at depths 0 to 3, and the text part below them at depth 4 isn't held to
  // the limit.
  auto four = ParseMail(nest(4));
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(four->text, "deep");
  auto five = ParseMail(nest(5));
  ASSERT_FALSE(five);
  // The exact message shows that the depth check refused it, and not some other fault in the
  // generated text.
  EXPECT_EQ(five.error().Message(), "a multipart without its boundary, or too deep");
}

}  // namespace
}  // namespace qv::signin
