// The stream worker: builds the encoder's arguments, starts "ffmpeg" and judges its end.
#include "stream.h"

#include <cstdlib>

#include "monitor.h"
#include "multistream.h"
#include "progress.h"
#include "subprocess.h"

std::vector<std::string> buildCmdArgs(const std::string& progressURL,
                                      const std::string& videoFilePath,
                                      const std::string& rtmpServer, bool printReport,
                                      const std::string& streamKey) {
  std::vector<std::string> args = {
      "-re",
      "-progress",
      // Escaped, unlike the output address: the endpoint decodes the query, and a raw "&", "+",
      // "%" or "#" in a key (as in "key?a=1&b=2") would give back another key, whose records the
      // display drops. A space would break the encoder's request line.
      progressURL + "?stream_key=" + queryEscape(streamKey),
      "-loglevel",
      "info",
      "-stats",
      "-stream_loop",
      "-1",
      "-i",
      videoFilePath,
      "-c:v",
      "h264_nvenc",
      "-preset",
      "p4",
      "-tune",
      "ull",
      "-b_ref_mode",
      "0",
      "-b:v",
      "8000k",
      "-maxrate",
      "8000k",
      "-minrate",
      "8000k",
      "-bufsize",
      "8000k",
      "-bf",
      "0",
      "-pix_fmt",
      "yuv420p",
      "-g",
      "1",
      "-s",
      "1280x800",
      "-c:a",
      "aac",
      "-b:a",
      "160k",
      "-ar",
      "48000",
      "-threads",
      "0",
      "-f",
      "flv",
      rtmpServer + "/" + streamKey,
  };
  if (printReport) args.insert(args.begin() + 3, "-report");
  return args;
}

std::vector<std::string> encoderEnv(bool printReport, bool userSetFFREPORT, size_t position) {
  if (!printReport || userSetFFREPORT) return {};
  // Named by position, never by key: the key is a secret and file names are seen by all.
  return {"FFREPORT=file=ffmpeg-%t-stream" + std::to_string(position) + ".log"};
}

void stream(boost::asio::io_context& loop, const RunSettings& run, const std::string& streamKey,
            size_t position, std::function<void()> ended) {
  std::vector<std::string> cmdArgs =
      buildCmdArgs(run.progressURL, run.videoFilePath, run.rtmpServer, run.printReport, streamKey);
  std::vector<std::string> env =
      encoderEnv(run.printReport, std::getenv("FFREPORT") != nullptr, position);
  Child child;
  if (Error e = startChild("ffmpeg", cmdArgs, env, &child))
    fatal("Failed to start ffmpeg for stream key " + keyLabel(streamKey) + ": " + e.message());
  if (run.monitor) run.monitor->encoderStarted(position - 1);
  Error waiting =
      waitChildOn(loop, std::move(child),
                  [label = keyLabel(streamKey), ended = std::move(ended), monitor = run.monitor,
                   place = position - 1](const Error& e) {
                    if (e) fatal("FFmpeg error for stream key " + label + ": " + e.message());
                    if (monitor) monitor->encoderEnded(place);
                    ended();
                  });
  if (waiting)
    fatal("Failed to start ffmpeg for stream key " + keyLabel(streamKey) + ": " +
          waiting.message());
}
