#!/usr/bin/env bash
# The runner as a user meets it: the runner program and scripts/run.sh, one case per call.
# usage: runner_cli_test.sh CASE RUNNER CHECKER SOURCE_DIR
set -uo pipefail
case_name="$1" runner="$2" checker="$3" src="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Runs the command, keeping its exit code, standard output and error.
run() {
  "$@" >"$work/out" 2>"$work/err"
  code=$?
  cat "$work/out" "$work/err"
}
expect_code() { [ "$code" -eq "$1" ] || fail "exit code $code, expected $1"; }
expect_line() { grep -qF -- "$1" "$work/$2" || fail "no line with '$1' in standard ${2/err/error}"; }

# A copy of scripts/run.sh in a tree of its own: setup.sh and cmake only record how they were asked,
# the build directory holds the runner and its checker as built here.
fake_tree() {
  tree="$work/tree"
  mkdir -p "$tree/scripts" "$tree/tools/runner" "$tree/build/release/tools/runner" "$work/bin" "$work/caller"
  cp "$src/scripts/run.sh" "$tree/scripts/run.sh"
  cp "$src/tools/runner/usage.txt" "$tree/tools/runner/usage.txt"
  printf '#!/usr/bin/env bash\necho "setup $*" >>"%s/log"\n' "$work" >"$tree/scripts/setup.sh"
  printf '#!/usr/bin/env bash\necho "cmake $*" >>"%s/log"\n' "$work" >"$work/bin/cmake"
  chmod +x "$work/bin/cmake"
  ln -s "$runner" "$tree/build/release/tools/runner/kestravo_runner"
  ln -s "$checker" "$tree/build/release/tools/runner/kestravo_runner_args"
  : >"$work/log"
}
run_sh() {
  cd "$work/caller" || fail "no calling directory"
  PATH="$work/bin:$PATH" run bash "$tree/scripts/run.sh" "$@"
  cd - >/dev/null || exit 1
}

case "$case_name" in
  seconds_too_short)
    # Too short for the run's own checks (the device's start, the audio engine beside the host).
    run "$runner" --seconds 0.1
    expect_code 2
    expect_line "error: --seconds: '0.1' is not a number of seconds from 0.5 to 3600" err ;;
  seconds_not_a_number)
    run "$runner" --seconds 5abc
    expect_code 2
    expect_line "error: --seconds: '5abc' is not a plain decimal number (digits, at most one point: 2.5)" err ;;
  conflicting_devices)
    run "$runner" --bulk --uac1
    expect_code 2
    expect_line "error: --bulk and --uac1 choose different devices: give one of them" err ;;
  unknown_option)
    run "$runner" --bluk
    expect_code 2
    expect_line "error: unknown option '--bluk' (--help lists the options)" err ;;
  wav_not_written)
    # /dev/full takes the open and refuses the data.
    run "$runner" --seconds 0.5 --wav /dev/full
    expect_code 1
    expect_line "error:          wav: cannot write '/dev/full': No space left on device" out
    expect_line "result:         FAILED" out ;;
  shortest_run)
    run "$runner" --seconds 0.5 --wav "$work/w.wav"
    expect_code 0
    expect_line "result:         ok" out
    [ -s "$work/w.wav" ] || fail "no WAV written" ;;
  real_time_run)
    # On the wall clock, on whatever host runs the tests: whether audio was lost (or none reached the
    # device at all) depends on that host, so only what every run must show is checked: it ends,
    # accounts for its pool, says how late the host ran its threads and sets each glitch beside that,
    # and a run that kept less than all its audio says so and fails. (ctest runs it alone.)
    run "$runner" --real-time --seconds 1 --wav "$work/w.wav"
    [ "$code" -le 1 ] || fail "exit code $code"
    expect_line "host:           worst host wake lateness " out
    expect_line "pool:           nothing outstanding" out
    if grep -qE "lost in [1-9][0-9]* dropouts|late switches [1-9]" "$work/out"; then
      expect_line "glitches (dropouts, late switches) came while the host ran" out
      expect_code 1
    fi
    if [ "$code" -eq 0 ]; then
      expect_line "result:         ok" out
    else
      expect_line "result:         FAILED" out
    fi
    if [ -s "$work/w.wav" ]; then
      expect_line "wav:            $work/w.wav: " out
    else
      expect_line "error:          wav: " out
      expect_code 1
    fi ;;
  midi_writes_no_wav)
    echo "an earlier run's" >"$work/kestravo_n2_received.wav"
    cd "$work" || exit 1
    run "$runner" --midi --seconds 0.5
    expect_code 0
    expect_line "wav:            none: the MIDI function receives no audio (no file written or changed)" out
    [ "$(cat "$work/kestravo_n2_received.wav")" = "an earlier run's" ] || fail "the earlier WAV was changed" ;;
  run_sh_unknown_option_before_build)
    fake_tree
    run_sh --seconds 1 --bluk
    expect_code 2
    expect_line "error: unknown option '--bluk' (--help lists the options)" err
    ! grep -q -- "--target kestravo_runner$" "$work/log" || fail "the runner was built first: $(cat "$work/log")" ;;
  run_sh_paths_are_the_callers)
    fake_tree
    run_sh --seconds 0.5 --wav rel.wav
    expect_code 0
    [ -s "$work/caller/rel.wav" ] || fail "no rel.wav in the calling directory"
    [ ! -e "$tree/rel.wav" ] || fail "rel.wav went to the tree's root"
    ! grep -q "setup.*--snapshot" "$work/log" || fail "cairo asked for without a snapshot: $(cat "$work/log")"
    if [ "${RUNNER_SNAPSHOT:-0}" = 1 ]; then
      : >"$work/log"
      run_sh --seconds 0.5 --wav rel2.wav --snapshot rel.png
      expect_code 0
      [ -s "$work/caller/rel.png" ] || fail "no rel.png in the calling directory"
      grep -q "setup --snapshot" "$work/log" || fail "cairo not asked for with a snapshot: $(cat "$work/log")"
    fi ;;
  run_sh_help_is_the_runners)
    fake_tree
    run_sh --help
    expect_code 0
    diff <(sed 's|@PROGRAM@|X|' "$src/tools/runner/usage.txt") <(sed 's|scripts/run.sh \[|X [|' "$work/out") >/dev/null ||
      fail "run.sh --help differs from the usage text"
    run "$runner" --help
    diff <(sed 's|@PROGRAM@|kestravo_runner|' "$src/tools/runner/usage.txt") "$work/out" >/dev/null ||
      fail "kestravo_runner --help differs from the usage text"
    [ -z "$(cat "$work/log")" ] || fail "--help built something: $(cat "$work/log")" ;;
  *) fail "no case $case_name" ;;
esac
echo "ok: $case_name"
