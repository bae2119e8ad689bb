// The sound system's client library, opened on the first call into it (the first look at the
// sound server, on the start-up thread or later) rather than with the platform layer: with its
// sound-file codecs it is a dozen libraries the loader would otherwise map before the window.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "platform/base/lazy_library.h"

namespace {

// Routes the PulseAudio calls listed below through one lazily opened library object instead of
// through symbols bound when the program is loaded. Each entry in the table names the same
// accessor, so a context, stream, operation or main loop made by one entry is passed back to the
// library that created it. The PulseAudio headers supply the types, constants and callback
// signatures at compile time, while the table covers the functions that need the library itself. A
// function to be reached this way needs its own entry, with its return type, parameters and
// forwarded arguments spelled out.
platform::LazyLibrary& Pulse() {
  // Being a function-local static, the object is built when control first reaches this line, not
  // during start-up initialisation. That avoids depending on the initialisation order of other
  // source files: a global constructor elsewhere that ends up here still finds a constructed
  // object, which a namespace-scope variable could not promise. The language also makes concurrent
  // first calls wait for one construction, so two threads arriving together get one object, not
  // two. That matters because the first call may come from the start-up thread or from another
  // one. Should the constructor throw, the next call tries the construction again.
  static platform::LazyLibrary lib(QEL_PULSE_SONAME);
  // A reference is handed out, so callers work on the one static object and own nothing they would
  // have to release. Moving the object into each entry, or returning it by value, would give up
  // the single shared instance the table relies on. The static's initialisation guards only its
  // construction; this accessor takes no lock around what callers do with the object afterwards.
  // The anonymous namespace gives the accessor internal linkage, so another source file can define
  // its own Pulse() without a clash, and the table has to stay in this file to use this one.
  return lib;
}

}  // namespace

// Entries give the library accessor, return type, function name, parenthesised parameters and
// parenthesised arguments. The parentheses keep commas inside one macro argument:
// pa_stream_connect_playback has six parameters, yet its list still counts as one. Argument names
// must match the parameter names and keep their order. For pa_context_load_module, name and
// argument are both const char*, so writing (c, argument, name, cb, userdata) would still
// type-check but swap the two strings. A function without parameters, such as pa_rtclock_now,
// pairs (void) with (), as there is nothing to forward. Signatures must agree with the PulseAudio
// headers, including const and integer widths.
QEL_LAZY_FUNCTION(Pulse(), pa_channel_map*, pa_channel_map_init_extend,
                  (pa_channel_map* m, unsigned channels, pa_channel_map_def_t def), (m, channels, def))
QEL_LAZY_FUNCTION(Pulse(), int, pa_context_connect,
                  (pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
                  (c, server, flags, api))
QEL_LAZY_FUNCTION(Pulse(), void, pa_context_disconnect, (pa_context* c), (c))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_get_module_info_list,
                  (pa_context* c, pa_module_info_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_get_server_info,
                  (pa_context* c, pa_server_info_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_get_sink_info_by_name,
                  (pa_context* c, const char* name, pa_sink_info_cb_t cb, void* userdata), (c, name, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_get_sink_info_list,
                  (pa_context* c, pa_sink_info_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_get_sink_input_info_list,
                  (pa_context* c, pa_sink_input_info_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_get_source_info_list,
                  (pa_context* c, pa_source_info_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_load_module,
                  (pa_context* c, const char* name, const char* argument, pa_context_index_cb_t cb, void* userdata),
                  (c, name, argument, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_move_sink_input_by_name,
                  (pa_context* c, uint32_t idx, const char* sink_name, pa_context_success_cb_t cb, void* userdata),
                  (c, idx, sink_name, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_context*, pa_context_new, (pa_mainloop_api* mainloop, const char* name),
                  (mainloop, name))
QEL_LAZY_FUNCTION(Pulse(), pa_time_event*, pa_context_rttime_new,
                  (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata), (c, usec, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_set_default_sink,
                  (pa_context* c, const char* name, pa_context_success_cb_t cb, void* userdata),
                  (c, name, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_set_default_source,
                  (pa_context* c, const char* name, pa_context_success_cb_t cb, void* userdata),
                  (c, name, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_set_sink_mute_by_name,
                  (pa_context* c, const char* name, int mute, pa_context_success_cb_t cb, void* userdata),
                  (c, name, mute, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_set_sink_volume_by_name,
                  (pa_context* c, const char* name, const pa_cvolume* volume, pa_context_success_cb_t cb,
                   void* userdata),
                  (c, name, volume, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_set_source_mute_by_name,
                  (pa_context* c, const char* name, int mute, pa_context_success_cb_t cb, void* userdata),
                  (c, name, mute, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_set_source_volume_by_name,
                  (pa_context* c, const char* name, const pa_cvolume* volume, pa_context_success_cb_t cb,
                   void* userdata),
                  (c, name, volume, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), void, pa_context_set_subscribe_callback,
                  (pa_context* c, pa_context_subscribe_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_subscribe,
                  (pa_context* c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* userdata),
                  (c, m, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), void, pa_context_set_state_callback,
                  (pa_context* c, pa_context_notify_cb_t cb, void* userdata), (c, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_suspend_sink_by_name,
                  (pa_context* c, const char* sink_name, int suspend, pa_context_success_cb_t cb, void* userdata),
                  (c, sink_name, suspend, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_context_unload_module,
                  (pa_context* c, uint32_t idx, pa_context_success_cb_t cb, void* userdata), (c, idx, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), void, pa_context_unref, (pa_context* c), (c))
QEL_LAZY_FUNCTION(Pulse(), pa_volume_t, pa_cvolume_avg, (const pa_cvolume* a), (a))
QEL_LAZY_FUNCTION(Pulse(), pa_cvolume*, pa_cvolume_set, (pa_cvolume* a, unsigned channels, pa_volume_t v),
                  (a, channels, v))
QEL_LAZY_FUNCTION(Pulse(), void, pa_operation_cancel, (pa_operation* o), (o))
QEL_LAZY_FUNCTION(Pulse(), pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))
QEL_LAZY_FUNCTION(Pulse(), void, pa_operation_unref, (pa_operation* o), (o))
QEL_LAZY_FUNCTION(Pulse(), pa_usec_t, pa_rtclock_now, (void), ())
QEL_LAZY_FUNCTION(Pulse(), int, pa_stream_connect_playback,
                  (pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,
                   const pa_cvolume* volume, pa_stream* sync_stream),
                  (s, dev, attr, flags, volume, sync_stream))
QEL_LAZY_FUNCTION(Pulse(), int, pa_stream_connect_record,
                  (pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags),
                  (s, dev, attr, flags))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_stream_cork,
                  (pa_stream* s, int b, pa_stream_success_cb_t cb, void* userdata), (s, b, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), int, pa_stream_disconnect, (pa_stream* s), (s))
QEL_LAZY_FUNCTION(Pulse(), int, pa_stream_drop, (pa_stream* p), (p))
QEL_LAZY_FUNCTION(Pulse(), pa_operation*, pa_stream_flush, (pa_stream* s, pa_stream_success_cb_t cb, void* userdata),
                  (s, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), const pa_buffer_attr*, pa_stream_get_buffer_attr, (pa_stream* s), (s))
QEL_LAZY_FUNCTION(Pulse(), pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p))
QEL_LAZY_FUNCTION(Pulse(), const pa_timing_info*, pa_stream_get_timing_info, (pa_stream* s), (s))
QEL_LAZY_FUNCTION(Pulse(), pa_stream*, pa_stream_new,
                  (pa_context* c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),
                  (c, name, ss, map))
QEL_LAZY_FUNCTION(Pulse(), int, pa_stream_peek, (pa_stream* p, const void** data, size_t* nbytes), (p, data, nbytes))
QEL_LAZY_FUNCTION(Pulse(), size_t, pa_stream_readable_size, (const pa_stream* p), (p))
QEL_LAZY_FUNCTION(Pulse(), void, pa_stream_set_moved_callback,
                  (pa_stream* p, pa_stream_notify_cb_t cb, void* userdata), (p, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), void, pa_stream_set_state_callback,
                  (pa_stream* s, pa_stream_notify_cb_t cb, void* userdata), (s, cb, userdata))
QEL_LAZY_FUNCTION(Pulse(), void, pa_stream_unref, (pa_stream* s), (s))
QEL_LAZY_FUNCTION(Pulse(), size_t, pa_stream_writable_size, (const pa_stream* p), (p))
QEL_LAZY_FUNCTION(Pulse(), int, pa_stream_write,
                  (pa_stream* p, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                   pa_seek_mode_t seek),
                  (p, data, nbytes, free_cb, offset, seek))
QEL_LAZY_FUNCTION(Pulse(), double, pa_sw_volume_to_linear, (pa_volume_t v), (v))
QEL_LAZY_FUNCTION(Pulse(), void, pa_threaded_mainloop_free, (pa_threaded_mainloop* m), (m))
QEL_LAZY_FUNCTION(Pulse(), pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop* m), (m))
QEL_LAZY_FUNCTION(Pulse(), void, pa_threaded_mainloop_lock, (pa_threaded_mainloop* m), (m))
QEL_LAZY_FUNCTION(Pulse(), pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ())
QEL_LAZY_FUNCTION(Pulse(), void, pa_threaded_mainloop_signal, (pa_threaded_mainloop* m, int wait_for_accept),
                  (m, wait_for_accept))
QEL_LAZY_FUNCTION(Pulse(), int, pa_threaded_mainloop_start, (pa_threaded_mainloop* m), (m))
QEL_LAZY_FUNCTION(Pulse(), void, pa_threaded_mainloop_stop, (pa_threaded_mainloop* m), (m))
QEL_LAZY_FUNCTION(Pulse(), void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop* m), (m))
QEL_LAZY_FUNCTION(Pulse(), void, pa_threaded_mainloop_wait, (pa_threaded_mainloop* m), (m))
