// The encoder's arguments and environment.
#include "stream.h"

#include "multistream.h"
#include "progress.h"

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

std::vector<std::string> encoderEnv(bool printReport, bool userSetFFREPORT, size_t number) {
  if (!printReport || userSetFFREPORT) return {};
  // Named by number, never by key: the key is a secret and file names are seen by all.
  return {"FFREPORT=file=ffmpeg-%t-stream" + std::to_string(number) + ".log"};
}
