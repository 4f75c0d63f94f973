/* Watches the X screen ($DISPLAY) for a program's window, for scripts/bench-startup.sh.
 *
 *   first_paint ORIGIN_NS TIMEOUT_MS COLOURS
 *
 * ORIGIN_NS is the CLOCK_REALTIME moment the program was started (`date +%s%N`). The whole
 * screen is read (XGetImage of the root window; the X server's root is plain black, started
 * with -br) once at the start and then whenever the X server reports a change on it (DAMAGE
 * extension), at most every 10 ms; two moments are printed, in milliseconds after the origin:
 *   shown  the screen is no longer one colour: a window is mapped and its background drawn;
 *   paint  the screen holds more than COLOURS distinct colours: content such as text with its
 *          antialiasing is drawn (COLOURS 0: not watched).
 * Output "SHOWN PAINT", -1 for a moment not reached within TIMEOUT_MS after the origin.
 * The resolution is one screen read after the change, a few milliseconds; reading only on
 * change keeps the watcher from taking the CPU the starting program needs. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <sys/select.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Distinct pixel values on the image, counted up to limit + 1 in a small open-addressed set. */
static int distinct_colours(XImage *image, int limit) {
  enum { kSlots = 4096 };
  static unsigned long slots[kSlots];
  static unsigned char used[kSlots];
  memset(used, 0, sizeof used);
  int count = 0;
  int direct = image->bits_per_pixel == 32;
  for (int y = 0; y < image->height; y++) {
    const unsigned int *row = (const unsigned int *)(image->data + (long)y * image->bytes_per_line);
    for (int x = 0; x < image->width; x++) {
      unsigned long pixel = direct ? (row[x] & 0xffffffu) : XGetPixel(image, x, y);
      unsigned long slot = (pixel * 2654435761u) % kSlots;
      while (used[slot] && slots[slot] != pixel) slot = (slot + 1) % kSlots;
      if (used[slot]) continue;
      used[slot] = 1;
      slots[slot] = pixel;
      if (++count > limit) return count;
    }
  }
  return count;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: first_paint ORIGIN_NS TIMEOUT_MS COLOURS\n");
    return 2;
  }
  long long origin = atoll(argv[1]);
  long long timeout_ns = atoll(argv[2]) * 1000000LL;
  int colours = atoi(argv[3]);
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "first_paint: cannot open display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);

  int damage_event, damage_error;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "first_paint: the X server has no DAMAGE extension\n");
    return 1;
  }
  XDamageCreate(display, root, XDamageReportNonEmpty);
  XSync(display, False);

  long long shown = -1, paint = -1;
  int first = 1;
  const struct timespec period = {0, 10 * 1000000L};
  while (now_ns() - origin < timeout_ns) {
    /* Wait for a change (or 100 ms), then take every pending report as one. */
    if (XPending(display) == 0) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(ConnectionNumber(display), &readable);
      struct timeval wait = {0, 100000};
      select(ConnectionNumber(display) + 1, &readable, NULL, NULL, &wait);
    }
    int changed = first;
    first = 0;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(display, ((XDamageNotifyEvent *)&event)->damage, None, None);
        changed = 1;
      }
    }
    if (!changed) continue;
    XImage *image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    long long seen = now_ns() - origin;
    if (image != NULL) {
      int limit = colours > 1 ? colours : 1;
      int count = distinct_colours(image, limit);
      XDestroyImage(image);
      if (shown < 0 && count > 1) shown = seen;
      if (colours > 0 && paint < 0 && count > colours) paint = seen;
      if (shown >= 0 && (colours == 0 || paint >= 0)) break;
    }
    nanosleep(&period, NULL);
  }
  printf("%.1f %.1f\n", shown < 0 ? -1.0 : shown / 1e6, paint < 0 ? -1.0 : paint / 1e6);
  XCloseDisplay(display);
  return 0;
}
