/*
 * Connects the window to a core over a local socket, after checking that the path is a socket
 * owned by this effective user. This build's hello is written synchronously. Then two tasks are
 * spawned on one I/O thread. The reader checks the core's hello and fires a one-slot signal. It
 * then dispatches each frame: views, icons and video frames go to the CoreHandle or to the
 * decoder. The writer waits for that signal before serialising the window's Requests. If the
 * core's hello is missing or differs, the signal is dropped unfired and the writer ends without
 * sending anything.
 */
#include "app/link/client.h"

#include "app/decoding/window_decoder.h"
#include "app/ui/watch/frame_slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include "app/core_handle.h"
#include "app/ipc/frame_io.h"
#include "app/ipc/hello.h"
#include "app/link/io_thread.h"
#include "core/async/channel.h"
#include "core/log.h"
#include "core/utf8.h"

namespace marrowvane::ipc {

namespace mc = marrowvane_core;
namespace async = mc::async;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::string_view kClientTarget = "marrowvane::ipc";

// Fired (a value sent) once the core's hello matched; dropped unfired otherwise.
using HelloSignal = async::Sender<bool>;

// A view this build cannot parse is logged and skipped, so the window keeps the last view it had.
void take_view(CoreHandle& handle, const std::shared_ptr<decoding::WindowWatch>& watch, std::string_view text) {
  auto view = View::deserialize(text);
  if (!view) {
    mc::log::warn(kClientTarget, "the core sent a view this build cannot read: {}", view.error().message());
    return;
  }
  // The icons still named by a note are kept; the rest go.
  std::set<std::string> named;
  // Icons are pruned to those named in the new notes before the view is published, so the handle
  // never holds icons for notes that are gone.
  for (const auto& note : view->status.notes)
    if (note.icon) named.insert(*note.icon);
  handle.keep_icons(named);
  // The decoder is told what the view is watching, or that it is watching nothing, before the view
  // is published.
  decoding::start_decoder(watch, view->status.watching);
  handle.publish_from_core(std::move(*view));
  handle.wake_window();
}

void take_body(CoreHandle& handle, const std::shared_ptr<decoding::WindowWatch>& watch, std::string body) {
  auto parsed = parse_frame_body(body);
  if (!parsed) {
    // The first body byte is the frame kind. Only frames that claim to be video get the "cannot
    // read" prefix; for other frames the parse error is logged as it stands.
    const bool video = !body.empty() && static_cast<uint8_t>(body[0]) == static_cast<uint8_t>(FrameKind::Video);
    if (video) mc::log::warn(kClientTarget, "the core sent a frame this build cannot read: {}", parsed.error().message());
    else mc::log::warn(kClientTarget, "{}", parsed.error().message());
    return;
  }
  if (auto* json = std::get_if<JsonFrame>(&*parsed)) {
    take_view(handle, watch, json->text);
  } else if (auto* icon = std::get_if<IconFrame>(&*parsed)) {
    // An icon name that is not valid UTF-8 is treated as having no name, and the icon is dropped.
    if (!mc::utf8::is_valid(icon->name)) {
      mc::log::warn(kClientTarget, "the core sent an icon with no name");
      return;
    }
    handle.add_icon(std::string(icon->name), std::make_shared<const std::string>(icon->image));
  } else if (auto* video = std::get_if<VideoFrameBody>(&*parsed)) {
    const auto& h = video->header;
    decoding::take_frame(*watch, h.stream, h.frame, h.key, video->picture);
  } else {
    mc::log::warn(kClientTarget, "the core sent a message of a kind this build does not know");
  }
}

// Every early return below leaves `hello` unsent, and it is destroyed with this frame. That ends
// send_request's wait, and the writer stops without writing anything.
async::Task<void> run_core_client(HelloSignal hello, std::shared_ptr<Socket> socket,
                                  std::shared_ptr<CoreHandle> handle, std::shared_ptr<decoding::WindowWatch> watch) {
  // However the link ends, the window's decoder stops with it.
  struct StopDecoder {
    std::shared_ptr<decoding::WindowWatch> watch;
    // This runs when the coroutine frame is destroyed: after a failed hello, after the loop ends,
    // or when the task is torn down with its runtime.
    ~StopDecoder() { decoding::start_decoder(watch, std::nullopt); }
  } stop_decoder{watch};
  {
    auto first = co_await read_ipc_frame(*socket);
    if (!first) {
      mc::log::error(kClientTarget, "lost the core before its hello: {:#}", first.error());
      handle->set_link_problem(LinkProblem::not_running());
      co_return;
    }
    // An empty optional is an orderly close by the core. This path and a read error both report
    // the core as not running.
    if (!*first) {
      mc::log::error(kClientTarget, "the core closed the socket before saying hello");
      handle->set_link_problem(LinkProblem::not_running());
      co_return;
    }
    // compare_hello gives a value only when the builds differ. That value is kept in the link
    // problem so the window can show how they differ.
    if (auto other = compare_hello(**first)) {
      mc::log::error(kClientTarget, "the core is another build of Marrowvane ({}); not drawing it", other->debug());
      handle->set_link_problem(LinkProblem::other_build(std::move(*other)));
      co_return;
    }
    (void)hello.try_send(true);
  }
  for (;;) {
    auto next = co_await read_ipc_frame(*socket);
    if (!next) {
      mc::log::error(kClientTarget, "lost the core: {:#}", next.error());
      break;
    }
    // An orderly close after the hello also falls through to not_running. The last published view
    // stays in place.
    if (!*next) break;
    take_body(*handle, watch, std::move(**next));
  }
  mc::log::warn(kClientTarget, "the core has gone; this window is showing what it last said");
  handle->set_link_problem(LinkProblem::not_running());
}

}  // namespace

// Nothing is written until the core's hello has matched, so a core of another build never receives
// a Request.
async::Task<void> send_request(async::Receiver<bool> hello, async::Receiver<Request> requests,
                               std::shared_ptr<Socket> socket) {
  auto fired = co_await hello.recv();
  if (!fired) co_return;
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) co_return;
    auto text = Request::serialize(*request);
    // A Request that fails to serialise is skipped, and the requests after it are still sent.
    if (!text) continue;
    const char kind = static_cast<char>(FrameKind::Json);
    // Each request frame is the one-byte Json kind followed by the serialised text. The kind byte
    // is held in a local because the frame takes views, not copies.
    std::vector<std::string_view> pieces{std::string_view(&kind, 1), *text};
    auto written = co_await write_ipc_frame(*socket, std::move(pieces));
    if (!written) {
      mc::log::error(kClientTarget, "could not reach the core: {:#}", written.error());
      co_return;
    }
  }
}

mc::Result<std::shared_ptr<CoreHandle>> run_ipc_client(const fs::path& path,
                                                       std::shared_ptr<marrowvane_platform::Platform> platform) {
  // The request channel is given a capacity of SIZE_MAX, so sending a Request puts no bound on how
  // many can wait for the writer.
  auto [requests_tx, requests_rx] = async::channel<Request>(SIZE_MAX);
  auto runtime = link::IoThread::start("marrowvane-core-client");
  if (!runtime) return tl::unexpected(std::move(runtime.error()));
  auto handle = CoreHandle::linked(requests_tx);
  // Watched streams arrive as frames and are decoded here.
  auto watch = std::make_shared<decoding::WindowWatch>();
  {
    // The watch's callbacks hold only a weak pointer to the handle. Once the handle is gone,
    // requests and wakes from the decoder are dropped.
    std::weak_ptr<CoreHandle> weak = handle;
    watch->platform = std::move(platform);
    watch->link = [weak](Request r) {
      if (auto h = weak.lock()) h->send(std::move(r));
    };
    watch->wake = [weak] {
      if (auto h = weak.lock()) h->wake_window();
    };
    watch->publish = [slot = handle->frame_slot()](std::shared_ptr<const marrowvane_platform::picture::Picture> picture,
                                                  float wait_ms, float decode_ms) {
      // A null picture clears the frame slot instead of handing over an empty frame.
      if (!picture) return slot->clear();
      slot->hand_over(std::move(picture), {std::chrono::steady_clock::now(), 0, wait_ms, decode_ms});
    };
  }

  if (path.empty()) return mc::fail(std::string(kNoSocketFolder));
  struct stat st {};
  // stat follows symbolic links, so the type and owner checked here are those of the file the path
  // finally names.
  if (::stat(path.c_str(), &st) != 0)
    return mc::fail(mc::Error::from_errno(errno).context(fmt::format("connecting to {}", path.string())));
  if (!S_ISSOCK(st.st_mode)) return mc::failf("{} is not a socket", path.string());
  // Only a core of this user's may be drawn and told what this user does.
  if (st.st_uid != ::geteuid())
    return mc::failf("{} is not a core of this user's: it belongs to user {}, not {}", path.string(), st.st_uid,
                     ::geteuid());

  auto socket = std::make_shared<Socket>((*runtime)->context());
  std::error_code ec;
  // Paths longer than 103 bytes are refused as filename_too_long before connecting.
  if (path.native().size() > 103) {
    ec = std::make_error_code(std::errc::filename_too_long);
  } else {
    socket->connect(asio::local::stream_protocol::endpoint(path.native()), ec);
  }
  if (ec) return mc::fail(mc::Error::from_code(ec).context(fmt::format("connecting to {}", path.string())));
  mc::log::info(kClientTarget, "drawing the core on {}", path.string());
  // The hello is a length field followed by the hello text. It is written with a blocking write on
  // the caller's thread, before either task exists.
  const std::string hello = Hello::ours();
  auto field = frame_length_field(hello.size());
  if (!field) return tl::unexpected(std::move(field.error()));
  std::array<asio::const_buffer, 2> pieces{asio::buffer(*field), asio::buffer(hello)};
  asio::write(*socket, pieces, ec);
  if (ec) return mc::fail(mc::Error::from_code(ec));

  // The channel holds one value: the reader's single true, sent once the hello has matched.
  auto [hello_tx, hello_rx] = async::channel<bool>(1);
  handle->set_link_runtime(*runtime);
  async::spawn((*runtime)->executor(), run_core_client(std::move(hello_tx), socket, handle, std::move(watch)));
  async::spawn((*runtime)->executor(), send_request(std::move(hello_rx), std::move(requests_rx), socket));
  return handle;
}

}  // namespace marrowvane::ipc
