#include "store/body_chains.h"

#include <algorithm>
#include <unordered_map>

namespace tapwise::store {

std::list<BodyChains::User>::iterator BodyChains::Find(std::string_view name) {
  return std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.name == name; });
}

void BodyChains::Forget(std::string_view user, const std::string& id) {
  auto u = Find(user);
  if (u == users_.end()) return;
  std::erase_if(u->bodies, [&](const EarlierBody& b) {
    if (b.id != id) return false;
    bytes_ -= b.bytes->size();
    return true;
  });
}

std::vector<StoredBody> BodyChains::Plan(std::span<const RecordOp> batch, const OnFile& on_file) {
  std::vector<StoredBody> plan(batch.size());
  // The bodies of the batch's earlier insertions, by user: committed with the row that
  // builds on them, so they need no look-up.
  std::unordered_map<std::string_view, std::vector<EarlierBody>> in_batch;
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordOp& op = batch[i];
    if (op.kind != RecordOp::Kind::kInsertRequest) continue;
    const RequestRow& row = op.row;
    std::vector<EarlierBody>& batch_bodies = in_batch[row.user_name];
    std::vector<EarlierBody> candidates = batch_bodies;
    if (auto u = Find(row.user_name); u != users_.end()) {
      candidates.insert(candidates.end(), u->bodies.begin(), u->bodies.end());
    }
    for (;;) {
      plan[i] = ChooseStoredForm(row.BodyText(), candidates);
      if (plan[i].base.empty()) break;
      auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const EarlierBody& b) { return b.id == plan[i].base; });
      bool in_this_batch =
          chosen - candidates.begin() < static_cast<ptrdiff_t>(batch_bodies.size());
      if (in_this_batch) break;
      auto found = on_file(plan[i].base);
      if (found && *found) break;
      Forget(row.user_name, plan[i].base);
      candidates.erase(chosen);
    }
    if (row.body) batch_bodies.push_back({row.id, row.body, plan[i].pieces});
  }
  return plan;
}

void BodyChains::Committed(std::span<const RecordOp> batch, std::span<const StoredBody> plan) {
  for (size_t i = 0; i < batch.size() && i < plan.size(); ++i) {
    const RecordOp& op = batch[i];
    if (op.kind != RecordOp::Kind::kInsertRequest || !op.row.body) continue;
    auto u = Find(op.row.user_name);
    if (u == users_.end()) {
      users_.push_front(User{op.row.user_name, {}});
    } else {
      users_.splice(users_.begin(), users_, u);
    }
    std::vector<EarlierBody>& bodies = users_.front().bodies;
    bodies.push_back({op.row.id, op.row.body, plan[i].pieces});
    bytes_ += op.row.body->size();
    if (bodies.size() > limits_.bodies_per_user) {
      bytes_ -= bodies.front().bytes->size();
      bodies.erase(bodies.begin());
    }
  }
  Trim();
}

void BodyChains::Trim() {
  // The users seen longest ago go first, their oldest bodies first.
  while (!users_.empty() && (users_.size() > limits_.users || bytes_ > limits_.bytes)) {
    std::vector<EarlierBody>& bodies = users_.back().bodies;
    if (users_.size() > limits_.users || bodies.empty()) {
      for (const EarlierBody& b : bodies) bytes_ -= b.bytes->size();
      users_.pop_back();
      continue;
    }
    bytes_ -= bodies.front().bytes->size();
    bodies.erase(bodies.begin());
  }
}

}  // namespace tapwise::store
