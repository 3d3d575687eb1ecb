// How many connections a listener keeps open and how long each step of one may take, for a
// listener that anyone who reaches its address can connect to: which connection gives way to a
// new one at the bound. Pure: the caller closes what it is told to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

// The time a connection has to send a whole request head, from its accept or from the end of its
// last answer: a client that means to ask sends its head at once, so a few seconds is plenty,
// and a connection left idle or sending a byte at a time gives its place back soon.
inline constexpr std::chrono::seconds kHeadTime{5};
// The time an answer has to be taken, whole: a reader that takes nothing holds its place no
// longer than this.
inline constexpr std::chrono::seconds kAnswerTime{5};

// The open connections of one listener in the order they last did something (were accepted, sent
// a whole head, took a whole answer). At the bound, the one that did something longest ago gives
// way to the new one: idle connections, lazy readers and half-sent heads are always the oldest
// there, while a probe or a scrape does its work within moments of its connect, so a storm of
// connections can never keep a real client out.
class ConnectionBound {
 public:
  using Id = uint64_t;

  explicit ConnectionBound(size_t most) : most_(most) {}
  ConnectionBound(const ConnectionBound&) = delete;
  ConnectionBound& operator=(const ConnectionBound&) = delete;

  // Adds the new connection `id` as the most recent; returns the one that must be closed to make
  // room for it, already taken out, or nothing while there is room.
  std::optional<Id> admit(Id id);
  // Connection `id` did something: it becomes the most recent. An unknown id is ignored.
  void active(Id id);
  // Connection `id` has ended. An unknown id is ignored.
  void remove(Id id);

  size_t size() const { return order_.size(); }
  size_t most() const { return most_; }

 private:
  size_t most_;
  std::list<Id> order_;  // least recently active first
  std::unordered_map<Id, std::list<Id>::iterator> where_;
};
