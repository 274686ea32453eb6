# Renders the benchmark chart from chart.dat, written by bench.py.
# Called as: gnuplot -e "datafile='...'; outfile='...'; threads=N; bars=M" chart.gp
# where M is the number of data lines (tool and mode pairs).
# chart.dat columns: label, size ratio (single, paired), compression MiB/s
# (single, paired), decompression MiB/s (single, paired); NaN for a failed run.

set terminal pngcairo size 1500,1300 font "sans,11"
set output outfile
set datafile separator "\t"
set datafile missing "NaN"
set key autotitle columnheader
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set xtics rotate by 30 right nomirror
set xrange [-0.6:bars - 0.4]
set key outside right top vertical

set multiplot layout 3,1 title sprintf("FASTQ compression: E. coli reads (ART HS25, 100 bp), %d threads", threads)

set title "Output size / input size (lower is better)"
set ylabel "size ratio"
set yrange [0:*]
set format y "%.2f"
plot datafile using 2:xtic(1) title "single-end" lc rgb "#4477aa", \
     '' using 3 title "paired" lc rgb "#ee6677"

set title "Compression speed (higher is better)"
set ylabel "input MiB/s (log)"
set logscale y
set yrange [*:*]
set format y "%g"
plot datafile using 4:xtic(1) title "single-end" lc rgb "#4477aa", \
     '' using 5 title "paired" lc rgb "#ee6677"

set title "Decompression speed (higher is better)"
plot datafile using 6:xtic(1) title "single-end" lc rgb "#4477aa", \
     '' using 7 title "paired" lc rgb "#ee6677"

unset multiplot
