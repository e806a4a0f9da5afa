// Name escaping per scheme: classic names untouched, every other name
// rewritten character by character.
#include "expo/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::expo {
namespace {

struct EscapeCase {
  std::string name;
  std::string underscores;
  std::string dots;
  std::string values;
};

TEST(EscapeName, Table) {
  const EscapeCase cases[] = {
      // Classic names never change, not even their underscores.
      {"http_requests_total", "http_requests_total", "http_requests_total", "http_requests_total"},
      {"a:b_c", "a:b_c", "a:b_c", "a:b_c"},
      {"_leading", "_leading", "_leading", "_leading"},
      {"", "", "", ""},
      {"quill_my-metric", "quill_my_metric", "quill__my__metric", "U__quill__my_2d_metric"},
      {"a.b", "a_b", "a_dot_b", "U__a_2e_b"},
      {"a_b.c", "a_b_c", "a__b_dot_c", "U__a__b_2e_c"},
      // A leading digit is outside the set; later digits are inside.
      {"1a.b2", "_a_b2", "__a_dot_b2", "U___31_a_2e_b2"},
      {"0", "_", "__", "U___30_"},
      {"a b", "a_b", "a__b", "U__a_20_b"},
      // One replacement per character, not per byte.
      {"caf\xc3\xa9", "caf_", "caf__", "U__caf_e9_"},
      {"\xf0\x9f\x98\x80x", "_x", "__x", "U___1f600_x"},
      {"\xe2\x82\xac", "_", "__", "U___20ac_"},
      // Invalid UTF-8: each bad byte is one character; a real U+FFFD is not.
      {"a\xff"
       "b",
       "a_b", "a__b", "U__a_FFFD_b"},
      {"a\xc3", "a_", "a__", "U__a_FFFD_"},
      {"a\xef\xbf\xbd"
       "b",
       "a_b", "a__b", "U__a_fffd_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeName(c.name, Escaping::Underscores), c.underscores);
    EXPECT_EQ(EscapeName(c.name, Escaping::Dots), c.dots);
    EXPECT_EQ(EscapeName(c.name, Escaping::Values), c.values);
    EXPECT_EQ(EscapeName(c.name, Escaping::AllowUtf8), c.name);
  }
}

TEST(EscapeName, AppendKeepsWhatIsThere) {
  std::string out = "prefix{";
  AppendEscapedName(out, "a.b", Escaping::Underscores);
  AppendEscapedName(out, "x", Escaping::Values);
  EXPECT_EQ(out, "prefix{a_bx");
}

TEST(IsClassicName, Table) {
  const struct {
    const char* name;
    bool classic;
  } cases[] = {
      {"a", true},    {"_", true},    {":", true},    {"a1:_Z", true},        {"", false},        {"1a", false},
      {"a-b", false}, {"a.b", false}, {"a b", false}, {"caf\xc3\xa9", false}, {"__name__", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsClassicName(c.name), c.classic);
  }
  EXPECT_FALSE(IsClassicName(std::string_view("a\0b", 3)));
}

// Label names have their own classic set: a ":" is escaped like any other
// character outside it.
TEST(EscapeLabelName, Table) {
  const EscapeCase cases[] = {
      {"file_path", "file_path", "file_path", "file_path"},
      {"_x9", "_x9", "_x9", "_x9"},
      {"a:b", "a_b", "a__b", "U__a_3a_b"},
      {":", "_", "__", "U___3a_"},
      {"a-b", "a_b", "a__b", "U__a_2d_b"},
      {"-_name__", "__name__", "____name____", "U___2d___name____"},
      {"9a", "_a", "__a", "U___39_a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLabelName(c.name, Escaping::Underscores), c.underscores);
    EXPECT_EQ(EscapeLabelName(c.name, Escaping::Dots), c.dots);
    EXPECT_EQ(EscapeLabelName(c.name, Escaping::Values), c.values);
    EXPECT_EQ(EscapeLabelName(c.name, Escaping::AllowUtf8), c.name);
  }
  EXPECT_TRUE(IsClassicLabelName("a_1"));
  EXPECT_FALSE(IsClassicLabelName("a:b"));
  EXPECT_FALSE(IsClassicLabelName(":"));
  EXPECT_FALSE(IsClassicLabelName(""));
  EXPECT_TRUE(IsClassicName("a:b"));
}

TEST(EscapingName, Names) {
  EXPECT_EQ(EscapingName(Escaping::Underscores), "underscores");
  EXPECT_EQ(EscapingName(Escaping::Dots), "dots");
  EXPECT_EQ(EscapingName(Escaping::Values), "values");
  EXPECT_EQ(EscapingName(Escaping::AllowUtf8), "allow-utf-8");
}

}  // namespace
}  // namespace quill::expo
