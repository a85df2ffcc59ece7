// kiln-send's command line: every spelling of each option, and the message
// for a bad value.
#include "send_options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_words.hpp"

namespace {

using kiln::send::parse_send_options;
using kiln::send::SendOptions;
using kiln::send::split_command;

// Builds a C-style argv with "kiln-send" in front. For example, {"-j5"} becomes argc 2 and
// {"kiln-send", "-j5"}. The pointers stay valid because the by-value `arguments` lives until
// parsing returns.
pictor_kiln::Result<SendOptions, std::string> parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "kiln-send");
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return parse_send_options(static_cast<int>(pointers.size()), pointers.data());
}

// Each case parses one argument list and checks only the field it sets, through a predicate.
// SCOPED_TRACE labels any failure with the arguments.
TEST(SendOptions, EveryOptionTakesItsValueInEitherSpelling) {
  struct Case {
    std::vector<std::string> arguments;
    std::function<bool(const SendOptions&)> holds;
  };
  // Returns a predicate bound to n, so cases for both spellings share one check.
  const auto workers_are = [](std::size_t n) {
    return [n](const SendOptions& o) { return o.workers == n; };
  };
  // "--timeout=2.5" is 2500 ms, and "0.0001" seconds comes out as 1 ms, not 0. With no arguments,
  // progress is off and the pipeline depth is 2. Size suffixes count in powers of 1024 in either
  // case, so "512M" is 512 << 20 and "2g" is 2 << 30, while a bare number is bytes.
  const Case cases[] = {
      {{"--workers", "3"}, workers_are(3)},
      {{"--workers=3"}, workers_are(3)},
      {{"-j", "5"}, workers_are(5)},
      {{"-j5"}, workers_are(5)},
      {{"--retries=0"}, [](const SendOptions& o) { return o.retries == 0; }},
      {{"--retries", "7"}, [](const SendOptions& o) { return o.retries == 7; }},
      {{"--pipeline-depth", "4"}, [](const SendOptions& o) { return o.pipeline_depth == 4; }},
      {{"--pipeline-depth=1"}, [](const SendOptions& o) { return o.pipeline_depth == 1; }},
      {{"--timeout=2.5"},
       [](const SendOptions& o) { return o.timeout == std::chrono::milliseconds(2500); }},
      {{"--timeout", "0.0001"},
       [](const SendOptions& o) { return o.timeout == std::chrono::milliseconds(1); }},
      {{"--worker=/opt/w"}, [](const SendOptions& o) { return o.worker == "/opt/w"; }},
      {{"--worker", "/opt/w=x"}, [](const SendOptions& o) { return o.worker == "/opt/w=x"; }},
      {{"--command=ssh -T render1 /usr/lib/pictor-kiln/pictor-kiln"},
       [](const SendOptions& o) {
         // The --command value is split into words by split_command, not run through a shell.
         return o.command == std::vector<std::string>{"ssh", "-T", "render1",
                                                      "/usr/lib/pictor-kiln/pictor-kiln"};
       }},
      {{"--command", "env A=1 w"},
       [](const SendOptions& o) {
         // A word holding '=' stays whole, just as "/opt/w=x", given as a separate value to
         // --worker, keeps its '='.
         return o.command == std::vector<std::string>{"env", "A=1", "w"};
       }},
      {{}, [](const SendOptions& o) { return !o.progress && o.pipeline_depth == 2; }},
      {{"--progress"}, [](const SendOptions& o) { return o.progress == true; }},
      {{"--stats"}, [](const SendOptions& o) { return o.stats; }},
      {{"--max-requests-per-worker", "500"},
       [](const SendOptions& o) { return o.max_requests_per_worker == 500; }},
      {{"--idle-timeout=1.5"},
       [](const SendOptions& o) { return o.idle_timeout == std::chrono::milliseconds(1500); }},
      {{"--max-worker-memory", "512M"},
       [](const SendOptions& o) { return o.max_worker_memory == std::uint64_t{512} << 20; }},
      {{"--max-worker-memory=2g"},
       [](const SendOptions& o) { return o.max_worker_memory == std::uint64_t{2} << 30; }},
      {{"--max-worker-memory=4096"},
       [](const SendOptions& o) { return o.max_worker_memory == 4096; }},
      {{"--quiet", "--no-progress"},
       [](const SendOptions& o) { return o.progress == false && o.quiet; }},
      {{"-q", "--progress"}, [](const SendOptions& o) { return o.progress == true && o.quiet; }},
      {{"--confine"},
       [](const SendOptions& o) {
         // --confine without a value means strict.
         return o.confinement.mode == pictor_kiln::Confinement::Mode::Strict;
       }},
      {{"--confine=best-effort", "--allow-read", "/srv/a", "--allow-read=/srv/b"},
       [](const SendOptions& o) {
         // --allow-read may repeat in either spelling; the paths are kept in the order given.
         return o.confinement.mode == pictor_kiln::Confinement::Mode::BestEffort &&
                o.confinement.allow_read == std::vector<std::string>{"/srv/a", "/srv/b"};
       }},
      {{"--memory-limit=512M", "--max-file-size", "3k", "--max-open-files=64", "--max-processes",
        "8"},
       [](const SendOptions& o) {
         // Limits alone leave confinement Off; "3k" is 3 << 10, that is 3072 bytes.
         return o.confinement.memory_limit == 512u << 20 &&
                o.confinement.max_file_size == 3u << 10 && o.confinement.max_open_files == 64 &&
                o.confinement.max_processes == 8 &&
                o.confinement.mode == pictor_kiln::Confinement::Mode::Off;
       }},
      {{"--memory-limit", "2G"},
       [](const SendOptions& o) { return o.confinement.memory_limit == std::uint64_t{2} << 30; }},
      // After "--", what looks like an option is a request.
      {{"--", "--workers=3"},
       [](const SendOptions& o) {
         // The "--" itself is not kept, and workers stays 0 when no worker count is given.
         return o.workers == 0 && o.requests == std::vector<std::string>{"--workers=3"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(c.holds(parsed.value()));
  }
}

// Each case must fail with exactly this message, which names the option as it was spelled. For
// example, "-j1001" names -j, not --workers, for being above 1000.
TEST(SendOptions, BadValueIsRefusedNamingTheOption) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // A missing value and an empty value after '=' get the same message as an out-of-range one.
  // Flags refuse any "=value", "12T" fails because only K, M and G are suffixes, and --worker with
  // --command is refused together.
  const Case cases[] = {
      {{"--workers=0"}, "--workers needs a whole number from 1 to 1000"},
      {{"--workers"}, "--workers needs a whole number from 1 to 1000"},
      {{"--workers="}, "--workers needs a whole number from 1 to 1000"},
      {{"-j", "x"}, "-j needs a whole number from 1 to 1000"},
      {{"-j1001"}, "-j needs a whole number from 1 to 1000"},
      {{"--retries=-1"}, "--retries needs a whole number from 0 to 1000"},
      {{"--pipeline-depth", "0"}, "--pipeline-depth needs a whole number from 1 to 100"},
      {{"--pipeline-depth=101"}, "--pipeline-depth needs a whole number from 1 to 100"},
      {{"--timeout=0"}, "--timeout: \"0\" is not a number of seconds above 0 (at most 86400)"},
      {{"--timeout"}, "--timeout needs a number of seconds"},
      {{"--worker="}, "--worker needs a path"},
      {{"--command"}, "--command needs a command line"},
      {{"--command", "  "}, "--command \"  \": no program named"},
      {{"--command=ssh 'render1"}, "--command \"ssh 'render1\": a single quote that is not closed"},
      {{"--worker", "w", "--command", "c"}, "--worker and --command cannot go together"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--progress=1"}, "--progress takes no value"},
      {{"--stats=yes"}, "--stats takes no value"},
      {{"--confine=loose"}, "--confine: \"loose\" is neither strict nor best-effort"},
      {{"--allow-read"}, "--allow-read needs a path"},
      {{"--memory-limit=12T"},
       "--memory-limit needs a size in bytes, or with K, M or G (such as 512M)"},
      {{"--memory-limit", "0"},
       "--memory-limit needs a size in bytes, or with K, M or G (such as 512M)"},
      {{"--max-file-size=M"},
       "--max-file-size needs a size in bytes, or with K, M or G (such as 512M)"},
      {{"--max-open-files=0"}, "--max-open-files needs a whole number from 1 to 1000000"},
      {{"--max-processes"}, "--max-processes needs a whole number from 1 to 1000000"},
      {{"--colour=red"}, "unknown option \"--colour\""},
      {{"--max-requests-per-worker=0"},
       "--max-requests-per-worker needs a whole number from 1 to 1000000000"},
      {{"--idle-timeout", "-2"},
       "--idle-timeout needs a number of seconds above 0 (at most 86400)"},
      {{"--max-worker-memory=12T"},
       "--max-worker-memory needs a size in bytes, or with K, M or G (such as 512M)"},
      {{"--max-worker-memory"},
       "--max-worker-memory needs a size in bytes, or with K, M or G (such as 512M)"},
      {{"-x"}, "unknown option \"-x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto parsed = parse(c.arguments);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
}

// Single quotes take everything literally. Inside double quotes a backslash escapes only '"' or
// '\\', so "h\i" keeps it, while a bare backslash escapes the next character. Adjacent quoted
// parts join into one word, and $, ~, *, | and > stay plain text.
TEST(CommandWords, SplitsAsAShellWouldWithoutExpandingAnything) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ssh -T render1 /usr/lib/pictor-kiln/pictor-kiln",
       {"ssh", "-T", "render1", "/usr/lib/pictor-kiln/pictor-kiln"}},
      {"  a\tb \n c  ", {"a", "b", "c"}},
      {"sh -c 'exec \"$W\" --x'", {"sh", "-c", "exec \"$W\" --x"}},
      {R"(a "b c" "d\"e" "f\\g" "h\i")", {"a", "b c", "d\"e", "f\\g", "h\\i"}},
      {R"(a\ b \'c\' d\\e)", {"a b", "'c'", "d\\e"}},
      {R"('' "" x''y"z"w)", {"", "", "xyzw"}},
      {"'it''s' $HOME ~ * a|b >f", {"its", "$HOME", "~", "*", "a|b", ">f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto words = split_command(c.line);
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(words.value(), c.words);
  }
  // A line with no words fails, as do an unclosed quote and a trailing backslash. In "a \"b\\\""
  // the escaped quote leaves the double quote open.
  for (const std::string bad : {"", " ", "a 'b", "a \"b", "a \"b\\\"", "a\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_command(bad));
  }
}

}  // namespace
