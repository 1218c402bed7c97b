// The writer's memory of recent request bodies, by user, from which it picks the stored form
// of each new body (body_codec.h): a request of a client session repeats its session's
// earlier request, and the first request of a new session the client's system prompt and
// tools of the last one. Only bodies whose commit succeeded are remembered; the rows of a
// batch may also build on earlier rows of the same batch, which are committed with them.
//
// Bounded: a few bodies for each of the users seen last, and a total of bytes. A body that
// finds nothing to build on is stored whole, so forgetting costs space, never a record. The
// bodies are copies of the writer's own, in buffers it reuses: holding them keeps no
// client's buffer (nor its share of the request-body budget) from going back.
// Used by the writer thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "store/body_codec.h"
#include "store/record_ops.h"

namespace tapwise::store {

class BodyChains {
 public:
  struct Limits {
    size_t bodies_per_user = 8;
    size_t users = 64;
    size_t bytes = size_t{64} << 20;
  };
  // Which of these request ids still have their rows on file (a row may have been deleted
  // since, by this program or another).
  using OnFile = std::function<base::Result<std::unordered_set<std::string>>(
      const std::vector<std::string>& ids)>;

  BodyChains() = default;
  explicit BodyChains(Limits limits) : limits_(limits) {}

  // The stored form of each insertion of `batch`, by its index (other operations get an
  // empty whole form). A remembered body is built on only when `on_file` (asked once for the
  // batch, rarely more) finds its row; one it does not find, or that cannot be asked about,
  // is forgotten.
  std::vector<StoredBody> Plan(std::span<const RecordOp> batch, const OnFile& on_file);
  // The batch was committed as planned: its bodies are the user's latest.
  void Committed(std::span<const RecordOp> batch, std::span<const StoredBody> plan);

  size_t bytes() const { return bytes_; }

 private:
  struct User {
    std::string name;
    std::vector<EarlierBody> bodies;  // oldest first
  };

  // One plan of the batch from what is remembered; `unchecked` gets the insertions built on
  // rows of earlier batches that are not in `present`.
  std::vector<StoredBody> PlanOnce(std::span<const RecordOp> batch,
                                   const std::unordered_set<std::string>& present,
                                   std::vector<size_t>& unchecked);
  std::list<User>::iterator Find(std::string_view name);
  void Forget(std::string_view user, const std::string& id);
  // Lets a remembered body go, keeping its buffer for the next copy.
  void Drop(EarlierBody& body);
  // A copy of `bytes`, in a kept buffer when there is one.
  std::shared_ptr<const std::string> Copy(const std::string& bytes);
  void Trim();

  Limits limits_;
  std::list<User> users_;  // the user seen last first
  size_t bytes_ = 0;
  std::vector<std::string> spare_;  // buffers of bodies let go, for the next copies
};

}  // namespace tapwise::store
