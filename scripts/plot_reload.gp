# SPDX-License-Identifier: Apache-2.0
# The reload latency distribution that scripts/bench.sh draws from the
# samples of the reload benchmark: one panel per case (one and two
# registered modules, 2 KiB and 64 KiB files), each the share of rewrites
# seen by the client within a time, for the library's monitor (solid) and
# the reference monitor woken by the same rewrites (dashed), with and without
# truncation; the reference's median with truncation is marked.
#
# Usage: gnuplot -e "samples='DIR'; output='FILE.png'" scripts/plot_reload.gp
set terminal pngcairo size 1100,760 font ",10" noenhanced
set output output
set multiplot layout 2,2 title "Reload: time from the write to the client seeing the flag, library beside the reference monitor (host default, shared machine)"
set logscale x
set xlabel "µs from the start of the write (log scale)"
set ylabel "share of rewrites"
set yrange [0:1]
set grid xtics mxtics ytics
set key bottom right
cases = "1module_2KiB 1module_64KiB 2modules_2KiB 2modules_64KiB"
titles = "'1 module, 2 KiB' '1 module, 64 KiB' '2 modules, 2 KiB' '2 modules, 64 KiB'"
do for [i = 1:4] {
    file = samples . "/reload_" . word(cases, i) . ".dat"
    stats [*:*] [*:*] file using 3 nooutput
    reference = STATS_median
    set title word(titles, i) . sprintf(": reference median with O_TRUNC %.0f µs", reference)
    set arrow 1 from reference, graph 0 to reference, graph 1 nohead dashtype 3 linecolor rgb "#444444"
    plot file using 2:1 with lines linewidth 2 linecolor rgb "#1f77b4" title "library, O_TRUNC", \
         file using 3:1 with lines linewidth 2 dashtype 2 linecolor rgb "#1f77b4" title "reference, O_TRUNC", \
         file using 4:1 with lines linewidth 2 linecolor rgb "#2ca02c" title "library, no truncation", \
         file using 5:1 with lines linewidth 2 dashtype 2 linecolor rgb "#2ca02c" title "reference, no truncation"
}
unset multiplot
