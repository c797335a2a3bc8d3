#!/usr/bin/env bash
# ThreadSanitizer over the tests that run things concurrently: the call pool,
# the handler lookup (GetHandler's factory runs once), the cluster client's
# connection pool under many threads, exec credential runs, the App index
# and the logger, in process; and 64 calls at once across the five actions
# of the real plugin binary, through gRPC. Everything (tests, the plugin, the
# test plugins) is built with -fsanitize=thread in BUILD.
#
# The in-process tests fail on any report (halt_on_error, exit status 66).
#
# The end-to-end ones cannot: Debian's gRPC, Abseil and protobuf are not built
# with TSan, so it does not see the locks and atomics inside them, and every
# message gRPC hands from one of its threads to another shows as a race (the
# reply a handler writes on a call-pool thread, then gRPC frees on its own
# after Finish; absl::Status reference counts; gRPC's epoll descriptor). So
# their reports go to BUILD/tsan-reports and are summarised by where the two
# accesses happen, without failing the run: telling a real race from those
# needs a gRPC built with TSan, which Debian does not ship.
#   tsan.sh BUILD
set -euo pipefail
build=${1:?usage: tsan.sh BUILD}
jobs=${JOBS:-$(nproc)}
cd "$(dirname "$0")/.."

# test executable : gtest filter
runs=(
  "tests_pkg_plugin_framework_common_call_pool_test:*"
  "tests_pkg_plugin_framework_common_server_mux_test:*"
  "tests_platform_kube_client_test:*ManyThreads*:*Pool*:*Cancel*:*Retry*"
  "tests_platform_kube_exec_test:ExecRunTest.*"
  "tests_pkg_carvel_app_index_test:*"
  "tests_pkg_util_logging_logger_test:*Concurren*"
  "tests_e2e_restore_actions_test:*Concurrent*"
  "tests_e2e_namespace_backup_test:*Concurrent*"
  "tests_e2e_services_restore_test:*Concurrent*"
)
targets=(orvanta-plugin-carvel orvanta-test-plugins transport_testplugin)
for r in "${runs[@]}"; do targets+=("${r%%:*}"); done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_TSAN=ON >/dev/null
ninja -C "$build" -j"$jobs" "${targets[@]}"
# Where the tests find the programs they start, as CTest would tell them
# (cmake/Tests.cmake writes it).
. "$build/test-env.sh"

supp="suppressions=$PWD/tests/tsan.supp"
failed=0
for r in "${runs[@]}"; do
  bin=${r%%:*} filter=${r#*:}
  [[ "$bin" == tests_e2e_* ]] && continue
  echo "== $bin ($filter)"
  if ! TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 $supp" \
       "$build/$bin" --gtest_filter="$filter" --gtest_brief=1; then
    failed=1
  fi
done

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
for r in "${runs[@]}"; do
  bin=${r%%:*} filter=${r#*:}
  [[ "$bin" == tests_e2e_* ]] || continue
  echo "== $bin ($filter), reports to $reports"
  if ! TSAN_OPTIONS="halt_on_error=0 exitcode=0 history_size=4 log_path=$PWD/$reports/tsan $supp" \
       "$build/$bin" --gtest_filter="$filter" --gtest_brief=1; then
    failed=1
  fi
done
# Each report: where the two racing accesses happen (the first frame of each
# that is not TSan's own), counted.
summary=$(cat "$reports"/tsan.* 2>/dev/null | awk '
  /^WARNING: ThreadSanitizer/ { inrep = 1; want = 0; where = ""; next }
  inrep && /^  (Read|Write|Atomic read|Atomic write) of size|^  Previous (read|write|atomic)/ { want = 1; next }
  inrep && want && /^    #[0-9]+ / {
    if ($0 ~ /libtsan\.so/) next
    f = $0; sub(/^ *#[0-9]+ /, "", f); sub(/ \(.*$/, "", f)
    where = where (where == "" ? "" : "  <->  ") substr(f, 1, 90); want = 0; next
  }
  inrep && /^SUMMARY: ThreadSanitizer/ { print where; inrep = 0 }
' | sort | uniq -c | sort -rn)
n=$(printf '%s\n' "$summary" | awk '{ s += $1 } END { print s + 0 }')
echo "== end-to-end: $n report(s) through the prebuilt gRPC runtime; most frequent places:"
printf '%s\n' "$summary" | head -8
[ "$failed" -eq 0 ] && echo "== ThreadSanitizer: in-process tests clean, end-to-end tests passed" \
  || echo "== ThreadSanitizer: failures above"
exit "$failed"
