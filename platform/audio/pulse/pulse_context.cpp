/*
 * Holds one libpulse connection on a threaded main loop and turns its asynchronous calls into
 * waits with a deadline. A caller takes the loop's lock, starts an operation whose callback fills
 * a result on the caller's stack and signals the loop, then sleeps in Wait, which gives up the
 * lock meanwhile. The callbacks run on the loop thread under the same lock, so those results need
 * no locking of their own.
 */
#include "platform/audio/pulse/pulse_context.h"

namespace platform::audio::pulse {

std::shared_ptr<Context> Context::Connect(int timeoutMs) {
  std::shared_ptr<Context> c(new Context);
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return nullptr;
  c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "QEL");
  if (!c->ctx_) return nullptr;
  pa_context_set_state_callback(
      c->ctx_,
      [](pa_context* ctx, void* self) {
        auto* me = static_cast<Context*>(self);
        // libpulse does not count UNCONNECTED as good, yet it is also the state before connecting,
        // so it is left out. Once set, failed_ is not cleared: a lost connection is replaced by a
        // new Context.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) && pa_context_get_state(ctx) != PA_CONTEXT_UNCONNECTED)
          me->failed_ = true;
        me->Signal();
      },
      c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
  // Declared after c, so an early return below releases the lock before the destructor stops the
  // loop, which must not happen with the lock held.
  Lock lock(*c);
  if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  const bool ready = c->WaitUntil(
      [&] {
        const pa_context_state_t s = pa_context_get_state(c->ctx_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      timeoutMs);
  if (!ready || pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) return nullptr;
  pa_context_set_subscribe_callback(
      c->ctx_,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
            facility == PA_SUBSCRIPTION_EVENT_SERVER)
          static_cast<Context*>(self)->deviceChanges_.fetch_add(1);
      },
      c.get());
  struct Out {
    Context* c;
    bool ok = false;
  } out{c.get()};
  pa_operation* op = pa_context_subscribe(
      c->ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                   PA_SUBSCRIPTION_MASK_SERVER),
      [](pa_context*, int success, void* p) {
        auto* o = static_cast<Out*>(p);
        o->ok = success != 0;
        o->c->Signal();
      },
      &out);
  // A refused subscription does not fail the connection; Subscribed then stays false and readers
  // keep no copies.
  c->subscribed_ = c->Wait(op, timeoutMs) && out.ok;
  return c;
}

Context::~Context() {
  // With the loop thread stopped first, no callback can run during the teardown, which therefore
  // needs no lock.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Context::Good() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

Context::Deadline::Deadline(Context& c, pa_usec_t at) : c_(c) {
  ev_ = pa_context_rttime_new(
      c.ctx_, at,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) { static_cast<Context*>(self)->Signal(); },
      &c);
}

Context::Deadline::~Deadline() {
  if (ev_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(ev_);
}

bool Context::Wait(pa_operation* op, int timeoutMs) {
  if (!op) return false;
  const bool done = WaitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
  const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // Cancelling keeps a late answer from writing into the caller's result, which is gone once the
  // caller returns.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

std::vector<Context::Module> Context::Modules() {
  struct Out {
    Context* c;
    std::vector<Module> list;
  } out{this, {}};
  pa_operation* op = pa_context_get_module_info_list(
      ctx_,
      [](pa_context*, const pa_module_info* i, int eol, void* p) {
        auto* o = static_cast<Out*>(p);
        // eol is positive at the end of the list and negative on an error; either ends the wait.
        if (eol != 0) {
          o->c->Signal();
          return;
        }
        o->list.push_back({i->index, i->name ? i->name : "", i->argument ? i->argument : ""});
      },
      &out);
  if (!Wait(op)) return {};
  return out.list;
}

uint32_t Context::LoadModule(const std::string& name, const std::string& argument) {
  struct Out {
    Context* c;
    uint32_t index = PA_INVALID_INDEX;
  } out{this};
  pa_operation* op = pa_context_load_module(
      ctx_, name.c_str(), argument.c_str(),
      [](pa_context*, uint32_t idx, void* p) {
        auto* o = static_cast<Out*>(p);
        o->index = idx;
        o->c->Signal();
      },
      &out);
  if (!Wait(op, 5000)) return PA_INVALID_INDEX;
  return out.index;
}

bool Context::UnloadModule(uint32_t index) {
  struct Out {
    Context* c;
    bool ok = false;
  } out{this};
  pa_operation* op = pa_context_unload_module(
      ctx_, index,
      [](pa_context*, int success, void* p) {
        auto* o = static_cast<Out*>(p);
        o->ok = success != 0;
        o->c->Signal();
      },
      &out);
  if (!Wait(op, 5000) || !out.ok) return false;
  // The server unloads after it answers: wait until the module (and what it made) is gone, so
  // that a module loaded next finds its names free.
  for (int i = 0; i < 150; ++i) {
    bool present = false;
    for (const auto& m : Modules()) present = present || m.index == index;
    if (!present) return true;
    // A condition that never holds makes this a 20 ms sleep with the lock given up; 150 rounds
    // come to about three seconds, plus the time the listings take.
    WaitUntil([] { return false; }, 20);
  }
  return false;
}

}  // namespace platform::audio::pulse
