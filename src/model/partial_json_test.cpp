#include "model/partial_json.h"

#include <gtest/gtest.h>

namespace tapwise::model {
namespace {

TEST(CompletePartialJSONTest, CompletesWhatWasCutAndRefusesWhatIsNoJSON) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {R"({"path": "/tmp/notes.txt"})", R"({"path":"/tmp/notes.txt"})"},
      {R"({"path": "/tmp/no)", "{}"},  // a string cut inside is dropped, its key with it
      {R"({"path": "/tmp/notes.txt", "lines": [1, 2)", R"({"path":"/tmp/notes.txt","lines":[1]})"},
      {R"({"lines": [1, 2], )", R"({"lines":[1,2]})"},
      {R"({"lines": [1.5e)", R"({"lines":[]})"},
      {R"({"ok": tr)", "{}"},
      {R"({"ok": true, "n": nul)", R"({"ok":true})"},
      {R"({"a": {"b": ["x", {"c":)", R"({"a":{"b":["x",{}]}})"},
      {R"({"esc": "a\"b", "k)", R"({"esc":"a\"b"})"},
      {R"(["one", "tw)", R"(["one"])"},
      {"", std::nullopt},
      {R"({"a": 1}})", std::nullopt},   // a closer that closes nothing
      {R"({"a": nope)", std::nullopt},  // a word that is no literal
      {R"({"a": 1 2})", std::nullopt},  // two scalars side by side
      {R"({"a": @)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompletePartialJSON(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tapwise::model
