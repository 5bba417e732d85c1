"""Open a page in WebKitGTK (the engine of Safari), as the web tests and
benchmarks do: a WebView in a window of its own, on the X display in
DISPLAY (Xvfb), until killed.

    /usr/bin/python3 web/webkit.py URL [PROXY]

Web Audio on, media allowed to play without a gesture, the console on
stdout; PROXY (host:port) takes every address but 127.0.0.1.  As root,
WebKit's sandbox must be off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1,
the caller's to set)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402


def main():
    url = sys.argv[1]
    manager = WebKit2.WebsiteDataManager.new_ephemeral()
    if len(sys.argv) > 2:
        manager.set_network_proxy_settings(WebKit2.NetworkProxyMode.CUSTOM,
                                           WebKit2.NetworkProxySettings.new(f"http://{sys.argv[2]}", ["127.0.0.1"]))
    context = WebKit2.WebContext.new_with_website_data_manager(manager)
    policies = WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW)
    view = WebKit2.WebView(web_context=context, website_policies=policies)
    settings = view.get_settings()
    settings.set_enable_webaudio(True)
    settings.set_media_playback_requires_user_gesture(False)
    settings.set_enable_write_console_messages_to_stdout(True)
    window = Gtk.Window()
    window.set_default_size(800, 600)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.load_uri(url)
    Gtk.main()


main()
