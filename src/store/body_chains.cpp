#include "store/body_chains.h"

#include <algorithm>
#include <unordered_map>

namespace tapwise::store {

std::list<BodyChains::User>::iterator BodyChains::Find(std::string_view name) {
  return std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.name == name; });
}

namespace {

constexpr size_t kSpareBuffers = 2;

}  // namespace

void BodyChains::Drop(EarlierBody& body) {
  bytes_ -= body.bytes->size();
  // Made by Copy as a string of this object's own; nobody else holds it once the count is 1.
  if (body.bytes.use_count() == 1 && spare_.size() < kSpareBuffers) {
    spare_.push_back(std::move(const_cast<std::string&>(*body.bytes)));
  }
  body.bytes.reset();
}

std::shared_ptr<const std::string> BodyChains::Copy(const std::string& bytes) {
  auto copy = std::make_shared<std::string>();
  if (!spare_.empty()) {
    *copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy->assign(bytes);
  return copy;
}

void BodyChains::Forget(std::string_view user, const std::string& id) {
  auto u = Find(user);
  if (u == users_.end()) return;
  std::erase_if(u->bodies, [&](EarlierBody& b) {
    if (b.id != id) return false;
    Drop(b);
    return true;
  });
}

std::vector<StoredBody> BodyChains::Plan(std::span<const RecordOp> batch, const OnFile& on_file) {
  // Rows of earlier batches the plan builds on are looked up once for the batch; should one
  // be gone, it is forgotten and the batch planned again without it (each round removes one,
  // and another round looks up only what it newly builds on).
  constexpr int kRounds = 3;
  std::unordered_set<std::string> present;
  std::vector<StoredBody> plan;
  for (int round = 1;; ++round) {
    std::vector<size_t> unchecked;
    plan = PlanOnce(batch, present, unchecked);
    if (unchecked.empty()) return plan;
    if (round == kRounds) {
      // Whole instead: this only shortens the chains of the batch's later bodies.
      for (size_t i : unchecked) plan[i] = StoredBody{.tail = batch[i].row.BodyText()};
      return plan;
    }
    std::vector<std::string> ids;
    for (size_t i : unchecked) ids.push_back(plan[i].base);
    auto found = on_file(ids);
    for (size_t i : unchecked) {
      if (found && found->contains(plan[i].base)) {
        present.insert(plan[i].base);
      } else {
        Forget(batch[i].row.user_name, plan[i].base);
      }
    }
  }
}

std::vector<StoredBody> BodyChains::PlanOnce(std::span<const RecordOp> batch,
                                             const std::unordered_set<std::string>& present,
                                             std::vector<size_t>& unchecked) {
  std::vector<StoredBody> plan(batch.size());
  // The bodies of the batch's earlier insertions, by user: committed with the row that
  // builds on them, so they need no look-up.
  // As many as are remembered for a user: a large batch of one user's requests compares
  // each body with its latest few, not with every one before it.
  std::unordered_map<std::string_view, std::vector<EarlierBody>> in_batch;
  std::vector<EarlierBody> candidates;
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordOp& op = batch[i];
    if (op.kind != RecordOp::Kind::kInsertRequest) continue;
    const RequestRow& row = op.row;
    std::vector<EarlierBody>& batch_bodies = in_batch[row.user_name];
    candidates.assign(batch_bodies.begin(), batch_bodies.end());
    if (auto u = Find(row.user_name); u != users_.end()) {
      candidates.insert(candidates.end(), u->bodies.begin(), u->bodies.end());
    }
    plan[i] = ChooseStoredForm(row.BodyText(), candidates);
    auto chosen = std::find_if(candidates.begin(), candidates.end(),
                               [&](const EarlierBody& b) { return b.id == plan[i].base; });
    bool earlier_batch = chosen != candidates.end() &&
                         chosen - candidates.begin() >= static_cast<ptrdiff_t>(batch_bodies.size());
    if (earlier_batch && !present.contains(plan[i].base)) unchecked.push_back(i);
    if (!row.body) continue;
    if (batch_bodies.size() >= limits_.bodies_per_user) batch_bodies.erase(batch_bodies.begin());
    batch_bodies.push_back({row.id, row.body, plan[i].pieces});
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
    if (bodies.size() >= limits_.bodies_per_user) {
      Drop(bodies.front());
      bodies.erase(bodies.begin());
    }
    bodies.push_back({op.row.id, Copy(*op.row.body), plan[i].pieces});
    bytes_ += op.row.body->size();
  }
  Trim();
}

void BodyChains::Trim() {
  // The users seen longest ago go first, their oldest bodies first.
  while (!users_.empty() && (users_.size() > limits_.users || bytes_ > limits_.bytes)) {
    std::vector<EarlierBody>& bodies = users_.back().bodies;
    if (users_.size() > limits_.users || bodies.empty()) {
      for (EarlierBody& b : bodies) Drop(b);
      users_.pop_back();
      continue;
    }
    Drop(bodies.front());
    bodies.erase(bodies.begin());
  }
}

}  // namespace tapwise::store
