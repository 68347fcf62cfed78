#pragma once

namespace uifw::detail {

// Xlib's own error handler ends the process. A window id can go stale between another thread's
// wake-up event and the server (the window closing meanwhile): that error is harmless and is let
// pass; any other goes on to the handler there was. Call before SDL starts, so its X11 driver keeps
// this handler beneath its own and puts it back, not Xlib's, when it closes its connections.
void tolerate_stale_x_windows();

}  // namespace uifw::detail
