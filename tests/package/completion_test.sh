#!/usr/bin/env bash
# The bash completion of kestrune-sync: commands, options, option values and where local folders
# are completed. bash-completion's helpers are stood in for, so only our function is under test.
#   completion_test.sh packaging/kestrune-sync.bash
set -uo pipefail
_init_completion() {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
}
_filedir() { COMPREPLY=("<files${1:+ $1}>"); }
compopt() { :; }
# shellcheck source=/dev/null
source "$1"

failures=0
# expect "EXPECTED COMPLETIONS" WORD... (the last word is the one being completed)
expect() {
    local expected=$1
    shift
    COMP_WORDS=(kestrune-sync "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kestrune_sync
    if [[ "${COMPREPLY[*]}" != "$expected" ]]; then
        echo "kestrune-sync $* <TAB>: expected '$expected', got '${COMPREPLY[*]}'"
        failures=$((failures + 1))
    fi
}

expect "download upload list modules rmdir symlink snapshots pin unpin versions restore" ""
expect "snapshots" sn
expect "pin" pi
expect "unpin" un
expect "rsync://" pin r
expect "" unpin rsync://host/module/backup ""
expect "<files>" --local ""
expect "versions" --local here.txt v # --local takes a value
expect "download" --delete d
expect "upload" --exclude '*.tmp' up # an option's value is not the command
expect "rmdir restore" --port 2222 --key id r
expect "--delete" --del
expect "--protocol --password-file --port --progress" --p
expect "--local" --lo
expect "29 30" --protocol ""
expect "<files>" --password-file ""
expect "" --exclude ""
expect "rsync://" download r
expect "<files -d>" download rsync://host/module ""
expect "<files -d>" --delete upload ""
expect "rsync://" upload ~/docs r
expect "" list rsync://host/module ""
expect "restore" --to ~/back re
expect "<files -d>" restore rsync://host/module/snap docs/ --to ""
expect "--to" restore rsync://host/module/snap docs/ --t
[[ $failures -eq 0 ]] || exit 1
echo "PASSED"
