/*
 * Tests the text utilities: strict and lossy UTF-8 checks, parent directory splitting, capped line
 * reading, refusal of paths holding a NUL byte, tab splitting, unsigned parsing and trimming. The
 * line tests go through read_all, which opens a LineReader and passes each line to for_each_line.
 * It records "number:length|" per line and appends any error text, so one string shows both the
 * lines delivered before a failure and the failure itself. Reading errors name the file path and
 * the line number.
 */
#include <gtest/gtest.h>

#include "scratch.hpp"
#include "textio.hpp"

using namespace voskel;

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string bytes;
    // A string with an embedded NUL is built with an explicit length of 3 so the byte after the
    // NUL is kept, and it still counts as valid.
    bool valid;
  } cases[] = {
      {"plain ascii", true},          {"caf\xC3\xA9", true}, {"\xE2\x80\x94", true},
      {"\xF0\x9F\x98\x80", true},     {"\xC0\xAF", false},   {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},    {"\xE2\x80", false},   {"\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(textio::utf8_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesInvalidSequences) {
  EXPECT_EQ(textio::utf8_lossy("ab\xFF"
                               "c"),
            "ab\xEF\xBF\xBD"
            "c");
  // A truncated sequence becomes a single replacement sequence, and the ASCII byte after it
  // survives.
  EXPECT_EQ(textio::utf8_lossy("\xE2\x80x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(textio::utf8_lossy("ok"), "ok");
}

TEST(ParentDir, SplitsAtLastSlash) {
  EXPECT_EQ(textio::parent_dir("a/b/c.tsv"), "a/b");
  // A bare file name has an empty parent, while a file at the root keeps "/" rather than an empty
  // string.
  EXPECT_EQ(textio::parent_dir("c.tsv"), "");
  EXPECT_EQ(textio::parent_dir("/c.tsv"), "/");
}

namespace {

// Every line of a file read with the given cap, or the error text.
std::string read_all(const std::string &path, size_t cap) {
  auto reader = textio::LineReader::open(path, cap);
  // Open failures are prefixed with "open: " so they can be told apart from reading failures.
  if (!reader)
    return "open: " + reader.error().text();
  std::string out;
  auto st = textio::for_each_line(*reader, [&](std::string_view line, uint64_t n) -> Status {
    out += fmt::format("{}:{}|", n, line.size());
    return {};
  });
  // On failure the lines already delivered stay in front of the error text.
  return st ? out : out + st.error().text();
}

} // namespace

TEST(LineReader, RefusesLinesBeyondItsCapNamingFileAndLine) {
  testutil::ScratchDir tmp;
  // Lines across the reader's 64 KiB buffer as well as within it; the cap counts the bytes
  // before the line feed.
  const std::string big(100000, 'a');
  struct Case {
    std::string text;
    size_t cap;
    // The path is only known once the scratch file is written, so the placeholder is replaced in
    // each case.
    std::string want; // "{}" stands for the path
  } cases[] = {
      {"ab\n" + big + "\nc\n", 100000, "1:2|2:100000|3:1|"},
      {"ab\n" + big + "\nc\n", 99999, "1:2|{} line 2: line longer than 99999 bytes"},
      {"ab\n" + big, 99999, "1:2|{} line 2: line longer than 99999 bytes"},
      {"abcdef\nxy\n", 5, "{} line 1: line longer than 5 bytes"},
      {"abcde\nxy\n", 5, "1:5|2:2|"},
      {"ok\n\xC3\x28\n", 100, "1:2|{} line 2: stream did not contain valid UTF-8"},
      {"ok\n" + big + "\xFF", 1 << 20, "1:2|{} line 2: stream did not contain valid UTF-8"},
  };
  for (const auto &c : cases) {
    const std::string p = tmp.write("t.txt", c.text);
    std::string want = c.want;
    // Only the first placeholder is replaced, which is enough because each expected text names the
    // path at most once.
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, p);
    EXPECT_EQ(read_all(p, c.cap), want) << c.cap;
  }
}

TEST(LineReader, WhatALineGrowsBeyondMemoryFailsNamingFileAndLine) {
  testutil::ScratchDir tmp;
  const std::string p = tmp.write("t.txt", "a\nb\nc\n");
  auto reader = textio::LineReader::open(p);
  ASSERT_TRUE(reader);
  auto st = textio::for_each_line(*reader, [](std::string_view, uint64_t n) -> Status {
    if (n == 2)
      throw std::bad_alloc();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), p + " line 2: out of memory");
}

TEST(PathsWithNul, AreRefusedBeforeTheSystemSeesThemCut) {
  testutil::ScratchDir tmp;
  const std::string real = tmp.write("real.txt", "data\n");
  // Cut at the NUL, this path would name the real file, so refusal is checked by the file keeping
  // its contents.
  const std::string cut = real + std::string("\0/x", 3);
  EXPECT_EQ(read_all(cut, 100), "open: path contains a NUL byte");

  const std::string dir = tmp.path("made") + std::string("\0/sub", 5);
  auto made = textio::create_dirs(dir);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "path contains a NUL byte");
  // Nothing before the NUL may be created either.
  EXPECT_FALSE(std::filesystem::exists(tmp.path("made")));

  auto created = textio::FileWriter::create(cut);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "path contains a NUL byte");
  EXPECT_EQ(testutil::ScratchDir::slurp(real), "data\n"); // not truncated
}

TEST(Fields, SplitAtTabsWhateverTheFieldLengths) {
  // Fields of every length around the 16 bytes looked at before the library search.
  for (size_t len : {0, 1, 15, 16, 17, 40}) {
    const std::string f(len, 'x');
    const std::string line = f + "\t" + f + "\t\t" + f;
    std::string_view out[9];
    // The empty field between the two adjacent tabs still counts, giving four fields.
    ASSERT_EQ(textio::split_fields(line, out), 4u) << len;
    EXPECT_EQ(out[0], f);
    EXPECT_EQ(out[1], f);
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(out[3], f);
  }
  // The last slot ends at the next tab; what follows is not kept.
  std::string_view two[2];
  EXPECT_EQ(textio::split_fields("a\tbbbbbbbbbbbbbbbbbbbb\tc", two), 2u);
  EXPECT_EQ(two[1], "bbbbbbbbbbbbbbbbbbbb");
}

TEST(Numbers, ParseU64TakesDigitsUpToTheTopOfTheRange) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"0000000000000000000000042", 42},
      {"9999999999999999999", 9999999999999999999ULL},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"1 ", std::nullopt},
      {"/", std::nullopt},
      {":", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(textio::parse_u64(c.text), c.value) << c.text;
}

TEST(WhiteSpace, TrimTakesUnicodeBlanksFromEitherEnd) {
  struct Case {
    // Inner blanks and quotes stay; only blanks at the ends are removed, and the last non-empty
    // cases show bytes that trim leaves in place.
    std::string_view text, trimmed;
  } cases[] = {
      {"abc", "abc"},
      {"\"x y\"", "\"x y\""},
      {" a b ", "a b"},
      {"a\t", "a"},
      {"\xC2\xA0"
       "a",
       "a"},
      {"a\xE3\x80\x80", "a"},
      {"\xE2\x80\x83"
       "a\xC2\x85",
       "a"},
      {"a\xC2\xA9", "a\xC2\xA9"},
      {"\x7F", "\x7F"},
      {" ", ""},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(textio::trim(c.text), c.trimmed) << c.text;
}
