// Xlib for the files that call it. Xlib defines Status and Bool as macros,
// which would rename the program's own Status; include this header after
// every other header of the file, never from a header.
#pragma once

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
