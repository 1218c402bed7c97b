// Steps of recording request facts that read the same on both engines; each engine passes
// its own connection and its own lookup of a recorded Agent call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/answer_facts.h"
#include "model/request_facts.h"
#include "model/request_log.h"

namespace tapwise::store {

// What the answer side of the facts needs to know of the request side, as stored.
struct StoredFacts {
  std::string model;  // the model the request was sent to
  std::string session_id;
  bool is_subagent = false;
  std::string prompt_hash;  // of a subagent's first user text
  bool has_parent = false;  // matched to the Agent call that started it
};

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

// Writes the facts of a batch's `count` operations, after the operations themselves, inside
// one savepoint: one per batch rather than one per operation, since opening and releasing a
// savepoint is far from free. When any operation's facts fail, the batch's facts are undone
// and written again one operation per savepoint, so that a failing operation loses only its
// own facts.
//   write(i)       writes the facts of operation i without a savepoint;
//   finish()       writes what write() gathered to be written last (a Status);
//   forget()       drops what write() gathered, after a failure;
//   report(error)  is told of each operation whose facts could not be written (what came
//                  before them stays in place).
template <class Conn, class Write, class Finish, class Forget, class Report>
void WriteFactsOfBatch(Conn& conn, size_t count, Write&& write, Finish&& finish, Forget&& forget,
                       Report&& report) {
  auto all = InSavepoint(conn, [&]() -> base::Status {
    for (size_t i = 0; i < count; ++i) {
      if (auto st = write(i); !st) return st;
    }
    return finish();
  });
  if (all) return;
  forget();
  for (size_t i = 0; i < count; ++i) {
    auto one = InSavepoint(conn, [&]() -> base::Status {
      if (auto st = write(i); !st) return st;
      return finish();
    });
    if (!one) {
      forget();
      report(one.error());
    }
  }
}

}  // namespace tapwise::store
