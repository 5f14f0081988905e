# SPDX-License-Identifier: Apache-2.0
# The man pages render with man -l at 80 columns without a single warning,
# and tarnwick(1) documents every command, option and sequence the program has.
source "$(dirname "$0")/lib.sh"
need man man-db

render() {  # page -> rendered text in $WORK/out, warnings in $WORK/err
  MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$1" >"$WORK/out" 2>"$WORK/err"
}

# The check itself: a page with a bad request must give a warning.
printf '.TH BROKEN 1\n.SH NAME\nbroken \\- page\n.XY nosuch\n' >"$WORK/broken.1"
render "$WORK/broken.1"
[ -s "$WORK/err" ] || fail "man --warnings did not warn about an undefined request"

for page in tarnwick tarnwick-sim tarnwick-hcid; do
  for form in "$BUILD/man/$page.1" "$BUILD/man/$page.1.gz"; do
    [ -f "$form" ] || { fail "$form was not built"; continue; }
    render "$form" || fail "man -l $form failed"
    [ ! -s "$WORK/err" ] || fail "$form: $(cat "$WORK/err")"
    grep -q '^NAME' "$WORK/out" || fail "$form: no NAME section"
    awk 'length > 80 { bad = 1 } END { exit !bad }' "$WORK/out" && fail "$form: lines wider than 80 columns"
  done
done

# Every row of the command table ("?" lists them) has its entry under COMMANDS.
render "$BUILD/man/tarnwick.1"
sed -n '/^COMMANDS/,/^[A-Z]/p' "$WORK/out" >"$WORK/commands"
tarnwick=$BUILD/tarnwick
commands=$("$tarnwick" -c "?" 2>&1 | sed -n 's/^  \([^ ]*\) *: .*/\1/p')
[ -n "$commands" ] || fail "tarnwick listed no commands"
for command in $commands quit exit; do
  re=$(printf '%s' "$command" | sed 's/[]?*.+^$[]/\\&/g')
  grep -Eq "^       ($re|.*, $re)( |,|$)" "$WORK/commands" || fail "tarnwick(1) does not document '$command'"
done

# Every option of the program, and every -F sequence name, is in the OPTIONS section.
sed -n '/^OPTIONS/,/^[A-Z]/p' "$WORK/out" >"$WORK/options"
for option in -c -f -F -R -h --help --version; do
  grep -Eq "^       $option( |,|$)|, $option( |$)" "$WORK/options" || fail "tarnwick(1) does not document $option"
done
for sequence in boot init deepsleep; do
  grep -q "\\b$sequence\\b" "$WORK/options" || fail "tarnwick(1) does not name the sequence $sequence"
done

# Only the Ulx init file falls back to a built-in image; the boot file has none.
sed -n '/^       ulx /,/^       autobaud /p' "$WORK/commands" | tr -s ' \n' '  ' >"$WORK/ulx"
grep -q 'built-in init image' "$WORK/ulx" || fail "tarnwick(1) does not say ulx -W falls back to the built-in init image"
grep -q 'built-in images' "$WORK/ulx" && fail "tarnwick(1) says the Ulx boot file has a built-in image"

# Every option tarnwick-sim --help and tarnwick-hcid --help list is documented in their pages.
for pair in tarnwick-sim:sim/tarnwick-sim tarnwick-hcid:tools/hcid/tarnwick-hcid; do
  page=${pair%%:*}
  render "$BUILD/man/$page.1"
  options=$("$BUILD/${pair#*:}" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p')
  [ -n "$options" ] || fail "$page --help listed no options"
  for option in $options; do
    grep -q -- "$option\\b" "$WORK/out" || fail "$page(1) does not document $option"
  done
done
finish
