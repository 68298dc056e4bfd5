/*
 * Wraps GIO's GDBus. Connection is a move-only handle holding one GDBusConnection reference. call
 * and call_with_fds make blocking method calls and turn a GError into an Error with a kind.
 * SignalLoop is a thread running a GMainContext of its own. SignalLoop::run hands a job to that
 * thread and blocks until it has run. subscribe goes through run, so the subscription list is only
 * ever touched on the loop's thread. Destroying the loop quits it; the thread then unsubscribes
 * everything and drains the context before the loop and context are released.
 */
#include "platform/linux/dbus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/threads.h"

namespace marrowvane_platform::linux_::dbus {

using marrowvane_core::Error;
using marrowvane_core::ErrorKind;
using marrowvane_core::fail;

namespace {

// Consumes and frees `err`. Time-outs and missing replies map to TimedOut; an unknown service,
// ownerless name or unknown object to NotFound; an unknown method or interface to Unsupported;
// access denied to PermissionDenied; anything else to Other.
Error from_gerror(GError* err) {
  ErrorKind kind = ErrorKind::Other;
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    kind = ErrorKind::TimedOut;
  else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    kind = ErrorKind::NotFound;
  else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
    kind = ErrorKind::Unsupported;
  else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
    kind = ErrorKind::PermissionDenied;
  // Drops GDBus's "GDBus.Error:<name>: " prefix, so the message reads as the service's own text.
  if (g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
  Error e(err->message ? err->message : "unknown D-Bus failure", kind);
  g_error_free(err);
  return e;
}

}  // namespace

void VariantFree::operator()(GVariant* v) const {
  if (v) g_variant_unref(v);
}

// Adds a reference, so each of the two handles releases one reference of its own.
Connection Connection::share() const {
  if (c_) g_object_ref(c_);
  return Connection(c_);
}

std::string Connection::unique_name() const {
  const gchar* name = c_ ? g_dbus_connection_get_unique_name(c_) : nullptr;
  // A closed handle, or a connection with no name, gives an empty string.
  return name ? std::string(name) : std::string();
}

Result<Connection> Connection::open(Bus bus) {
  GError* err = nullptr;
  GBusType type = bus == Bus::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION;
  const char* which = bus == Bus::System ? "the system bus" : "the session bus";
  // The address is looked up from the environment on every open, not cached.
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &err);
  if (!address) return fail(from_gerror(err).context(fmt::format("no address for {}", which)));
  // Authenticating as a client and registering with the bus (Hello) is what gives the connection
  // its unique name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
  g_free(address);
  if (!c) return fail(from_gerror(err).context(fmt::format("could not connect to {}", which)));
  // With this off, the bus closing does not end the process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

// Releases the reference already held before taking the other's; moving onto itself changes
// nothing.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (c_) g_object_unref(c_);
    c_ = o.c_;
    o.c_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (c_) {
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }
}

Result<Variant> call_with_fds(const Connection& c, Call call, GUnixFDList** fds) {
  if (fds) *fds = nullptr;
  if (!c) {
    // `args` is consumed on every path. Here no call is made, so ref_sink takes over a floating
    // reference (or adds one to an owned value) and unref then drops it.
    if (call.args) g_variant_unref(g_variant_ref_sink(call.args));
    return fail("not connected to the bus");
  }
  GError* err = nullptr;
  // A null type lets GDBus accept a reply of any type.
  const GVariantType* type = call.reply_type ? G_VARIANT_TYPE(call.reply_type) : nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      c.get(), call.destination, call.path, call.interface, call.method, call.args, type,
      call.auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, call.timeout_ms, nullptr, fds, nullptr, &err);
  if (!reply)
    return fail(from_gerror(err).context(fmt::format("{}.{} failed", call.interface, call.method)));
  return Variant(reply);
}

Result<Variant> call(const Connection& c, Call call) { return call_with_fds(c, call, nullptr); }

// Gives an empty string for a null reply, a non-container, an empty tuple, or a first child that
// is neither a string nor an object path. The string is copied before the child is released.
std::string first_string(const Variant& reply) {
  if (!reply || !g_variant_is_container(reply.get()) || g_variant_n_children(reply.get()) == 0) return {};
  GVariant* child = g_variant_get_child_value(reply.get(), 0);
  std::string out;
  if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return out;
}

struct SignalLoop::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  struct Subscription {
    Connection connection;
    Handler handler;
    guint id = 0;
  };
  // Each subscription sits behind a unique_ptr, so the pointer given to GDBus as user data stays
  // valid when the vector grows.
  std::vector<std::unique_ptr<Subscription>> subscriptions;  // touched only on the loop's thread

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer data) {
    // `data` is the Subscription registered in subscribe; a null member is passed on as "".
    static_cast<Subscription*>(data)->handler(member ? member : "", params);
  }
};

SignalLoop::SignalLoop(std::string thread_name) : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // A raw pointer is captured because the destructor joins the thread before impl_ is freed.
  Impl* impl = impl_.get();
  impl_->thread = marrowvane_core::threads::spawn(std::move(thread_name), [impl] {
    // Making the context the thread default means GDBus delivers callbacks for what this thread
    // sets up to this loop.
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    // Runs only after the loop quits, unsubscribing on the same thread that subscribed.
    for (auto& s : impl->subscriptions) g_dbus_connection_signal_unsubscribe(s->connection.get(), s->id);
    impl->subscriptions.clear();
    // Let GDBus drop what it still queued for this context before the context goes.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
}

SignalLoop::~SignalLoop() {
  // Quitting must come before the join, and the loop and context are unreferenced only after the
  // thread has finished with them.
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void SignalLoop::run(const std::function<void()>& job) {
  // The Job lives on the caller's stack, which holds up because run does not return until the
  // callback has set `done`.
  struct Job {
    Impl* impl;
    const std::function<void()>* job;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } j{impl_.get(), &job, {}, {}, false};
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        g_main_context_push_thread_default(j->impl->context);
        (*j->job)();
        g_main_context_pop_thread_default(j->impl->context);
        // `done` is set under the mutex so the waiter cannot miss the notification between its
        // check and its wait.
        std::lock_guard lock(j->m);
        j->done = true;
        j->cv.notify_all();
        // A one-shot source: it is removed after running once.
        return G_SOURCE_REMOVE;
      },
      &j);
  std::unique_lock lock(j.m);
  j.cv.wait(lock, [&] { return j.done; });
}

void SignalLoop::subscribe(Connection connection, const char* sender, const char* interface, const char* member,
                           const char* path, Handler handler) {
  auto sub = std::make_unique<Impl::Subscription>();
  sub->connection = std::move(connection);
  sub->handler = std::move(handler);
  Impl* impl = impl_.get();
  // run blocks until the lambda has run, so capturing `sub` by reference is valid.
  run([&] {
    Impl::Subscription* s = sub.get();
    s->id = g_dbus_connection_signal_subscribe(s->connection.get(), sender, interface, member, path, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, s, nullptr);
    // The match rule and the sender's owner lookup go out without waiting; a round trip to the
    // bus, answered in order, makes sure both are in place before we return.
    if (GVariant* id = g_dbus_connection_call_sync(s->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr))
      g_variant_unref(id);
    // The list then owns the Subscription and, with it, the connection until the loop ends. The
    // subscription is kept even when GetId gets no reply within its 2 s.
    impl->subscriptions.push_back(std::move(sub));
  });
}

}  // namespace marrowvane_platform::linux_::dbus
