/*
 * Answers questions about the screen and the pointer, and moves windows, over a single xcb
 * connection. Each public function first asks x11_connection, which connects on the first call and
 * gives the same result from then on. Without a connection the queries return nothing and
 * move_window does nothing. The queries block until the server replies, while a move is only sent.
 */
#include "src/app/x11_screen.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace kuvo_client {
namespace {

// The size is copied once, when the connection is made, and is not read again.
struct X11Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The process's connection and the default screen's root; none when it failed.
const X11Connection* x11_connection() {
  static std::once_flag once;
  static X11Connection* made = nullptr;
  // A failed attempt is final too: made stays null and no later call tries again. The object is
  // never freed, so its address stays valid for the life of the process.
  std::call_once(once, [] {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns an object even on failure, so the error has to be asked for and the
    // object still has to be released.
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(connection);
      return;
    }
    made = new X11Connection{connection, screens.data->root, screens.data->width_in_pixels,
                             screens.data->height_in_pixels};
  });
  return made;
}

// xcb allocates replies with malloc, so they are released with free and not with delete.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

std::optional<QRect> work_area(const X11Connection& x) {
  constexpr std::string_view kName = "_NET_WORKAREA";
  // The 1 asks only for an existing atom, so a name nobody has registered comes back as
  // XCB_ATOM_NONE.
  ReplyPtr<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(x.connection, xcb_intern_atom(x.connection, 1, kName.size(), kName.data()),
                            nullptr),
      &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  ReplyPtr<xcb_get_property_reply_t> property(
      xcb_get_property_reply(x.connection,
                             xcb_get_property(x.connection, 0, x.root, atom->atom, XCB_ATOM_CARDINAL, 0, 4),
                             nullptr),
      &std::free);
  // Four 32-bit values take 16 bytes; a shorter or differently formatted property must not reach
  // the memcpy.
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 16)
    return std::nullopt;
  std::uint32_t area[4];
  std::memcpy(area, xcb_get_property_value(property.get()), sizeof area);
  if (area[2] == 0 || area[3] == 0) return std::nullopt;
  return QRect(static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
               static_cast<int>(area[3]));
}

}  // namespace

std::optional<QSize> usable_screen_size() {
  const X11Connection* x = x11_connection();
  if (x == nullptr) return std::nullopt;
  if (auto area = work_area(*x)) return area->size();
  return QSize(x->width, x->height);
}

std::optional<QRect> X11DesktopScreen::work_area() {
  const X11Connection* x = x11_connection();
  // The qualified name reaches the free function; plain work_area would find this member.
  return x ? kuvo_client::work_area(*x) : std::nullopt;
}

std::optional<QSize> X11DesktopScreen::screen_size() {
  const X11Connection* x = x11_connection();
  if (x == nullptr) return std::nullopt;
  return QSize(x->width, x->height);
}

std::optional<PointerState> X11DesktopScreen::query_pointer() {
  const X11Connection* x = x11_connection();
  if (x == nullptr) return std::nullopt;
  ReplyPtr<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(x->connection, xcb_query_pointer(x->connection, x->root), nullptr), &std::free);
  if (!reply) return std::nullopt;
  return PointerState{QPoint(reply->root_x, reply->root_y), (reply->mask & XCB_BUTTON_MASK_1) != 0};
}

void X11DesktopScreen::move_window(unsigned long window, QPoint position) {
  const X11Connection* x = x11_connection();
  if (x == nullptr) return;
  // The protocol takes unsigned words, so a negative coordinate travels as its two's complement
  // bits: -10 becomes 4294967286.
  const std::uint32_t values[] = {static_cast<std::uint32_t>(position.x()),
                                  static_cast<std::uint32_t>(position.y())};
  xcb_configure_window(x->connection, static_cast<xcb_window_t>(window),
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  // xcb buffers requests, and without a flush the move could sit unsent.
  xcb_flush(x->connection);
}

bool x11_display_available() { return x11_connection() != nullptr; }

}  // namespace kuvo_client
