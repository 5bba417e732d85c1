# A GUI plugin of tests/pd/help: Pd's GUI loads every *-plugin.tcl on its
# path at start.  Once bryl~-help.pd is open it works through the help patch
# as a user does, with mouse clicks on the boxes it shows (Tk events on the
# patch's canvas, through Pd's own bindings): DSP on, the burst's "bang", the
# [pd multichannel] box, the "bang" in there that opens the multichannel
# example, and that example's toggle.  It writes what the windows showed to
# a file for the shell to judge, one line each:
#   window NAME                 a patch window that opened
#   plot TOP LEFT BOTTOM RIGHT X Y
#                               a point of an array's plot, in the graph
#                               whose frame has those edges (pixels)
#   numbers N...                the number boxes of the multichannel example,
#                               left to right
#   pdwindow LEVEL TEXT         a line the Pd window was sent
#   done: 1                     the end (then it quits Pd)
# A step that cannot be taken writes "error: WHAT" and ends there.
#
# Environment (from tests/pd/help):
#   BRYL_HELP_OUT    the file of results
#   BRYL_HELP_SHOT   if set, a folder for screenshots (xwd) of each window
#   BRYL_HELP_MULTI  0: stop once [pd multichannel] is open (a Pd without
#                    multichannel signals), 1 (the default): open the
#                    multichannel example and run it
if {![info exists ::env(BRYL_HELP_OUT)]} { return }

namespace eval ::brylhelp {
    variable out [open $::env(BRYL_HELP_OUT) w]
    fconfigure $out -buffering line
}
proc ::brylhelp::note {args} {
    puts $::brylhelp::out [string map {\n { }} [join $args " "]]
}

# Everything the Pd window holds (Pd itself prints to stderr here: what
# the GUI and its plugins have to say).
proc ::brylhelp::pdwindow {} {
    foreach entry $::pdwindow::logbuffer {
        lassign $entry object_id level message
        note pdwindow $level [string trimright $message \n]
    }
}
# The canvas's items of one type.
proc ::brylhelp::items {c type} {
    set found {}
    foreach id [$c find all] {
        if {[$c type $id] eq $type} { lappend found $id }
    }
    return $found
}

# ---- waiting without blocking the GUI (the steps run in a coroutine) ----
proc ::brylhelp::pause {ms} {
    after $ms [info coroutine]
    yield
}
proc ::brylhelp::wait_until {condition {ms 5000}} {
    for {set t 0} {$t < $ms} {incr t 100} {
        if {[uplevel 1 [list expr $condition]]} { return 1 }
        pause 100
    }
    return 0
}
# The canvas of the patch window whose title begins with NAME, once it is
# shown (up to 20 s).
proc ::brylhelp::canvas_of {name} {
    for {set t 0} {$t < 20000} {incr t 100} {
        foreach w [winfo children .] {
            if {[winfo class $w] eq "PatchWindow" && [string match "$name*" [wm title $w]]
                && [winfo exists $w.c] && [winfo ismapped $w.c]} {
                note window $name
                return $w.c
            }
        }
        pause 100
    }
    error "no window $name"
}
# A click (press and release of the left button) at canvas point X Y.
proc ::brylhelp::click_at {c x y} {
    set wx [expr {round($x - [$c canvasx 0])}]
    set wy [expr {round($y - [$c canvasy 0])}]
    event generate $c <Motion> -x $wx -y $wy
    event generate $c <ButtonPress-1> -x $wx -y $wy -button 1
    event generate $c <ButtonRelease-1> -x $wx -y $wy -button 1
    pause 100
}
# A click on the box that shows a text matching PATTERN (the first one).
proc ::brylhelp::click_text {c pattern} {
    foreach id [items $c text] {
        if {[regexp -- $pattern [$c itemcget $id -text]]} {
            lassign [$c bbox $id] x0 y0 x1 y1
            click_at $c [expr {$x0 + 2}] [expr {($y0 + $y1) / 2}]
            return
        }
    }
    error "no box showing '$pattern'"
}
proc ::brylhelp::shot {name} {
    if {![info exists ::env(BRYL_HELP_SHOT)]} { return }
    update
    catch {exec xwd -root -silent -out [file join $::env(BRYL_HELP_SHOT) $name.xwd]}
}

# The items Pd drew for the arrays: tagged "array" (up to Pd 0.55), or
# with a tag plotP_arrayA_... (Pd 0.57).
proc ::brylhelp::array_items {c} {
    set found {}
    foreach id [$c find all] {
        foreach tag [$c gettags $id] {
            if {$tag eq "array" || [string match plot*_array* $tag]} {
                lappend found $id
                break
            }
        }
    }
    return $found
}
# The points Pd drew for the arrays, each with
# the graph it is in: the frame (a line or rectangle item, 200 x 50 pixels
# or more) that holds it.
proc ::brylhelp::extent {c id} {
    set xs {}
    set ys {}
    foreach {x y} [$c coords $id] { lappend xs $x; lappend ys $y }
    return [list [tcl::mathfunc::min {*}$xs] [tcl::mathfunc::min {*}$ys] \
        [tcl::mathfunc::max {*}$xs] [tcl::mathfunc::max {*}$ys]]
}
proc ::brylhelp::plots {c} {
    set frames {}
    foreach id [concat [items $c line] [items $c rectangle]] {
        if {$id in [array_items $c]} { continue }
        lassign [extent $c $id] x0 y0 x1 y1
        if {$x1 - $x0 >= 200 && $y1 - $y0 >= 50} { lappend frames [list $x0 $y0 $x1 $y1] }
    }
    foreach id [array_items $c] {
        lassign [extent $c $id] ax0 ay0 ax1 ay1
        foreach f $frames {
            lassign $f x0 y0 x1 y1
            if {$ax0 >= $x0 && $ax1 <= $x1 && $ay0 >= $y0 - 1 && $ay1 <= $y1 + 1} {
                foreach {x y} [$c coords $id] {
                    note plot [expr {round($y0)}] [expr {round($x0)}] [expr {round($y1)}] \
                        [expr {round($x1)}] $x $y
                }
            }
        }
    }
}
# Whether an array's plot shows anything but a flat line.
proc ::brylhelp::drawn {c} {
    foreach id [array_items $c] {
        lassign [extent $c $id] x0 y0 x1 y1
        if {$y1 - $y0 > 5} { return 1 }
    }
    return 0
}
# The number boxes' texts, left to right: the canvas's texts that are
# numbers alone.
proc ::brylhelp::numbers {c} {
    set found {}
    foreach id [items $c text] {
        set text [string trim [$c itemcget $id -text]]
        if {[string is double -strict $text]} {
            lappend found [list [lindex [$c bbox $id] 0] $text]
        }
    }
    set values {}
    foreach n [lsort -real -index 0 $found] { lappend values [lindex $n 1] }
    return $values
}

proc ::brylhelp::steps {} {
    set help [canvas_of bryl~-help.pd]
    pause 500
    click_text $help {^;\s*pd dsp 1$}
    pause 300
    click_text $help {^bang$}
    # the burst and the 512 samples after it take 12 ms of DSP; then Pd
    # redraws the graphs (a plot that is not flat any more)
    wait_until {[drawn $help]}
    pause 300
    plots $help
    shot help
    click_text $help {^pd multichannel$}
    set sub [canvas_of multichannel]
    shot multichannel-subpatch
    if {[info exists ::env(BRYL_HELP_MULTI)] && !$::env(BRYL_HELP_MULTI)} { return }
    click_text $sub {^bang$}
    set mc [canvas_of bryl~-multichannel.pd]
    pause 300
    # the toggle: the one square of 19 pixels
    foreach id [items $mc rectangle] {
        lassign [$mc coords $id] x0 y0 x1 y1
        if {abs($x1 - $x0 - 19) <= 1 && abs($y1 - $y0 - 19) <= 1} {
            click_at $mc [expr {$x0 + 9}] [expr {$y0 + 9}]
            break
        }
    }
    # the metro reads the snapshots every 100 ms: wait for a number that
    # is not 0, then a few readings more
    wait_until {[lsearch -not -exact [numbers $mc] 0] >= 0}
    pause 500
    note numbers {*}[numbers $mc]
    shot multichannel
}

proc ::brylhelp::run {} {
    if {[catch ::brylhelp::steps err]} { note error $err }
    pdwindow
    note "done: 1"
    pdsend "pd quit"
}
coroutine ::brylhelp::co ::brylhelp::run
