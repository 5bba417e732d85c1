# A GUI plugin of tests/pd/help: Pd's GUI loads every *-plugin.tcl on its
# path at start.  Once bryl~-help.pd is open it works through the help patch
# as a user does, with mouse clicks on the boxes it shows (Tk events on the
# patch's canvas, through Pd's own bindings): DSP on, the burst's "bang", the
# [pd multichannel] box, the "bang" in there that opens the multichannel
# example, and that example's toggle.  It clicks in a window only once it
# shows every box its patch holds, and goes on once Pd has taken the click
# (every wait is for a condition, see below).  It writes what the windows showed to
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
#   BRYL_HELP_PATCH  the help patch's file (bryl~-multichannel.pd beside it),
#                    whose boxes the windows must show before a click
#   BRYL_HELP_OUT    the file of results
#   BRYL_HELP_SHOT   if set, a folder for screenshots (xwd) of each window
#   BRYL_HELP_MULTI  0: stop once [pd multichannel] is open (a Pd without
#                    multichannel signals), 1 (the default): open the
#                    multichannel example and run it
#   BRYL_HELP_DEADLINE  seconds any one wait may take (default 180)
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
# Every wait is for a condition, looked at every 50 ms, up to a deadline far
# above what a loaded machine takes: BRYL_HELP_DEADLINE seconds (default 180).
namespace eval ::brylhelp {
    variable deadline [expr {1000 * ([info exists ::env(BRYL_HELP_DEADLINE)] ? $::env(BRYL_HELP_DEADLINE) : 180)}]
    variable sent 0
    variable answered 0
}
proc ::brylhelp::pause {ms} {
    after $ms [info coroutine]
    yield
}
# wait_until CONDITION: 1 once the expression CONDITION (in the caller's
# scope) holds, 0 if it still does not at the deadline.
proc ::brylhelp::wait_until {condition} {
    set end [expr {[clock milliseconds] + $::brylhelp::deadline}]
    while {![uplevel 1 [list expr $condition]]} {
        if {[clock milliseconds] >= $end} { return 0 }
        pause 50
    }
    return 1
}
# sync: Pd has done all the GUI sent it before, and the GUI has drawn all
# that Pd sent back meanwhile.  Pd answers "plugin-dispatch" with a message
# to the GUI's plugins, after everything it sent before.
proc ::brylhelp::answer {values} {
    set ::brylhelp::answered [lindex $values 0]
}
::pd_connect::register_plugin_dispatch_receiver brylhelp-sync ::brylhelp::answer
proc ::brylhelp::sync {} {
    set n [incr ::brylhelp::sent]
    pdsend "pd plugin-dispatch brylhelp-sync $n"
    if {![wait_until {$::brylhelp::answered >= $n}]} { error "Pd did not answer the GUI" }
}

# How many boxes with a text a canvas of a patch file holds: its main canvas
# (WHICH empty) or the subpatch [pd WHICH].  Object, message, comment and
# atom boxes and subpatches count, GUI objects (cnv, tgl, ...), which show
# no text but their label, and graphs do not.
proc ::brylhelp::text_boxes {file {which ""}} {
    set f [open $file]
    set lines [split [read $f] \n]
    close $f
    set stack {}
    set record ""
    set found ""
    foreach line $lines {
        append record $line " "
        # a record ends with a ';' that is not escaped, at the end of a line
        if {![regexp {(^|[^\\]);\s*$} $line]} { continue }
        set r [string trim $record]
        set record ""
        if {[string match "#N canvas *" $r]} {
            lappend stack 0
        } elseif {[regexp {^#X restore \S+ \S+ (.*);$} $r -> name]} {
            set n [lindex $stack end]
            set stack [lrange $stack 0 end-1]
            if {$name eq "pd $which" && $found eq ""} { set found $n }
            if {[string match "pd *" $name]} { lset stack end [expr {[lindex $stack end] + 1}] }
        } elseif {[regexp {^#X obj \S+ \S+ ([^ ;]+)} $r -> class]} {
            if {$class ni {bng tgl nbx hsl vsl hradio vradio hdl vdl vu cnv}} {
                lset stack end [expr {[lindex $stack end] + 1}]
            }
        } elseif {[regexp {^#X (msg|text|floatatom|symbolatom|listbox) } $r]} {
            lset stack end [expr {[lindex $stack end] + 1}]
        }
    }
    if {$which eq ""} { return [lindex $stack 0] }
    if {$found eq ""} { error "no \[pd $which\] in $file" }
    return $found
}
# How many texts the canvas shows (empty labels left out).
proc ::brylhelp::shown_texts {c} {
    set n 0
    foreach id [items $c text] {
        if {[string trim [$c itemcget $id -text]] ne ""} { incr n }
    }
    return $n
}
proc ::brylhelp::find_canvas {name} {
    foreach w [winfo children .] {
        if {[winfo class $w] eq "PatchWindow" && [string match "$name*" [wm title $w]]
            && [winfo exists $w.c] && [winfo ismapped $w.c]} {
            return $w.c
        }
    }
    return ""
}
# canvas_of NAME FILE [WHICH]: the canvas of the patch window whose title
# begins with NAME, once it is shown with every box of canvas WHICH of FILE
# (as for text_boxes) drawn.  Pd draws a window's boxes when the GUI tells
# it that the window is mapped: all of them are there once as many texts
# are as the file has boxes with a text, and Pd has answered after that.
proc ::brylhelp::canvas_of {name file {which ""}} {
    set c ""
    if {![wait_until {[set c [find_canvas $name]] ne ""}]} { error "no window $name" }
    note window $name
    set want [text_boxes $file $which]
    if {![wait_until {[shown_texts $c] >= $want}]} {
        error "window $name shows [shown_texts $c] texts, the patch has $want boxes with a text"
    }
    sync
    return $c
}
# A click (press and release of the left button) at canvas point X Y, and
# Pd done with it.
proc ::brylhelp::click_at {c x y} {
    set wx [expr {round($x - [$c canvasx 0])}]
    set wy [expr {round($y - [$c canvasy 0])}]
    event generate $c <Motion> -x $wx -y $wy
    event generate $c <ButtonPress-1> -x $wx -y $wy -button 1
    event generate $c <ButtonRelease-1> -x $wx -y $wy -button 1
    sync
}
# The first box that shows a text matching PATTERN, "" if none.
proc ::brylhelp::text_item {c pattern} {
    foreach id [items $c text] {
        if {[regexp -- $pattern [$c itemcget $id -text]]} { return $id }
    }
    return ""
}
# A click on the box that shows a text matching PATTERN (the first one).
proc ::brylhelp::click_text {c pattern} {
    set id ""
    if {![wait_until {[set id [text_item $c $pattern]] ne ""}]} {
        set texts {}
        foreach t [items $c text] { lappend texts [$c itemcget $t -text] }
        error "no box showing '$pattern' (the window shows: [join $texts |])"
    }
    lassign [$c bbox $id] x0 y0 x1 y1
    click_at $c [expr {$x0 + 2}] [expr {($y0 + $y1) / 2}]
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
# The graphs' frames (line or rectangle items, 200 x 50 pixels or more,
# not an array's plot): {X0 Y0 X1 Y1} each.
proc ::brylhelp::frames {c} {
    set frames {}
    foreach id [concat [items $c line] [items $c rectangle]] {
        if {$id in [array_items $c]} { continue }
        lassign [extent $c $id] x0 y0 x1 y1
        if {$x1 - $x0 >= 200 && $y1 - $y0 >= 50} { lappend frames [list $x0 $y0 $x1 $y1] }
    }
    return $frames
}
# The frame that holds array item ID, "" if none.
proc ::brylhelp::frame_of {c id frames} {
    lassign [extent $c $id] ax0 ay0 ax1 ay1
    foreach f $frames {
        lassign $f x0 y0 x1 y1
        if {$ax0 >= $x0 && $ax1 <= $x1 && $ay0 >= $y0 - 1 && $ay1 <= $y1 + 1} { return $f }
    }
    return ""
}
proc ::brylhelp::plots {c} {
    set frames [frames $c]
    foreach id [array_items $c] {
        set f [frame_of $c $id $frames]
        if {$f eq ""} { continue }
        lassign $f x0 y0 x1 y1
        foreach {x y} [$c coords $id] {
            note plot [expr {round($y0)}] [expr {round($x0)}] [expr {round($y1)}] [expr {round($x1)}] $x $y
        }
    }
}
# The newest item on the canvas (Tk numbers its items in the order they
# are made).
proc ::brylhelp::newest {c} {
    return [tcl::mathfunc::max 0 {*}[$c find all]]
}
# How many graphs show a plot made after item MARK: Pd draws an array's
# plot anew, as one item, when [tabwrite~] has filled the array.
proc ::brylhelp::replotted {c mark} {
    set frames [frames $c]
    set seen {}
    foreach id [array_items $c] {
        set f [frame_of $c $id $frames]
        if {$id > $mark && $f ne "" && $f ni $seen} { lappend seen $f }
    }
    return [llength $seen]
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
    set patch $::env(BRYL_HELP_PATCH)
    set help [canvas_of bryl~-help.pd $patch]
    click_text $help {^;\s*pd dsp 1$}
    set mark [newest $help]
    click_text $help {^bang$}
    # the burst and the 512 samples after it take 12 ms of DSP; then Pd
    # draws both graphs anew
    if {![wait_until {[replotted $help $mark] >= 2}]} {
        error "the graphs were not drawn anew after the bang ([replotted $help $mark] of 2)"
    }
    sync
    plots $help
    shot help
    click_text $help {^pd multichannel$}
    set sub [canvas_of multichannel $patch multichannel]
    shot multichannel-subpatch
    if {[info exists ::env(BRYL_HELP_MULTI)] && !$::env(BRYL_HELP_MULTI)} { return }
    click_text $sub {^bang$}
    set mc [canvas_of bryl~-multichannel.pd [file join [file dirname $patch] bryl~-multichannel.pd]]
    # the toggle: the one square of 19 pixels
    set toggle ""
    foreach id [items $mc rectangle] {
        lassign [$mc coords $id] x0 y0 x1 y1
        if {abs($x1 - $x0 - 19) <= 1 && abs($y1 - $y0 - 19) <= 1} { set toggle [list $x0 $y0] }
    }
    if {$toggle eq ""} { error "no toggle in bryl~-multichannel.pd" }
    lassign $toggle x0 y0
    click_at $mc [expr {$x0 + 9}] [expr {$y0 + 9}]
    # the metro reads the snapshots every 100 ms: wait until no number box
    # shows 0 any more (each channel's output has come, 200 samples after
    # the patch opened; what it shows then is judged)
    wait_until {[llength [numbers $mc]] > 0 && [lsearch -exact [numbers $mc] 0] < 0}
    sync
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
