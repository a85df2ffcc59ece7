#include "send_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kiln_send {
namespace {

// Seconds, a positive decimal number, to milliseconds (rounded up, so that a
// short time-out never becomes none).
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // A day is far beyond any sensible wait; the bound keeps the conversion exact.
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

}  // namespace

pictor_kiln::Result<SendOptions, std::string> parse_send_options(int argc, const char* const* argv) {
  SendOptions options;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options_ended || argument.empty() || argument[0] != '-') {
      options.requests.push_back({argument, i});
      continue;
    }
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (argument == "--") {
      options_ended = true;
    } else if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--worker") {
      auto path = value();
      if (!path || path->empty()) return pictor_kiln::Err{std::string("--worker needs a path")};
      options.worker = std::move(*path);
    } else if (argument == "--timeout") {
      auto text = value();
      if (!text) return pictor_kiln::Err{std::string("--timeout needs a number of seconds")};
      auto timeout = parse_seconds(*text);
      if (!timeout) {
        return pictor_kiln::Err{"--timeout: \"" + *text +
                         "\" is not a number of seconds above 0 (at most 86400)"};
      }
      options.timeout = *timeout;
    } else {
      return pictor_kiln::Err{"unknown option \"" + argument + "\""};
    }
  }
  return options;
}

const std::string_view kHelpText =
    R"help(Usage: kiln-send [--worker PATH] [--timeout SECONDS] [--] [JSON...]

Starts a pictor-kiln worker, sends it one request per JSON object and prints
each reply as one line of JSON on standard output. The worker's log lines are
passed through to standard error as they come. At the end the worker's input
is closed and its end is checked: it must write its destructor line, report
"Error: IO(Kind(UnexpectedEof))" as its last log line and exit with status 1.

Requests are pictor_kiln.Request messages in the protobuf JSON mapping. Field
names may be written as in the schema (flip_mode, insets_top) or in
lowerCamelCase (flipMode); unknown fields are refused. Replies are printed with
every field shown, named as in the schema.

Where requests come from:
  arguments    one JSON object per argument. Every argument is checked before
               the worker is started: if one is bad, nothing is sent at all.
  stdin        without request arguments, one JSON object per line; blank lines
               are skipped. Each line is checked when it is read, before it is
               sent: a bad line is not sent, nothing after it is read, and the
               worker is ended as usual after answering the lines before it.

Options:
  --worker PATH      the worker executable (default: pictor-kiln in the
                     directory of kiln-send, else the installed worker in
                     ../lib/pictor-kiln/)
  --timeout SECONDS  how long to wait for the worker's first line, for each
                     reply, and for the worker to end (default: 10). A worker
                     that takes longer is killed.
  -h, --help         show this text
  --                 end of options: every later argument is a request

Exit status:
  0  every request was answered and the worker ended as expected
  1  the worker failed: it could not be started, ended or stopped before
     answering, did not answer in time, or did not end as expected
  2  bad usage or a bad request (the message names its argument or line)

Examples:
  kiln-send '{"url": "file:///photos/cat.jpg"}'
  kiln-send '{"url": "a.png", "transformation": {"effects": [{}, {}],
             "rotation": 90, "insets_top": 0.25, "flip_mode": -1}}' '{}'
  printf '%s\n' '{"url": "caf\u00e9 \"1\".png"}' '{"url": "b.png"}' | kiln-send
  kiln-send --worker build/bin/pictor-kiln --timeout 2.5 '{"url": "x"}'
)help";

}  // namespace kiln_send
