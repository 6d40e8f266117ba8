// Who runs a server on a loopback port: the owners of the listening TCP
// sockets that a connection to 127.0.0.1 at the port can reach, read from
// the system's socket tables. The tray start uses a server it finds only
// when its own user runs it: any process of any user may listen on the
// loopback address and answer as a server of this program.
//
// Threading: any thread. The tables are read anew at every call.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace cw::cmd {

// The owners of the sockets that listen on TCP port and take connections
// to 127.0.0.1: bound to it or to any IPv4 address, or (IPv6 sockets, which
// may take IPv4 too) to ::ffff:127.0.0.1, ::ffff:0.0.0.0 or any address.
// Empty when there are none or the tables cannot be read.
std::vector<uid_t> loopbackListeners(int port);

// loopbackListeners from the text of one table in the form of
// /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true).
std::vector<uid_t> loopbackListenersIn(std::string_view table, bool v6, int port);

}  // namespace cw::cmd
