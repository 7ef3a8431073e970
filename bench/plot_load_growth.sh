#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# The cost of init by key file size, 1 KiB to 1 MiB, plain and encrypted: a
# table in docs/load_growth.dat and a plot in docs/load_growth.png (gnuplot).
# Usage: bench/plot_load_growth.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
out=docs
mkdir -p "$out"
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$build/bench/load_bench" --benchmark_filter=BySize \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$csv" --benchmark_out_format=csv >/dev/null 2>&1
awk -F, '/BySize.*_median"/ {
      split($1, part, "/"); gsub(/"/, "", part[1]);
      kind = part[1] ~ /Container/ ? "container" : "plain";
      t[part[2], kind] = $3; sizes[part[2]] = 1 }
    END { for (s in sizes)
        printf "%d %.1f %.1f\n", s, t[s, "plain"], t[s, "container"] }' "$csv" |
  sort -n | { echo "# bytes plain_us container_us"; cat; } \
  > "$out/load_growth.dat"
cat "$out/load_growth.dat"
gnuplot <<GNUPLOT
set terminal pngcairo size 800,500 noenhanced
set output "$out/load_growth.png"
set title "keldra_plugin_init by key file size (median of 5)"
set xlabel "key file size (bytes)"
set ylabel "time (microseconds)"
set logscale xy
set key top left
set grid
plot "$out/load_growth.dat" using 1:2 with linespoints title "plain", \
     "$out/load_growth.dat" using 1:3 with linespoints title "encrypted"
GNUPLOT
echo "wrote $out/load_growth.png"
