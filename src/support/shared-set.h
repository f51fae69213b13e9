// A set of texts that the jobs of a run add to and ask at once.
#pragma once

#include <mutex>
#include <string_view>

#include "support/hashmap.h"

namespace drav {

// Each call is one whole operation under the set's own lock.
class shared_text_set {
public:
  shared_text_set() : set_(0) {}
  shared_text_set(const shared_text_set&) = delete;
  shared_text_set& operator=(const shared_text_set&) = delete;

  // Adds TEXT; true when it was not there before.
  bool insert(std::string_view text)
  {
    const std::lock_guard<std::mutex> hold(lock_);
    return text_set_insert(set_, text);
  }

  bool contains(std::string_view text) const
  {
    const std::lock_guard<std::mutex> hold(lock_);
    return text_set_has(set_, text);
  }

private:
  mutable std::mutex lock_;
  text_set set_;
};

}  // namespace drav
