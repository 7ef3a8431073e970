#compdef keldra-keys
# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# zsh completion for keldra-keys

# The specs of the ways to give a file key, one a line.
_keldra_keys_file_key() {
  local prefix=$1 whose=$2
  print -rl -- \
    "--${prefix}filekey[${whose}file key: FILE:PATH or the key]:file key:_keldra_keys_file_setting" \
    "--${prefix}filekey-file[read the ${whose}file key from a file]:file:_files" \
    "--${prefix}filekey-fd[read the ${whose}file key from a descriptor]:descriptor:" \
    "--${prefix}filekey-credential[open the ${whose}file key from an encrypted credential]:file:_files"
}

# The server's form of a file key: FILE: and a path after it.
_keldra_keys_file_setting() {
  if compset -P 'FILE:'; then
    _files
  else
    compadd -S '' FILE:
  fi
}

_keldra_keys() {
  local -a key_file help
  help=('(- *)'{-h,--help}'[print the help of the command]')
  key_file=(
    $help
    '--filename[the key file]:file:_files'
    ${(f)"$(_keldra_keys_file_key '' '')"}
    '--algorithm[the server encryption_algorithm]:algorithm:(aes_cbc aes_ctr)'
    '--plugin[the keldra.so to load]:file:_files'
    '--credential-name[the name sealed in the credentials]:name:'
  )
  _arguments -C \
    '--keep-backups[backups kept of a replaced key file]:count:' \
    '--audit-log[append records of each change to this file]:file:_files' \
    '(- *)'{-V,--version}'[print the version]' \
    '(- *)'{-h,--help}'[print the help]' \
    '1:command:(check list generate generate-filekey encrypt decrypt add rekey remove edit restore diff systemd-unit help)' \
    '*::options:->options' && return
  case $words[1] in
    help)
      _arguments '1:command:(check list generate generate-filekey encrypt decrypt add rekey remove edit restore diff systemd-unit)' ;;
    check)
      _arguments $key_file '--json' '--strict' \
        '--server-user[the server user]:user:_users' '--max-age[days]:days:' \
        '--metrics[a Prometheus textfile to write]:file:_files' ;;
    list)
      _arguments $key_file '--json' '--strict' \
        '--server-user[the server user]:user:_users' '--no-legend' ;;
    generate)
      _arguments $help '--ids[key ids, as 1-16,20]:ids:' '--bits:bits:(128 192 256)' \
        '--out:file:_files' '--force' '--owner:owner:_users' '--label:text:' \
        '--plugin:file:_files' '--to-terminal[let the keys reach a terminal]' ;;
    generate-filekey)
      _arguments $help '--out:file:_files' '--owner:owner:_users' \
        '--credential-out[seal it as an encrypted credential]:file:_files' \
        '--credential-name:name:' '--force[refused: a file key is never replaced]' \
        '--to-terminal[let the file key reach a terminal]' ;;
    encrypt|decrypt)
      _arguments $help '--in:file:_files' '--out:file:_files' '--force' \
        '--owner:owner:_users' ${(f)"$(_keldra_keys_file_key '' '')"} \
        '--credential-name:name:' '--plugin:file:_files' '--to-terminal' ;;
    add)
      _arguments $key_file '--id:id:' '--label:text:' '--bits:bits:(128 192 256)' ;;
    rekey)
      _arguments $key_file ${(f)"$(_keldra_keys_file_key new- 'new ')"} \
        '--to-plain' {-y,--yes} '--owner:owner:_users' ;;
    remove)
      _arguments $key_file '--id:id:' {-y,--yes} ;;
    edit)
      _arguments $key_file {-y,--yes} ;;
    restore)
      _arguments $key_file '--backup:number:' \
        ${(f)"$(_keldra_keys_file_key backup- "backup's ")"} {-y,--yes} \
        '--owner:owner:_users' ;;
    diff)
      _arguments $help ${(f)"$(_keldra_keys_file_key '' '')"} \
        ${(f)"$(_keldra_keys_file_key new- 'new ')"} '--json' \
        '--credential-name:name:' '--plugin:file:_files' \
        '1:old key file:_files' '2:new key file:_files' ;;
    systemd-unit)
      _arguments $help '--unit[the server service]:unit:' \
        '--filename[the key file]:file:_files' \
        '--filekey-credential[the file key credential]:file:_files' \
        '--credential-name:name:' \
        '--algorithm:algorithm:(aes_cbc aes_ctr)' '--plugin:file:_files' \
        '--out[the folder of UNIT.d]:folder:_files -/' '--force' ;;
  esac
}

_keldra_keys "$@"
