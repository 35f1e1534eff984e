#pragma once

namespace kesto {

// Registers the GLib types the program's D-Bus users share (the bus
// connection, the proxy, the Secret Service) and sets up their classes,
// once per process, before any of them talks to a bus.
//
// GLib registers a type on its first use. One thread registering the bus
// connection's type (the conditions monitor's first question to the system
// bus) while another sets up a class that needs that type (the Secret
// Service's, at a download's first login lookup) leaves each waiting for the
// other for good; a start that resumes a download makes both at once. Every
// path into GDBus or libsecret calls this first: the first caller does the
// work with no other of them inside GLib, the others wait for it outside.
//
// Threads: any.
void prepareDBusTypes();

}  // namespace kesto
