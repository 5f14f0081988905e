# SPDX-License-Identifier: Apache-2.0
# The bash completion, loaded in bash as bash-completion loads it from where
# it is installed, offers the options, the -F sequence names and file names
# after -f; and what it offers is what tarnwick accepts.
source "$(dirname "$0")/lib.sh"
need bash bash

stage="$WORK/stage"
stage_install "$stage" --prefix /usr
script="$stage/usr/share/bash-completion/completions/tarnwick"
[ -f "$script" ] || { fail "completion not installed"; finish; }

mkdir -p "$WORK/files/scripts"
touch "$WORK/files/boot.script" "$WORK/files/board.txt"

# What bash offers for a command line ending at the cursor ("" = a new word).
offers() {
  (cd "$WORK/files" && bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _tarnwick tarnwick "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " " -' _ "$script" "$@")
}

while IFS='|' read -r words expected; do
  read -ra argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  expect_eq "tarnwick ${words}<Tab>" "$expected" "$(offers tarnwick "${argv[@]}")"
done <<'CASES'
 |--help --version -F -R -c -f -h
-|--help --version -F -R -c -f -h
--v|--version
-F |boot deepsleep init
-F d|deepsleep
-F boot |
-f |board.txt boot.script scripts
-f bo|board.txt boot.script
-f scr|scripts
-c |
-c x |
-h |
-q |--help --version -F -R -c -f -h
word |
CASES

# The sequence names offered are the ones -F accepts (an unknown name is status 1).
root="$WORK/root"
mkdir -p "$root"
for sequence in $(offers tarnwick -F ""); do
  TARNWICK_ROOT=$root "$BUILD/tarnwick" -F "$sequence" </dev/null >/dev/null 2>&1
  [ $? -ne 1 ] || fail "-F $sequence offered but refused"
done
TARNWICK_ROOT=$root "$BUILD/tarnwick" -F nosuch </dev/null >/dev/null 2>&1
expect_eq "-F nosuch status" 1 $?

# Every option offered is one tarnwick recognises.
for option in $(offers tarnwick ""); do
  case $option in -c | -f | -F) args=("$option" x) ;; *) args=("$option") ;; esac
  err=$(TARNWICK_ROOT=$root TARNWICK_BUS_ADDRESS=unix:path=$WORK/no-bus \
    timeout 10 "$BUILD/tarnwick" "${args[@]}" </dev/null 2>&1 >/dev/null)
  [[ $err != *"invalid option"* && $err != *"unrecognized option"* ]] || fail "$option offered but refused: $err"
done

# bash-completion's own loader finds it where it is installed.
loader=/usr/share/bash-completion/bash_completion
if [ -r "$loader" ]; then
  found=$(XDG_DATA_DIRS="$stage/usr/share" BASH_COMPLETION_USER_DIR="$WORK/none" bash --norc --noprofile -c '
    source "$1" >/dev/null 2>&1
    __load_completion tarnwick && complete -p tarnwick' _ "$loader")
  expect_eq "bash-completion loads it" "complete -F _tarnwick tarnwick" "$found"
else
  echo "bash-completion not installed (Debian package bash-completion): loader not tried" >&2
fi
finish
