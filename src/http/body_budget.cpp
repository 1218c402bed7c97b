#include "http/body_budget.h"

namespace tapwise::http {

bool BodyBudget::TryTake(int64_t bytes) {
  int64_t held = held_.load();
  do {
    // Subtracting avoids an overflow in held + bytes. A failed exchange reloads held, so the limit
    // is checked again.
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void BodyBudget::Give(int64_t bytes) { held_.fetch_sub(bytes); }

std::shared_ptr<const std::string> ShareBody(std::string body,
                                             const std::shared_ptr<BodyBudget>& budget,
                                             int64_t taken,
                                             const std::shared_ptr<BodyBuffers>& buffers) {
  auto* owned = new std::string(std::move(body));
  if ((!budget || taken == 0) && !buffers) return std::shared_ptr<const std::string>(owned);
  return std::shared_ptr<const std::string>(owned, [budget, taken, buffers](const std::string* s) {
    if (buffers) buffers->Give(std::move(*const_cast<std::string*>(s)));
    delete s;
    if (budget && taken > 0) budget->Give(taken);
  });
}

}  // namespace tapwise::http
