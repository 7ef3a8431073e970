# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# bash completion for keldra-keys

# Each command's own options, which follow it.
_keldra_keys_options() {
  local key="--filename --filekey --filekey-file --filekey-fd
             --filekey-credential --credential-name --algorithm --plugin
             --help"
  case "$1" in
    check) echo "$key --json --strict --server-user --max-age --metrics" ;;
    list) echo "$key --json --strict --server-user --no-legend" ;;
    generate) echo "--ids --bits --out --force --owner --label --plugin
                    --to-terminal --help" ;;
    generate-filekey) echo "--out --credential-out --credential-name --owner
                            --force --to-terminal --help" ;;
    encrypt) echo "--in --out --force --owner --filekey --filekey-file
                   --filekey-fd --filekey-credential --credential-name
                   --plugin --help" ;;
    decrypt) echo "--in --out --force --owner --filekey --filekey-file
                   --filekey-fd --filekey-credential --credential-name
                   --plugin --to-terminal --help" ;;
    add) echo "$key --id --label --bits" ;;
    rekey) echo "$key --new-filekey --new-filekey-file --new-filekey-fd
                 --new-filekey-credential --to-plain --yes --owner" ;;
    remove) echo "$key --id --yes" ;;
    edit) echo "$key --yes" ;;
    restore) echo "$key --backup --backup-filekey --backup-filekey-file
                   --backup-filekey-fd --backup-filekey-credential --yes
                   --owner" ;;
    diff) echo "--filekey --filekey-file --filekey-fd --filekey-credential
                --credential-name --new-filekey --new-filekey-file
                --new-filekey-fd --new-filekey-credential --json --plugin
                --help" ;;
    systemd-unit) echo "--unit --filename --filekey-credential
                        --credential-name --algorithm --plugin --out --force
                        --help" ;;
  esac
}

_keldra_keys() {
  local cur prev words cword
  # FILE:PATH is one word, though bash breaks words at ':'.
  _init_completion -n : || return
  local commands="check list generate generate-filekey encrypt decrypt add
                  rekey remove edit restore diff systemd-unit"
  local globals="--keep-backups --audit-log --help --version"
  # The command is the first word that is no global option or its value.
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --keep-backups|--audit-log) ((i++)) ;;
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done
  case "$prev" in
    --filename|--in|--filekey-file|--new-filekey-file|\
    --backup-filekey-file|--plugin|--audit-log|--filekey-credential|\
    --new-filekey-credential|--backup-filekey-credential|--credential-out|\
    --metrics)
      _filedir; return ;;
    --out)
      if [[ "$command" == systemd-unit ]]; then _filedir -d; else _filedir; fi
      return ;;
    --unit)
      COMPREPLY=($(compgen -W "$(systemctl list-unit-files --type=service \
        --no-legend 2>/dev/null | awk '{print $1}')" -- "$cur"))
      return ;;
    --owner|--server-user) COMPREPLY=($(compgen -u -- "$cur")); return ;;
    --algorithm) COMPREPLY=($(compgen -W "aes_cbc aes_ctr" -- "$cur")); return ;;
    --bits) COMPREPLY=($(compgen -W "128 192 256" -- "$cur")); return ;;
    --filekey|--new-filekey|--backup-filekey)
      if [[ "$cur" == FILE:* ]]; then
        COMPREPLY=($(compgen -f -P FILE: -- "${cur#FILE:}"))
        __ltrim_colon_completions "$cur"
      else
        COMPREPLY=($(compgen -W "FILE:" -- "$cur"))
        compopt -o nospace
      fi
      return ;;
    --id|--ids|--filekey-fd|--new-filekey-fd|--backup-filekey-fd|--label|\
    --keep-backups|--backup|--max-age|--credential-name)
      return ;;
  esac
  if [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "$commands help $globals" -- "$cur"))
    return
  fi
  if [[ "$command" == help ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi
  if [[ "$cur" == -* || "$command" != diff ]]; then
    COMPREPLY=($(compgen -W "$(_keldra_keys_options "$command")" -- "$cur"))
  else
    _filedir
  fi
} &&
  complete -F _keldra_keys keldra-keys
