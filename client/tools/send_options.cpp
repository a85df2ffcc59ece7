/*
 * Turns kiln-send's arguments into SendOptions in one pass over argv from index 1. A bare "-" asks
 * for standard input, and an argument that does not start with '-' (or any argument after "--") is
 * a request. Every other argument is an option, whose value comes after "=" in the same argument
 * (or straight after -j) or is the next argument. Three helpers check seconds, bounded whole
 * numbers and sizes with a K, M or G suffix. The first bad option returns its error at once;
 * options that cannot go together are checked only after the loop, so their order does not matter.
 */
#include "send_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "command_words.hpp"

namespace kiln::send {
namespace {

// Seconds, a positive decimal number, to milliseconds (rounded up, so that a
// short time-out never becomes none).
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // errno is cleared first because strtod sets it only on overflow or underflow, never on success,
  // so an earlier failure elsewhere would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  // `end` points just past the last character parsed, so the check below refuses trailing text
  // such as "2s"; !isfinite refuses "inf" and "nan", which strtod accepts.
  const double seconds = std::strtod(text.c_str(), &end);
  // A day is far beyond any sensible wait; the bound keeps the conversion exact.
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    return std::nullopt;
  }
  // Rounding up keeps tiny values nonzero: "0.0001" gives 0.1 ms and becomes 1 ms, while "2.5"
  // gives 2500 ms. The 86400 bound keeps the product at most 86,400,000, well inside long long.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// A whole number from `low` to `high`.
std::optional<long> parse_count(const std::string& text, long low, long high) {
  // Only digits pass, so a sign, blanks or "0x" are refused even though strtol would take them;
  // strtol's end pointer is not checked, so this test is what refuses trailing text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // errno is ERANGE when the digits do not fit a long; otherwise the bounds decide, so "1001" with
  // a high of 1000 fails.
  if (errno != 0 || value < low || value > high) return std::nullopt;
  return value;
}

// A size in bytes: a whole number, or one followed by K, M or G (KiB, MiB,
// GiB), above 0 and below 2^62.
std::optional<std::uint64_t> parse_size(std::string text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    // The suffix is case-insensitive and only one letter is looked at; anything else leaves unit
    // at 1 and stays in the text, where the digit check below refuses it.
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
    // "512M" leaves "512" with unit 2^20; a lone "K" becomes empty and is refused below.
    if (unit != 1) text.pop_back();
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long count = std::strtoull(text.c_str(), nullptr, 10);
  // Comparing count with 2^62 / unit keeps count * unit below 2^62 without overflowing: with G the
  // largest count is 2^32 - 1. "512M" gives 512 * 1048576 = 536870912 bytes; zero is refused.
  if (errno != 0 || count == 0 || count >= (std::uint64_t{1} << 62) / unit) return std::nullopt;
  return static_cast<std::uint64_t>(count) * unit;
}

}  // namespace

pictor_kiln::Result<SendOptions, std::string> parse_send_options(int argc,
                                                                 const char* const* argv) {
  SendOptions options;
  // After "--" every argument is a request, "-" included.
  bool options_ended = false;
  bool from_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // A "-" before "--" only marks standard input; it never joins the requests.
    if (argument == "-" && !options_ended) {
      from_stdin = true;
      continue;
    }
    // An empty argument, or one not starting with '-', such as a JSON object, is a request.
    if (options_ended || argument.empty() || argument[0] != '-') {
      options.requests.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    // The option's name, and its value when it came in the same argument.
    std::string name = argument;
    std::optional<std::string> attached;
    // Only long options are split at '=': "--confine=strict" gives the name "--confine" and the
    // value "strict". Short options other than -j never carry a value, so "-q4" stays whole and is
    // refused as unknown.
    if (argument.starts_with("--")) {
      if (const auto equals = argument.find('='); equals != std::string::npos) {
        name = argument.substr(0, equals);
        attached = argument.substr(equals + 1);
      }
    } else if (argument.starts_with("-j") && argument.size() > 2) {
      name = "-j";
      attached = argument.substr(2);
    }
    // Taking the next argument advances i, so the loop does not read it again as a request. It is
    // taken even when it starts with '-': "--workers --quiet" hands "--quiet" to parse_count,
    // which refuses it.
    const auto value = [&]() -> std::optional<std::string> {
      if (attached) return attached;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // A flag never takes the next argument, but one written with "=" (such as "--quiet=1") is
    // refused; the message is returned after the branch, at the end of this iteration.
    const auto flag = [&](bool& field) -> std::optional<std::string> {
      if (attached) return name + " takes no value";
      field = true;
      return std::nullopt;
    };
    std::optional<std::string> refused;
    if (name == "-h" || name == "--help") {
      refused = flag(options.help);
    } else if (name == "--version") {
      refused = flag(options.version);
    } else if (name == "-q" || name == "--quiet") {
      refused = flag(options.quiet);
    } else if (name == "--fail-fast") {
      refused = flag(options.fail_fast);
    } else if (name == "--stats") {
      refused = flag(options.stats);
    } else if (name == "--progress" || name == "--no-progress") {
      // `shown` only lets flag() check that no value was attached; the later of --progress and
      // --no-progress wins.
      bool shown = false;
      refused = flag(shown);
      options.progress = name == "--progress";
    } else if (name == "--workers" || name == "-j" || name == "--retries" ||
               name == "--pipeline-depth") {
      const bool retries = name == "--retries";
      const long low = retries ? 0 : 1;
      // Ranges: --retries 0 to 1000, --pipeline-depth 1 to 100, --workers and -j 1 to 1000. A
      // repeated option overwrites the earlier value.
      const long high = name == "--pipeline-depth" ? 100 : 1000;
      auto text = value();
      const auto count = text ? parse_count(*text, low, high) : std::nullopt;
      if (!count) {
        return pictor_kiln::Err{name + " needs a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high)};
      }
      if (retries) {
        options.retries = static_cast<int>(*count);
      } else if (name == "--pipeline-depth") {
        options.pipeline_depth = static_cast<std::size_t>(*count);
      } else {
        options.workers = static_cast<std::size_t>(*count);
      }
    } else if (name == "--max-requests-per-worker") {
      auto text = value();
      // A missing value and a bad one get the same message.
      const auto count = text ? parse_count(*text, 1, 1'000'000'000) : std::nullopt;
      if (!count) return pictor_kiln::Err{name + " needs a whole number from 1 to 1000000000"};
      options.max_requests_per_worker = static_cast<std::uint64_t>(*count);
    } else if (name == "--idle-timeout") {
      auto text = value();
      const auto idle = text ? parse_seconds(*text) : std::nullopt;
      if (!idle) {
        return pictor_kiln::Err{name + " needs a number of seconds above 0 (at most 86400)"};
      }
      options.idle_timeout = *idle;
    } else if (name == "--confine") {
      using Mode = pictor_kiln::Confinement::Mode;
      // --confine reads only an attached value: "--confine strict" sets strict and leaves "strict"
      // to be read as a request argument. Without "=" the mode is strict.
      if (!attached || *attached == "strict") {
        options.confinement.mode = Mode::Strict;
      } else if (*attached == "best-effort") {
        options.confinement.mode = Mode::BestEffort;
      } else {
        return pictor_kiln::Err{"--confine: \"" + *attached +
                                "\" is neither strict nor best-effort"};
      }
    } else if (name == "--allow-read") {
      auto path = value();
      // An empty path, as from "--allow-read=", is refused; each occurrence adds one more path.
      if (!path || path->empty()) {
        return pictor_kiln::Err{std::string("--allow-read needs a path")};
      }
      options.confinement.allow_read.push_back(std::move(*path));
    } else if (name == "--memory-limit" || name == "--max-file-size" ||
               name == "--max-worker-memory") {
      auto text = value();
      const auto size = text ? parse_size(*text) : std::nullopt;
      if (!size) {
        return pictor_kiln::Err{name + " needs a size in bytes, or with K, M or G (such as 512M)"};
      }
      // One parser serves three sizes; the conditional expression below picks which confinement
      // field is assigned.
      if (name == "--max-worker-memory") {
        options.max_worker_memory = *size;
      } else {
        (name == "--memory-limit" ? options.confinement.memory_limit
                                  : options.confinement.max_file_size) = *size;
      }
    } else if (name == "--max-open-files" || name == "--max-processes") {
      auto text = value();
      // Both limits share the range 1 to 1000000 and go into the confinement settings.
      const auto count = text ? parse_count(*text, 1, 1'000'000) : std::nullopt;
      if (!count) return pictor_kiln::Err{name + " needs a whole number from 1 to 1000000"};
      (name == "--max-open-files" ? options.confinement.max_open_files
                                  : options.confinement.max_processes) =
          static_cast<std::uint64_t>(*count);
    } else if (name == "--worker") {
      auto path = value();
      // A later --worker replaces an earlier one.
      if (!path || path->empty()) return pictor_kiln::Err{std::string("--worker needs a path")};
      options.worker = std::move(*path);
    } else if (name == "--command") {
      auto line = value();
      if (!line) return pictor_kiln::Err{std::string("--command needs a command line")};
      // The whole value is split into words by split_command, and its error is passed on along
      // with the line as written.
      auto words = split_command(*line);
      if (!words) return pictor_kiln::Err{"--command \"" + *line + "\": " + words.error()};
      options.command = std::move(words).value();
    } else if (name == "--timeout") {
      auto text = value();
      // A missing value and an unreadable one get different messages, and the latter quotes the
      // text.
      if (!text) return pictor_kiln::Err{std::string("--timeout needs a number of seconds")};
      auto timeout = parse_seconds(*text);
      if (!timeout) {
        return pictor_kiln::Err{"--timeout: \"" + *text +
                                "\" is not a number of seconds above 0 (at most 86400)"};
      }
      options.timeout = *timeout;
    } else {
      // Grouped short options such as "-qj4" land here as one unknown name.
      return pictor_kiln::Err{"unknown option \"" + name + "\""};
    }
    // Only the flag branches set `refused`.
    if (refused) return pictor_kiln::Err{std::move(*refused)};
  }
  // Both are checked after the loop, so they are refused whichever came first.
  if (options.worker && !options.command.empty()) {
    return pictor_kiln::Err{std::string("--worker and --command cannot go together")};
  }
  // A "-" with no request arguments changes nothing, as empty requests already mean standard
  // input.
  if (from_stdin && !options.requests.empty()) {
    return pictor_kiln::Err{
        std::string("\"-\" (read standard input) cannot go with request arguments")};
  }
  return options;
}

// The raw string, delimited by "help", keeps its quotes and backslashes as written, so the
// examples print exactly as shown.
const std::string_view kHelpText =
    R"help(Usage: kiln-send [OPTION...] [--] [REQUEST_JSON... | -]

Starts a pool of pictor-kiln workers, sends them one request per JSON object
and prints each reply as one line of JSON on standard output, in the order of
the requests. The workers' log lines are passed through to standard error,
whole lines from several workers mixed; a line longer than 64 KiB is cut to
its first 64 KiB and " [... N bytes cut]". On a terminal, standard error also
shows a progress line (done, of how many when the requests are arguments,
failed, requests per second, time elapsed). At the end the workers' input is
closed and they end; the line each worker writes then to say that its input
ended (Error: IO(Kind(UnexpectedEof))) is not shown, nor is the one a
recycled worker writes. No worker is started
before the first request.

Requests are pictor_kiln.proto.Request messages in the protobuf JSON mapping. Field
names may be written as in the schema (flip_mode, insets_top) or in
lowerCamelCase (flipMode); unknown fields are refused, and so is what is not
strict JSON (single quotes, unquoted names, trailing commas). Replies are
printed with every field shown, named as in the schema.

Where requests come from:
  arguments    one JSON object per argument. Every argument is checked before
               any worker is started: if one is bad, nothing is sent at all.
               They are sent as the workers take them, as lines are.
  stdin        without request arguments, or with "-": one JSON object per line;
               blank lines are skipped. Lines are read as the workers take
               them: no more are sent ahead than the workers hold (workers x
               pipeline depth) and four more each, so generated input
               streams through and no request waits long in the queue.
               Each line is checked when it is read; a bad line is not sent.

A request that fails (its worker could not be started, died, answered garbage
or did not answer in time, and so did the retries) or a line that is not a
request gets one line in its place among the replies, a JSON error object:
  {"error":{"request":3,"line":5,"kind":"Exited","message":"...","signal":9}}
"request" is its position among the requests, "line" its line of standard
input; "kind" is InvalidRequest for a bad line, else how the worker failed
(StartFailed, Exited, TimedOut, Protocol, ...); "exit_status" or "signal" says
how the worker ended, "log" holds its last log lines (at most 10, and at
most 256 KiB in all). The same is said on standard error, and the run goes on.

Options:
  --worker PATH      the worker executable (default: pictor-kiln in the
                     directory of kiln-send, else the installed worker in
                     ../lib/pictor-kiln/)
  --command 'PROGRAM ARG...'
                     start each worker with this command line instead, such
                     as 'ssh -T render1 /usr/lib/pictor-kiln/pictor-kiln'.
                     It is split into words without a shell: blanks separate
                     words; '...' keeps its inside as it is; "..." too, but
                     for \" and \\; elsewhere \ keeps the next character as it
                     is. No variables, globs, ~, redirections or pipes (for
                     those, --command 'sh -c "..."'). A PROGRAM without a /
                     is looked up in PATH.
  -j, --workers N    how many workers to run (default: one per processor this
                     process may use, as its affinity mask and cgroup CPU
                     quota allow, and no more than there are request
                     arguments). Each costs
                     kiln-send up to 10 open files, besides 16 of its own:
                     more than the limit of open files (ulimit -n) allows is
                     refused.
  --pipeline-depth N
                     how many requests one worker holds at once, so that it
                     reads the next while it renders (default: 2)
  --timeout SECONDS  how long a worker may work on each request, from the
                     moment it turns to it (time waiting for a worker does
                     not count), and how long a worker may take to start
                     (default: 10). A worker that works on a request longer
                     is killed with everything it started.
  --retries N        how many times a request whose worker died or misbehaved
                     is tried again on a fresh worker (default: 1)
  --max-requests-per-worker N
                     replace each worker after N replies: it takes no more
                     requests, ends once it has answered what it holds, and
                     a fresh one takes its place (default: never)
  --idle-timeout SECONDS
                     end a worker that has had nothing to do for this long;
                     a fresh one starts when there is work again (default:
                     never)
  --max-worker-memory SIZE
                     replace a worker whose resident size, read after
                     replies, is above SIZE bytes (K, M or G for KiB, MiB,
                     GiB: 512M); Linux and Windows (default: no limit)
  -q, --quiet        drop the workers' log lines
  --progress, --no-progress
                     show the progress line on standard error, or not
                     (default: only when standard error is a terminal)
  --stats            at the end, write the pool's statistics to standard error
                     as one line of JSON: queued, held, answered, failed (by
                     kind), retried, workers_started, workers_restarted,
                     workers_alive, workers_recycled (replaced by the three
                     options above, never counted as restarts),
                     confinement_skipped (the layers --confine=best-effort
                     went without, by name), queue_wait and service_time
                     (p50_us, p90_us, p99_us, samples), elapsed_seconds and
                     requests_per_second (answered)
  --fail-fast        the first request that fails, or the first bad line, ends
                     the run: the replies before it are printed, then a
                     message on standard error, and nothing after it is sent
  --confine[=strict|best-effort]
                     confine each worker (Linux): no network, no file but
                     its own folder, the system's libraries, the --allow-read
                     folders and a private temporary folder (its TMPDIR,
                     removed after it), no signal or trace reaching other
                     processes, no capabilities, and a system call filter.
                     strict (the default) fails the starts when a layer is
                     not available here, naming it; best-effort starts the
                     workers with what there is and logs what was skipped
                     (and --stats lists it).
                     See docs/confinement.md.
  --allow-read PATH  let confined workers read PATH and beneath (the folders
                     the requests' inputs are in); may be given again
  --memory-limit SIZE
                     each worker's address space (RLIMIT_AS), in bytes or
                     with K, M or G (512M); a worker that dies under it says
                     so in its error
  --max-open-files N each worker's open files (RLIMIT_NOFILE)
  --max-file-size SIZE
                     the largest file a worker may write (RLIMIT_FSIZE)
  --max-processes N  processes and threads of a worker (RLIMIT_NPROC): when
                     confined and not root, of the worker and what it starts;
                     else of its whole user. Not enforced for root: with
                     --confine=strict a start by root fails.
                     The limits apply with or without --confine.
  --version          print the version and exit
  -h, --help         show this text
  --                 end of options: every later argument is a request

An option's value is the next argument, or follows "=" in the same one
(--workers=4, --command='...'); -j's may follow it directly (-j4).

SIGTERM, SIGINT (Ctrl-C) and SIGHUP stop kiln-send: it reads no more input,
kills every worker with everything it started, and exits with 128 + the
signal's number. One it was started ignoring (as under nohup) stays ignored.
A worker also dies when kiln-send is killed outright.

Exit status:
  0  every request was answered
  1  some requests failed (each has its error object)
  2  bad usage, a bad request argument, or with --fail-fast a bad line
  3  no worker could be started: the worker is not there, or every request
     sent failed with StartFailed or BadGreeting and none was answered
  4  the replies could not be written (standard output closed, full, or
     over the limit of file size, ulimit -f)
  128+N  stopped by signal N

Examples:
  kiln-send '{"url": "file:///photos/cat.jpg"}'
  kiln-send '{"url": "a.png", "transformation": {"effects": [{}, {}],
             "rotation": 90, "insets_top": 0.25, "flip_mode": -1}}' '{}'
  printf '%s\n' '{"url": "caf\u00e9 \"1\".png"}' '{"url": "b.png"}' | kiln-send
  seq 1000 | sed 's/.*/{"url": "file:\/\/\/photos\/&.jpg"}/' | kiln-send -j 4
  kiln-send --worker build/bin/pictor-kiln --timeout 2.5 '{"url": "x"}'
  kiln-send -j 8 --command 'ssh -T render1 /usr/lib/pictor-kiln/pictor-kiln' \
      < requests
)help";

}  // namespace kiln::send
