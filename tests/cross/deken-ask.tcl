# Asks Pd's own package-manager plugin which packages of a folder it would
# offer to a Pd that reports the platform given:
#
#   tclsh deken-ask.tcl PLUGIN FOLDER OS CPU FLOATSIZE [PDVERSION]
#
# PLUGIN is a deken-plugin.tcl (Debian's pd-deken 0.9.6 or 0.10.22); it is
# sourced whole, as Pd's GUI loads it, with stand-ins for the few parts of
# Pd's GUI it calls while loading, in a Pd that reports PDVERSION (default
# 0.53.1).  Pd then tells it the platform (::deken::set_platform, as Pd's core
# does when the GUI starts), and a search for bryl~ goes through the plugin's
# own search backend: only the server's answer is stood in for, by one line
# per .dek file in FOLDER in the server's tab-separated format.  For each
# result it prints the plugin's reading of the file name and its verdict,
# after a first line with the platform the plugin now assumes and whether it
# hides other platforms' packages (as the search window does by default):
#
#   platform OS-CPU-FLOATSIZE HIDEFOREIGN
#   offered FILENAME NAME VERSION ARCHS    the plugin matches it to this Pd
#   foreign FILENAME NAME VERSION ARCHS    listed only with other platforms'
#                                          packages (hidden by default)
#
# FILENAME is the file the result would download when clicked.
if {$argc != 5 && $argc != 6} {
    puts stderr "usage: tclsh deken-ask.tcl PLUGIN FOLDER OS CPU FLOATSIZE \[PDVERSION\]"
    exit 2
}
lassign $argv plugin folder os cpu floatsize pdversion
if {$pdversion eq ""} { set pdversion 0.53.1 }

# ---- what the plugin needs of Pd's GUI while loading ----

proc _ {s args} { return $s }
foreach pkg {pdwindow pd_menucommands pd_guiprefs scrollboxwindow scrollbox} { package provide $pkg 0.1 }
namespace eval ::pdwindow {
    foreach p {post debug error fatal} {
        proc $p {msg} { puts -nonewline stderr $msg }
    }
    proc verbose {level msg} { puts -nonewline stderr $msg }
}
# A Pd without saved preferences: every setting takes the plugin's default.
namespace eval ::pd_guiprefs {
    proc read {key} { return "" }
    proc write {key value} {}
}
# Pd's window, whose menu bar has a Help menu, which the plugin adds its
# entry to; key bindings go nowhere.  None of the plugin's own windows is
# open (its messages then go to Pd's window, here stderr).
proc .pdwindow {args} { return .menubar }
proc .menubar {what args} {
    switch -- $what {
        index { return 0 }
        entrycget { return .menubar.help }
    }
}
proc .menubar.help {args} {}
proc bind {args} {}
proc winfo {what args} { expr {$what eq "exists" && [lindex $args 0] eq ".menubar.help"} }
set ::current_plugin_loadpath [file dirname $plugin]
set ::sys_staticpath {}
lassign [split $pdversion .] ::PD_MAJOR_VERSION ::PD_MINOR_VERSION ::PD_BUGFIX_VERSION
set ::PD_TEST_VERSION ""

source $plugin
if {![info exists ::deken::backends] || [llength $::deken::backends] != 1} {
    puts stderr "deken-ask: $plugin registered not one search backend"
    exit 1
}

# ---- the server's answer: the packages in the folder ----

# The one backend's namespace holds the procedure that asks the server.
set backend [namespace qualifiers [lindex $::deken::backends 0]]
if {[info procs ${backend}::search_server] eq ""} {
    puts stderr "deken-ask: no ${backend}::search_server in $plugin"
    exit 1
}
proc ${backend}::search_server {term dekenserver} {
    set lines {}
    foreach path [lsort [glob -nocomplain -directory $::folder -types f *.dek]] {
        lappend lines [join [list [file tail $path] $path "bryl~ tests" "2024-01-01 00:00:00"] "\t"]
    }
    return $lines
}

# ---- Pd reports its platform, the user searches ----

set bits [expr {$cpu in {amd64 arm64} ? 64 : 32}]
::deken::set_platform $os $cpu $bits $floatsize
puts [join [list platform [::deken::platform2string] $::deken::hideforeignarch] "\t"]
foreach result [::deken::search_for bryl~] {
    lassign $result title cmd match
    set filename [lindex $cmd end]
    lassign [::deken::utilities::parse_filename $filename] name version archs
    puts [join [list [expr {$match ? "offered" : "foreign"}] $filename $name $version $archs] "\t"]
}
