// The order in which a listener's connections give way at its bound.
#include "connection_bound.h"

std::optional<ConnectionBound::Id> ConnectionBound::admit(Id id) {
  std::optional<Id> out;
  if (most_ > 0 && order_.size() >= most_) {
    out = order_.front();
    where_.erase(order_.front());
    order_.pop_front();
  }
  where_[id] = order_.insert(order_.end(), id);
  return out;
}

void ConnectionBound::active(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return;
  // splice keeps the iterator valid: it now points into the list's end.
  order_.splice(order_.end(), order_, it->second);
}

void ConnectionBound::remove(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return;
  order_.erase(it->second);
  where_.erase(it);
}
