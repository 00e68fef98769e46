# How the costs grow with size: per-route learning cost and lookup time against the table's size,
# and convergence time against the lab's size (log scales). Called by bench.py:
#   gnuplot -e "learnfile='...'; lookupfile='...'; labsfile='...'; outfile='...'" scaling.gp
# learnfile: routes, us/route median, min, max; lookupfile: routes, ns per lookup;
# labsfile: routers, seconds to converge, label.
set terminal pngcairo size 1500,480 font "sans,10"
set output outfile
set multiplot layout 1,3 title "Scaling (2 cores shared by every process of a measurement)"
set grid xtics ytics
set key top left
set logscale x
set format x "10^{%L}"
set yrange [0:*]

set title "Learning from one RIP neighbor: router CPU per route"
set xlabel "routes learned"
set ylabel "µs per route"
plot learnfile using 1:2:3:4 with yerrorlines lw 2 pt 7 title "median (min-max)"

set title "Forwarding table lookup (random destinations)"
set xlabel "routes in the table"
set ylabel "ns per lookup"
plot lookupfile using 1:2 with linespoints lw 2 pt 7 title "lookup"

set title "Convergence after the last router started"
set xlabel "routers in the lab"
set ylabel "seconds"
set xrange [*:*]
set offsets graph 0.1, graph 0.15, 0, 0
set logscale y
set yrange [*:*]
set format y "%g"
plot labsfile using 1:2 with linespoints lw 2 pt 7 title "every LAN within 15 hops listed", \
     '' using 1:2:3 with labels offset 0,1 font "sans,8" notitle
unset multiplot
