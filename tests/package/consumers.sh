# The checks both package tests make of an installed tree, as a parent uses
# it. Sourced, not run:  source "$here/consumers.sh"
# A failed check is counted and the others still run, so that one run shows
# every fault; `finish_checks` then ends the script with the verdict.

checks_failed=0

fail() {
  echo "FAIL: $*"
  checks_failed=$((checks_failed + 1))
}

finish_checks() {
  if ((checks_failed > 0)); then
    echo "$checks_failed check(s) failed"
    exit 1
  fi
  echo "$1"
}

# What the consumer prints after one exchange with a worker.
expected_reply='reply: a report with an item'

# No libprotobuf in a link line, nor in what a program loads.
check_no_protobuf() {
  local what="$1" program="$2" link_line="$3"
  if grep -q protobuf <<<"$link_line"; then
    fail "$what links libprotobuf: $link_line"
  fi
  if ldd "$program" | grep -q protobuf; then
    fail "$what loads libprotobuf: $(ldd "$program" | grep protobuf | tr -s ' \t' ' ')"
  fi
}

# Runs a built consumer every way: with the worker its build was given, with
# the library's default worker moved by PICTOR_KILN_WORKER, and asks what
# the default is when nothing moves it.
check_consumer_runs() {
  local what="$1" program="$2" std="$3" worker="$4" default_worker="$5"
  local reply
  reply="$("$program" 2>&1)" || true
  [[ "$reply" == "$expected_reply" ]] || fail "$what with its worker: $reply"
  reply="$(PICTOR_KILN_WORKER="$worker" "$program" default 2>&1)" || true
  [[ "$reply" == "$expected_reply" ]] ||
    fail "$what with the default worker, PICTOR_KILN_WORKER=$worker: $reply"
  local where
  where="$(env -u PICTOR_KILN_WORKER "$program" where)"
  [[ "$where" == "$default_worker"$'\n'"C++ $std"* ]] ||
    fail "$what: the default worker and standard are $(tr '\n' ' ' <<<"$where"), not $default_worker and C++ $std"
}

# build_consumers <work-dir> <cmake-prefix> <worker> <default-worker> <pkg-config arguments...>
# Builds the consumer with find_package() from <cmake-prefix> and with what
# `pkg-config <arguments> pictor-kiln-client` gives, for C++17 and C++20,
# each with warnings as errors, and checks each of them.
build_consumers() {
  local work="$1" cmake_prefix="$2" worker="$3" default_worker="$4"
  shift 4
  local pkg_config=(pkg-config "$@")
  local consumer_source="$here/consumer"
  local std long_std dir
  for std in 17 20; do
    long_std=$([[ $std == 17 ]] && echo 201703 || echo 202002)
    dir="$work/consumer-cmake-$std"
    if ! cmake -S "$consumer_source" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$cmake_prefix" \
      -DKILN_CONSUMER_STANDARD="$std" >"$dir.configure.log" 2>&1; then
      fail "find_package() consumer, C++$std, does not configure:"$'\n'"$(cat "$dir.configure.log")"
    elif ! cmake --build "$dir" --verbose >"$dir.build.log" 2>&1; then
      fail "find_package() consumer, C++$std, does not build:"$'\n'"$(tail -30 "$dir.build.log")"
    else
      grep -q -- "-std=c++$std" "$dir.build.log" || fail "find_package() consumer not built as C++$std"
      check_no_protobuf "find_package() consumer, C++$std" "$dir/kiln_consumer" \
        "$(grep -- '-o kiln_consumer ' "$dir.build.log")"
      check_consumer_runs "find_package() consumer, C++$std" "$dir/kiln_consumer" "$long_std" \
        "$worker" "$default_worker"
    fi

    local flags pc_worker program="$work/consumer-pkg-config-$std"
    if ! flags="$("${pkg_config[@]}" --cflags --libs pictor-kiln-client 2>&1)"; then
      fail "pkg-config: $flags"
      continue
    fi
    pc_worker="$("${pkg_config[@]}" --variable=worker pictor-kiln-client)"
    [[ "$pc_worker" == "$worker" ]] || fail "pkg-config names the worker $pc_worker, not $worker"
    read -r -a flag_words <<<"$flags"
    if ! "${CXX:-c++}" -std=c++"$std" -Wall -Wextra -Wpedantic -Werror -o "$program" \
      "$consumer_source/main.cpp" -DKILN_WORKER="\"$pc_worker\"" "${flag_words[@]}" \
      >"$program.build.log" 2>&1; then
      fail "pkg-config consumer, C++$std, does not build:"$'\n'"$(tail -30 "$program.build.log")"
      continue
    fi
    check_no_protobuf "pkg-config consumer, C++$std" "$program" "$flags"
    check_consumer_runs "pkg-config consumer, C++$std" "$program" "$long_std" "$worker" \
      "$default_worker"
  done
}

# The flags pkg-config gives: no system folder, no "..", no "//".
check_pkg_config_paths() {
  local flags
  flags="$(pkg-config "$@" --cflags --libs pictor-kiln-client)" || { fail "pkg-config: $flags"; return; }
  echo "pkg-config: $flags"
  [[ " $flags " != *" -I/usr/include "* ]] || fail "pkg-config adds -I/usr/include: $flags"
  [[ "$flags" != *..* && "$flags" != *//* ]] || fail "pkg-config paths are not tidy: $flags"
}

# Each package's documents: the copyright in the machine-readable format,
# naming the license, and the changelog, compressed, whose latest entry is
# this version of this package.
check_package_docs() {
  local doc_root="$1" version="$2" package
  for package in pictor-kiln libpictor-kiln-dev; do
    local doc="$doc_root/$package"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      "$doc/copyright" 2>/dev/null || fail "$doc/copyright is missing or not machine-readable"
    grep -q '^License: Expat' "$doc/copyright" 2>/dev/null || fail "$doc/copyright names no license"
    local entry
    entry="$(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -1)"
    [[ "$entry" == "$package ($version) "* ]] ||
      fail "$doc/changelog.gz begins with \"$entry\", not $package ($version)"
  done
}
