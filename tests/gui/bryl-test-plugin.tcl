# A GUI plugin of tests/gui/run: Pd's GUI loads every *-plugin.tcl on its
# path at start.  It drives the GUI the way a user's clicks do, by invoking
# the menu entries and buttons themselves (Help → Find externals, the package
# manager's File → Install DEK file… and Edit → Preferences…, File →
# Preferences → Path…, File → New), answers the dialogs those would show,
# and writes what happened to a file for the shell to judge.
#
# Environment (from tests/gui/run):
#   BRYL_GUI_SCENARIO  a Tcl script of the steps below, run once the GUI is up
#   BRYL_GUI_OUT       the file of results, one line each: "WHAT: VALUE"
#   BRYL_GUI_LOG       everything the Pd window was sent, one line a message
#   BRYL_GUI_SHOT      if set, a screenshot (xwd) is written there at the end
if {![info exists ::env(BRYL_GUI_SCENARIO)]} { return }

namespace eval ::brylgui {
    variable replies {}
    variable out [open $::env(BRYL_GUI_OUT) w]
    variable log [open $::env(BRYL_GUI_LOG) w]
    fconfigure $out -buffering line
    fconfigure $log -buffering line
}

proc ::brylgui::note {what value} {
    puts $::brylgui::out "$what: [string map {\n { }} $value]"
}

# Everything posted to the Pd window, as it arrives; and the window's text.
rename ::pdwindow::logpost ::pdwindow::logpost_before_bryl_test
proc ::pdwindow::logpost {object_id level message} {
    puts $::brylgui::log "$level [string trimright $message \n]"
    ::pdwindow::logpost_before_bryl_test $object_id $level $message
}
# logged PATTERN: a line of the Pd window since the latest step matches.
proc ::brylgui::logged {pattern} {
    close [open $::env(BRYL_GUI_LOG) a]
    set f [open $::env(BRYL_GUI_LOG)]
    set text [read $f]
    close $f
    # only what came after the latest step's mark
    set at [string last "\n- " $text]
    return [regexp -line -- $pattern [string range $text [expr {$at + 1}] end]]
}

# The dialogs: each one shown is noted with its message, and answered with
# the reply of the latest "reply PATTERN ANSWER" whose pattern matches it;
# an unexpected one is cancelled.
proc ::brylgui::reply {pattern answer} {
    set ::brylgui::replies [linsert $::brylgui::replies 0 $pattern $answer]
}
proc ::brylgui::answer {kind text fallback} {
    foreach {pattern answer} $::brylgui::replies {
        if {[regexp -- $pattern $text]} {
            note "dialog $kind" "$text -> $answer"
            return $answer
        }
    }
    note "dialog $kind" "$text -> (unexpected) $fallback"
    return $fallback
}
proc ::brylgui::options {argv name} {
    foreach {k v} $argv { if {$k eq $name} { return $v } }
    return ""
}
proc tk_messageBox {args} {
    set text "[::brylgui::options $args -title] [::brylgui::options $args -message]"
    ::brylgui::answer messageBox [string trim $text] cancel
}
proc tk_chooseDirectory {args} {
    ::brylgui::answer chooseDirectory [::brylgui::options $args -title] ""
}
proc tk_getOpenFile {args} {
    ::brylgui::answer getOpenFile "open [::brylgui::options $args -defaultextension]" ""
}

# ---- waiting without blocking the GUI (the steps run in a coroutine) ----
# Every wait is for a condition, looked at every 50 ms, up to a deadline far
# above what a loaded machine takes: BRYL_GUI_DEADLINE seconds (default 180).
namespace eval ::brylgui {
    variable deadline [expr {1000 * ([info exists ::env(BRYL_GUI_DEADLINE)] ? $::env(BRYL_GUI_DEADLINE) : 180)}]
}
proc ::brylgui::pause {ms} {
    after $ms [info coroutine]
    yield
}
# wait_until CONDITION: 1 once the expression CONDITION (in the caller's
# scope) holds, 0 if it still does not at the deadline.
proc ::brylgui::wait_until {condition} {
    set end [expr {[clock milliseconds] + $::brylgui::deadline}]
    while {![uplevel 1 [list expr $condition]]} {
        if {[clock milliseconds] >= $end} { return 0 }
        pause 50
    }
    return 1
}

# A click on menu entry LABEL of MENU.  Pd's menus run their action when
# the GUI is next idle and drop a click that comes before that: wait for it.
proc ::brylgui::click {menu label} {
    $menu invoke $label
    wait_until {$::pd_menucommands::currentAction eq ""}
}

# ---- the steps ----

# Debian's pd-deken 0.9.6 defines verify_sha256 in a loop over the digest
# tools it knows and names the loop's variable (impl) in the body, where it
# is unset: the check errs, says "Unable to perform SHA256 verification" and
# lets every package through.  Redefined with impl set to the tool the
# plugin's loop chose, the body otherwise as the plugin has it (as
# tests/cross/deken-sha256.tcl does).
proc ::brylgui::fix_checksum_check {} {
    set body [info body ::deken::utilities::verify_sha256]
    if {[string first {${impl}} $body] >= 0 && [info exists ::impl]} {
        proc ::deken::utilities::verify_sha256 {url pkgfile} "set impl [list $::impl]\n$body"
        note "checksum check" "fixed (impl $::impl)"
    } else {
        note "checksum check" "as shipped"
    }
}
proc ::brylgui::open_package_manager {} {
    click .menubar.help [_ "Find externals"]
    wait_until {[winfo exists $::deken::winid]}
}
# Edit → Preferences…, one click on "Add newly installed libraries to Pd's
# search path", OK.
proc ::brylgui::deken_add_to_path {} {
    ${::deken::winid}_menu.edit invoke [_ "Preferences..."]
    set w .deken_preferences.frame
    wait_until {[winfo exists $w.install.add_to_path]}
    $w.install.add_to_path invoke
    $w.nb.buttonframe.ok invoke
    note "deken add_to_path" $::deken::add_to_path
}
# File → Install DEK file…, choosing FILE in the file dialog.
proc ::brylgui::install_dek {file} {
    reply {^open } $file
    ${::deken::winid}_menu.file invoke [_ "Install DEK file..."]
}
# The dialog window (Pd names it .gfxstubN) that holds the widget TAIL.
proc ::brylgui::dialog_with {tail} {
    foreach w [winfo children .] {
        if {[winfo exists $w.$tail]} { return $w }
    }
    return ""
}
# File → Preferences → Path…, New…, DIR, OK.
proc ::brylgui::path_add {dir} {
    reply {Add a new path} $dir
    click .menubar.file.preferences [_ "Path..."]
    if {![wait_until {[dialog_with actions.add_path] ne ""}]} {
        note "path dialog" "did not open"
        return
    }
    set w [dialog_with actions.add_path]
    $w.actions.add_path invoke
    set paths [$w.listbox.box get 0 end]
    $w.nb.buttonframe.ok invoke
    wait_until {![winfo exists $w]}
    note "path dialog" "OK with $paths"
}
proc ::brylgui::save_all_preferences {} {
    click .menubar.file.preferences [_ "Save All Preferences"]
}
proc ::brylgui::new_windows {before} {
    set new {}
    foreach w [winfo children .] {
        if {[string match .x* $w] && $w ni $before} { lappend new $w }
    }
    return $new
}
# File → New, then bryl~ in an object box of the new patch, fed a constant 3
# through [sig~ 3]; [snapshot~] takes its output 300 ms of Pd's time (13230
# samples, far more than bryl~'s 200) after bryl-poke is sent, which is
# sent once DSP is on.  Notes "NAME: created" or "NAME: couldn't create",
# and "NAME out: VALUE".
proc ::brylgui::new_patch_with_bryl {name} {
    # the name File → New gives the patch (shown as Untitled-N)
    set canvas pd-$::pdtk_canvas::untitled_name-$::pd_menucommands::untitled_number
    # wait for the window of the new patch
    set before [winfo children .]
    click .menubar.file [_ "New"]
    if {![wait_until {[llength [new_windows $before]] > 0}]} {
        note $name "no window for the new patch"
        return
    }
    set mark [clock milliseconds]
    puts $::brylgui::log "- $name"
    foreach m [list \
        {obj 10 10 sig~ 3} {obj 10 50 bryl~} {obj 10 90 snapshot~} \
        "obj 10 130 print bryl-out-$name" "obj 120 50 r bryl-poke-$name" {obj 120 70 delay 300} \
        {connect 0 0 1 0} {connect 1 0 2 0} {connect 2 0 3 0} {connect 4 0 5 0} {connect 5 0 2 0}
    ] { pdsend "$canvas $m" }
    pdsend "pd dsp 1"
    pdsend "bryl-poke-$name bang"
    set ok [wait_until {[logged "^1 \\.\\.\\. couldn't create$"] || [logged "^2 bryl-out-$name: "]}]
    if {[logged "^1 \\.\\.\\. couldn't create$"]} {
        note $name "couldn't create"
    } elseif {$ok} {
        note $name created
    } else {
        note $name "no answer from Pd"
    }
    pdsend "pd dsp 0"
    # the value printed, if any
    set f [open $::env(BRYL_GUI_LOG)]
    set value none
    regexp -line "^2 bryl-out-$name: (.*)$" [read $f] -> value
    close $f
    note "$name out" $value
    # leave the patch unchanged-looking so that quitting asks nothing
    pdsend "$canvas dirty 0"
}
proc ::brylgui::finish {} {
    note "pd window" [.pdwindow.text get 1.0 end]
    if {[info exists ::env(BRYL_GUI_SHOT)]} {
        update
        catch {exec xwd -root -silent -out $::env(BRYL_GUI_SHOT)}
    }
    note done 1
    close $::brylgui::out
    pdsend "pd quit"
}

proc ::brylgui::run {} {
    set f [open $::env(BRYL_GUI_SCENARIO)]
    set scenario [read $f]
    close $f
    if {[catch {namespace eval ::brylgui $scenario} problem]} {
        note error "$problem: $::errorInfo"
    }
    finish
}
# Start once the GUI has come up with every plugin (the package manager's
# too) loaded: Pd's GUI sets done_init after it has loaded them.
proc ::brylgui::start {} {
    if {![wait_until {[info exists ::done_init] && $::done_init}]} {
        note error "the GUI did not come up"
        finish
        return
    }
    run
}
coroutine ::brylgui::steps ::brylgui::start
