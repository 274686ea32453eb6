# Renders the benchmark chart from the files bench.py writes beside it.
# Called as: gnuplot -e "outfile='...'; dir='...'; heading='...'; simulated='...'; real='...';
#                        quick=0|1; bars=N" chart.gp
# points_<input>.dat: label, compression ratio (input / output), compression MB/s, group
#                     (0 dorvik, 1 peer), one line per tool and mode that ran to the end.
# memory.dat:         label, peak MiB compressing, peak MiB decompressing, group (paired input).

set terminal pngcairo size 1600,1200 font "sans,11"
set output outfile
set datafile separator "\t"
set datafile missing "NaN"
dorvik_colour = 0x2266cc
peer_colour = 0xdd5522

set multiplot title heading font "sans,14"

# Size against speed: up and to the right is better.
set logscale x
set grid xtics ytics mxtics
set xlabel "compression speed, input MB/s (log)"
set ylabel "compression ratio (input size / output size)"
set key top left
set offsets graph 0.05, graph 0.25, graph 0.12, graph 0.05

do for [panel = 1:2] {
    file = sprintf("%s/points_%s.dat", dir, panel == 1 ? "paired" : "real")
    set origin (panel - 1) * 0.5, 0.42
    set size 0.5, 0.53
    set title (panel == 1 ? simulated : real)
    if (quick && panel == 1) {
        set label 1 "--quick input: start-up dominates these speeds" at graph 0.5, graph 0.06 \
            center font "sans,12" textcolor rgb "#aa0000"
    } else {
        unset label 1
    }
    if (panel == 2) {
        set label 2 "a few MB: start-up weighs on these speeds" at graph 0.5, graph 0.06 \
            center font "sans,11" textcolor rgb "#aa0000"
    } else {
        unset label 2
    }
    plot file using ($4 == 0 ? $3 : 1/0):2 with points pt 7 ps 1.6 lc rgb dorvik_colour \
             title "dorvik modes", \
         file using ($4 == 1 ? $3 : 1/0):2 with points pt 5 ps 1.4 lc rgb peer_colour \
             title "peers", \
         file using 3:2:1 with labels offset 0.8, 0.7 left font "sans,9" notitle
}
unset label 1
unset label 2

# Peak memory of each tool and mode on the paired input.
unset logscale x
unset offsets
set origin 0, 0
set size 1, 0.42
set title "Peak memory, paired simulated input (lower is better)"
set xlabel ""
set ylabel "peak resident MiB (log)"
set logscale y
set style fill solid 0.85 border -1
set boxwidth 0.4
set xtics rotate by 30 right nomirror font "sans,9"
set xrange [-0.6:bars - 0.4]
set key top right
plot dir."/memory.dat" using ($0 - 0.2):2:($4 == 0 ? dorvik_colour : peer_colour):xtic(1) \
         with boxes lc rgb variable title "compressing (dorvik blue, peers orange)", \
     '' using ($0 + 0.2):3 with boxes lc rgb "#999999" title "decompressing"

unset multiplot
