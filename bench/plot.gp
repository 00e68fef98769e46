# Forwarding throughput and one-hop latency per configuration, medians with min-max bars.
# Called by bench.py: gnuplot -e "datafile='...'; outfile='...'; window=32" plot.gp
# Data columns: label; closed-loop kpps (64 B med min max, 1400 B med min max) in 2-7;
# ping-pong p50 us in 8-13; ping-pong p99 us in 14-19.
set terminal pngcairo size 1500,520 font "sans,10"
set output outfile
set multiplot layout 1,3 title "Forwarding over UDP on 127.0.0.1 (2 cores shared by generator and forwarders)"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.6 border -1
set boxwidth 0.9
set grid ytics
set key outside bottom center horizontal
set xtics nomirror scale 0
set yrange [0:*]

set title sprintf("Closed-loop throughput (%d in flight)", window)
set ylabel "kpackets/s"
plot datafile using 2:3:4:xtic(1) title "64 B", '' using 5:6:7 title "1400 B"

set title "Ping-pong one-way latency, p50"
set ylabel "µs"
plot datafile using 8:9:10:xtic(1) title "64 B", '' using 11:12:13 title "1400 B"

# A single stalled round can put p99 a thousand times higher: a log scale keeps the medians legible.
set title "Ping-pong one-way latency, p99 (log scale)"
set ylabel "µs"
set logscale y
set yrange [*:*]
plot datafile using 14:15:16:xtic(1) title "64 B", '' using 17:18:19 title "1400 B"
unset multiplot
