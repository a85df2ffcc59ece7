# What both package tests share: the checks they make of an installed tree,
# as a parent uses it, and their helpers. Sourced, not run:
#   source "$here/consumers.sh"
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

# A value of the CMake cache of the build tree in $2.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

# The arguments both tests take, <build-dir> <work-dir>, as $build and
# $work; the work folder is emptied, whatever was there.
take_arguments() {
  build="$1"
  work="$2"
  rm -rf "$work"
  mkdir -p "$work"
}

# The worker's folder $1 holds the worker and everything it needs, and
# nothing else.
check_worker_folder() {
  local listing
  listing="$(cd "$1" && find . -mindepth 1 | sort | tr '\n' ' ')"
  [[ "$listing" == "./GLSL ./libqvAPI.so ./pictor-kiln " ]] || fail "$1 holds: $listing"
}

# kiln-send from the tree under the prefix $1, moved nowhere, answers a
# request with the worker of that tree. $2: a folder for its stderr.
check_kiln_send() {
  local prefix="$1" work="$2" sent
  sent="$("$prefix/bin/kiln-send" '{"url": "file:///a.png"}' 2>"$work/kiln-send.err")" || true
  [[ "$sent" == '{"report":{"item":{"payload":""},"payload":""}}' ]] || fail "kiln-send: $sent"
  grep -q "Resource Path: \"$prefix/lib/pictor-kiln/GLSL\"" "$work/kiln-send.err" ||
    fail "kiln-send's worker is not the one under $prefix: $(cat "$work/kiln-send.err")"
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

# What the plugin host prints after the plugin's exchange with a worker.
expected_plugin_reply='plugin: a report with an item'

# A program or plugin loads the shared client library exactly when it was
# built against that one (<kind> shared or static).
check_client_linkage() {
  local what="$1" file="$2" kind="$3" loaded=no libraries
  libraries="$(ldd "$file" 2>&1)" || true
  if grep -q 'libpictor-kiln-client\.so\.0 => /' <<<"$libraries"; then loaded=yes; fi
  if [[ $kind == shared && $loaded == no ]]; then
    fail "$what does not load libpictor-kiln-client.so.0: $(tr -s ' \t\n' ' ' <<<"$libraries")"
  elif [[ $kind == static && $loaded == yes ]]; then
    fail "$what loads libpictor-kiln-client.so.0, though built with the static library"
  fi
}

# The plugin, loaded by a host that links no client, exchanges a request.
check_plugin_runs() {
  local what="$1" host="$2" plugin="$3" worker="$4" reply
  reply="$("$host" "$plugin" "$worker" 2>&1)" || true
  [[ "$reply" == "$expected_plugin_reply" ]] || fail "$what: $reply"
}

# build_consumers <work-dir> <cmake-prefix> <worker> <default-worker> <pkg-config arguments...>
# Builds the consumer program and plugin with find_package() from
# <cmake-prefix> (pictor_kiln::client and pictor_kiln::client_static) and with
# what `pkg-config <arguments>` gives (pictor-kiln-client and
# pictor-kiln-client-static), for C++17 and C++20, each with warnings as
# errors, and checks each of them.
build_consumers() {
  local work="$1" cmake_prefix="$2" worker="$3" default_worker="$4"
  shift 4
  local pkg_config=(pkg-config "$@")
  local consumer_source="$here/consumer"
  local std long_std kind dir target module
  for std in 17 20; do
    long_std=$([[ $std == 17 ]] && echo 201703 || echo 202002)
    for kind in shared static; do
      target=$([[ $kind == shared ]] && echo client || echo client_static)
      dir="$work/consumer-cmake-$kind-$std"
      local what="find_package() consumer, pictor_kiln::$target, C++$std"
      if ! cmake -S "$consumer_source" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$cmake_prefix" \
        -DKILN_CONSUMER_STANDARD="$std" -DKILN_CONSUMER_TARGET="$target" \
        >"$dir.configure.log" 2>&1; then
        fail "$what does not configure:"$'\n'"$(cat "$dir.configure.log")"
      elif ! cmake --build "$dir" --verbose >"$dir.build.log" 2>&1; then
        fail "$what does not build:"$'\n'"$(tail -30 "$dir.build.log")"
      else
        grep -q -- "-std=c++$std" "$dir.build.log" || fail "$what not built as C++$std"
        check_no_protobuf "$what" "$dir/kiln_consumer" \
          "$(grep -- '-o kiln_consumer ' "$dir.build.log")"
        check_consumer_runs "$what" "$dir/kiln_consumer" "$long_std" "$worker" "$default_worker"
        check_client_linkage "$what" "$dir/kiln_consumer" "$kind"
        check_client_linkage "$what, its plugin" "$dir/libkiln_plugin.so" "$kind"
        check_plugin_runs "$what, its plugin" "$dir/kiln_plugin_host" "$dir/libkiln_plugin.so" \
          "$worker"
      fi

      module=$([[ $kind == shared ]] && echo pictor-kiln-client || echo pictor-kiln-client-static)
      what="pkg-config consumer, $module, C++$std"
      dir="$work/consumer-pkg-config-$kind-$std"
      mkdir -p "$dir"
      local flags pc_worker libdir program="$dir/kiln_consumer"
      if ! flags="$("${pkg_config[@]}" --cflags --libs "$module" 2>&1)"; then
        fail "pkg-config: $flags"
        continue
      fi
      pc_worker="$("${pkg_config[@]}" --variable=worker "$module")"
      [[ "$pc_worker" == "$worker" ]] || fail "pkg-config names the worker $pc_worker, not $worker"
      read -r -a flag_words <<<"$flags"
      # The shared library is not in the loader's path here: the programs
      # carry its folder, as they would for any prefix outside it.
      if [[ $kind == shared ]]; then
        libdir="$("${pkg_config[@]}" --variable=libdir "$module")"
        flag_words+=("-Wl,-rpath,$libdir")
      fi
      local compile=("${CXX:-c++}" -std=c++"$std" -Wall -Wextra -Wpedantic -Werror)
      if ! "${compile[@]}" -o "$program" "$consumer_source/main.cpp" -DKILN_WORKER="\"$pc_worker\"" \
        "${flag_words[@]}" >"$program.build.log" 2>&1; then
        fail "$what does not build:"$'\n'"$(tail -30 "$program.build.log")"
        continue
      fi
      check_no_protobuf "$what" "$program" "$flags"
      check_consumer_runs "$what" "$program" "$long_std" "$worker" "$default_worker"
      check_client_linkage "$what" "$program" "$kind"
      if ! "${compile[@]}" -shared -fPIC -fvisibility=hidden -Wl,--no-undefined \
        -o "$dir/libkiln_plugin.so" "$consumer_source/plugin.cpp" "${flag_words[@]}" \
        >"$dir/plugin.build.log" 2>&1 ||
        ! "${compile[@]}" -o "$dir/kiln_plugin_host" "$consumer_source/plugin_host.cpp" -ldl \
          >>"$dir/plugin.build.log" 2>&1; then
        fail "$what, its plugin does not build:"$'\n'"$(tail -30 "$dir/plugin.build.log")"
        continue
      fi
      check_client_linkage "$what, its plugin" "$dir/libkiln_plugin.so" "$kind"
      check_plugin_runs "$what, its plugin" "$dir/kiln_plugin_host" "$dir/libkiln_plugin.so" "$worker"
    done
  done
}

# The shared library in <libdir>: its SONAME, the .so link to it, and what it
# exports, which is the public API (namespace pictor_kiln, not its detail) and
# nothing else.
check_shared_library() {
  local libdir="$1"
  local library="$libdir/libpictor-kiln-client.so.0"
  [[ -f "$library" ]] || { fail "no $library"; return; }
  local soname
  soname="$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ "$soname" == libpictor-kiln-client.so.0 ]] || fail "the shared library's SONAME is \"$soname\""
  [[ "$(readlink -f "$libdir/libpictor-kiln-client.so")" == "$(readlink -f "$library")" ]] ||
    fail "libpictor-kiln-client.so does not lead to libpictor-kiln-client.so.0"
  local exported
  exported="$(nm -D --defined-only "$library" | c++filt | cut -d' ' -f3-)"
  local outside
  outside="$(grep -Ev '^((typeinfo|typeinfo name|vtable) for )?pictor_kiln::' <<<"$exported" || true)"
  outside+="$(grep -E '^((typeinfo|typeinfo name|vtable) for )?pictor_kiln::detail::' \
    <<<"$exported" || true)"
  [[ -z "$outside" ]] || fail "the shared library exports more than the API:"$'\n'"$outside"
  local symbol
  for symbol in 'pictor_kiln::WorkerPool::WorkerPool(pictor_kiln::PoolOptions)' \
    'pictor_kiln::Worker::send(pictor_kiln::Request const&)' 'pictor_kiln::usable_cpu_count()' \
    'pictor_kiln::version()'; do
    grep -qxF "$symbol" <<<"$exported" || fail "the shared library does not export $symbol"
  done
  echo "the shared library exports $(wc -l <<<"$exported") symbols"
}

# The flags pkg-config gives: no system folder, no "..", no "//".
check_pkg_config_paths() {
  local flags module
  for module in pictor-kiln-client pictor-kiln-client-static; do
    flags="$(pkg-config "$@" --cflags --libs "$module")" || { fail "pkg-config: $flags"; continue; }
    echo "pkg-config $module: $flags"
    [[ " $flags " != *" -I/usr/include "* ]] || fail "pkg-config adds -I/usr/include: $flags"
    [[ "$flags" != *..* && "$flags" != *//* ]] || fail "pkg-config paths are not tidy: $flags"
  done
}

# check_package_docs <doc-root> <version> [more packages...]
# Each package's documents: the copyright in the machine-readable format,
# naming the license, and the changelog, compressed, whose latest entry is
# this version of this package.
check_package_docs() {
  local doc_root="$1" version="$2" package
  shift 2
  for package in pictor-kiln libpictor-kiln-dev "$@"; do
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
