// Real parts for the Linux desktop tests: private D-Bus buses with fake services on them,
// an Xvfb server, environment variables set for one test.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env_var.h"
#include "tests/support/children.h"
#include "tests/support/xvfb_server.h"

namespace linux_test {

// The introspection of a notification server, for fakes of one.
inline constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";


using marrowvane_test::EnvVar;

// A fresh folder under the temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mv-linux-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts a program with the given argument vector and reads one line it writes to the
// descriptor given by "{fd}" in its arguments (dbus-daemon's address).
class Child {
 public:
  Child(std::vector<std::string> argv) {
    int p[2];
    if (::pipe(p) != 0) return;
    for (auto& a : argv)
      if (a.find("{fd}") != std::string::npos) a.replace(a.find("{fd}"), 4, std::to_string(p[1]));
    const auto args = marrowvane_test::exec_argv(argv);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      marrowvane_test::end_with_parent(parent);
      ::close(p[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(p[0]);
  }
  ~Child() { stop(); }
  const std::string& line() const { return line_; }
  void stop() { marrowvane_test::end_child(pid_); }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

class PrivateBus {
 public:
  PrivateBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}) {}
  const std::string& address() const { return daemon_.line(); }
  // For a process that ends with std::_Exit, which runs no destructor.
  void stop() { daemon_.stop(); }

 private:
  Child daemon_;
};

class Xvfb {
 public:
  Xvfb(int width = 1280, int height = 800) : server_(width, height) {}
  const std::string& display() const { return server_.display(); }

 private:
  marrowvane_test::XvfbServer server_;
};

// A fake D-Bus service owning a name on a private bus. Its methods are answered on a thread
// of its own by `answer`; an answer of nullopt leaves the caller waiting (a silent server).
class FakeService {
 public:
  struct Reply {
    GVariant* value = nullptr;  // floating or owned, handed over
    int fd = -1;                // sent along as the reply's descriptor list when >= 0
    std::string error;          // a D-Bus error name to answer with instead
  };
  using Answer = std::function<std::optional<Reply>(const std::string& method, GVariant* params)>;

  FakeService(const std::string& address, std::string name, std::string path, std::string xml, Answer answer)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)), answer_(std::move(answer)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, address] {
      g_main_context_push_thread_default(context_);
      setup(address);
      {
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      for (GDBusMethodInvocation* i : silent_) g_object_unref(i);
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  ~FakeService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (info_) g_dbus_node_info_unref(info_);
  }

  bool ok() const { return connection_ && registration_; }

  // Every call so far as "Method (params)" in GVariant text.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  bool wait_for_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

  // The unique name of the caller of the call being answered, or of the last call.
  std::string last_sender() const {
    std::lock_guard lock(m_);
    return last_sender_;
  }
  // A signal from another object of the service (a portal's request object).
  void emit_at(const std::string& path, const std::string& interface, const std::string& member, GVariant* params) {
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface.c_str(), member.c_str(), params, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  void emit(const std::string& interface, const std::string& member, GVariant* params) {
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface.c_str(), member.c_str(), params, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void setup(const std::string& address) {
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    if (!connection_) {
      ADD_FAILURE() << "fake service could not connect: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    info_ = g_dbus_node_info_new_for_xml(xml_.c_str(), &err);
    if (!info_) {
      ADD_FAILURE() << "bad introspection: " << err->message;
      g_error_free(err);
      return;
    }
    static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
    for (GDBusInterfaceInfo** i = info_->interfaces; *i; ++i) {
      guint id = g_dbus_connection_register_object(connection_, path_.c_str(), *i, &vtable, this, nullptr, &err);
      if (!id) {
        ADD_FAILURE() << "could not register: " << err->message;
        g_error_free(err);
        return;
      }
      registrations_.push_back(id);
      registration_ = id;
    }
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name_.c_str(), 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r)
      g_variant_unref(r);
    else {
      ADD_FAILURE() << "could not own " << name_ << ": " << err->message;
      g_error_free(err);
    }
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    gchar* text = g_variant_print(params, FALSE);
    {
      std::lock_guard lock(self->m_);
      self->last_sender_ = sender ? sender : "";
      self->calls_.push_back(std::string(method) + " " + text);
      self->interfaces_.push_back(interface);
    }
    self->cv_.notify_all();
    g_free(text);
    std::optional<Reply> reply = self->answer_(method, params);
    if (!reply) {
      self->silent_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    if (!reply->error.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, reply->error.c_str(), "refused by the fake");
      return;
    }
    if (reply->fd >= 0) {
      GUnixFDList* list = g_unix_fd_list_new_from_array(&reply->fd, 1);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, reply->value, list);
      g_object_unref(list);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, reply->value);
  }

  std::string name_, path_, xml_;
  Answer answer_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  std::vector<guint> registrations_;
  std::vector<GDBusMethodInvocation*> silent_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> interfaces_;
  std::string last_sender_;
};

// GNOME Keyring on a private bus, its keyrings in a folder of its own. With `login` its login
// keyring is made and unlocked with a password given on its standard input, as a desktop's login
// does; without, it runs as it does when started by the bus outside GNOME: no login keyring, so
// the default keyring it names does not exist and it keeps nothing.
class GnomeKeyring {
 public:
  GnomeKeyring(const std::string& bus, const std::filesystem::path& home, bool login = true) {
    int password[2];
    if (::pipe(password) != 0) return;
    const auto runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Made before the fork: the child of a threaded test may only exec.
    std::vector<std::string> vars;
    auto replaced = [](std::string_view entry) {
      for (std::string_view name : {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                                    "DISPLAY="})
        if (entry.starts_with(name)) return true;
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
      if (!replaced(*e)) vars.emplace_back(*e);
    vars.push_back("HOME=" + home.string());
    vars.push_back("XDG_DATA_HOME=" + (home / "data").string());
    vars.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (login) args.insert(args.begin() + 2, "--unlock");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      marrowvane_test::end_with_parent(parent);
      ::dup2(login ? password[0] : null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(password[0]);
      ::close(password[1]);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (null >= 0) ::close(null);
    ::close(password[0]);
    static constexpr char kPassword[] = "a login password";
    if (login) [[maybe_unused]] auto written = ::write(password[1], kPassword, sizeof kPassword - 1);
    ::close(password[1]);
  }
  ~GnomeKeyring() {
    // libsecret keeps its Secret Service (and the session it opened there) for the process: a
    // keyring started after this one would otherwise be asked through this one's session.
    if (void* secret = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD)) {
      if (auto disconnect = reinterpret_cast<void (*)()>(::dlsym(secret, "secret_service_disconnect"))) disconnect();
      ::dlclose(secret);
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;

  // Whether it took the Secret Service's name on `bus` within a few seconds.
  bool serving(const std::string& bus) const { return owned_within(bus, true); }
  // Whether the Secret Service's name on `bus` has no owner within a few seconds (a keyring
  // stopped, before another takes its place).
  static bool gone(const std::string& bus) { return owned_within(bus, false); }

 private:
  static bool owned_within(const std::string& bus, bool want) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr) return false;
    bool owned = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (owned != want && std::chrono::steady_clock::now() < until) {
      // Asked without starting anyone: the bus would otherwise start a keyring of its own.
      GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.secrets"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                                    nullptr, nullptr);
      if (reply != nullptr) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      if (owned != want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(c);
    return owned == want;
  }

  pid_t pid_ = -1;
};

// Whether a program is on the PATH.
inline bool installed(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto folder = rest.substr(0, rest.find(':'));
    if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
    rest.remove_prefix(std::min(rest.size(), folder.size() + 1));
  }
  return false;
}

// Writes an executable shell script.
inline void put_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = ::fopen(path.c_str(), "w");
  ::fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
  ::fclose(f);
  ::chmod(path.c_str(), 0755);
}

}  // namespace linux_test
