// A Reader over an open file descriptor that it borrows (the caller closes it).
#pragma once

#include <string>

#include "base/reader.h"

namespace tapwise::base {

class FdReader final : public Reader {
 public:
  // `name` appears in errors: "read <name>: <reason>".
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace tapwise::base
