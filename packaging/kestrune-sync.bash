# bash completion for kestrune-sync
_kestrune_sync()
{
    local cur prev words cword
    _init_completion || return

    case $prev in
        --password-file | --key | --local)
            _filedir
            return
            ;;
        --to)
            _filedir -d
            return
            ;;
        --protocol)
            COMPREPLY=($(compgen -W '29 30' -- "$cur"))
            return
            ;;
        --include | --exclude | --bwlimit-down | --bwlimit-up | --rsync-path | --port | --max-delete)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--delete --max-delete --include --exclude --bwlimit-down --bwlimit-up
            --protocol --rsync-path --password-file --port --key --accept-new-host-key --stats
            --progress --no-progress --local --quiet --verbose --help --version --to --dry-run' -- "$cur"))
        return
    fi

    # The command is the first word that is neither an option nor an option's value.
    local i command="" position=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --password-file | --key | --local | --protocol | --include | --exclude | --bwlimit-down | \
                --bwlimit-up | --rsync-path | --port | --max-delete | --to)
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${words[i]}
                else
                    ((position++))
                fi
                ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W 'download upload list modules rmdir symlink snapshots pin unpin versions restore' -- "$cur"))
        return
    fi
    # Local folders: the second argument of download, the first of upload.
    if [[ ($command == download && $position -eq 1) || ($command == upload && $position -eq 0) ]]; then
        _filedir -d
    elif [[ $cur == r* ]]; then
        COMPREPLY=($(compgen -W 'rsync://' -- "$cur"))
        compopt -o nospace
    fi
} &&
    complete -F _kestrune_sync kestrune-sync
