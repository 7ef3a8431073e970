# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# complete.zsh COMPLETION_FILE LINE: what zsh offers, one per line, at the
# end of LINE typed after a TAB, through compsys and COMPLETION_FILE: a zsh
# of its own on a pseudo-terminal, whose compadd also notes each match.
zmodload zsh/zpty || exit 2
file=${1:A} line=$2
hits=$(mktemp) || exit 2
zpty z zsh -f -i
# Set after zpty's fork, which would run it too.
trap 'rm -f -- $hits' EXIT
zpty -w z "PS1= RPROMPT= LISTMAX=100000
autoload -Uz compinit && compinit -u -D
_keldra-keys() { source ${(q)file} \"\$@\" }
compdef _keldra-keys keldra-keys
compadd() {
  if [[ \${(j: :)@} == *(-O|-A|-D)\ * ]]; then builtin compadd \"\$@\"; return; fi
  local -a found
  builtin compadd -O found \"\$@\"
  (( \$#found )) && print -rl -- \$found >> ${(q)hits}
  builtin compadd \"\$@\"
}
_noted() { print -r -- __DONE__ }
zstyle ':completion:*' list-prompt ''
zstyle ':completion:*' menu no
print __READY__"
zpty -r -m z ready '*__READY__*' || exit 2
zpty -w z "comppostfuncs=(_noted)"
zpty -w -n z "$line"$'\t'
zpty -r -m z done '*__DONE__*' || exit 2
zpty -d z
sort -u -- $hits
