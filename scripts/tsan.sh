#!/usr/bin/env bash
# ThreadSanitizer over the tests that run things concurrently: the call pool,
# the handler lookup (GetHandler's factory runs once), the cluster client's
# connection pool under many threads, the App index, the logger, and 64 calls
# at once across the five actions of the real plugin binary. Everything
# (tests, the plugin, the test plugins) is built with -fsanitize=thread in
# BUILD; a report fails the test that caused it: in the test process through
# halt_on_error, in a plugin process through its exit status (66), which the
# tests check at shutdown.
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

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$PWD/tests/tsan.supp"
failed=0
for r in "${runs[@]}"; do
  bin=${r%%:*} filter=${r#*:}
  echo "== $bin ($filter)"
  if ! "$build/$bin" --gtest_filter="$filter" --gtest_brief=1; then
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "== ThreadSanitizer: no report" || echo "== ThreadSanitizer: failures above"
exit "$failed"
