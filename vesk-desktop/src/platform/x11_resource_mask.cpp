// Kept apart from the other X11 code: Xlib's internal header, the only one
// that gives the connection's resource-ID mask, defines min and max macros.
#include <X11/Xlibint.h>

namespace vesk::desktop::platform {

unsigned long x11_resource_mask(Display* display) { return display->resource_mask; }

}  // namespace vesk::desktop::platform
