# Asks Pd's package manager itself whether it accepts a package's checksum:
# sources Debian's pd-deken plugin with the few parts of Pd's GUI it needs
# stood in for, and calls its own ::deken::utilities::verify_sha256 on each
# package, as its "Install DEK file..." does (it reads PACKAGE.sha256 beside
# the package).
#
#   tclsh tests/cross/deken-sha256.tcl PLUGIN.tcl PACKAGE...
#
# Prints one line a package, "accepted PACKAGE" or "refused PACKAGE", or
# "unverified PACKAGE: WHY" when the plugin could not run its check (it then
# lets the package through, so the caller must not take that for accepted).
#
# Debian's 0.9.6 defines verify_sha256 inside a loop over the digest tools
# it knows and names the loop's variable (impl) in the procedure's body,
# where it is not defined: every check fails to run and passes the package.
# The procedure is redefined here with that one variable set to the tool the
# plugin's loop chose, and its body otherwise as the plugin wrote it.
if {$argc < 1} {
    puts stderr "usage: tclsh deken-sha256.tcl PLUGIN.tcl PACKAGE..."
    exit 2
}
set plugin [lindex $argv 0]

# What the plugin needs from Pd's GUI to load.
package provide pdwindow 0.1
package provide pd_menucommands 0.1
package provide pd_guiprefs 0.1
proc _ {s} { return $s }
set ::current_plugin_loadpath ""
set ::sys_staticpath {}
set ::messages {}
namespace eval ::pdwindow {
    proc post {args} {}
    proc debug {args} {}
    proc error {args} {}
    proc verbose {level message} { lappend ::messages $message }
}
namespace eval ::pd_guiprefs {
    proc read {args} { return "" }
    proc write {args} {}
}
proc .menubar.help {args} {}
if {[info commands winfo] eq ""} { proc winfo {args} { return 0 } }

# The plugin starts with the program's arguments in argv; it does not use them.
set packages [lrange $argv 1 end]
set argv {}
set argc 0
source $plugin

set body [info body ::deken::utilities::verify_sha256]
if {[string first {${impl}} $body] >= 0 && [info exists ::impl]} {
    proc ::deken::utilities::verify_sha256 {url pkgfile} "set impl [list $::impl]\n$body"
}

set status 0
foreach package $packages {
    set package [file normalize $package]
    set ::messages {}
    set ok [::deken::utilities::verify_sha256 $package $package]
    set problem [lsearch -inline -regexp $::messages {Unable to}]
    if {$problem ne ""} {
        puts "unverified $package: [string trim $problem]"
        set status 1
    } elseif {$ok} {
        puts "accepted $package"
    } else {
        puts "refused $package"
    }
}
exit $status
