// The quoting of command_line.h.
#include "command_line.h"

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled, and the
    // quote itself escaped.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the backslashes before it are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(std::string_view name, const std::vector<std::string>& args) {
  // The program name is read by other rules (up to the next quote or space, no escapes): a name
  // without quotes or spaces is read back as it is.
  std::string line(name);
  for (const std::string& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}
