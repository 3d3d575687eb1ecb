// The run's channels and what a reload does to them, on the endpoint's loop.
#include "channels.h"

// Builds one Channel for each stream key and carries reloads out over them. A reload reuses the
// channels the plan maps from old places, stops and sets aside the rest, makes and starts new
// ones, then queues changed ones for restart. That queue drains through one timer, one entry per
// spacing. Once noMoreStarts() has run, later reloads are ignored and queued restarts dropped.
Channels::Channels(boost::asio::io_context& loop, Parts parts, const RunningList& start)
    : loop_(loop), parts_(std::move(parts)), restartTimer_(loop) {
  for (size_t i = 0; i < start.cfg.StreamKeys.size(); ++i) {
    channels_.push_back(make(start.cfg, start.cfg.StreamKeys[i], i, start.numbers[i]));
  }
}

std::unique_ptr<Channel> Channels::make(const Config& cfg, const std::string& key, size_t place,
                                        size_t number) {
  const RunSettings& run = parts_.run;
  // The report file is named by the stream's number, which stays its own through reloads.
  return std::make_unique<Channel>(
      loop_, run, parts_.hooks, key, place,
      buildCmdArgs(run.progressURL, cfg.VideoFilePath, cfg.Server, cfg.PrintReport, key),
      encoderEnv(cfg.PrintReport, parts_.userSetFFREPORT, number), parts_.over);
}

void Channels::startAll() {
  for (auto& c : channels_) c->start();
}

void Channels::noMoreStarts() {
  noMoreStarts_ = true;
  restarts_.clear();
  for (auto& c : channels_) c->noMoreStarts();
}

void Channels::apply(const ReloadPlan& plan) {
  // After the interrupt the endpoint is closed: an encoder started now could not report.
  if (noMoreStarts_) return;
  const RunningList& next = plan.next;
  const std::vector<std::string>& keys = next.cfg.StreamKeys;
  if (parts_.reshape) parts_.reshape(plan);

  // Indexed by old place. With A, B, C running and a new list C, D, plan.from is {2, none}: only
  // kept[2] is set, C moves to place 0, A and B leave, and D is made for place 1.
  std::vector<bool> kept(channels_.size(), false);
  for (const std::optional<size_t>& p : plan.from) {
    if (p) kept[*p] = true;
  }
  std::vector<std::unique_ptr<Channel>> now(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (plan.from[i]) {
      now[i] = std::move(channels_[*plan.from[i]]);
      now[i]->moveTo(i);
    }
  }
  for (size_t p = 0; p < channels_.size(); ++p) {
    // A kept channel was moved out above, so its slot is null here.
    if (kept[p]) continue;
    // Its end reaches no place: the table and the screen no longer have it.
    channels_[p]->moveTo(std::nullopt);
    channels_[p]->stop();
    leaving_.push_back(std::move(channels_[p]));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (now[i]) continue;
    if (parts_.added) parts_.added();
    now[i] = make(next.cfg, keys[i], i, next.numbers[i]);
    now[i]->addedToTheRun();
  }
  channels_ = std::move(now);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!plan.from[i]) channels_[i]->start();
  }
  const RunSettings& run = parts_.run;
  for (size_t i : plan.restarted) {
    const std::string& key = keys[i];
    // The raw pointer survives later reloads, which move a removed channel to leaving_ instead of
    // destroying it.
    restarts_.push_back(
        {channels_[i].get(),
         buildCmdArgs(run.progressURL, next.cfg.VideoFilePath, next.cfg.Server,
                      next.cfg.PrintReport, key),
         encoderEnv(next.cfg.PrintReport, parts_.userSetFFREPORT, next.numbers[i])});
  }
  // While a spacing runs, its timer picks up the new entries; calling now would cut that wait
  // short.
  if (!restarting_) restartNext();
}

void Channels::restartNext() {
  // Three restarts go out at 0, 1 and 2 s; the call at 3 s finds the queue empty and clears
  // restarting_, so even the last one is followed by a full spacing.
  if (restarts_.empty() || noMoreStarts_) {
    restarting_ = false;
    return;
  }
  Restart r = std::move(restarts_.front());
  restarts_.pop_front();
  r.channel->restartWith(std::move(r.args), std::move(r.env));
  restarting_ = true;
  restartTimer_.expires_after(kRestartSpacing);
  restartTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) restartNext();
  });
}
