# bash completion for keldra-keys
_keldra_keys() {
  local cur prev words cword
  _init_completion || return
  local commands="check list generate generate-filekey encrypt decrypt add
                  rekey remove edit restore diff"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done
  case "$prev" in
    --filename|--in|--out|--filekey-file|--new-filekey-file|--plugin|--audit-log)
      _filedir; return ;;
    --owner) COMPREPLY=($(compgen -u -- "$cur")); return ;;
    --server-user) COMPREPLY=($(compgen -u -- "$cur")); return ;;
    --algorithm) COMPREPLY=($(compgen -W "aes_cbc aes_ctr" -- "$cur")); return ;;
    --bits) COMPREPLY=($(compgen -W "128 192 256" -- "$cur")); return ;;
    --filekey|--new-filekey)
      if [[ "$cur" == FILE:* ]]; then
        local path="${cur#FILE:}"
        COMPREPLY=($(compgen -f -P FILE: -- "$path"))
      else
        COMPREPLY=($(compgen -W "FILE:" -- "$cur")); compopt -o nospace
      fi
      return ;;
    --id|--ids|--filekey-fd|--new-filekey-fd|--label|--backups|--backup|--max-age) return ;;
  esac
  if [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local keyfile="--filename --filekey --filekey-file --filekey-fd --plugin
                 --algorithm --help"
  local options
  case "$command" in
    check) options="$keyfile --json --strict --server-user --max-age" ;;
    list) options="$keyfile --json --strict --server-user --no-legend" ;;
    generate) options="--ids --bits --label --out --force --owner --plugin
                       --backups --audit-log --help" ;;
    generate-filekey) options="--out --owner --help" ;;
    encrypt) options="--in --out --force --owner --filekey --filekey-file
                      --filekey-fd --plugin --help" ;;
    decrypt) options="--in --out --force --owner --filekey --filekey-file
                      --filekey-fd --plugin --to-terminal --help" ;;
    add) options="$keyfile --id --bits --label --backups --audit-log" ;;
    rekey) options="$keyfile --new-filekey --new-filekey-file --new-filekey-fd
                    --to-plain --yes --owner --backups --audit-log" ;;
    remove) options="$keyfile --id --yes --backups --audit-log" ;;
    restore) options="$keyfile --backup --yes --backups --audit-log" ;;
    edit) options="$keyfile --yes --backups --audit-log" ;;
    diff) options="--filekey --filekey-file --filekey-fd --new-filekey
                   --new-filekey-file --new-filekey-fd --json --help" ;;
  esac
  if [[ "$cur" == -* || "$command" != diff ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir
  fi
} &&
  complete -F _keldra_keys keldra-keys
