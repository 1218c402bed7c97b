// Error values and Result<T>: every fallible operation returns one, nothing throws across
// our interfaces. Wrapping puts a lower-case context in front of the cause, so a message
// reads "failed to insert request: database is locked".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tapwise::base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "context: cause".
  Error Wrap(std::string_view context) const {
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(std::move(m));
  }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(cause.Wrap(context));
}

}  // namespace tapwise::base

// Propagates the error of a Result-returning expression, wrapped in a context, or yields
// its value. Usage: auto x = TRY_WRAP(Open(path), "failed to open file");
#define TAPWISE_CONCAT_INNER(a, b) a##b
#define TAPWISE_CONCAT(a, b) TAPWISE_CONCAT_INNER(a, b)
#define TRY_WRAP(expr, context)                                                      \
  ({                                                                                 \
    auto TAPWISE_CONCAT(_r, __LINE__) = (expr);                                      \
    if (!TAPWISE_CONCAT(_r, __LINE__))                                               \
      return ::tapwise::base::Fail(TAPWISE_CONCAT(_r, __LINE__).error(), (context)); \
    std::move(*TAPWISE_CONCAT(_r, __LINE__));                                        \
  })
