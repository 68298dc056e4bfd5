// D-Bus for the Linux desktop modules, through GIO's GDBus. Only forward declarations of the
// GLib types appear here; GIO itself stays in the sources.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GUnixFDList GUnixFDList;

namespace marrowvane_platform::linux_::dbus {

using marrowvane_core::Result;

enum class Bus { Session, System };

// Owns one reference to a GVariant.
struct VariantFree {
  void operator()(GVariant* v) const;
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

// A connection of our own to a bus, opened from the address the environment names now. GIO's
// shared connection is not used: it would keep the first address for the life of the process
// and is closed for everyone when one user closes it.
class Connection {
 public:
  static Result<Connection> open(Bus bus);
  Connection() = default;
  Connection(Connection&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  GDBusConnection* get() const { return c_; }
  // A second handle on the same connection (same unique name), for a signal loop to keep.
  Connection share() const;
  // The bus's name for this connection (":1.42"); empty when closed.
  std::string unique_name() const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  explicit Connection(GDBusConnection* c) : c_(c) {}
  GDBusConnection* c_ = nullptr;
};

struct Call {
  const char* destination;
  const char* path;
  const char* interface;
  const char* method;
  // Floating or owned; consumed by the call. Null for no arguments.
  GVariant* args = nullptr;
  // The reply's type, e.g. "(u)"; null accepts any.
  const char* reply_type = nullptr;
  int timeout_ms = 2000;
  // Lets the bus start a service that is not running yet (D-Bus activation).
  bool auto_start = false;
};

// Calls a method and waits at most the call's time-out for the reply. A server that does not
// answer fails with ErrorKind::TimedOut.
Result<Variant> call(const Connection& c, Call call);
// The same, also returning the file descriptors that came with the reply (the caller owns the
// list; null when none came).
Result<Variant> call_with_fds(const Connection& c, Call call, GUnixFDList** fds);

// The first element of a tuple reply as text, e.g. an object path.
std::string first_string(const Variant& reply);

// A thread that runs a GLib main context of its own, where signal handlers and the methods of
// objects it exports are called.
class SignalLoop {
 public:
  // Called on the loop's thread with the signal's name and parameters (a tuple).
  using Handler = std::function<void(std::string_view member, GVariant* params)>;
  explicit SignalLoop(std::string thread_name);
  ~SignalLoop();
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  // Runs the job on the loop's thread, with the loop's context as the thread default (so that
  // GDBus calls back there for what the job sets up), and returns when it has run.
  void run(const std::function<void()>& job);

  // Subscribes on the loop's thread and returns once the subscription is in place. The
  // connection is kept for as long as the loop lives. A null `member` takes every signal of the
  // interface: signals of one subscription arrive in the order they were sent.
  void subscribe(Connection connection, const char* sender, const char* interface, const char* member,
                 const char* path, Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowvane_platform::linux_::dbus
