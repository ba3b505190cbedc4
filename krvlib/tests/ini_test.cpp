/*
 * Feeds text to the INI parser and checks what comes back, by section and key. One test pins how
 * spacing, quotes, comments, continuation lines and repeated keys are read, one parses the fixture
 * model config, and the last pins the error messages, whose line numbers count from 1. The tests
 * assert that parsing succeeded before they look up a value.
 */
#include "krv/ini.h"

#include <string>

#include <gtest/gtest.h>

#include "archive_builder.h"

namespace krv {
namespace {

TEST(IniDocument, ReadsValuesAsConfigWritersWriteThem) {
  // The indented sr line comes straight after a header and is still a key, while the indented
  // "second" follows a key and extends its value to "first\nsecond". The unclosed quote in half
  // stays part of the value, and the backslashes in the unquoted path are kept as they are.
  const char* text =
      "; comment\n"
      "# comment\n"
      "[df]\n"
      "  sr   =   48000  \r\n"
      "device = \n"
      "jit = True\n"
      "flag = false\n"
      "sizes = 256,512,1024\n"
      "inline = 5 ; trailing comment\n"
      "quoted = \"a \\\"b\\\" \\\\ c\\n\"\n"
      "single = 'x y'\n"
      "path = C:\\data\\x\n"
      "half = \"open\n"
      "list = first\n"
      "  second\n"
      "after = 1\n"
      "twice = 1\n"
      "twice = 2\n"
      "[other]\n"
      "sr = 16000\n";
  auto doc = IniDocument::parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  struct Expect {
    const char* section;
    const char* key;
    const char* value;
  };
  for (const Expect e :
       {Expect{"df", "sr", "48000"}, Expect{"df", "device", ""}, Expect{"df", "jit", "True"},
        Expect{"df", "flag", "false"}, Expect{"df", "sizes", "256,512,1024"}, Expect{"df", "inline", "5"},
        Expect{"df", "quoted", "a \"b\" \\ c\n"}, Expect{"df", "single", "x y"},
        Expect{"df", "path", "C:\\data\\x"}, Expect{"df", "half", "\"open"},
        Expect{"df", "list", "first\nsecond"}, Expect{"df", "after", "1"}, Expect{"df", "twice", "2"},
        Expect{"other", "sr", "16000"}}) {
    const std::string* value = doc->get(e.section, e.key);
    ASSERT_NE(value, nullptr) << e.section << " " << e.key;
    EXPECT_EQ(*value, e.value) << e.section << " " << e.key;
  }
  EXPECT_EQ(doc->get("df", "missing"), nullptr);
  EXPECT_EQ(doc->get("DF", "sr"), nullptr);  // names match exactly
  EXPECT_EQ(doc->get("nosuch", "sr"), nullptr);
}

TEST(IniDocument, AcceptsTheModelConfigUnchanged) {
  auto doc = IniDocument::parse(testing::fixture_config());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(*doc->get("train", "device"), "");
  EXPECT_EQ(*doc->get("train", "batch_size_scheduling"), "0/8,1/16,2/24,5/32");
  EXPECT_EQ(*doc->get("korvalin", "conv_depthwise"), "True");
}

TEST(IniDocument, RejectsMalformedText) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The last row needs its explicit length because a string built from a plain literal would stop
  // at the NUL. The 16 bytes run through "8000" and leave out the final newline.
  const Case cases[] = {
      {"[df]\nsr 48000\n", "line 2: expected [section], key = value or a comment"},
      {"[df\nsr = 1\n", "line 1: expected [section], key = value or a comment"},
      {"[df]\nk = " + std::string(300, 'a') + "\n", "line 2: longer than 199 bytes"},
      {std::string("[df]\nsr = 4\0"
                   "8000\n",
                   16),
       "line 2: NUL byte in text"},
  };
  for (const Case& c : cases) {
    auto doc = IniDocument::parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message);
  }
  // The longest line the reader takes whole is accepted.
  auto longest = IniDocument::parse("[df]\nk = " + std::string(IniDocument::MAX_LINE - 4, 'a'));
  ASSERT_TRUE(longest.ok()) << longest.error().message();
  // The 4 taken off is the length of "k = ", so the line is exactly MAX_LINE bytes and its value
  // must come back uncut.
  EXPECT_EQ(longest->get("df", "k")->size(), IniDocument::MAX_LINE - 4);
}

}  // namespace
}  // namespace krv
