#include "model/working_folder.h"

#include <gtest/gtest.h>

#include "model/messages_request.h"

namespace tapwise::model {
namespace {

TEST(WorkingFolderTest, ReadsTheFolderALineStates) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"<env>\nWorking directory: /home/ann/shop\nPlatform: linux\n</env>", "/home/ann/shop"},
      {"# Environment\n - Primary working directory: /srv/app \r\n - Is a git repository: true",
       "/srv/app"},
      {"Working directory: /first\nWorking directory: /second\n", "/first"},
      // Not a statement of the folder: inside prose, relative, or climbing out.
      {"Use the working directory: /tmp only when asked", ""},
      {"Working directory: project/sub", ""},
      {"Working directory: /home/ann/../bob", ""},
      {"Working directory: /home/ann/..", ""},
      {"Working directory: /home/ann/..x", "/home/ann/..x"},
      {"no environment here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StatedWorkingFolder(c.text), c.want) << c.text;
}

TEST(WorkingFolderTest, TheRoutingReadFindsItInTheSystemPromptOrAnEarlySystemMessage) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      // As the current client sends it: the environment in a system message after the first
      // user turn; a user's own words naming a folder do not count.
      {R"({"model":"m","messages":[
          {"role":"user","content":"Working directory: /not/this/one"},
          {"role":"system","content":[{"type":"text",
           "text":"# Environment\n - Primary working directory: /tmp/proj\n - Platform: linux"}]}]})",
       "/tmp/proj"},
      {R"({"model":"m","system":"You are a helper.\nWorking directory: /old/client",
          "messages":[{"role":"user","content":"hi"}]})",
       "/old/client"},
      {R"({"model":"m","messages":[{"role":"system","content":"Working directory: /as/text"}]})",
       "/as/text"},
      {R"({"model":"m","messages":[{"role":"user","content":"hello"}]})", ""},
      {R"({"model":"m"})", ""},
  };
  for (const auto& c : cases) {
    auto read = ReadMessagesRequest(c.body);
    ASSERT_TRUE(read.has_value()) << c.body;
    EXPECT_EQ(read->working_folder, c.want) << c.body;
  }
}

}  // namespace
}  // namespace tapwise::model
