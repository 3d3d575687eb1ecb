// A reload of config.yaml: the new list matched to the running one, the settings that wait for
// the next start, the lines that say what was done, and the reloader that reads the file.
#include "reload.h"

#include <algorithm>
#include <unordered_map>

#include "multistream.h"
#include "stream.h"

namespace {

// The encoder's arguments for `key` as `cfg` would start it. The report file's name (the
// environment) is left out: it follows the stream's number, which a reload never changes.
std::vector<std::string> argsOf(const Config& cfg, const std::string& key,
                                const std::string& progressURL) {
  return buildCmdArgs(progressURL, cfg.VideoFilePath, cfg.Server, cfg.PrintReport, key);
}

// "1 added (****abcd, ****wxyz)": a count and, when it is not 0, the masked keys.
std::string counted(size_t n, const char* what, const std::vector<std::string>& labels) {
  std::string s = std::to_string(n) + " " + what;
  if (labels.empty()) return s;
  s += " (";
  for (size_t i = 0; i < labels.size(); ++i) s += (i ? ", " : "") + labels[i];
  return s + ")";
}

}  // namespace

RunningList startingList(const Config& cfg) {
  RunningList r;
  r.cfg = cfg;
  for (size_t i = 0; i < cfg.StreamKeys.size(); ++i) r.numbers.push_back(i + 1);
  r.nextNumber = cfg.StreamKeys.size() + 1;
  return r;
}

size_t ReloadPlan::added() const {
  return static_cast<size_t>(std::count(from.begin(), from.end(), std::nullopt));
}

size_t ReloadPlan::kept() const { return from.size() - added() - restarted.size(); }

Error checkReload(const Config& file) {
  if (file.StreamKeys.empty()) {
    return Error(
        "streamkeys is empty or missing; a reload never ends every stream (stop the program for "
        "that)");
  }
  return Error();
}

ReloadPlan planReload(const RunningList& running, const Config& file,
                      const std::string& progressURL) {
  ReloadPlan plan;
  const Config& was = running.cfg;
  Config next = file;
  // What the run set up at its start stays so: the endpoint's port is in every encoder's
  // arguments, the metrics listener and the stall timer were made (or not) for these values,
  // and whether the file is watched at all was settled then.
  auto waits = [&](const char* name, auto Config::*field) {
    if (next.*field == was.*field) return;
    plan.waiting.push_back(name);
    next.*field = was.*field;
  };
  waits("progress_port", &Config::ProgressPort);
  waits("stall_seconds", &Config::StallSeconds);
  waits("metrics_address", &Config::Metrics);
  waits("reload", &Config::Reload);

  // The running places of each key, in order, taken one by one by the new places of that key.
  std::unordered_map<std::string, std::vector<size_t>> placesOf;
  for (size_t p = was.StreamKeys.size(); p-- > 0;) placesOf[was.StreamKeys[p]].push_back(p);
  std::vector<bool> keptPlace(was.StreamKeys.size(), false);
  plan.next.nextNumber = running.nextNumber;
  for (size_t i = 0; i < next.StreamKeys.size(); ++i) {
    const std::string& key = next.StreamKeys[i];
    auto it = placesOf.find(key);
    if (it == placesOf.end() || it->second.empty()) {
      plan.from.push_back(std::nullopt);
      plan.next.numbers.push_back(plan.next.nextNumber++);
      continue;
    }
    size_t p = it->second.back();
    it->second.pop_back();
    keptPlace[p] = true;
    plan.from.push_back(p);
    plan.next.numbers.push_back(running.numbers[p]);
    if (argsOf(was, key, progressURL) != argsOf(next, key, progressURL))
      plan.restarted.push_back(i);
  }
  for (size_t p = 0; p < keptPlace.size(); ++p) {
    if (!keptPlace[p]) plan.removed.push_back(p);
  }
  plan.next.cfg = std::move(next);
  return plan;
}

std::string reloadLine(const RunningList& running, const ReloadPlan& plan) {
  const std::vector<std::string>& keys = plan.next.cfg.StreamKeys;
  std::vector<std::string> added, removed, restarted;
  for (size_t i = 0; i < plan.from.size(); ++i) {
    if (!plan.from[i]) added.push_back(keyLabel(keys[i]));
  }
  for (size_t p : plan.removed) removed.push_back(keyLabel(running.cfg.StreamKeys[p]));
  for (size_t i : plan.restarted) restarted.push_back(keyLabel(keys[i]));
  std::string line = "Reloaded config.yaml: " + counted(added.size(), "added", added) + ", " +
                     counted(removed.size(), "removed", removed) + ", " +
                     counted(restarted.size(), "restarted", restarted) + ", " +
                     std::to_string(plan.kept()) + " kept";
  if (!plan.waiting.empty()) {
    line += "; ";
    for (size_t i = 0; i < plan.waiting.size(); ++i) {
      line += (i == 0 ? "" : i + 1 == plan.waiting.size() ? " and " : ", ") + plan.waiting[i];
    }
    line += plan.waiting.size() == 1 ? " waits" : " wait";
    line += " for the next start";
  }
  return line;
}

std::string refusedLine(const std::string& why) {
  return "Error reading config file: " + why + "; not reloaded, the run goes on as it was";
}

Reloader::Reloader(std::string file, RunningList running, std::string progressURL, Hooks hooks)
    : file_(std::move(file)),
      running_(std::move(running)),
      progressURL_(std::move(progressURL)),
      hooks_(std::move(hooks)) {
  std::string text;
  Config cfg;
  if (!readWholeFile(file_, &text) && !parseConfig(text, &cfg) && cfg == running_.cfg) {
    lastText_ = std::move(text);
  }
}

void Reloader::reload(bool asked) {
  if (stopped_) return;
  std::string text;
  Error e = readWholeFile(file_, &text);
  if (!e) {
    if (!asked && lastText_ == text) return;
    lastText_ = text;
    Config file;
    e = parseConfig(text, &file);
    if (!e) e = checkReload(file);
    if (!e) {
      ReloadPlan plan = planReload(running_, file, progressURL_);
      hooks_.log(reloadLine(running_, plan));
      hooks_.apply(plan);
      running_ = plan.next;
      if (hooks_.counted) hooks_.counted(true);
      return;
    }
  } else {
    // Gone or unreadable for now (an editor's save between unlink and rename, a volume's swap):
    // whatever comes next is read again, even the same bytes as before.
    lastText_.reset();
  }
  hooks_.log(refusedLine(e.message()));
  if (hooks_.counted) hooks_.counted(false);
}
