// qel-xprobe: what the X server in DISPLAY holds, for a script to compare over a run.
//
//   qel-xprobe [PID...]
//
// prints, one item a line:
//   buttons <n>...       pointer buttons down on the core pointer ("buttons" alone: none)
//   output <name> <w>x<h>+<x>+<y>   each output that shows a picture (has a CRTC)
//   mode <name>          each mode the server knows
//   clients <pid> <n>    for each PID given, its connections to the server
//   resource <pid> <type> <n>   what those connections hold, by resource type (WINDOW,
//                        ShmSeg, XFixesPointerBarrier, ...)
// Exits 1 when the server cannot be reached or lacks RandR or X-Resource.
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The caller owns an xcb reply and releases it with free. The null of a failed request becomes an
// empty pointer, which the callers test for.
template <typename T>
Reply<T> Own(T* p) {
  return Reply<T>(p, &std::free);
}

// Each lookup costs a round trip, so names are kept across calls. An atom without a reply is named
// by its number, such as atom-300, and that name is kept too.
std::string AtomName(xcb_connection_t* c, xcb_atom_t atom, std::map<xcb_atom_t, std::string>& names) {
  auto it = names.find(atom);
  if (it != names.end()) return it->second;
  std::string name = "atom-" + std::to_string(atom);
  if (auto r = Own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr)))
    name.assign(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
  names.emplace(atom, name);
  return name;
}

void Buttons(xcb_connection_t* c, xcb_window_t root) {
  std::string line = "buttons";
  if (auto r = Own(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr))) {
    // The core protocol has state bits for five buttons, in a row from button 1: for b = 3 the
    // first mask is shifted left by 2.
    for (int b = 1; b <= 5; ++b)
      if (r->mask & (XCB_BUTTON_MASK_1 << (b - 1))) line += " " + std::to_string(b);
  }
  std::printf("%s\n", line.c_str());
}

// Asks for the current configuration, which does not make the server probe its outputs anew. False
// only when the resource list is missing; an output or CRTC without a reply is skipped.
bool Screen(xcb_connection_t* c, xcb_window_t root) {
  auto res = Own(xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!res) return false;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.get()); ++i) {
    auto out = Own(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr));
    if (!out || out->crtc == XCB_NONE) continue;
    auto crtc = Own(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, out->crtc, res->config_timestamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) continue;
    const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.get())),
                           xcb_randr_get_output_info_name_length(out.get()));
    // The + flag prints a sign for both offsets, so a 1280x720 output at x -1280, y 0 reads
    // 1280x720-1280+0.
    std::printf("output %s %ux%u%+d%+d\n", name.c_str(), crtc->width, crtc->height, crtc->x, crtc->y);
  }
  // Every mode of the server, also one no output lists any more.
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  // All names lie in one buffer without terminators, in the order of the modes. If the first is
  // 1920x1080, with a name_len of 9, the second starts at byte 9, so the pointer must move on for
  // each mode.
  const uint8_t* names = xcb_randr_get_screen_resources_current_names(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res.get()); ++i) {
    std::printf("mode %s\n", std::string(reinterpret_cast<const char*>(names), modes[i].name_len).c_str());
    names += modes[i].name_len;
  }
  return true;
}

bool Resources(xcb_connection_t* c, const std::set<uint32_t>& pids) {
  // XCB_NONE as the client asks about all of them, and the mask asks for their process ids, by
  // which the connections are then picked.
  xcb_res_client_id_spec_t spec{XCB_NONE, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto ids = Own(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!ids) return false;
  std::map<uint32_t, int> clients;
  std::map<std::pair<uint32_t, std::string>, uint32_t> held;
  std::map<xcb_atom_t, std::string> atoms;
  // Starting from zero makes a PID without connections print a line with 0 instead of none.
  for (uint32_t pid : pids) clients[pid] = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    const uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (!pids.count(pid)) continue;
    ++clients[pid];
    const uint32_t base = it.data->spec.client;
    auto r = Own(xcb_res_query_client_resources_reply(c, xcb_res_query_client_resources(c, base), nullptr));
    // The client may have gone since the list was made; its connection stays counted but adds no
    // resources.
    if (!r) continue;
    // Counts add up over a process's connections: 3 of a type on one and 2 on another print as 5.
    for (auto t = xcb_res_query_client_resources_types_iterator(r.get()); t.rem; xcb_res_type_next(&t))
      held[{pid, AtomName(c, t.data->resource_type, atoms)}] += t.data->count;
  }
  for (const auto& [pid, n] : clients) std::printf("clients %u %d\n", pid, n);
  for (const auto& [key, n] : held) std::printf("resource %u %s %u\n", key.first, key.second.c_str(), n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<uint32_t> pids;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[i], &end, 10);
    // The number must reach the end of the argument, so 12a is refused, as are an empty argument
    // and 0.
    if (!end || *end || v == 0) {
      std::fprintf(stderr, "usage: qel-xprobe [PID...]\n");
      return 2;
    }
    pids.insert(static_cast<uint32_t>(v));
  }
  int screenNo = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNo);
  if (!c || xcb_connection_has_error(c)) {
    std::fprintf(stderr, "qel-xprobe: cannot reach the X server\n");
    return 1;
  }
  xcb_screen_iterator_t s = xcb_setup_roots_iterator(xcb_get_setup(c));
  // DISPLAY may name a screen after the dot: for :0.1 screenNo is 1, and one step reaches that
  // screen's root.
  for (int i = 0; i < screenNo && s.rem; ++i) xcb_screen_next(&s);
  const xcb_window_t root = s.data->root;
  Buttons(c, root);
  auto rr = Own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  auto xres = Own(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  int rc = 0;
  // Screen relies on a request that came with RandR 1.3, Resources on one that came with
  // X-Resource 1.2. A failure in this part sets rc, and the other is still tried.
  if (!rr || !Screen(c, root)) {
    std::fprintf(stderr, "qel-xprobe: the server has no RandR 1.3\n");
    rc = 1;
  }
  if (!xres || (xres->server_major == 1 && xres->server_minor < 2) || !Resources(c, pids)) {
    std::fprintf(stderr, "qel-xprobe: the server has no X-Resource 1.2\n");
    rc = 1;
  }
  xcb_disconnect(c);
  return rc;
}
