#!/usr/bin/env bash
# builder_plot.sh - draws docs/builder.png from a table of bench_builder:
# built events/s against producers, one panel per fragment size, the builder
# beside receiving alone and the ZeroMQ builder.
#
# Usage: bench/builder_plot.sh [TABLE]   (default bench/results/builder.md,
# written by: build/default/bench/bench_builder --runs 3 > bench/results/builder.md)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
table=${1:-$root/bench/results/builder.md}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# Rows "| producers | fragment | built/s | MB/s | receive only/s | ratio | ZeroMQ/s | ..." into one
# file per fragment size: producers, built/s, receive only/s, ZeroMQ/s.
awk -F'|' -v dir="$data" '$2 ~ /^ *[0-9]+ *$/ && $4 ~ /[0-9]/ {
  gsub(/ /, "", $2); gsub(/ /, "", $3)
  print $2, $4, $6, $8 > (dir "/" $3 ".dat")
}' "$table"

gnuplot <<GNUPLOT
set terminal pngcairo size 1500,480 font ",10" noenhanced
set output "$root/docs/builder.png"
set multiplot layout 1,3 title "Event builder: built events/s by producers (bench_builder, loopback TCP, two cores)"
set logscale xy
set grid
set xlabel "producers"
set ylabel "built events/s"
set xtics (1, 4, 16, 64, 256)
set key top right
set xrange [0.8:320]
do for [size in "256 4096 65536"] {
  set title sprintf("%s-byte fragments", size)
  file = sprintf("$data/%s.dat", size)
  plot file using 1:2 with linespoints title "EventBuilder", \
       file using 1:3 with linespoints title "receive only (nothing built)", \
       file using 1:4 with linespoints title "ZeroMQ PULL + zmq_poll, same table"
}
unset multiplot
GNUPLOT
echo "wrote docs/builder.png from $table"
