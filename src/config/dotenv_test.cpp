#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"

namespace tapwise::config {
namespace {

using Vars = std::map<std::string, std::string>;

struct ParseCase {
  const char* name;
  std::string text;
  Vars vars;
};

TEST(ParseDotenvTest, Syntax) {
  const ParseCase cases[] = {
      {"plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"colon separator", "A: 1\n", {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"export as a name", "export=1\nexportX=2\n", {{"export", "1"}, {"exportX", "2"}}},
      {"blanks around name and value", "  A  =  spaced out  \n", {{"A", "spaced out"}}},
      {"dots and digits", "a.b_1=x\n9=y\n", {{"a.b_1", "x"}, {"9", "y"}}},
      {"comments and blank lines", "# top\n\n   # indented\nA=1\n\n", {{"A", "1"}}},
      {"trailing comment", "A=value # note\n", {{"A", "value"}}},
      {"last # after blank", "A=a #b #c\n", {{"A", "a #b"}}},
      {"hash without blank", "A=a#b\n", {{"A", "a#b"}}},
      {"value starting with hash", "A=#b\n", {{"A", "#b"}}},
      {"empty values", "A=\nB=\n", {{"A", ""}, {"B", ""}}},
      {"empty value at end", "A=", {{"A", ""}}},
      {"CRLF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"single quotes literal", "A='x $B \\n # y'\n", {{"A", "x $B \\n # y"}}},
      {"double quote escapes", "A=\"a\\nb\\rc\\\"d\\\\e\\qf\"\n", {{"A", "a\nb\rc\"d\\eqf"}}},
      {"double quotes span lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"double quotes keep hash", "A=\"x # y\"\n", {{"A", "x # y"}}},
      {"comment after quotes", "A=\"x\" # note\nB=2\n", {{"A", "x"}, {"B", "2"}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"expansion from earlier lines",
       "A=one\nB=$A-${A}\nC=\"[$A]\"\nD='$A'\n",
       {{"A", "one"}, {"B", "one-one"}, {"C", "[one]"}, {"D", "$A"}}},
      {"unknown reference is empty", "B=x${NOPE}y$NOPE\n", {{"B", "xy"}}},
      {"later line not seen", "B=$A\nA=1\n", {{"A", "1"}, {"B", ""}}},
      {"escaped dollar", "A=1\nB=\\$A\nC=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
      {"lower-case reference is literal", "a=1\nB=$a\n", {{"a", "1"}, {"B", "$a"}}},
      {"bare dollar", "A=cost $ 5\n", {{"A", "cost $ 5"}}},
  };
  for (const auto& c : cases) {
    auto vars = ParseDotenv(c.text);
    ASSERT_TRUE(vars.has_value()) << c.name << ": " << vars.error().message();
    EXPECT_EQ(*vars, c.vars) << c.name;
  }
}

TEST(ParseDotenvTest, MalformedFiles) {
  const char* cases[] = {
      "A-B=1\n",  // '-' in a name
      "A B=1\n",  // blank inside a name
      "JUSTANAME\nB=1\n",  "JUSTANAME",      "=value\n",           "A=\"unterminated\nB=2\n",
      "A='unterminated\n", "A=\"x\" junk\n", "A=1\nB\xC3\xA9=2\n",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseDotenv(text).has_value()) << text;
}

// Saves and removes the named variables, restoring them afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(LoadDotenvTest, FillsOnlyMissingVariables) {
  EnvGuard guard({"TW_DOTENV_NEW", "TW_DOTENV_SET", "TW_DOTENV_EMPTY"});
  ::setenv("TW_DOTENV_SET", "from process", 1);
  ::setenv("TW_DOTENV_EMPTY", "", 1);
  testing::TempDir dir;
  std::string path =
      dir.Write(".env", "TW_DOTENV_NEW=new\nTW_DOTENV_SET=file\nTW_DOTENV_EMPTY=file\n");
  ASSERT_TRUE(LoadDotenv(path).has_value());
  EXPECT_EQ(Env("TW_DOTENV_NEW"), "new");
  EXPECT_EQ(Env("TW_DOTENV_SET"), "from process");
  EXPECT_EQ(Env("TW_DOTENV_EMPTY"), "");
}

TEST(LoadDotenvTest, MalformedOrMissingFileSetsNothing) {
  EnvGuard guard({"TW_DOTENV_FIRST"});
  testing::TempDir dir;
  std::string path = dir.Write(".env", "TW_DOTENV_FIRST=1\nnot valid\n");
  EXPECT_FALSE(LoadDotenv(path).has_value());
  EXPECT_EQ(Env("TW_DOTENV_FIRST"), "<unset>");
  EXPECT_FALSE(LoadDotenv(dir.path() + "/missing.env").has_value());
  EXPECT_FALSE(LoadDotenv(dir.path()).has_value());  // a directory
}

}  // namespace
}  // namespace tapwise::config
