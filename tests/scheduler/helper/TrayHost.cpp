// A small notification area for the tests, as a panel provides one: it owns the system tray
// selection "_NET_SYSTEM_TRAY_S<screen>" of the X display, announces itself to the root window
// with the MANAGER message, takes each icon that asks to dock into its own window and maps it.
// Lines on standard output: "ready" once it owns the selection, "dock <window>" for each dock
// request, "gone <window>" when a docked icon's window is destroyed. It runs until killed.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

}  // namespace

int main() {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "tray host: no X display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  const xcb_atom_t selection = Atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
  const xcb_atom_t opcode = Atom(c, "_NET_SYSTEM_TRAY_OPCODE");
  const xcb_atom_t manager = Atom(c, "MANAGER");

  const xcb_window_t tray = xcb_generate_id(c);
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, tray, screen->root, 0, 0, 200, 24, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, tray);
  xcb_set_selection_owner(c, tray, selection, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (!owner || owner->owner != tray) {
    std::fprintf(stderr, "tray host: another notification area owns the selection\n");
    return 1;
  }
  std::free(owner);

  xcb_client_message_event_t announce{};
  announce.response_type = XCB_CLIENT_MESSAGE;
  announce.format = 32;
  announce.window = screen->root;
  announce.type = manager;
  announce.data.data32[0] = XCB_CURRENT_TIME;
  announce.data.data32[1] = selection;
  announce.data.data32[2] = tray;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announce));
  xcb_flush(c);
  std::printf("ready\n");
  std::fflush(stdout);

  int x = 0;
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const uint8_t type = e->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->type == opcode && m->data.data32[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
        const xcb_window_t icon = m->data.data32[2];
        xcb_reparent_window(c, icon, tray, static_cast<int16_t>(x), 0);
        xcb_map_window(c, icon);
        xcb_flush(c);
        x += 24;
        std::printf("dock %u\n", icon);
        std::fflush(stdout);
      }
    } else if (type == XCB_DESTROY_NOTIFY) {
      auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
      if (d->window != tray) {
        std::printf("gone %u\n", d->window);
        std::fflush(stdout);
      }
    }
    std::free(e);
  }
  return 0;
}
