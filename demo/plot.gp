# The demo's picture: what bryl~ does around its 200-sample delay, and the
# rounding residue that stays once the input has fallen silent.
#   gnuplot -e "datadir='DIR'; outfile='FILE.png'; rate=44100" demo/plot.gp
set terminal pngcairo size 960,760 font ",11"
set output outfile
set multiplot layout 2,1 title "bryl\\~: the input, 200 samples later, a third as loud" font ",13"

set title "A noise burst starts: nothing comes out for 200 samples, then the input / 3"
set xlabel "samples since the input's first sound"
set ylabel "sample value"
set xrange [-40:440]
set yrange [-0.6:0.6]
set grid
set key top left opaque
set arrow 1 from 200,-0.6 to 200,0.6 nohead dashtype 2 lc rgb "#888888"
set label 1 sprintf("200 samples (%.2f ms at %d Hz)", 200000.0 / rate, rate) at 205,-0.5
plot datadir."/delay.dat" using 1:2 with lines lw 1 lc rgb "#9ab8d8" title "input", \
     ""                   using 1:3 with lines lw 1.5 lc rgb "#c0392b" title "output"

unset arrow 1
unset label 1
set title "After the input falls silent: the echo, then a rounding residue that never dies out (exact zeros not shown)"
set xlabel "samples since the input's last sound"
set ylabel "|output|"
set xrange [0:1200]
set logscale y
set format y "10^{%L}"
set yrange [1e-9:1]
set key top right opaque
plot datadir."/residue.dat" using 1:2 with points pt 7 ps 0.35 lc rgb "#c0392b" title "|output|"
unset multiplot
