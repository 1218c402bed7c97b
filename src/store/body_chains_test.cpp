// The writer's recent bodies: what each new body of a batch is stored after.
#include "store/body_chains.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tapwise::store {
namespace {

RecordOp Insert(const std::string& id, const std::string& user, const std::string& body) {
  RecordOp op;
  op.kind = RecordOp::Kind::kInsertRequest;
  op.row.id = id;
  op.row.user_name = user;
  op.row.body = std::make_shared<const std::string>(body);
  return op;
}

std::string Turns(int n) {
  std::string body = "{\"messages\":[";
  for (int i = 0; i < n; ++i) body += "\"turn " + std::to_string(i) + " of the session\",";
  return body + "\"end\"],\"system\":\"the same system prompt and tools\"}";
}

std::vector<std::string> Bases(const std::vector<StoredBody>& plan) {
  std::vector<std::string> bases;
  for (const StoredBody& b : plan) bases.push_back(b.base);
  return bases;
}

TEST(BodyChainsTest, BuildsOnCommittedBodiesAndOnEarlierOnesOfTheSameBatch) {
  BodyChains chains;
  std::set<std::string> on_file;
  int lookups = 0;
  auto lookup = [&](const std::vector<std::string>& ids) {
    ++lookups;
    std::unordered_set<std::string> found;
    for (const std::string& id : ids) {
      if (on_file.contains(id)) found.insert(id);
    }
    return base::Result<std::unordered_set<std::string>>(found);
  };

  std::vector<RecordOp> first{Insert("a1", "alice", Turns(4)), Insert("b1", "bob", Turns(4)),
                              Insert("a2", "alice", Turns(5))};
  std::vector<StoredBody> plan = chains.Plan(first, lookup);
  // Bob's body equals Alice's first, but users never build on each other's rows.
  EXPECT_EQ(Bases(plan), (std::vector<std::string>{"", "", "a1"}));
  EXPECT_EQ(lookups, 0) << "rows of the same batch need no look-up";

  // Not committed (the batch failed): nothing is remembered.
  std::vector<RecordOp> retry{Insert("a3", "alice", Turns(6))};
  EXPECT_EQ(Bases(chains.Plan(retry, lookup)), std::vector<std::string>{""});

  chains.Committed(first, plan);
  // The bodies are the writer's own copies: the clients' buffers (and their share of the
  // request-body budget) go back when the records are done.
  for (const RecordOp& op : first) EXPECT_EQ(op.row.body.use_count(), 1) << op.row.id;
  on_file = {"a1", "b1", "a2"};
  plan = chains.Plan(retry, lookup);
  EXPECT_EQ(Bases(plan), std::vector<std::string>{"a2"});
  EXPECT_EQ(plan[0].pieces, 3);

  // A row deleted meanwhile is not built on, and is forgotten: the body builds on the best
  // row still there, the batch's later bodies on it.
  on_file = {"a1"};
  std::vector<RecordOp> two{Insert("a4", "alice", Turns(6)), Insert("a5", "alice", Turns(7))};
  lookups = 0;
  EXPECT_EQ(Bases(chains.Plan(two, lookup)), (std::vector<std::string>{"a1", "a4"}));
  EXPECT_EQ(lookups, 2) << "a2 asked for and missing, then a1";
  on_file = {};
  EXPECT_EQ(Bases(chains.Plan(two, lookup)), (std::vector<std::string>{"", "a4"}));
  on_file = {"a1", "a2"};
  EXPECT_EQ(Bases(chains.Plan(retry, lookup)), std::vector<std::string>{""}) << "both forgotten";
}

TEST(BodyChainsTest, KeepsWithinItsBounds) {
  BodyChains chains({.bodies_per_user = 2, .users = 2, .bytes = 10 * Turns(3).size()});
  auto all_on_file = [](const std::vector<std::string>& ids) {
    return base::Result<std::unordered_set<std::string>>(
        std::unordered_set<std::string>(ids.begin(), ids.end()));
  };
  std::vector<RecordOp> ops;
  for (int i = 0; i < 3; ++i) {
    ops.push_back(Insert("u" + std::to_string(i), "user" + std::to_string(i), Turns(3)));
  }
  for (int i = 0; i < 3; ++i) ops.push_back(Insert("x" + std::to_string(i), "user2", Turns(3)));
  chains.Committed(ops, chains.Plan(ops, all_on_file));
  // Three users seen, two kept (the first went); two of user2's three bodies kept.
  EXPECT_EQ(chains.bytes(), 3 * Turns(3).size());
  std::vector<RecordOp> next{Insert("n0", "user0", Turns(3)), Insert("n2", "user2", Turns(3))};
  EXPECT_EQ(Bases(chains.Plan(next, all_on_file)), (std::vector<std::string>{"", "x1"}));

  BodyChains small({.bytes = Turns(3).size() * 2});
  std::vector<RecordOp> many;
  for (int i = 0; i < 5; ++i) many.push_back(Insert("m" + std::to_string(i), "u", Turns(3)));
  small.Committed(many, small.Plan(many, all_on_file));
  EXPECT_LE(small.bytes(), Turns(3).size() * 2);
}

}  // namespace
}  // namespace tapwise::store
