# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# complete.bash COMPLETION_FILE LINE: what bash offers, one per line, at the
# end of LINE typed after a TAB, through the completion functions of
# bash-completion and of COMPLETION_FILE.
source /usr/share/bash-completion/bash_completion
source "$1"
line=$2
COMP_LINE=$line
COMP_POINT=${#line}
# The words as bash breaks them: at blanks, and around each ':'.
read -ra COMP_WORDS <<<"${line//:/ : }"
[[ "$line" == *" " || "$line" == *":" ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_keldra_keys keldra-keys "${COMP_WORDS[COMP_CWORD]}" 2>/dev/null \
  "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
