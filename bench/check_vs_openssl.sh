#!/usr/bin/env bash
# keldra-keys check of the largest container, as a whole process, against
# openssl decrypting the same file to /dev/null. Usage: check_vs_openssl.sh
# BUILD_DIR [RUNS]
set -euo pipefail
build="$1"
runs="${2:-50}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'benchmark file key\n' > "$work/pass"
# A text of 1048544 bytes makes a container of exactly 1048576.
awk 'BEGIN { n = 0; for (id = 1; n + length(id) + 66 <= 1048544; id++) {
       printf "%d;%064d\n", id, id; n += length(id) + 66 } }' > "$work/keys.txt"
pad=$((1048544 - $(stat -c %s "$work/keys.txt")))
head -c "$pad" /dev/zero | tr '\0' '#' >> "$work/keys.txt"
openssl enc -aes-256-cbc -md sha1 -salt -pass "file:$work/pass" \
  -in "$work/keys.txt" -out "$work/keys.enc" 2>/dev/null
echo "container: $(stat -c %s "$work/keys.enc") bytes, $runs runs each"

time_runs() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}
tool=$(time_runs "$build/tools/keldra-keys" check --filename "$work/keys.enc" \
  --filekey "FILE:$work/pass" --plugin "$build/keldra.so")
ossl=$(time_runs openssl enc -d -aes-256-cbc -md sha1 -pass "file:$work/pass" \
  -in "$work/keys.enc" -out /dev/null)
echo "keldra-keys check: ${tool} us per run"
echo "openssl enc -d:    ${ossl} us per run"
awk -v a="$tool" -v b="$ossl" 'BEGIN { printf "ratio %.3f (target 1.000) %s\n", a / b, a <= b ? "met" : "MISSED" }'
