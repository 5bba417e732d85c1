# Asks Pd's own package-manager plugin which packages of a folder it would
# offer to a Pd that reports the platform given:
#
#   tclsh deken-ask.tcl PLUGIN FOLDER OS CPU FLOATSIZE
#
# PLUGIN is the installed deken-plugin.tcl; it is sourced whole, as Pd's GUI
# loads it, with stand-ins for the few parts of Pd's GUI it calls while
# loading.  Pd then tells it the platform (::deken::set_platform, as Pd's core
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
if {$argc != 5} {
    puts stderr "usage: tclsh deken-ask.tcl PLUGIN FOLDER OS CPU FLOATSIZE"
    exit 2
}
lassign $argv plugin folder os cpu floatsize

# ---- what the plugin needs of Pd's GUI while loading ----

proc _ {s} { return $s }
foreach pkg {pdwindow pd_menucommands pd_guiprefs} { package provide $pkg 0.1 }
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
# The Help menu the plugin adds its entry to; none of the plugin's own
# windows is open (its messages then go to Pd's window, here stderr).
proc .menubar.help {args} {}
proc winfo {what args} { return 0 }
set ::current_plugin_loadpath [file dirname $plugin]
set ::sys_staticpath {}
set ::PD_MAJOR_VERSION 0
set ::PD_MINOR_VERSION 53
set ::PD_BUGFIX_VERSION 1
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
