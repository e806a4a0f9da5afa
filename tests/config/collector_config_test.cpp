// Decoding and loading of the collector configuration.
#include "config/collector_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/fdio.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "test_util.h"

namespace quill::config {

// Found by argument-dependent lookup, so it lives beside Config.
static std::ostream& operator<<(std::ostream& os, const Config& c);

namespace {

using ::testing::HasSubstr;
using testing::RegexEscape;
using testing::TempDir;

}  // namespace

// Used by the test framework to print a Config when a check fails. It shows the path switch and
// each entity's file, name, help and labels; keys such as glob, scale or field do not appear in
// the output.
static std::ostream& operator<<(std::ostream& os, const Config& c) {
  os << "{path_as_label=" << c.PathAsLabelEnabled << " entities=[";
  for (const auto& e : c.Entities) {
    os << "{file=" << e.File << " name=" << e.Name << " help=" << e.Help << " labels={";
    for (const auto& [k, v] : e.Labels) os << k << ":" << v << ",";
    os << "}}";
  }
  return os << "]}";
}

namespace {

// One document that must decode. The result is compared with want as a whole, so a row also checks
// that the fields it leaves out keep their defaults.
struct DecodeCase {
  const char* name;
  std::string yaml;
  Config want;
};

// Covers what the decoder lets through: empty documents, foreign keys, null in its various
// spellings, tags, anchors and merges. In the expected values a Config lists its entities before
// the path switch, and an Entity lists file, name, labels and help in that order, so labels come
// before help.
TEST(DecodeCollectorConfig, Accepts) {
  // In the row on repeated keys the second entities list replaces the first, and within the entity
  // file /b replaces /a, but labels add up: {x: 1, y: 2} followed by {y: 3, z: 4} gives x 1, y 3,
  // z 4. In the merge row a key written in the entity beats a merged one wherever the << stands,
  // and of two merged mappings the earlier wins: file is /first, while help, which the first one
  // lacks, is h2.
  const DecodeCase cases[] = {
      {"empty", "", {}},
      {"comments only", "# nothing here\n   # still nothing\n", {}},
      {"empty document", "---\n", {}},
      {"null document", "~\n", {}},
      {"complete",
       "path_as_label_enabled: yes\n"
       "entities:\n"
       "  - file: /sys/class/thermal/zone0/temp\n"
       "    name: cpu_temp\n"
       "    help: CPU temperature\n"
       "    labels:\n"
       "      zone: \"0\"\n"
       "      host: alpha\n"
       "  - file: relative/file\n"
       "    name: second\n",
       {{{"/sys/class/thermal/zone0/temp", "cpu_temp", {{"zone", "0"}, {"host", "alpha"}}, "CPU temperature"},
         {"relative/file", "second", {}, ""}},
        true}},
      {"service keys only",
       "log:\n  level: info\n  max_age: 7d\naddress: 0.0.0.0\nport: \"9100\"\nmetricsPath: /m\ninsecure: maybe\n",
       {}},
      {"entities null", "entities:\n", {}},
      {"entities tilde", "entities: ~\npath_as_label_enabled: null\n", {}},
      {"entities empty list", "entities: []\n", {}},
      {"misspelt keys ignored", "Entities:\n  - file: /x\npath_as_label: yes\nPath_as_label_enabled: 1\n", {}},
      {"scalars kept as written",
       "entities:\n"
       "  - file: 8080\n"
       "    name: 1.50\n"
       "    help: true\n"
       "    labels: {a: 007, b: 0x1F, c: 1_000, d: 1:30, e: off, f: .inf, g: \"quoted\", h: 'single'}\n"
       "    labels:\n"
       "      i: |\n"
       "        literal\n",
       {{{"8080",
          "1.50",
          {{"a", "007"},
           {"b", "0x1F"},
           {"c", "1_000"},
           {"d", "1:30"},
           {"e", "off"},
           {"f", ".inf"},
           {"g", "quoted"},
           {"h", "single"},
           {"i", "literal\n"}},
          "true"}},
        false}},
      {"null forms give empty text",
       "entities:\n"
       "  - file:\n"
       "    name: ~\n"
       "    help: NULL\n"
       "    labels:\n"
       "      empty: Null\n"
       "      ~: no-name\n"
       "      quoted: \"~\"\n",
       {{{"", "", {{"empty", ""}, {"", "no-name"}, {"quoted", "~"}}, ""}}, false}},
      {"tagged scalars",
       "entities:\n  - file: !!str 5\n    name: !!null x\n    help: !custom text\n",
       {{{"5", "", {}, "text"}}, false}},
      {"null items are empty entities",
       "entities:\n  -\n  - ~\n  - file: /a\n",
       {{Entity{}, Entity{}, Entity{"/a", "", {}, ""}}, false}},
      {"repeated keys: later wins, labels merged",
       "entities:\n  - file: /first\nentities:\n"
       "  - file: /a\n    file: /b\n    labels: {x: 1, y: 2}\n    labels: {y: 3, z: 4}\n"
       "path_as_label_enabled: yes\npath_as_label_enabled: no\n",
       {{{"/b", "", {{"x", "1"}, {"y", "3"}, {"z", "4"}}, ""}}, false}},
      {"null labels clear earlier ones", "entities:\n  - labels: {a: 1}\n    labels:\n", {{Entity{}}, false}},
      {"unknown keys at every level, whatever their kind",
       "colour: [red, {x: 1}]\n"
       "? [complex, key]\n: value\n"
       "entities:\n  - file: /a\n    colour: {deep: [1, 2]}\n    Labels: [x]\n"
       "log: {level: [not, checked, here]}\n",
       {{{"/a", "", {}, ""}}, false}},
      {"second document ignored, even a broken one",
       "entities:\n  - file: /a\n---\nentities: [\n",
       {{{"/a", "", {}, ""}}, false}},
      {"merge keys",
       "defaults: &d\n  file: /default\n  help: shared help\n  labels: &l {env: prod, dc: one}\n"
       "entities:\n"
       "  - name: explicit_before_merge\n    <<: *d\n"
       "  - <<: *d\n    file: /own\n    name: own\n    labels: {<<: *l, dc: two}\n"
       "  - <<: [{file: /first}, {file: /second, help: h2}]\n",
       {{{"/default", "explicit_before_merge", {{"env", "prod"}, {"dc", "one"}}, "shared help"},
         {"/own", "own", {{"env", "prod"}, {"dc", "two"}}, "shared help"},
         {"/first", "", {}, "h2"}},
        false}},
      {"aliases",
       "entities:\n  - &e {file: /a, name: n}\n  - *e\n",
       {{{"/a", "n", {}, ""}, {"/a", "n", {}, ""}}, false}},
      {"flow style",
       "{entities: [{file: /a, labels: {k: v}}], path_as_label_enabled: on}",
       {{{"/a", "", {{"k", "v"}}, ""}}, true}},
      {"utf-8 byte-order mark",
       "\xEF\xBB\xBF"
       "entities: [{name: caf\xC3\xA9}]\n",
       {{{"", "caf\xC3\xA9", {}, ""}}, false}},
  };
  for (const auto& c : cases) {
    // Names the row in the message of a failing check.
    SCOPED_TRACE(c.name);
    auto got = DecodeCollectorConfig(c.yaml);
    // Has to stop here on failure, because the next check reads the decoded value.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

// Three groups of spellings: those that switch the option on, those that leave it off, and those
// that are refused. Plain scalars are matched against fixed spellings, so TRUE and True pass but
// tRUE does not.
TEST(DecodeCollectorConfig, PathAsLabelSpellings) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    SCOPED_TRACE(t);
    auto got = DecodeCollectorConfig(std::string("path_as_label_enabled: ") + t);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_TRUE(got->PathAsLabelEnabled);
  }
  // The last three are an empty value and two forms of null, which count as off.
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N", "", "~", "null"}) {
    SCOPED_TRACE(f);
    // The key is first set to yes, so a false result shows that the later value was applied; on
    // its own it could not be told from the default.
    auto got = DecodeCollectorConfig(std::string("path_as_label_enabled: yes\npath_as_label_enabled: ") + f);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_FALSE(got->PathAsLabelEnabled);
  }
  // Quoting, a !!str tag or a block literal makes the value a string, even when the text inside
  // reads yes; numbers are no booleans either.
  for (const char* bad :
       {"1", "0", "enabled", "\"yes\"", "'true'", "!!str yes", "tRUE", "[yes]", "{a: b}", "|\n  yes"}) {
    SCOPED_TRACE(bad);
    auto got = DecodeCollectorConfig(std::string("path_as_label_enabled: ") + bad);
    ASSERT_FALSE(got);
    // The reasons differ from row to row, so just the part that names the key is compared.
    EXPECT_THAT(got.error().What(), HasSubstr("(key path_as_label_enabled)"));
  }
  // An explicit !!bool tag is a boolean.
  auto tagged = DecodeCollectorConfig("path_as_label_enabled: !!bool yes");
  ASSERT_TRUE(tagged);
  // The counterpart of the refused "!!str yes": the tag decides the type, and the text is then
  // read as a boolean.
  EXPECT_TRUE(tagged->PathAsLabelEnabled);
}

// One document that must be refused, with the message it gives.
struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string error;  // exact text, or a part of it when partial
  // Rows that leave this out are compared in full.
  bool partial = false;
};

// Two shapes of message appear. Values of the wrong kind are gathered under "unmarshal errors",
// one line for each with its place in the document, as entities[0].labels.zone. Errors of syntax
// or encoding end the reading with a single line.
TEST(DecodeCollectorConfig, Rejects) {
  // A reported line is that of the offending value: for "entities mapping" it is 3, where the
  // mapping's first key stands, not 2 with the key entities. A long value is cut to 37 characters
  // and three dots. The invalid byte is in column 11, counted from 1, after the ten characters "
  // - name: ". Rows with zero bytes give the length explicitly, as a plain literal would end at
  // the first one.
  const ErrorCase cases[] = {
      {"top level list", "- file: /a\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into collector configuration"},
      {"top level scalar", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into collector configuration"},
      {"top level quoted empty", "\"\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into collector configuration"},
      {"entities scalar", "entities: /a\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `/a` into list of entities (key entities)"},
      {"entities mapping", "\nentities:\n  file: /a\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into list of entities (key entities)"},
      {"entity scalar", "entities:\n  - /a\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `/a` into entity (key entities[0])"},
      {"entity list", "entities:\n  - file: /a\n  - [x]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into entity (key entities[1])"},
      {"file list", "entities:\n  - file: [/a]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string (key entities[0].file)"},
      {"name mapping", "entities:\n  - name: {a: b}\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string (key entities[0].name)"},
      {"labels list", "entities:\n  - labels: [a, b]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into map of labels (key entities[0].labels)"},
      {"labels scalar", "entities:\n  - labels: a=b\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `a=b` into map of labels (key entities[0].labels)"},
      {"label value list", "entities:\n  - labels:\n      zone: [1, 2]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string (key entities[0].labels.zone)"},
      {"label key list", "entities:\n  - labels:\n      ? [a]\n      : b\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string (key entities[0].labels)"},
      {"all errors listed", "path_as_label_enabled: 1\nentities:\n  - file: [x]\n    labels: 5\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1` into bool (key path_as_label_enabled)\n"
       "  line 3: cannot unmarshal !!seq into string (key entities[0].file)\n"
       "  line 4: cannot unmarshal !!int `5` into map of labels (key entities[0].labels)"},
      {"long value shortened", "path_as_label_enabled: abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz\n",
       "`abcdefghijklmnopqrstuvwxyzabcdefghijk...` into bool", true},
      {"merge of a scalar", "entities:\n  - <<: x\n",
       "cannot unmarshal !!str `x` into a merge (a mapping or a list of mappings is required) (key entities[0])", true},
      {"syntax error", "entities:\n  - file: /a\n   name: b\n", "yaml: line 3: did not find expected '-' indicator"},
      {"unclosed flow", "entities: [\n", "yaml: line 2: did not find expected node content"},
      {"undefined alias", "entities: *nothing\n", "yaml: line 1: unknown anchor 'nothing' referenced"},
      {"invalid utf-8", "entities:\n  - name: \xFF\n", "yaml: invalid UTF-8 at line 2, column 11"},
      {"binary",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "yaml: control characters are not allowed", true},
      {"utf-16 without mark", std::string("e\0n\0", 4), "yaml: control characters are not allowed", true},
      {"broken first document, second fine", "entities: [\n---\nentities: []\n",
       "yaml: line 2: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCollectorConfig(c.yaml);
    // The streamed *got is evaluated just when the check fails, which is when there is a value to
    // print.
    ASSERT_FALSE(got) << *got;
    if (c.partial) {
      // For these rows the text is the telling part of a longer message.
      EXPECT_THAT(got.error().What(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

// Builds the input by hand as little-endian UTF-16 with its mark in front. The accented letter is
// there to show a real conversion: it is one 16-bit unit going in and two bytes of UTF-8 coming
// out.
TEST(DecodeCollectorConfig, Utf16WithByteOrderMarkIsConverted) {
  const std::u16string text = u"entities:\n  - name: caf\u00E9\n    file: /a\n";
  std::string le = "\xFF\xFE";
  for (char16_t u : text) {
    // Low byte first, as the mark announces: "e" becomes 65 00 and U+00E9 becomes E9 00.
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
  }
  auto got = DecodeCollectorConfig(le);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->Entities.size(), 1u);
  EXPECT_EQ(got->Entities[0].Name, "caf\xC3\xA9");
  EXPECT_EQ(got->Entities[0].File, "/a");
}

// Small or malformed documents that would cost endless recursion, memory or stack if they were
// followed blindly. Each must come back as an ordinary error.
TEST(DecodeCollectorConfig, HostileStructuresFailCleanly) {
  // A mapping that merges itself.
  auto self = DecodeCollectorConfig("entities:\n  - &e\n    file: /a\n    <<: *e\n");
  ASSERT_FALSE(self);
  EXPECT_THAT(self.error().What(), HasSubstr("merge keys nested too deeply"));

  // A list that holds itself.
  auto loop = DecodeCollectorConfig("entities: &l [*l]\n");
  ASSERT_FALSE(loop);
  // The list's single item is the list again. An entity has to be a mapping, so the first step
  // into it is already a type error and the loop is not followed.
  EXPECT_THAT(loop.error().What(), HasSubstr("cannot unmarshal !!seq into entity"));

  // Nine levels of ten-fold merges would make 10^10 pairs from a small file.
  std::string bomb = "m0: &m0 {a: x, b: x, c: x, d: x, e: x, f: x, g: x, h: x, i: x, j: x}\n";
  // Each level names the one before ten times. m0 has 10 pairs, m1 would pull in 10 times 10, and
  // so on up to m9 with 10^10.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*m" + std::to_string(i - 1);
    bomb += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    // Writes "*m0, *m0, ..." with the comma before each alias but the first.
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]}\n";
  }
  // The labels pull in the last level, so the entity would need the whole pile of pairs.
  bomb += "entities:\n  - labels: {<<: *m9}\n";
  auto amplified = DecodeCollectorConfig(bomb);
  ASSERT_FALSE(amplified);
  EXPECT_EQ(amplified.error().What(), "yaml: document contains excessive aliasing");

  // Deep nesting is refused by the parser, not by the stack.
  for (const std::string& deep : {"entities: " + std::string(100000, '['), std::string(100000, '{'),
                                  "entities:\n  - labels: " + std::string(50000, '[') + std::string(50000, ']')}) {
    // The first two inputs leave their brackets open. The third closes all 50,000 lists, so it is
    // well formed up to its depth, and depth is what must be reported for the others as well.
    auto got = DecodeCollectorConfig(deep);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), HasSubstr("nesting deeper than"));
  }
}

// The bounds on a document's structure, at their exact values: at each
// bound the document is read, one beyond it is refused.
TEST(DecodeCollectorConfig, StructureBoundsAtTheirExactValues) {
  // Collections nested 10000 deep in all (the document's mapping is the
  // first), under a key nobody reads.
  const auto nested = [](int lists) {
    // With 2 this gives "other: [[]]" and then an ordinary entity, whose presence shows that the
    // reading went on past the nested key.
    return "other: " + std::string(static_cast<size_t>(lists), '[') + std::string(static_cast<size_t>(lists), ']') +
           "\nentities:\n  - file: /a\n";
  };
  // 9999 lists and the document's mapping make 10000 levels, the deepest that is read.
  auto deepest = DecodeCollectorConfig(nested(9999));
  ASSERT_TRUE(deepest) << deepest.error().What();
  ASSERT_EQ(deepest->Entities.size(), 1u);
  auto tooDeep = DecodeCollectorConfig(nested(10000));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().What(), "yaml: line 1: nesting deeper than 10000 levels");

  // A chain of merges: the labels merge m(n-1), which merges m(n-2), and so
  // on down to m0, which merges nothing; n merges in all.
  const auto chain = [](int merges) {
    // m0 holds the plain pair that has to travel through the whole chain.
    std::string yaml = "m0: &m0 {a: x}\n";
    // With 16 this writes m1 to m15, which makes 15 merges; the one in the labels is the
    // sixteenth.
    for (int i = 1; i < merges; ++i) {
      yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + "}\n";
    }
    return yaml + "entities:\n  - file: /a\n    labels: {<<: *m" + std::to_string(merges - 1) + ", b: y}\n";
  };
  auto longest = DecodeCollectorConfig(chain(16));
  ASSERT_TRUE(longest) << longest.error().What();
  ASSERT_EQ(longest->Entities.size(), 1u);
  // Both the pair from the far end of the chain and the entity's own one must arrive.
  EXPECT_EQ(longest->Entities[0].Labels, (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  auto tooLong = DecodeCollectorConfig(chain(17));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().What(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `<<` into a merge (merge keys nested too deeply) "
            "(key entities[0].labels)");

  // Type errors: 50 are listed, more are counted.
  const auto wrong = [](int entities) {
    // Builds a document and, alongside, the message it must give.
    std::string yaml = "entities:\n";
    std::string want = "yaml: unmarshal errors:";
    for (int i = 0; i < entities; ++i) {
      yaml += "  - file: [x]\n";
      if (i < 50) {
        want += "\n  line " + std::to_string(i + 2) + ": cannot unmarshal !!seq into string (key entities[" +
                std::to_string(i) + "].file)";
      }
    }
    // For 51 errors the message lists the indexes 0 to 49 and ends with "... and 1 more"; for 50
    // it has no such line.
    if (entities > 50) want += "\n  ... and " + std::to_string(entities - 50) + " more";
    return std::pair(yaml, want);
  };
  // The last count that is listed in full and the first that is cut short.
  for (int n : {50, 51}) {
    SCOPED_TRACE(std::to_string(n) + " type errors");
    const auto [yaml, want] = wrong(n);
    auto got = DecodeCollectorConfig(yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), want);
  }
}

// A long plain list keeps its length and order. Every entity carries its own index in file, name
// and label, so a lost or swapped one shows at the spots checked.
TEST(DecodeCollectorConfig, ManyEntities) {
  std::string yaml = "entities:\n";
  for (int i = 0; i < 5000; ++i) {
    // The label value is quoted, so it is a string whatever the digits are.
    yaml += "  - file: /f" + std::to_string(i) + "\n    name: n" + std::to_string(i) + "\n    labels: {i: '" +
            std::to_string(i) + "'}\n";
  }
  auto got = DecodeCollectorConfig(yaml);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->Entities.size(), 5000u);
  EXPECT_EQ(got->Entities[1234].File, "/f1234");
  EXPECT_EQ(got->Entities[1234].Labels.at("i"), "1234");
  EXPECT_EQ(got->Entities.back().Name, "n4999");
}

// The entities of a long list are let go one by one as they are decoded;
// what a later part names through an anchor stays. Each row: a list of
// 2,000 entities (many pages of nodes) with an anchor in one entity and its
// alias in a later one, and the label that the alias gives.
TEST(DecodeCollectorConfig, AnchorsAcrossALongListStayNamed) {
  // Used for the lists as well as for the expected sizes, indexes and line numbers below.
  constexpr int kCount = 2000;
  // Writes an entity of two lines for each index, and adds the anchor and the alias to the
  // entities named. An index of -1 matches none. The anchored entity must come before the aliasing
  // one, since YAML lets an alias refer just to an anchor that was read earlier.
  auto list = [](int anchored, const std::string& anchor, int aliasing, const std::string& alias) {
    std::string yaml = "entities:\n";
    for (int i = 0; i < kCount; ++i) {
      yaml += "  - file: /f" + std::to_string(i) + "\n    name: n" + std::to_string(i) + "\n";
      if (i == anchored) yaml += anchor;
      if (i == aliasing) yaml += alias;
    }
    return yaml;
  };
  struct Row {
    const char* name;
    std::string yaml;
    // Index of the entity whose label is looked up.
    int entity;
    // Empty when the row has no label to look up; then the size and the last entity are still
    // checked.
    std::string label;
    std::string value;
  };
  // The anchored part is a scalar, a label map or the whole list. In the last row substr(10) takes
  // off "entities:" and its line feed, so that the same list can follow a heading that carries the
  // anchor. The alias then sits under a key that the configuration does not know.
  const Row rows[] = {
      {"a text of an early entity", list(1000, "    help: &h early\n", 1990, "    labels: {x: *h}\n"), 1990, "x",
       "early"},
      {"the labels of an early entity merged", list(700, "    labels: &l {a: b}\n", 1999, "    <<: {labels: *l}\n"),
       1999, "a", "b"},
      {"the first entity, named by the last", list(0, "    labels: &l {c: d}\n", kCount - 1, "    labels: *l\n"),
       kCount - 1, "c", "d"},
      {"the list itself, named after it",
       "entities: &all\n" + list(-1, "", -1, "").substr(10) + "more:\n  <<: {entities: *all}\n", kCount - 1, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = DecodeCollectorConfig(r.yaml);
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->Entities.size(), static_cast<size_t>(kCount));
    // Checked for each row: the last entity has to be intact however the anchors were used.
    EXPECT_EQ(got->Entities.back().File, "/f" + std::to_string(kCount - 1));
    if (!r.label.empty()) {
      // Looking up with at throws when the label is missing, which fails the test too.
      EXPECT_EQ(got->Entities[r.entity].Labels.at(r.label), r.value);
    }
  }
  // A check made once the whole file is read still names the entity's line.
  auto refused = DecodeCollectorConfig(list(-1, "", -1, "") + "  - glob: /g/*\n    name: g\n");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(),
              HasSubstr(Sprintf("line %d: entities[%d]: 0 glob_labels for 1 *", 2 + 2 * kCount, kCount)));
}

// ---- LoadConfig ----

TEST(LoadConfig, LoadsAbsoluteAndRelativePaths) {
  // The directory is the base for both paths, one absolute and one relative, that must lead to the
  // same file.
  TempDir dir;
  std::string p = dir.Write("quillstat.yaml", "port: 9100\nentities:\n  - file: /a\n    name: a\n");
  auto loaded = LoadConfig(p);
  ASSERT_TRUE(loaded) << loaded.error().What();
  auto cfg = *loaded;
  // A successful load must also hand out a pointer that is not null, as it is dereferenced below.
  ASSERT_NE(cfg, nullptr);
  ASSERT_EQ(cfg->Entities.size(), 1u);
  EXPECT_EQ(cfg->Entities[0].Name, "a");

  ::mkdir((dir.path() + "/sub").c_str(), 0755);
  char old[4096];
  // The working directory belongs to the whole process, so it is noted here and put back after the
  // load.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((dir.path() + "/sub").c_str()), 0);
  // Seen from the sub directory this goes up, into sub and up again, which ends at the
  // quillstat.yaml written above. The doubled slash and the dot must not matter.
  auto relLoaded = LoadConfig(".//../sub/../quillstat.yaml");
  // Goes back before the result is checked; a failed assertion returns at once and would leave
  // later tests in the wrong directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(relLoaded) << relLoaded.error().What();
  auto rel = *relLoaded;
  ASSERT_NE(rel, nullptr);
  // Compares the contents, not the pointers: the two loads came by different paths.
  EXPECT_EQ(*rel, *cfg);
}

// An empty file is not an error: it gives a pointer to a Config with its defaults.
TEST(LoadConfig, EmptyFileGivesEmptyConfig) {
  TempDir dir;
  auto loaded = LoadConfig(dir.Write("empty.yaml", ""));
  ASSERT_TRUE(loaded) << loaded.error().What();
  auto cfg = *loaded;
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(*cfg, Config{});
}

// The fatal line: date, time, message, line feed; nothing else.
std::string FatalLine(const std::string& messageRegex) {
  // The argument is a regular expression, so callers escape the dots, brackets and paths in it. A
  // death test is content with a match anywhere in the error output; the anchors make the pattern
  // cover the whole of it.
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + messageRegex + "\n$";
}

// As the start-up sequence uses the loader: its error is the fatal line,
// and the process ends with status 1.
std::shared_ptr<const Config> LoadOrFatal(const std::string& path) {
  auto cfg = LoadConfig(path);
  if (!cfg) {
    (void)WriteAll(STDERR_FILENO, FormatFatalLine(Now(), cfg.error().What()));
    // Ends the child process that the death test runs this in, with the status that
    // ExitedWithCode(1) looks for.
    std::exit(1);
  }
  return *cfg;
}

TEST(LoadConfigDeathTest, EmptyPath) {
  EXPECT_EXIT((void)LoadOrFatal(""), ::testing::ExitedWithCode(1), FatalLine("empty yaml config path"));
  // A path of nothing but white space gives the same message as an empty one.
  EXPECT_EXIT((void)LoadOrFatal(" \t\n "), ::testing::ExitedWithCode(1), FatalLine("empty yaml config path"));
}

// The message names the file by its full path, also when the path was given relative to the
// working directory.
TEST(LoadConfigDeathTest, MissingFileNamesTheAbsolutePath) {
  TempDir dir;
  EXPECT_EXIT(
      (void)LoadOrFatal(dir.path() + "/none.yaml"), ::testing::ExitedWithCode(1),
      FatalLine("can't read yaml config: open " + RegexEscape(dir.path()) + "/none\\.yaml: no such file or directory"));
  // The directory is changed in the death test's child, so the test process stays where it is.
  // Status 3 keeps a failed set-up apart from the expected 1. From that directory
  // "a/./b/../missing.yaml" becomes a/missing.yaml; neither a nor b exists, so the path is tidied
  // as text, without looking at the disk.
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::_Exit(3);
        (void)LoadOrFatal("a/./b/../missing.yaml");
      },
      ::testing::ExitedWithCode(1),
      FatalLine("can't read yaml config: open " + RegexEscape(dir.path()) +
                "/a/missing\\.yaml: no such file or directory"));
}

// The path is a directory: it can be opened, and the failure comes with the first read. Hence
// "read" in the message where a missing file has "open".
TEST(LoadConfigDeathTest, UnreadableFile) {
  TempDir dir;
  EXPECT_EXIT((void)LoadOrFatal(dir.path()), ::testing::ExitedWithCode(1),
              FatalLine("can't read yaml config: read " + RegexEscape(dir.path()) + ": is a directory"));
}

// A relative path needs the working directory to become absolute. The child enters a directory and
// removes it, after which its path can no longer be found out. Status 3 again marks a set-up that
// did not work.
TEST(LoadConfigDeathTest, WorkingDirectoryGone) {
  TempDir dir;
  std::string gone = dir.path() + "/gone";
  EXPECT_EXIT(
      {
        if (::mkdir(gone.c_str(), 0755) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) std::_Exit(3);
        (void)LoadOrFatal("quillstat.yaml");
      },
      ::testing::ExitedWithCode(1), FatalLine("can't normalize yaml config path"));
}

// Errors of the decoder arrive behind the loader's own prefix, for a wrong type as well as for
// broken syntax, and keep their line feeds.
TEST(LoadConfigDeathTest, BrokenContent) {
  TempDir dir;
  std::string bad = dir.Write("bad.yaml", "path_as_label_enabled: 1\n");
  // The brackets around the key are escaped, as they would otherwise form a group in the pattern.
  EXPECT_EXIT((void)LoadOrFatal(bad), ::testing::ExitedWithCode(1),
              FatalLine("can't parse yaml config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into "
                        "bool \\(key path_as_label_enabled\\)"));
  std::string syntax = dir.Write("syntax.yaml", "entities: [\n");
  EXPECT_EXIT((void)LoadOrFatal(syntax), ::testing::ExitedWithCode(1),
              FatalLine("can't parse yaml config: yaml: line 2: did not find expected node content"));
}

TEST(CollectorConfigPath, EnvironmentOverride) {
  const char* saved = std::getenv(kCollectorConfigEnv);
  // Copied at once, because changing the environment may invalidate the text that getenv pointed
  // to. From here on saved just tells whether the variable was set.
  std::string keep = saved ? saved : "";
  ::unsetenv(kCollectorConfigEnv);
  // The fixed path applies while the variable is not set.
  EXPECT_EQ(CollectorConfigPath(), "/etc/talvo-exporter/quillstat.yaml");
  ::setenv(kCollectorConfigEnv, "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(CollectorConfigPath(), "/etc/talvo-exporter/quillstat.yaml");
  ::setenv(kCollectorConfigEnv, "/tmp/other.yaml", 1);
  EXPECT_EQ(CollectorConfigPath(), "/tmp/other.yaml");
  // Puts back what was there before. The pointer is tested and not the copy, since a variable that
  // was unset and one that was empty both leave keep empty.
  if (saved) {
    ::setenv(kCollectorConfigEnv, keep.c_str(), 1);
  } else {
    ::unsetenv(kCollectorConfigEnv);
  }
}

}  // namespace
}  // namespace quill::config

namespace quill::config {
namespace {

// The opt-in entity keys: glob, glob_labels, scale, field.
TEST(DecodeCollectorConfig, EntityKeys) {
  // The keys of one entity, written without indentation, and the entity they must give. The loop
  // below puts them under "- name: t".
  struct Case {
    const char* name;
    std::string entity;
    Entity want;
  };
  // Starts from the entity that the bare name gives and applies the row's change. It takes a plain
  // function pointer, so the lambdas passed to it cannot capture.
  auto with = [](void (*change)(Entity&)) {
    Entity e;
    e.Name = "t";
    change(e);
    return e;
  };
  // A null leaves a key at its default, even after an earlier value: "type: counter" followed by
  // "type: ~" gives a gauge. Line and key are texts, so 1 and yes stay as written. The paths in
  // label_files are kept with their ${2} unfilled, and "$5" or "${x}" pass as ordinary text.
  const Case cases[] = {
      {"none", "", with([](Entity&) {})},
      {"glob with labels", "glob: /sys/class/hwmon/hwmon*/temp*_input\nglob_labels: [chip, sensor]\n",
       with([](Entity& e) {
         e.Glob = "/sys/class/hwmon/hwmon*/temp*_input";
         e.GlobLabels = {"chip", "sensor"};
       })},
      {"a label for each star", "glob: /a/*/b/*\nglob_labels:\n  - one\n  - two\n", with([](Entity& e) {
         e.Glob = "/a/*/b/*";
         e.GlobLabels = {"one", "two"};
       })},
      {"glob null", "glob: ~\nfile: /a\n", with([](Entity& e) { e.File = "/a"; })},
      {"file null with glob", "file: ~\nglob: /a?\n", with([](Entity& e) { e.Glob = "/a?"; })},
      {"glob_labels null", "glob: /a?\nglob_labels:\n", with([](Entity& e) { e.Glob = "/a?"; })},
      {"scale float", "file: /a\nscale: 0.001\n", with([](Entity& e) {
         e.File = "/a";
         e.Scale = 0.001;
       })},
      {"scale int and negative", "file: /a\nscale: -1024\n", with([](Entity& e) {
         e.File = "/a";
         e.Scale = -1024;
       })},
      {"scale exponent", "file: /a\nscale: 1e3\n", with([](Entity& e) {
         e.File = "/a";
         e.Scale = 1000;
       })},
      {"field", "file: /proc/loadavg\nfield: 2\n", with([](Entity& e) {
         e.File = "/proc/loadavg";
         e.Field = 2;
       })},
      {"all four null", "file: /a\nscale: ~\nfield: ~\n", with([](Entity& e) { e.File = "/a"; })},
      {"counter", "file: /a\ntype: counter\n", with([](Entity& e) {
         e.File = "/a";
         e.Type = Entity::Kind::Counter;
       })},
      {"gauge", "file: /a\ntype: gauge\n", with([](Entity& e) { e.File = "/a"; })},
      {"type null", "file: /a\ntype: counter\ntype: ~\n", with([](Entity& e) { e.File = "/a"; })},
      {"line and key", "file: /proc/pressure/cpu\nline: some\nkey: avg10\n", with([](Entity& e) {
         e.File = "/proc/pressure/cpu";
         e.Line = "some";
         e.Key = "avg10";
       })},
      {"line and field", "file: /proc/meminfo\nline: MemTotal\nfield: 2\n", with([](Entity& e) {
         e.File = "/proc/meminfo";
         e.Line = "MemTotal";
         e.Field = 2;
       })},
      {"line and key as texts", "file: /a\nline: 1\nkey: yes\n", with([](Entity& e) {
         e.File = "/a";
         e.Line = "1";
         e.Key = "yes";
       })},
      {"line null", "file: /a\nline: ~\nkey: ~\n", with([](Entity& e) { e.File = "/a"; })},
      {"label files",
       "glob: /h/hwmon*/temp*_input\nglob_labels: ['', sensor]\n"
       "label_files: {chip: name, label: 'temp${2}_label', host: /etc/hostname}\n",
       with([](Entity& e) {
         e.Glob = "/h/hwmon*/temp*_input";
         e.GlobLabels = {"", "sensor"};
         e.LabelFiles = {{"chip", "name"}, {"label", "temp${2}_label"}, {"host", "/etc/hostname"}};
       })},
      {"label files of a file", "file: /a/v\nlabel_files: {model: model, cost: $5, odd: '${x}${}'}\n",
       with([](Entity& e) {
         e.File = "/a/v";
         e.LabelFiles = {{"model", "model"}, {"cost", "$5"}, {"odd", "${x}${}"}};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = "entities:\n  - name: t\n";
    std::string rest = c.entity;
    // Indents the row's lines by four spaces to fit under the entity. Each text that is not empty
    // has to end in a line feed: without one find gives npos, nl + 1 wraps around to 0 and the
    // loop starts over without end.
    for (size_t pos = 0; pos < rest.size();) {
      size_t nl = rest.find('\n', pos);
      yaml += "    " + rest.substr(pos, nl - pos + 1);
      pos = nl + 1;
    }
    auto got = DecodeCollectorConfig(yaml);
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->Entities.size(), 1u);
    // Compares the whole entity, so a key that also changed some other field would be noticed.
    EXPECT_EQ(got->Entities[0], c.want);
  }
}

// Globs whose series stay apart load: each `*` labelled ("" for one whose
// text the others make needless), or the path as the label.
TEST(DecodeCollectorConfig, GlobsWhoseSeriesStayApart) {
  // These documents just have to load; the values are not looked at. A star in brackets stands for
  // itself and needs no label. With the path as label a glob may leave out glob_labels or use ""
  // alone, also when the switch is written after the entities, so the check waits until the
  // document has been read.
  const struct {
    const char* name;
    std::string yaml;
  } cases[] = {
      {"a label for each star", "entities:\n  - glob: /a/*/b*\n    glob_labels: [chip, sensor]\n"},
      {"\"\" beside a label", "entities:\n  - glob: /a/*/b*\n    glob_labels: [\"\", sensor]\n"},
      {"no star", "entities:\n  - glob: /a/b?\n  - glob: /a/[0-9]\n"},
      {"a star in brackets", "entities:\n  - glob: /a/[*]\n"},
      {"the path as the label", "path_as_label_enabled: true\nentities:\n  - glob: /a/*/b*\n"},
      {"the path beside \"\"", "entities:\n  - glob: /a/*\n    glob_labels: ['']\npath_as_label_enabled: on\n"},
      {"a label the fixed ones do not have", "entities:\n  - glob: /a/*\n    glob_labels: [x]\n    labels: {y: z}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCollectorConfig(c.yaml);
    // The message is read just when the check fails, which is when there is an error to show.
    EXPECT_TRUE(got) << got.error().What();
  }
}

// Refused combinations and values of the opt-in keys, with their full messages.
TEST(DecodeCollectorConfig, EntityKeyErrors) {
  struct Case {
    const char* name;
    std::string yaml;
    // The message without the common beginning, which head supplies.
    std::string error;
  };
  const std::string head = "yaml: unmarshal errors:\n  ";
  const Case cases[] = {
      {"file and glob", "entities:\n  - name: t\n    file: /a\n    glob: /b*\n",
       "line 2: entities[0]: file and glob cannot be given together"},
      {"more labels than stars", "entities:\n  - glob: /a/*\n    glob_labels: [x, y]\n",
       "line 2: entities[0]: 2 glob_labels for 1 * in glob"},
      {"labels without glob", "entities:\n  - file: /a\n    glob_labels: [x]\n",
       "line 2: entities[0]: 1 glob_labels for 0 * in glob"},
      {"fewer labels than stars", "entities:\n  - glob: /a/*/b/*\n    glob_labels: [x]\n",
       "line 2: entities[0]: 1 glob_labels for 2 * in glob (each * needs a label, \"\" for one that gives none)"},
      {"a star without glob_labels", "entities:\n  - name: t\n    glob: /a/*\n",
       "line 2: entities[0]: 0 glob_labels for 1 * in glob (each * needs a label, \"\" for one that gives none)"},
      {"a star in brackets is no wildcard", "entities:\n  - glob: /a/[*]x\n    glob_labels: [x]\n",
       "line 2: entities[0]: 1 glob_labels for 0 * in glob"},
      {"brackets beside a star", "entities:\n  - glob: /a/[*]*/b*\n    glob_labels: [x]\n",
       "line 2: entities[0]: 1 glob_labels for 2 * in glob (each * needs a label, \"\" for one that gives none)"},
      {"every star labelled \"\"", "entities:\n  - glob: /a/*/b*\n    glob_labels: [\"\", '']\n",
       "line 2: entities[0]: every label in glob_labels is \"\", so nothing keeps the files of glob apart"},
      {"a label fixed and from the glob",
       "entities:\n  - glob: /a/*/b*\n    glob_labels: [chip, sensor]\n    labels: {site: x, chip: y}\n",
       "line 2: entities[0]: label \"chip\" is both in labels and in glob_labels"},
      {"a label twice from the glob", "entities:\n  - glob: /a/*/b*\n    glob_labels: [chip, chip]\n",
       "line 2: entities[0]: label \"chip\" is twice in glob_labels"},
      {"the path label from the glob",
       "path_as_label_enabled: true\nentities:\n  - glob: /a/*\n    glob_labels: [file_path]\n",
       "line 3: entities[0]: label \"file_path\" is both the path label and in glob_labels"},
      {"the path label read after the entities",
       "entities:\n  - glob: /a/*/b*\n    glob_labels: [x]\npath_as_label_enabled: yes\n",
       "line 2: entities[0]: 1 glob_labels for 2 * in glob (each * needs a label, \"\" for one that gives none)"},
      {"glob_labels scalar", "entities:\n  - glob: /a*\n    glob_labels: x\n",
       "line 3: cannot unmarshal !!str `x` into list of label names (key entities[0].glob_labels)"},
      {"glob_labels item list", "entities:\n  - glob: /a*\n    glob_labels: [[x]]\n",
       "line 3: cannot unmarshal !!seq into label name (key entities[0].glob_labels)"},
      {"glob_labels item null", "entities:\n  - glob: /a*\n    glob_labels: [~]\n",
       "line 3: cannot unmarshal !!null into label name (key entities[0].glob_labels)"},
      {"glob list", "entities:\n  - glob: [/a*]\n",
       "line 2: cannot unmarshal !!seq into string (key entities[0].glob)"},
      {"scale zero", "entities:\n  - file: /a\n    scale: 0\n",
       "line 2: entities[0].scale must be a finite number other than 0"},
      {"scale zero float", "entities:\n  - file: /a\n    scale: -0.0\n",
       "line 2: entities[0].scale must be a finite number other than 0"},
      {"scale nan", "entities:\n  - file: /a\n    scale: .nan\n",
       "line 2: entities[0].scale must be a finite number other than 0"},
      {"scale infinite", "entities:\n  - file: /a\n    scale: -.inf\n",
       "line 2: entities[0].scale must be a finite number other than 0"},
      {"scale text", "entities:\n  - file: /a\n    scale: milli\n",
       "line 3: cannot unmarshal !!str `milli` into number (key entities[0].scale)"},
      {"scale quoted", "entities:\n  - file: /a\n    scale: \"0.5\"\n",
       "line 3: cannot unmarshal !!str `0.5` into number (key entities[0].scale)"},
      {"scale bool", "entities:\n  - file: /a\n    scale: yes\n",
       "line 3: cannot unmarshal !!bool `yes` into number (key entities[0].scale)"},
      {"field zero", "entities:\n  - file: /a\n    field: 0\n", "line 2: entities[0].field must be 1 or more"},
      {"field negative", "entities:\n  - file: /a\n    field: -3\n", "line 2: entities[0].field must be 1 or more"},
      {"field float", "entities:\n  - file: /a\n    field: 1.5\n",
       "line 3: cannot unmarshal !!float `1.5` into integer (key entities[0].field)"},
      {"field text", "entities:\n  - file: /a\n    field: second\n",
       "line 3: cannot unmarshal !!str `second` into integer (key entities[0].field)"},
      {"field overflow", "entities:\n  - file: /a\n    field: 99999999999999999999\n",
       "line 3: cannot unmarshal !!int `99999999999999999999` into integer (key entities[0].field)"},
      {"type other", "entities:\n  - file: /a\n    type: summary\n",
       "line 3: entities[0].type must be gauge or counter, not \"summary\""},
      {"type quoted other case", "entities:\n  - file: /a\n    type: 'Gauge'\n",
       "line 3: entities[0].type must be gauge or counter, not \"Gauge\""},
      {"type list", "entities:\n  - file: /a\n    type: [counter]\n",
       "line 3: cannot unmarshal !!seq into string (key entities[0].type)"},
      {"key with field", "entities:\n  - file: /a\n    key: avg10\n    field: 2\n",
       "line 2: entities[0]: key and field cannot be given together"},
      {"line empty", "entities:\n  - file: /a\n    line: ''\n", "line 2: entities[0].line must not be empty"},
      {"key empty", "entities:\n  - file: /a\n    key: \"\"\n", "line 2: entities[0].key must not be empty"},
      {"line list", "entities:\n  - file: /a\n    line: [x]\n",
       "line 3: cannot unmarshal !!seq into string (key entities[0].line)"},
      {"label_files list", "entities:\n  - file: /a\n    label_files: [x]\n",
       "line 3: cannot unmarshal !!seq into map of labels (key entities[0].label_files)"},
      {"label file empty", "entities:\n  - file: /a\n    label_files: {x: ~}\n",
       "line 2: entities[0].label_files.x must not be empty"},
      {"label file fixed too", "entities:\n  - file: /a\n    labels: {x: 1}\n    label_files: {x: y}\n",
       "line 2: entities[0]: label \"x\" is both in labels and in label_files"},
      {"label file from the glob too", "entities:\n  - glob: /a/*\n    glob_labels: [x]\n    label_files: {x: y}\n",
       "line 2: entities[0]: label \"x\" is both in glob_labels and in label_files"},
      {"label file the path label", "entities:\n  - file: /a\n    label_files: {file_path: y}\n",
       "line 2: entities[0]: label \"file_path\" in label_files is the path label's name"},
      {"label file beyond the stars",
       "entities:\n  - glob: /a/*/b*\n    glob_labels: [x, y]\n"
       "    label_files: {z: '${1}/${3}'}\n",
       "line 2: entities[0]: label_files.z uses ${3}, but the glob has 2 *"},
      {"label file star of a file", "entities:\n  - file: /a\n    label_files: {z: '${1}'}\n",
       "line 2: entities[0]: label_files.z uses ${1}, but only a glob has * to fill it in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCollectorConfig(c.yaml);
    ASSERT_FALSE(got) << *got;
    // Compared in full, so a second error in the same document would fail the row.
    EXPECT_EQ(got.error().What(), head + c.error);
  }
}

// An optional file: a bool, off unless written.
TEST(DecodeCollectorConfig, OptionalEntity) {
  // A text of keys for one entity and the flag that it must give.
  struct Case {
    const char* yaml;
    bool optional;
  };
  // Without the key the flag is false, the same as with an explicit false; yes works as well as
  // true.
  for (const Case& c : {Case{"file: /a\n", false}, Case{"file: /a\noptional: true\n", true},
                        Case{"file: /a\noptional: yes\n", true}, Case{"file: /a\noptional: false\n", false}}) {
    SCOPED_TRACE(c.yaml);
    std::string yaml = "entities:\n  - name: t\n";
    for (std::string_view rest = c.yaml; !rest.empty();) {
      const size_t nl = rest.find('\n');
      // Moves one line over, indented and with its line feed. As above, the text must end in one,
      // or the loop would not advance.
      yaml += "    " + std::string(rest.substr(0, nl + 1));
      rest.remove_prefix(nl + 1);
    }
    auto got = DecodeCollectorConfig(yaml);
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->Entities.size(), 1u);
    EXPECT_EQ(got->Entities[0].Optional, c.optional);
  }
  auto bad = DecodeCollectorConfig("entities:\n  - file: /a\n    optional: sometimes\n");
  ASSERT_FALSE(bad);
  // The value is refused as a type error, so the line named is its own.
  EXPECT_EQ(bad.error().What(),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `sometimes` into bool "
            "(key entities[0].optional)");
}

}  // namespace
}  // namespace quill::config
