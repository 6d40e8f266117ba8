// The serve command: the management page and JSON interface on 127.0.0.1.
#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/serve_host.h"
#include "cmd/cobblewisp/signals.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"

namespace cw::cmd {

// Turns the command line into options for a serveHost, then starts it and waits on it. A bad flag,
// a bad port or a failed Start returns before Wait is reached, and otherwise Wait's status is the
// command's result.
Status runServe(const Args& args) {
  ignoreBrokenPipe();  // a closed standard error fails the log's writes, and ends nothing
  FlagSet fs("serve");
  int* port = fs.Int("port", 8765, "TCP port to listen on (127.0.0.1 only)");
  std::string* library = fs.String("library", "", "library file path (default <exe dir>/data/library.cwz)");
  bool* open = fs.Bool("open", false, "open the management UI in the default browser");
  bool* strict = fs.Bool("strict-port", false, "fail instead of trying port+1 when the port is taken");
  bool* quiet = fs.Bool("quiet", false, "suppress the startup banner");
  bool* overlay = fs.Bool("overlay", false, "also create the native hit overlay window (P3)");
  bool* tray = fs.Bool("tray", false, "also put a cobblewisp icon in the notification area");
  std::string* cfg = fs.String("config", "", "settings file (default <exe dir>/config.json)");
  CW_TRY(fs.Parse(args));
  // Both ends are allowed: 1 and 65535 pass, 0 and 65536 are refused before a host is built.
  if (*port < 1 || *port > 65535) return Fail(Sprintf("--port 无效: %d（应在 1-65535 之间）", *port));

  // The values are positional, with five bools in a row, so two swapped flags would still compile.
  serveHost host(serveOptions{*port, *library, *open, *strict, *quiet, *overlay, *tray, *cfg});
  CW_TRY(host.Start());
  return host.Wait();
}

}  // namespace cw::cmd
