// The run's channels, one per place of the list, on the endpoint's loop, and a reload's plan
// carried out over them: added keys started, removed ones ended, changed ones restarted one
// after another, the others untouched.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "reload.h"

class Channels {
 public:
  // How long a restart of a reload waits for the one before it: the encoders being restarted
  // are ended and started one at a time, so a GPU's encoder sessions never run short and the
  // machine never starts them all at once.
  static constexpr std::chrono::seconds kRestartSpacing{1};

  struct Parts {
    const RunSettings& run;  // the endpoint's address, restarts
    bool userSetFFREPORT = false;
    // Runs on the loop for each channel over (Channel::Over), and before each channel added.
    Channel::Over over = nullptr;
    std::function<void()> added = nullptr;
    Channel::Hooks hooks = {};  // every channel's
    // Runs on the loop at a reload before any channel moves: the table and the screen take the
    // plan's new list, so that whatever the channels tell them from there on goes to the new
    // places.
    std::function<void(const ReloadPlan&)> reshape = nullptr;
  };

  // One channel per place of `start`, not started yet.
  Channels(boost::asio::io_context& loop, Parts parts, const RunningList& start);
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // On the loop: starts every channel, in list order.
  void startAll();
  // On the loop: the channel at the 0-based `place` of the list now.
  Channel& at(size_t place) { return *channels_[place]; }
  size_t size() const { return channels_.size(); }
  // On the loop, at the interrupt: nothing is started again, and reloads end.
  void noMoreStarts();
  // On the loop: carries `plan` out, Parts::reshape first.
  void apply(const ReloadPlan& plan);

 private:
  struct Restart {
    Channel* channel;
    std::vector<std::string> args, env;
  };
  std::unique_ptr<Channel> make(const Config& cfg, const std::string& key, size_t place,
                                size_t number);
  void restartNext();

  boost::asio::io_context& loop_;
  Parts parts_;
  std::vector<std::unique_ptr<Channel>> channels_;  // by place
  // Removed channels, kept until the process ends: a channel must outlive the wait it started.
  std::vector<std::unique_ptr<Channel>> leaving_;
  std::deque<Restart> restarts_;
  boost::asio::steady_timer restartTimer_;
  bool restarting_ = false;  // a restart's spacing runs
  bool noMoreStarts_ = false;
};
