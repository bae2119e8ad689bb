/*
 * Turns stock icon code points into the kit's own vector glyphs and paints them. A StockIcon is
 * mapped to a glyph name, the name is looked up in a table of stroked outlines and a table of
 * filled shapes, and the parsed paths are kept in a cache that all widgets share. QelIcon starts
 * from a code point and resolves it when the icon is set, while QelGlyphBox starts from a name and
 * asks the cache at each paint. Both end in paintGlyph(), which scales the 24-unit drawing to the
 * target rectangle. The licence texts of the icon sets and fonts are registered here too.
 */
#include "app/ui/kit/glyph_icons.h"

#include "app/ui/kit/icon_path.h"
#include "engine/assets.h"

#include <QDebug>
#include <QHash>
#include <QPainter>
#include <QSet>

#include <string>
#include <string_view>
#include <unordered_map>

namespace app::ui {
namespace {

// One glyph name with its SVG path data. Both views point at string literals, so the tables can be
// constexpr and a view taken from a row stays valid for the whole run. Rows are found by name, so
// their order matters only if a name is repeated within one table, where the first row wins.
struct PathRow {
  std::string_view name;
  std::string_view data;
};

// Outlines in a 24-unit box, stroked with round caps and joins. Circles are two half arcs; a
// dot is a zero-length segment.
constexpr PathRow kStrokes[] = {
    {"x", "M18 6L6 18M6 6l12 12"},
    {"minus", "M5 12h14"},
    {"max", "M6 5h12a1 1 0 0 1 1 1v12a1 1 0 0 1 -1 1h-12a1 1 0 0 1 -1 -1v-12a1 1 0 0 1 1 -1z"},
    {"tray-down", "M4 20l16 0 M12 14l0 -10 M12 14l4 -4 M12 14l-4 -4"},
    {"plus", "M12 5l0 14 M5 12l14 0"},
    {"check", "M5 12l5 5l10 -10"},
    {"check-circle", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0 M9 12l2 2l4 -4"},
    {"chev-u", "M6 15l6 -6l6 6"},
    {"chev-d", "M6 9l6 6 6-6"},
    {"chev-r", "M9 6l6 6-6 6"},
    {"chev-l", "M15 6l-6 6l6 6"},
    {"back", "M19 12H5M11 6l-6 6 6 6"},
    {"expand", "M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7"},
    {"move", "M18 9l3 3l-3 3 M15 12h6 M6 9l-3 3l3 3 M3 12h6 M9 18l3 3l3 -3 M12 15v6 M15 6l-3 -3l-3 3 M12 3v6"},
    {"full", "M4 8v-2a2 2 0 0 1 2 -2h2 M4 16v2a2 2 0 0 0 2 2h2 M16 4h2a2 2 0 0 1 2 2v2 M16 20h2a2 2 0 0 0 2 -2v-2"},
    {"full-exit", "M15 19v-2a2 2 0 0 1 2 -2h2 M15 5v2a2 2 0 0 0 2 2h2 M5 15h2a2 2 0 0 1 2 2v2 M5 9h2a2 2 0 0 0 2 -2v-2"},
    {"pip", "M11 19h-6a2 2 0 0 1 -2 -2v-10a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v4 M14 15a1 1 0 0 1 1 -1h5a1 1 0 0 1 1 1v3a1 1 0 0 1 -1 1h-5a1 1 0 0 1 -1 -1l0 -3"},
    {"drag", "M5 9h14M5 15h14"},
    {"tabs", "M3 7a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v10a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-10 M6 8h.01 M9 8h.01"},
    {"more", "M4 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0 M11 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0 M18 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0"},
    {"radio-on", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0z"},
    {"radio-off", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0z"},
    {"gear", "M10.325 4.317c.426 -1.756 2.924 -1.756 3.35 0a1.724 1.724 0 0 0 2.573 1.066c1.543 -.94 3.31 .826 2.37 2.37a1.724 1.724 0 0 0 1.065 2.572c1.756 .426 1.756 2.924 0 3.35a1.724 1.724 0 0 0 -1.066 2.573c.94 1.543 -.826 3.31 -2.37 2.37a1.724 1.724 0 0 0 -2.572 1.065c-.426 1.756 -2.924 1.756 -3.35 0a1.724 1.724 0 0 0 -2.573 -1.066c-1.543 .94 -3.31 -.826 -2.37 -2.37a1.724 1.724 0 0 0 -1.065 -2.572c-1.756 -.426 -1.756 -2.924 0 -3.35a1.724 1.724 0 0 0 1.066 -2.573c-.94 -1.543 .826 -3.31 2.37 -2.37c1 .608 2.296 .07 2.572 -1.065 M9 12a3 3 0 1 0 6 0a3 3 0 0 0 -6 0"},
    {"info", "M2 12a10 10 0 1 0 20 0a10 10 0 1 0 -20 0zM12 16v-4M12 8h.01"},
    {"err", "M3 12a9 9 0 1 0 18 0a9 9 0 0 0 -18 0 M12 8v4 M12 16h.01"},
    {"warn", "M12 9v4 M10.363 3.591l-8.106 13.534a1.914 1.914 0 0 0 1.636 2.871h16.214a1.914 1.914 0 0 0 1.636 -2.87l-8.106 -13.536a1.914 1.914 0 0 0 -3.274 0 M12 16h.01"},
    {"shield", "M12 3a12 12 0 0 0 8.5 3a12 12 0 0 1 -8.5 15a12 12 0 0 1 -8.5 -15a12 12 0 0 0 8.5 -3"},
    {"verified", "M11.46 20.846a12 12 0 0 1 -7.96 -14.846a12 12 0 0 0 8.5 -3a12 12 0 0 0 8.5 3a12 12 0 0 1 -.09 7.06 M15 19l2 2l4 -4"},
    {"lock", "M5 13a2 2 0 0 1 2 -2h10a2 2 0 0 1 2 2v6a2 2 0 0 1 -2 2h-10a2 2 0 0 1 -2 -2v-6 M11 16a1 1 0 1 0 2 0a1 1 0 0 0 -2 0 M8 11v-4a4 4 0 1 1 8 0v4"},
    {"power", "M7 6a7.75 7.75 0 1 0 10 0 M12 4l0 8"},
    {"login", "M15 8v-2a2 2 0 0 0 -2 -2h-7a2 2 0 0 0 -2 2v12a2 2 0 0 0 2 2h7a2 2 0 0 0 2 -2v-2 M21 12h-13l3 -3 M11 15l-3 -3"},
    {"user", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0 M9 10a3 3 0 1 0 6 0a3 3 0 1 0 -6 0 M6.168 18.849a4 4 0 0 1 3.832 -2.849h4a4 4 0 0 1 3.834 2.855"},
    {"mail", "M3 7a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v10a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-10 M3 7l9 6l9 -6"},
    {"bug", "M9 9v-1a3 3 0 0 1 6 0v1 M8 9h8a6 6 0 0 1 1 3v3a5 5 0 0 1 -10 0v-3a6 6 0 0 1 1 -3 M3 13l4 0 M17 13l4 0 M12 20l0 -6 M4 19l3.35 -2 M20 19l-3.35 -2 M4 7l3.75 2.4 M20 7l-3.75 2.4"},
    {"copy", "M7 9.667a2.667 2.667 0 0 1 2.667 -2.667h8.666a2.667 2.667 0 0 1 2.667 2.667v8.666a2.667 2.667 0 0 1 -2.667 2.667h-8.666a2.667 2.667 0 0 1 -2.667 -2.667l0 -8.666 M4.012 16.737a2.005 2.005 0 0 1 -1.012 -1.737v-10c0 -1.1 .9 -2 2 -2h10c.75 0 1.158 .385 1.5 1"},
    {"globe", "M3 12a9 9 0 1 0 18 0a9 9 0 0 0 -18 0 M3.6 9h16.8 M3.6 15h16.8 M11.5 3a17 17 0 0 0 0 18 M12.5 3a17 17 0 0 1 0 18"},
    {"pin", "M15 4.5l-4 4l-4 1.5l-1.5 1.5l7 7l1.5 -1.5l1.5 -4l4 -4 M9 15l-4.5 4.5 M14.5 4l5.5 5.5"},
    {"flash", "M13 3l0 7l6 0l-8 11l0 -7l-6 0l8 -11"},
    {"battery", "M16 7h1a2 2 0 0 1 2 2v.5a.5 .5 0 0 0 .5 .5a.5 .5 0 0 1 .5 .5v3a.5 .5 0 0 1 -.5 .5a.5 .5 0 0 0 -.5 .5v.5a2 2 0 0 1 -2 2h-2 M8 7h-2a2 2 0 0 0 -2 2v6a2 2 0 0 0 2 2h1 M12 8l-2 4h3l-2 4"},
    {"sun", "M8 12a4 4 0 1 0 8 0a4 4 0 1 0 -8 0 M3 12h1m8 -9v1m8 8h1m-9 8v1m-6.4 -15.4l.7 .7m12.1 -.7l-.7 .7m0 11.4l.7 .7m-12.1 -.7l-.7 .7"},
    {"moon", "M12 3c.132 0 .263 0 .393 0a7.5 7.5 0 0 0 7.92 12.446a9 9 0 1 1 -8.313 -12.454l0 .008"},
    {"bell", "M10 5a2 2 0 1 1 4 0a7 7 0 0 1 4 6v3a4 4 0 0 0 2 3h-16a4 4 0 0 0 2 -3v-3a7 7 0 0 1 4 -6 M9 17v1a3 3 0 0 0 6 0v-1"},
    {"hist", "M12 8l0 4l2 2 M3.05 11a9 9 0 1 1 .5 4m-.5 5v-5h5"},
    {"term", "M8 9l3 3l-3 3 M13 15l3 0 M3 6a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v12a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2l0 -12"},
    {"gauge", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0 M11 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0 M13.41 10.59l2.59 -2.59 M7 12a5 5 0 0 1 5 -5"},
    {"tune", "M12 6a2 2 0 1 0 4 0a2 2 0 1 0 -4 0 M4 6l8 0 M16 6l4 0 M6 12a2 2 0 1 0 4 0a2 2 0 1 0 -4 0 M4 12l2 0 M10 12l10 0 M15 18a2 2 0 1 0 4 0a2 2 0 1 0 -4 0 M4 18l11 0 M19 18l1 0"},
    {"reset", "M19.933 13.041a8 8 0 1 1 -9.925 -8.788c3.899 -1 7.935 1.007 9.425 4.747 M20 4v5h-5"},
    {"sync", "M20 11a8.1 8.1 0 0 0 -15.5 -2m-.5 -4v4h4 M4 13a8.1 8.1 0 0 0 15.5 2m.5 4v-4h-4"},
    {"monitor", "M3 5a1 1 0 0 1 1 -1h16a1 1 0 0 1 1 1v10a1 1 0 0 1 -1 1h-16a1 1 0 0 1 -1 -1v-10 M7 20h10 M9 16v4 M15 16v4"},
    {"phone", "M6 5a2 2 0 0 1 2 -2h8a2 2 0 0 1 2 2v14a2 2 0 0 1 -2 2h-8a2 2 0 0 1 -2 -2v-14 M11 4h2 M12 17v.01"},
    {"tablet", "M5 4a1 1 0 0 1 1 -1h12a1 1 0 0 1 1 1v16a1 1 0 0 1 -1 1h-12a1 1 0 0 1 -1 -1v-16 M11 17a1 1 0 1 0 2 0a1 1 0 0 0 -2 0"},
    {"devices", "M13 9a1 1 0 0 1 1 -1h6a1 1 0 0 1 1 1v10a1 1 0 0 1 -1 1h-6a1 1 0 0 1 -1 -1v-10 M18 8v-3a1 1 0 0 0 -1 -1h-13a1 1 0 0 0 -1 1v12a1 1 0 0 0 1 1h9 M16 9h2"},
    {"usb", "M10 19a2 2 0 1 0 4 0a2 2 0 1 0 -4 0 M12 17v-11.5 M7 10v3l5 3 M12 14.5l5 -2v-2.5 M16 10h2v-2h-2l0 2 M6 9a1 1 0 1 0 2 0a1 1 0 1 0 -2 0 M10 5.5h4l-2 -2.5l-2 2.5"},
    {"wifi", "M12 18l.01 0 M9.172 15.172a4 4 0 0 1 5.656 0 M6.343 12.343a8 8 0 0 1 11.314 0 M3.515 9.515c4.686 -4.687 12.284 -4.687 17 0"},
    {"tether", "M12 12l0 .01 M14.828 9.172a4 4 0 0 1 0 5.656 M17.657 6.343a8 8 0 0 1 0 11.314 M9.168 14.828a4 4 0 0 1 0 -5.656 M6.337 17.657a8 8 0 0 1 0 -11.314"},
    {"hub", "M10 19a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M18 5a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M10 5a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M6 12a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M18 19a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M14 12a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M22 12a2 2 0 1 0 -4 0a2 2 0 0 0 4 0 M6 12h4 M14 12h4 M15 7l-2 3 M9 7l2 3 M11 14l-2 3 M13 14l2 3"},
    {"bt", "M7 8l10 8l-5 4l0 -16l5 4l-10 8"},
    {"linkoff", "M9 15l3 -3m2 -2l1 -1 M11 6l.463 -.536a5 5 0 0 1 7.071 7.072l-.534 .464 M3 3l18 18 M13 18l-.397 .534a5.068 5.068 0 0 1 -7.127 0a4.972 4.972 0 0 1 0 -7.071l.524 -.463"},
    {"qr", "M4 5a1 1 0 0 1 1 -1h4a1 1 0 0 1 1 1v4a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1l0 -4 M7 17l0 .01 M14 5a1 1 0 0 1 1 -1h4a1 1 0 0 1 1 1v4a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1l0 -4 M7 7l0 .01 M4 15a1 1 0 0 1 1 -1h4a1 1 0 0 1 1 1v4a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1l0 -4 M17 7l0 .01 M14 14l3 0 M20 14l0 .01 M14 14l0 3 M14 20l3 0 M17 17l3 0 M20 17l0 3"},
    {"cast", "M3 19l.01 0 M7 19a4 4 0 0 0 -4 -4 M11 19a8 8 0 0 0 -8 -8 M15 19h3a3 3 0 0 0 3 -3v-8a3 3 0 0 0 -3 -3h-12a3 3 0 0 0 -2.8 2"},
    {"touch", "M8 13v-8.5a1.5 1.5 0 0 1 3 0v7.5 M11 11.5v-2a1.5 1.5 0 1 1 3 0v2.5 M14 10.5a1.5 1.5 0 0 1 3 0v1.5 M17 11.5a1.5 1.5 0 0 1 3 0v4.5a6 6 0 0 1 -6 6h-2h.208a6 6 0 0 1 -5.012 -2.7a69.74 69.74 0 0 1 -.196 -.3c-.312 -.479 -1.407 -2.388 -3.286 -5.728a1.5 1.5 0 0 1 .536 -2.022a1.867 1.867 0 0 1 2.28 .28l1.47 1.47"},
    {"touch-off", "M8 13v-5 M8.06 4.077a1.5 1.5 0 0 1 2.94 .423v2.5m0 4v1 M12.063 8.065a1.5 1.5 0 0 1 1.937 1.435v.5 M14.06 10.082a1.5 1.5 0 0 1 2.94 .418v1.5 M17 11.5a1.5 1.5 0 0 1 3 0v4.5m-.88 3.129a6 6 0 0 1 -5.12 2.871h-2h.208a6 6 0 0 1 -5.012 -2.7l-.196 -.3c-.312 -.479 -1.407 -2.388 -3.286 -5.728a1.5 1.5 0 0 1 .536 -2.022a1.867 1.867 0 0 1 2.28 .28l1.47 1.47 M3 3l18 18"},
    {"keyboard", "M2 8a2 2 0 0 1 2 -2h16a2 2 0 0 1 2 2v8a2 2 0 0 1 -2 2h-16a2 2 0 0 1 -2 -2l0 -8 M6 10l0 .01 M10 10l0 .01 M14 10l0 .01 M18 10l0 .01 M6 14l0 .01 M18 14l0 .01 M10 14l4 .01"},
    {"keyboard-off", "M18 18h-14a2 2 0 0 1 -2 -2v-8a2 2 0 0 1 2 -2h2m4 0h10a2 2 0 0 1 2 2v8c0 .554 -.226 1.056 -.59 1.418 M6 10l0 .01 M10 10l0 .01 M14 10l0 .01 M18 10l0 .01 M6 14l0 .01 M18 14l0 .01 M10 14l4 0 M3 3l18 18"},
    {"video", "M15 10l4.553 -2.276a1 1 0 0 1 1.447 .894v6.764a1 1 0 0 1 -1.447 .894l-4.553 -2.276v-4 M3 8a2 2 0 0 1 2 -2h8a2 2 0 0 1 2 2v8a2 2 0 0 1 -2 2h-8a2 2 0 0 1 -2 -2l0 -8"},
    {"video-off", "M3 3l18 18 M15 11v-1l4.553 -2.276a1 1 0 0 1 1.447 .894v6.764a1 1 0 0 1 -.675 .946 M10 6h3a2 2 0 0 1 2 2v3m0 4v1a2 2 0 0 1 -2 2h-8a2 2 0 0 1 -2 -2v-8a2 2 0 0 1 2 -2h1"},
    {"photo", "M5 7h1a2 2 0 0 0 2 -2a1 1 0 0 1 1 -1h6a1 1 0 0 1 1 1a2 2 0 0 0 2 2h1a2 2 0 0 1 2 2v9a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-9a2 2 0 0 1 2 -2 M9 13a3 3 0 1 0 6 0a3 3 0 0 0 -6 0"},
    {"camera", "M5 7h1a2 2 0 0 0 2 -2a1 1 0 0 1 1 -1h6a1 1 0 0 1 1 1a2 2 0 0 0 2 2h1a2 2 0 0 1 2 2v9a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-9a2 2 0 0 1 2 -2 M9 13a3 3 0 1 0 6 0a3 3 0 0 0 -6 0"},
    {"cam-off", "M8.297 4.289a.997 .997 0 0 1 .703 -.289h6a1 1 0 0 1 1 1a2 2 0 0 0 2 2h1a2 2 0 0 1 2 2v8m-1.187 2.828c-.249 .11 -.524 .172 -.813 .172h-14a2 2 0 0 1 -2 -2v-9a2 2 0 0 1 2 -2h1c.298 0 .58 -.065 .834 -.181 M10.422 10.448a3 3 0 1 0 4.15 4.098 M3 3l18 18"},
    {"camswitch", "M5 7h1a2 2 0 0 0 2 -2a1 1 0 0 1 1 -1h6a1 1 0 0 1 1 1a2 2 0 0 0 2 2h1a2 2 0 0 1 2 2v9a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-9a2 2 0 0 1 2 -2 M11.245 15.904a3 3 0 0 0 3.755 -2.904m-2.25 -2.905a3 3 0 0 0 -3.75 2.905 M14 13h2v2 M10 13h-2v-2"},
    {"focus", "M11 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0 M4 8v-2a2 2 0 0 1 2 -2h2 M4 16v2a2 2 0 0 0 2 2h2 M16 4h2a2 2 0 0 1 2 2v2 M16 20h2a2 2 0 0 0 2 -2v-2"},
    {"flip", "M3 12l18 0 M7 16l10 0l-10 5l0 -5 M7 8l10 0l-10 -5l0 5"},
    {"swapv", "M17 3l0 18 M10 18l-3 3l-3 -3 M7 21l0 -18 M20 6l-3 -3l-3 3"},
    {"swaph", "M21 17l-18 0 M6 10l-3 -3l3 -3 M3 7l18 0 M18 20l3 -3l-3 -3"},
    {"rotl", "M19.95 11a8 8 0 1 0 -.5 4m.5 5v-5h-5"},
    {"rotr", "M4.05 11a8 8 0 1 1 .5 4m-.5 5v-5h5"},
    {"lockrot", "M3 8a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v8a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2l0 -8 M20 11v2 M7 12h-.01"},
    {"ratio", "M3 7a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v10a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-10 M7 12v-3h3 M17 12v3h-3"},
    {"hq", "M3 7a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v10a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-10 M14 9v6h1a2 2 0 0 0 2 -2v-2a2 2 0 0 0 -2 -2h-1 M7 15v-6 M10 15v-6 M7 12h3"},
    {"play", "M7 4v16l13 -8l-13 -8"},
    {"pause", "M6 6a1 1 0 0 1 1 -1h2a1 1 0 0 1 1 1v12a1 1 0 0 1 -1 1h-2a1 1 0 0 1 -1 -1l0 -12 M14 6a1 1 0 0 1 1 -1h2a1 1 0 0 1 1 1v12a1 1 0 0 1 -1 1h-2a1 1 0 0 1 -1 -1l0 -12"},
    {"pause-circle", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM10 9v6M14 9v6"},
    {"mic", "M9 5a3 3 0 0 1 3 -3a3 3 0 0 1 3 3v5a3 3 0 0 1 -3 3a3 3 0 0 1 -3 -3l0 -5 M5 10a7 7 0 0 0 14 0 M8 21l8 0 M12 17l0 4"},
    {"mic-off", "M3 3l18 18 M9 5a3 3 0 0 1 6 0v5a3 3 0 0 1 -.13 .874m-2 2a3 3 0 0 1 -3.87 -2.872v-1 M5 10a7 7 0 0 0 10.846 5.85m2 -2a6.967 6.967 0 0 0 1.152 -3.85 M8 21l8 0 M12 17l0 4"},
    {"vol", "M11 5L6 9H2v6h4l5 4zM15.5 8.5a5 5 0 0 1 0 7M18.5 5.5a9.2 9.2 0 0 1 0 13"},
    {"vol-off", "M6 15h-2a1 1 0 0 1 -1 -1v-4a1 1 0 0 1 1 -1h2l3.5 -4.5a.8 .8 0 0 1 1.5 .5v14a.8 .8 0 0 1 -1.5 .5l-3.5 -4.5 M16 10l4 4m0 -4l-4 4"},
    {"headphones", "M4 15a2 2 0 0 1 2 -2h1a2 2 0 0 1 2 2v3a2 2 0 0 1 -2 2h-1a2 2 0 0 1 -2 -2l0 -3 M15 15a2 2 0 0 1 2 -2h1a2 2 0 0 1 2 2v3a2 2 0 0 1 -2 2h-1a2 2 0 0 1 -2 -2l0 -3 M4 15v-3a8 8 0 0 1 16 0v3"},
    {"wave", "M21 12h-2c-.894 0 -1.662 -.857 -1.761 -2c-.296 -3.45 -.749 -6 -2.749 -6s-2.5 3.582 -2.5 8s-.5 8 -2.5 8s-2.452 -2.547 -2.749 -6c-.1 -1.147 -.867 -2 -1.763 -2h-2"},
    {"eq", "M3 13a1 1 0 0 1 1 -1h4a1 1 0 0 1 1 1v6a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1l0 -6 M15 9a1 1 0 0 1 1 -1h4a1 1 0 0 1 1 1v10a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1l0 -10 M9 5a1 1 0 0 1 1 -1h4a1 1 0 0 1 1 1v14a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1l0 -14 M4 20h14"},
    {"folder-open", "M5 19l2.757 -7.351a1 1 0 0 1 .936 -.649h12.307a1 1 0 0 1 .986 1.164l-.996 5.211a2 2 0 0 1 -1.964 1.625h-14.026a2 2 0 0 1 -2 -2v-11a2 2 0 0 1 2 -2h4l3 3h7a2 2 0 0 1 2 2v2"},
    {"folder-up", "M12 19h-7a2 2 0 0 1 -2 -2v-11a2 2 0 0 1 2 -2h4l3 3h7a2 2 0 0 1 2 2v3.5 M19 22v-6 M22 19l-3 -3l-3 3"},
    {"download", "M4 17v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2 -2v-2 M7 11l5 5l5 -5 M12 4l0 12"},
    {"align-v", "M4 12l5 0 M15 12l5 0 M9 8a2 2 0 0 1 2 -2h2a2 2 0 0 1 2 2v8a2 2 0 0 1 -2 2h-2a2 2 0 0 1 -2 -2l0 -8"},
    {"align-h", "M12 4l0 5 M12 15l0 5 M6 11a2 2 0 0 1 2 -2h8a2 2 0 0 1 2 2v2a2 2 0 0 1 -2 2h-8a2 2 0 0 1 -2 -2l0 -2"},
    {"ruler-2", "M17 3l4 4l-14 14l-4 -4l14 -14 M16 7l-1.5 -1.5 M13 10l-1.5 -1.5 M10 13l-1.5 -1.5 M7 16l-1.5 -1.5"},
    {"ruler", "M5 4h14a1 1 0 0 1 1 1v5a1 1 0 0 1 -1 1h-7a1 1 0 0 0 -1 1v7a1 1 0 0 1 -1 1h-5a1 1 0 0 1 -1 -1v-14a1 1 0 0 1 1 -1 M4 8l2 0 M4 12l3 0 M4 16l2 0 M8 4l0 2 M12 4l0 3 M16 4l0 2"},
};

// Shapes that are filled instead of stroked, in the same 24-unit box. A name may stand in both
// tables: "radio-on" gets its ring of radius 9 from the strokes and its disc of radius 4.5 from
// here, both centred on (12, 12). "grid" exists only here, as nine discs of radius 1.7 centred on
// 5, 12 and 19 along each axis; the first starts at x = 3.3, and 3.3 + 1.7 = 5.
constexpr PathRow kFills[] = {
    {"radio-on", "M7.5 12a4.5 4.5 0 1 0 9 0a4.5 4.5 0 1 0 -9 0z"},
    {"grid",
     "M3.3 5a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M10.3 5a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M17.3 5a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M3.3 12a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M10.3 12a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M17.3 12a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M3.3 19a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M10.3 19a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"
     "M17.3 19a1.7 1.7 0 1 0 3.4 0a1.7 1.7 0 1 0 -3.4 0z"},
};

// Scans a table from the top for an exact, case-sensitive name. The scan is linear, which is cheap
// enough because glyph() caches what it finds. An unknown name gives nullopt, which the caller
// must tell apart from a row that was found, since a glyph may have a stroke, a fill or both.
std::optional<std::string_view> lookup(const PathRow* rows, size_t count, const QString& name) {
  // Converted once before the loop and held in a local, because the view compared below only
  // borrows its bytes.
  const QByteArray key = name.toUtf8();
  for (size_t i = 0; i < count; ++i)
    if (rows[i].name == std::string_view(key.constData(), key.size())) return rows[i].data;
  return std::nullopt;
}

// Passes the length explicitly, as a string_view need not end in a null character. The cast is
// there because Qt counts sizes with a signed type.
QString text(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); }

// The MIT licence's terms, after each set's own copyright lines.
const char* const kMitTerms =
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

std::string mitLicense(const char* copyright) { return std::string("MIT License\n\n") + copyright + "\n" + kMitTerms; }

const char* const kTablerCopyright = "Copyright (c) 2020-2026 Paweł Kuna\n";
const char* const kHugeiconsCopyright =
    "This is the licence as published for the free Hugeicons icon set.\n"
    "\n"
    "Copyright (c) Hugeicons\n";

// A complete notice of its own: the fonts are under the SIL Open Font License, so this text is
// registered as it stands and must not go through mitLicense().
const char* const kFontsLicense =
    "Copyright © 2017 IBM Corp. with Reserved Font Name \"Plex\" (IBM Plex Mono)\n"
    "Copyright © 2018 IBM Corp. with Reserved Font Name \"Plex\" (IBM Plex Sans)\n"
    "Copyright 2024 The Doto Project Authors\n"
    "\n"
    "These Font Software are licensed under the SIL Open Font License, Version 1.1.\n"
    "This license is available with a FAQ at: https://openfontlicense.org\n";

}  // namespace

// The mapping from code points to glyph names, built on the first call and then returned by
// reference for the rest of the run. Several code points may share a name, for example 0xE047 and
// 0xF537 both give "plus". A name used here needs a row in kStrokes or kFills, otherwise the icon
// resolves to nothing and stays blank.
const std::vector<QelGlyphs::Pair>& QelGlyphs::pairs() {
  static const std::vector<Pair> table = {
      {0xE16A, "x"},          {0xE516, "minus"},        {0xE1AE, "max"},          {0xE69B, "tray-down"},
      {0xE047, "plus"},       {0xF537, "plus"},         {0xE156, "check"},        {0xF636, "check"},
      {0xE159, "check-circle"}, {0xE245, "chev-u"},     {0xF82E, "chev-u"},       {0xE246, "chev-d"},
      {0xF82B, "chev-d"},     {0xE098, "chev-d"},       {0xE15F, "chev-r"},       {0xE15E, "chev-l"},
      {0xE092, "back"},       {0xE45B, "expand"},       {0xE45E, "move"},         {0xE2CB, "full"},
      {0xE2CC, "full-exit"},  {0xF2A5, "pip"},          {0xE206, "drag"},         {0xE638, "tabs"},
      {0xF56D, "grid"},       {0xE402, "more"},         {0xE404, "more"},         {0xE503, "radio-on"},
      {0xE504, "radio-off"},  {0xE57F, "gear"},         {0xF36E, "gear"},         {0xE33D, "info"},
      {0xE238, "err"},        {0xF02A0, "warn"},        {0xF379, "shield"},       {0xF47D, "verified"},
      {0xE6C8, "lock"},       {0xE3AE, "lock"},         {0xE3B1, "lock"},         {0xE4E3, "power"},
      {0xE3B2, "login"},      {0xE043, "user"},         {0xE491, "user"},         {0xE3C4, "mail"},
      {0xEF04, "bug"},        {0xE190, "copy"},         {0xE366, "globe"},        {0xE4F4, "pin"},
      {0xE0EE, "flash"},      {0xE0D1, "battery"},      {0xEEF9, "sun"},          {0xE42F, "moon"},
      {0xE44F, "bell"},       {0xE314, "hist"},         {0xF0589, "term"},        {0xF067D, "term"},
      {0xE5E0, "gauge"},      {0xE683, "tune"},         {0xF0258, "tune"},        {0xE531, "reset"},
      {0xE514, "sync"},       {0xE0C1, "sync"},         {0xE630, "sync"},         {0xE1C3, "monitor"},
      {0xEFB2, "monitor"},    {0xF1E1, "monitor"},      {0xE185, "monitor"},      {0xE5C6, "phone"},
      {0xE63E, "tablet"},     {0xE1CB, "devices"},      {0xE697, "usb"},          {0xE11E, "usb"},
      {0xE6E7, "wifi"},       {0xE6ED, "tether"},       {0xF0616, "hub"},         {0xE0E4, "bt"},
      {0xE381, "linkoff"},    {0xE4F6, "qr"},           {0xE4F7, "qr"},           {0xE144, "cast"},
      {0xE670, "touch"},      {0xEFDF, "touch-off"},    {0xF144, "keyboard"},     {0xF143, "keyboard-off"},
      {0xE6A8, "video"},      {0xF48C, "video"},        {0xE6A9, "video-off"},    {0xF48B, "video-off"},
      {0xE4B6, "photo"},      {0xF29B, "camera"},       {0xE4B7, "camera"},       {0xE4B8, "camera"},
      {0xE43D, "cam-off"},    {0xE137, "camswitch"},    {0xE14B, "focus"},        {0xE29A, "flip"},
      {0xE627, "swapv"},      {0xE625, "swaph"},        {0xE53F, "rotl"},         {0xE540, "rotr"},
      {0xE1AD, "rotr"},       {0xE55F, "rotr"},         {0xF342, "rotr"},         {0xE55E, "lockrot"},
      {0xE0A3, "ratio"},      {0xE30F, "hq"},           {0xE4CB, "play"},         {0xF00A0, "play"},
      {0xE47C, "pause"},      {0xF0056, "pause"},       {0xE47F, "pause-circle"}, {0xE3E1, "mic"},
      {0xE3E4, "mic"},        {0xF1CA, "mic-off"},      {0xE6C5, "vol"},          {0xF4A8, "vol"},
      {0xF029A, "vol"},       {0xF3BE, "vol"},          {0xF4A7, "vol-off"},      {0xF0299, "vol-off"},
      {0xF0ED, "headphones"}, {0xE302, "headphones"},   {0xE2E3, "wave"},         {0xF7BD, "wave"},
      {0xE236, "eq"},         {0xF090, "folder-open"},  {0xEFFA, "folder-up"},    {0xE201, "download"},
      {0xE69C, "align-v"},    {0xE077, "align-h"},      {0xE60E, "ruler-2"},      {0xE5F5, "ruler"},
  };
  return table;
}

// Finds the glyph name for a stock icon through a hash built from pairs(). For example, 0xF537 in
// the MaterialIcons font gives "plus", whose outline runs from (12, 5) to (12, 19) and from (5,
// 12) to (19, 12). Another font or an unlisted code point gives nullopt.
std::optional<QString> QelGlyphs::nameFor(const StockIcon& icon) {
  // Code points in this table have their meaning only within this font; the same number in another
  // family may be a different picture.
  if (icon.fontFamily != QLatin1String("MaterialIcons")) return std::nullopt;
  // The lambda runs once, on the first call that gets this far, so later calls cost one hash
  // lookup instead of a walk through the table.
  static const QHash<char32_t, QString> byCodePoint = [] {
    QHash<char32_t, QString> index;
    // insert() replaces an existing key, so if a code point were listed twice in pairs(), the
    // later entry would win.
    for (const Pair& p : pairs()) index.insert(p.codePoint, QString::fromLatin1(p.glyph));
    return index;
  }();
  const auto it = byCodePoint.constFind(icon.codePoint);
  if (it == byCodePoint.constEnd()) return std::nullopt;
  return *it;
}

// Returns the parsed glyph for a name, or null if neither table has it. The result is shared and
// const: widgets showing the same name hold the same object, so a painter that wants to alter a
// path has to copy it first. The cache has no lock, so calls have to stay on one thread, as widget
// painting does.
std::shared_ptr<const Glyph> QelGlyphs::glyph(const QString& name) {
  static QHash<QString, std::shared_ptr<const Glyph>> cache;
  // A hit skips both table scans and the parsing, which matters because QelGlyphBox comes through
  // here at each paint.
  if (const auto it = cache.constFind(name); it != cache.constEnd()) return *it;
  const auto stroke = lookup(kStrokes, std::size(kStrokes), name);
  const auto fill = lookup(kFills, std::size(kFills), name);
  // One of the two parts is enough. A miss returns before the cache is written, so an unknown name
  // is searched again on each call.
  if (!stroke && !fill) return nullptr;
  auto g = std::make_shared<Glyph>();
  // A part without a row is left unset, and paintGlyph() skips it. "check" therefore has only a
  // stroke, "grid" only a fill, and "radio-on" has both.
  if (stroke) g->stroke = parseSvgPath(text(*stroke));
  if (fill) g->fill = parseSvgPath(text(*fill));
  cache.insert(name, g);
  return g;
}

// The namespace must be spelled out: inside this member the bare name would find the member itself
// and recurse without end.
QPainterPath QelGlyphs::parseSvgPath(const QString& data) { return app::ui::parseSvgPath(data); }

// Adds the licence texts of the two icon sets and the bundled fonts to the registry. The flag
// belongs to the process and not to the registry, so only the first call adds entries; repeating
// the call does not create duplicates, and a different registry passed later receives nothing.
void QelGlyphs::registerLicenses(engine::LicenseRegistry& registry) {
  static bool registered = false;
  if (registered) return;
  registered = true;
  registry.Add({"Tabler Icons"}, mitLicense(kTablerCopyright));
  registry.Add({"Hugeicons"}, mitLicense(kHugeiconsCopyright));
  registry.Add({"IBM Plex Sans", "IBM Plex Mono", "Doto"}, kFontsLicense);
}

// Draws a glyph so that its 24-unit box fills rect. The stroke width is given in those units and
// grows with the drawing: in a 48 by 48 rectangle the scale is 48 / 24 = 2, so a width of 2 comes
// out 4 units thick. Each axis is scaled on its own, which means a rectangle that is not square
// stretches both the shape and its lines.
void paintGlyph(QPainter& painter, const QRectF& rect, const Glyph& glyph, const QColor& colour, double strokeWidth) {
  // Transform, pen, brush and render hint are all changed below; the matching restore() gives the
  // caller its painter back as it was.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The move has to come before the scaling, otherwise the offset would be scaled as well. With
  // rect at (10, 10) and 48 units wide and high, the glyph point (6, 18) lands on (10 + 12, 10 +
  // 36) = (22, 46).
  painter.translate(rect.topLeft());
  painter.scale(rect.width() / 24.0, rect.height() / 24.0);
  if (glyph.stroke) {
    // Round caps are part of the drawing: the tables write dots as segments of almost no length,
    // and it is the cap that makes them visible.
    painter.setPen(QPen(colour, strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A brush left set by the caller would otherwise fill the area enclosed by the outline.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(*glyph.stroke);
  }
  if (glyph.fill) {
    // Copied because the glyph is const and shared through the cache, while the fill rule is
    // stored in the path itself.
    QPainterPath fill = *glyph.fill;
    // QPainterPath starts with the odd-even rule, under which overlapping parts can cancel out
    // into holes. With the winding rule, parts that turn the same way merge.
    fill.setFillRule(Qt::WindingFill);
    // fillPath() does not use the pen, so the filled shape gets no extra outline from the stroke
    // settings above.
    painter.fillPath(fill, colour);
  }
  painter.restore();
}

// A square widget for a glyph chosen by name. The colour is a function and not a value: it is
// called at each paint, so the owner can change what it returns and needs only to trigger a
// repaint.
QelGlyphBox::QelGlyphBox(QString name, int side, std::function<QColor()> colour, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), colour_(std::move(colour)) {
  setFixedSize(side, side);
  // Lets mouse events pass to the widget underneath, so a box placed on a button does not take the
  // button's clicks or hover.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QelGlyphBox::paintEvent(QPaintEvent*) {
  const auto g = QelGlyphs::glyph(name_);
  // An unknown name leaves the box empty but keeps its size, so the layout around it does not
  // shift.
  if (!g) return;
  QPainter p(this);
  // Without a colour function the text colour of the widget's palette is used, read afresh at each
  // paint.
  paintGlyph(p, QRectF(rect()), *g, colour_ ? colour_() : palette().color(QPalette::WindowText),
             QelGlyphs::strokeWidthFor(width()));
}

// Shows a stock icon as a kit glyph. The widget's size is fixed here from iconSize() and is not
// touched by setIcon(), so changing the icon never moves the layout.
QelIcon::QelIcon(std::optional<StockIcon> icon, std::optional<double> size, std::optional<QColor> colour,
                 QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), size_(size), colour_(colour) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  // Rounded up because a widget has whole pixels: an icon size of 17.5 gets a side of 18 and loses
  // nothing at the edge. paintEvent() still draws at 17.5.
  const int side = qCeil(iconSize());
  setFixedSize(side, side);
  resolve();
}

// Resolves again before asking for the repaint, since paintEvent() draws only what glyph_ holds.
// Passing nullopt clears the icon and leaves the space empty.
void QelIcon::setIcon(std::optional<StockIcon> icon) {
  icon_ = std::move(icon);
  resolve();
  update();
}

void QelIcon::setColour(std::optional<QColor> colour) {
  // An unchanged colour needs no repaint. The glyph holds no colour, so a new one needs update()
  // but no resolve().
  if (colour_ == colour) return;
  colour_ = colour;
  update();
}

// The colour that was set, or the palette's text colour. The fallback is looked up at each call,
// so an icon without its own colour follows a palette change.
QColor QelIcon::resolvedColour() const { return colour_.value_or(palette().color(QPalette::WindowText)); }

// Rounds the same way as the constructor, so the hint and the fixed size agree.
QSize QelIcon::sizeHint() const { return QSize(qCeil(iconSize()), qCeil(iconSize())); }

// Brings glyph_ in line with icon_ and has to run after each change to it. There are two ways to
// end without a glyph: nameFor() knows no name for the icon, or the name has no row in the path
// tables. Both leave the widget blank and reach the debug message below.
void QelIcon::resolve() {
  // Cleared first, so that an icon that is empty or cannot be resolved does not go on showing the
  // previous glyph.
  glyph_.reset();
  if (!icon_) return;
  if (const auto name = QelGlyphs::nameFor(*icon_)) glyph_ = QelGlyphs::glyph(*name);
  if (!glyph_) {
    // Shared by all QelIcon objects, so a missing icon used in many places is reported once per
    // run. The key is the code point alone; the same number in a second font family is not
    // reported again.
    static QSet<char32_t> told;
    if (!told.contains(icon_->codePoint)) {
      told.insert(icon_->codePoint);
      qDebug().noquote() << "icon without glyph:" << icon_->fontFamily << Qt::hex << quint32(icon_->codePoint);
    }
  }
}

void QelIcon::paintEvent(QPaintEvent*) {
  if (!glyph_) return;
  QPainter p(this);
  const double side = iconSize();
  // Centres the exact icon size in the widget. With a side of 17.5 in a widget of 18 the box
  // starts at (18 - 17.5) / 2 = 0.25 on both axes.
  const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
  // The stroke width is chosen from the exact icon size, not from the rounded widget width, so it
  // matches the box being drawn.
  paintGlyph(p, box, *glyph_, resolvedColour(), QelGlyphs::strokeWidthFor(side));
}

}  // namespace app::ui
