// Steps of recording request facts that read the same on both engines; each engine passes
// its own connection and its own lookup of a recorded Agent call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/request_facts.h"

namespace tapwise::store {

// An Agent call recorded in a session, found by the hash of the prompt it handed over.
struct FoundCall {
  std::string tool_use_id;
  std::string subagent_type;
};

// The agent of a request: the mapped one, else the subagent type of the session's Agent
// call that handed over this prompt, else main or utility. find_call(session, prompt_hash)
// returns Result<std::optional<FoundCall>>.
template <class FindCall>
base::Result<model::AgentAssignment> AssignFromCalls(const model::RequestFacts& facts,
                                                     const std::string& mapped,
                                                     const std::string& prompt_hash,
                                                     FindCall&& find_call) {
  std::vector<model::AgentCall> calls;
  if (mapped.empty() && facts.is_subagent && !facts.session_id.empty()) {
    auto call = find_call(facts.session_id, prompt_hash);
    if (!call) return std::unexpected(call.error());
    if (*call)
      calls.push_back({(*call)->tool_use_id, (*call)->subagent_type, facts.first_user_text});
  }
  return model::AssignAgent(facts, mapped, calls);
}

// Runs `work` inside a savepoint, so that it is one unit inside or outside a transaction and
// its failure leaves what came before it in place. Both engines take this syntax.
template <class Conn, class Work>
base::Status InSavepoint(Conn& conn, Work&& work) {
  if (auto st = conn.Exec("SAVEPOINT facts"); !st) return st;
  base::Status st = work();
  if (!st) {
    (void)conn.Exec("ROLLBACK TO SAVEPOINT facts");
    (void)conn.Exec("RELEASE SAVEPOINT facts");
    return st;
  }
  return conn.Exec("RELEASE SAVEPOINT facts");
}

}  // namespace tapwise::store
