// Two cores, each with its own folders and in-memory clipboard, joined by the test: what one
// sends to the other is carried across by `pump` (messages through the receiving core's routes,
// chunks to its transfers), so sends, refusals, departures and returns run end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/runtime/clipboard/clipboard.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/requests.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "app/ui/texts.h"
#include "core/async/pool.h"
#include "core/async/spawned.h"
#include "core/png.h"
#include "core/transfer/hash.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrowvane_platform::Copy;
using marrowvane_platform::MemoryPasteboard;

// One core: its record, its folders (staging in its cache, received files in Downloads) and
// its clipboard, with clipboard sharing on.
struct Core : CoreFixture {
  explicit Core(const std::string& name) {
    auto config = s->config.lock();
    config->share_clipboard = true;
    config->device_name = name;
    *s->pointer.engine.lock() =
        mc::engine::Engine(computer(s->net->id(), name), config->layout, {}, config->engine_settings(), &clock);
    s->pasteboard = board;
    s->received_dir = folder / "Downloads";
    fs::create_directories(*s->received_dir);
    transfers::start(*s, folder / "cache" / "clipboard");
    *s->runtime_handle.lock() = runtime.get_executor();
    runtime_thread = std::thread([this] { runtime.run(); });
  }
  ~Core() override {
    working.reset();
    // A send may wait on a chunk read of the blocking pool, which hands its result to this
    // context: its tasks end where they wait, and the context runs until they have, rather than
    // being stopped under a read that finishes after it is gone.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runtime.stopped() && std::chrono::steady_clock::now() < give_up) {
      mc::async::abort_all_on(runtime);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.stop();
    runtime_thread.join();
  }
  void TestBody() override {}
  // The other core's session here; the engine knows it as a computer that takes files, resumes
  // them and wants the clipboard.
  Peer link(const std::string& id, const std::string& name) {
    Peer p = session(id);
    auto info = computer(id, name);
    info.takes_files = info.resumes_files = info.wants_clipboard = info.rich_clipboard = true;
    engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(info); });
    p.received();
    return p;
  }
  std::optional<std::string> line() { return s->feed.status.lock()->clipboard; }
  std::vector<ipc::ClipEntry> rows() { return s->feed.status.lock()->clip_history; }
  fs::path partial() { return folder / "cache" / "clipboard" / "partial"; }

  using CoreFixture::clock;
  using CoreFixture::folder;
  using CoreFixture::posted;
  using CoreFixture::s;
  using CoreFixture::session;
  std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>();
  // The task runtime the core's sends run on, as the runtime thread's would.
  asio::io_context runtime;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> working{runtime.get_executor()};
  std::thread runtime_thread;
};

std::string bytes_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool empty_folder(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

class TransfersTest : public ::testing::Test {
 protected:
  TransfersTest() {
    to_b = a.link("B", "Bee");
    to_a = b.link("A", "Ay");
  }
  ~TransfersTest() override {
    // Send jobs still waiting on a full channel end once the channels go.
    to_b = {};
    to_a = {};
    mc::async::wait_for_blocking_jobs(10s);
  }

  // Carries one side's sends to the other; whether anything moved.
  // A peer message as the receiving core's routes hand it on.
  static void deliver(Core& to, const std::string& from, Message m) {
    using Kind = Message::Kind;
    if (m.kind() == Kind::FileCancel || m.kind() == Kind::ClipboardCancel) {
      shared_clipboard::on_cancel(*to.s, from, m);
    } else if (auto* text = m.get_if<Kind::Clipboard>()) {
      shared_clipboard::text_received(*to.s, from, *text);
      engine_step(*to.s, [&](Engine& e, Effects& out) { out = e.on_message(from, std::move(m)); });
    } else if (m.kind() == Kind::DeviceInfo) {
      engine_step(*to.s, [&](Engine& e, Effects& out) { out = e.on_message(from, std::move(m)); });
    } else {
      EXPECT_TRUE(on_service_message(*to.s, from, m)) << m.name();
    }
  }
  // Carries the messages waiting on one side's session, not its chunks; whether any moved.
  static bool carry_messages(Peer& link, Core& to, const std::string& from, std::vector<Message>* seen = nullptr) {
    bool moved = false;
    while (auto m = link.inbox.try_recv()) {
      if (seen) seen->push_back(m->message);
      deliver(to, from, std::move(m->message));
      moved = true;
    }
    return moved;
  }
  static bool carry(Peer& link, Core& to, const std::string& from, std::vector<Message>* seen = nullptr) {
    bool moved = carry_messages(link, to, from, seen);
    while (auto chunk = link.bulk.try_recv()) {
      shared_clipboard::on_chunk(*to.s, marrowvane_net::NetEvent::Blob{from, std::move(*chunk), {}}, std::nullopt);
      moved = true;
    }
    return moved;
  }
  // Carries both ways until `done` holds or 20 s pass.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool to_bravo = carry(to_b, b, "A", &carried_to_b);
      const bool moved = carry(to_a, a, "B", &carried_to_a) || to_bravo;
      if (done()) return true;
      if (!moved) std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // Carries both ways until nothing has moved for a moment.
  void settle() {
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
      const bool to_bravo = carry(to_b, b, "A", &carried_to_b);
      if (carry(to_a, a, "B", &carried_to_a) || to_bravo) quiet_since = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<Message> sent_to_b() { return to_b.received(); }

  // The items of the clipboard requests among the messages carried.
  static std::vector<uint16_t> asked(const std::vector<Message>& carried) {
    std::vector<uint16_t> items;
    for (const auto& m : carried)
      if (auto* r = m.get_if<Message::Kind::ClipboardRequest>()) items.push_back(r->item);
    return items;
  }
  // Bee offers its clipboard to Ay, which has that copy already: Ay asks for nothing and its
  // history shows nothing new.
  void offer_back_fetches_nothing() {
    const size_t rows_before = a.rows().size();
    carried_to_b.clear();
    ASSERT_TRUE(shared_clipboard::offer_clipboard(*b.s, "A"));
    settle();
    EXPECT_TRUE(asked(carried_to_b).empty());
    EXPECT_EQ(a.rows().size(), rows_before);
  }
  static void takes_folders(Core& c, const std::string& peer) {
    (*c.s->pointer.engine.lock())->peers.at(peer).copies_folders = true;
  }

  Core a{"Ay"};
  Core b{"Bee"};
  Peer to_b, to_a;
  std::vector<Message> carried_to_b, carried_to_a;
};

TEST_F(TransfersTest, FilesAndFoldersArriveByteExactInRebuiltFoldersThatReplaceNothing) {
  const fs::path src = a.folder / "src";
  const std::string photo = bytes_of(200'000, 1), note = "a note\n";
  write_file(src / "Photos" / "2024" / "b.bin", photo);
  write_file(src / "Photos" / "a.txt", note);
  write_file(src / "empty.txt", "");
  write_file(src / "note.txt", note);
  // A folder of that name is there already: the sent one comes beside it.
  fs::create_directories(b.folder / "Downloads" / "Photos");
  write_file(b.folder / "Downloads" / "note.txt", "older");

  shared_clipboard::send_files(*a.s, "B",
                               {(src / "Photos").string(), (src / "note.txt").string(), (src / "empty.txt").string()});
  const fs::path down = b.folder / "Downloads";
  ASSERT_TRUE(pump([&] { return b.line() && b.line()->find("saved to") != std::string::npos; })) << *b.line();
  EXPECT_EQ(read_file(down / "Photos (2)" / "2024" / "b.bin"), photo);
  EXPECT_EQ(read_file(down / "Photos (2)" / "a.txt"), note);
  EXPECT_EQ(read_file(down / "note (2).txt"), note);
  EXPECT_EQ(read_file(down / "note.txt"), "older");
  EXPECT_TRUE(fs::exists(down / "empty.txt"));
  EXPECT_EQ(fs::file_size(down / "empty.txt"), 0u);
  EXPECT_EQ(*b.line(), fmt::format("4 files from Ay saved to {}", down.string()));
  EXPECT_TRUE(empty_folder(b.partial()));
  // The sender's line goes once every item has ended.
  EXPECT_TRUE(pump([&] { return !a.line().has_value(); })) << *a.line();
  EXPECT_EQ(transfers::running_sends(*a.s->sends.lock()), 0u);
}

TEST_F(TransfersTest, AFileCutOffHalfWayCarriesOnWhenThePeerIsBack) {
  const std::string content = bytes_of(3'000'000, 2);
  write_file(a.folder / "big.bin", content);
  shared_clipboard::send_files(*a.s, "B", {(a.folder / "big.bin").string()});
  auto part_size = [&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(b.partial(), ec)) return fs::file_size(f.path(), ec);
    return uintmax_t{0};
  };
  // Chunks go to Bee only until a third of the file has: the cut comes half-way however fast
  // the sender fills the channel meanwhile.
  size_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (delivered < 1'000'000 && std::chrono::steady_clock::now() < deadline) {
    carry_messages(to_b, b, "A");
    carry_messages(to_a, a, "B");
    if (auto chunk = to_b.bulk.try_recv()) {
      delivered += chunk->data.size();
      shared_clipboard::on_chunk(*b.s, marrowvane_net::NetEvent::Blob{"A", std::move(*chunk), {}}, std::nullopt);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_GE(delivered, 1'000'000u);
  // The writer puts what arrived on disk.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       part_size() < 1'000'000 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(part_size(), 1'000'000u);

  // The path goes: both sessions end, and what was under way is lost with them.
  ASSERT_TRUE(a.s->net->peers().unregister("B", to_b.session));
  ASSERT_TRUE(b.s->net->peers().unregister("A", to_a.session));
  to_b = {};
  to_a = {};
  shared_clipboard::on_peer_gone(*a.s, "B");
  shared_clipboard::on_peer_gone(*b.s, "A");
  EXPECT_EQ(*b.line(), "Ay went away with 1 file still to come; they carry on when it is back");
  EXPECT_FALSE(part_size() == 0);

  to_b = a.session("B");
  to_a = b.session("A");
  EXPECT_EQ(shared_clipboard::on_peer_back(*a.s, "B", true), 0u);
  EXPECT_EQ(shared_clipboard::on_peer_back(*b.s, "A", true), 1u);
  ASSERT_TRUE(pump([&] { return b.line() && b.line()->find("saved to") != std::string::npos; })) << *b.line();
  EXPECT_TRUE(read_file(b.folder / "Downloads" / "big.bin") == content);
  EXPECT_TRUE(empty_folder(b.partial()));
}

TEST_F(TransfersTest, RequestsForWhatIsNoLongerOfferedAreAnsweredWithTheReason) {
  write_file(a.folder / "x.txt", "x");
  shared_clipboard::send_files(*a.s, "B", {(a.folder / "x.txt").string()});
  std::optional<Message::FileOffer> offer;
  // The offer is taken from the link before B sees it: nothing of it is ever asked for.
  for (int i = 0; i < 2000 && !offer; ++i) {
    for (auto& m : sent_to_b())
      if (auto* o = m.get_if<Message::Kind::FileOffer>()) offer = *o;
    if (!offer) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(offer.has_value());
  struct Case {
    const char* what;
    Message message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an unknown offer", Message(Message::FileRequest{.seq = offer->seq + 1000, .item = 0}), "that transfer is over"},
      {"an item past the end", Message(Message::FileRequest{.seq = offer->seq, .item = 1}), "that transfer is over"},
      {"a resume with another hash",
       Message(Message::FileResume{.seq = offer->seq, .item = 0, .from = 0, .hash = std::string(64, '0')}),
       "that transfer is over; send it again"},
      {"a clipboard this computer never offered", Message(Message::ClipboardRequest{.seq = 7, .item = 0}),
       "that clipboard has been replaced"},
  };
  for (auto c : cases) {
    deliver(a, "B", c.message);
    auto answers = sent_to_b();
    ASSERT_EQ(answers.size(), 1u) << c.what;
    if (auto* cancel = answers[0].get_if<Message::Kind::FileCancel>()) {
      EXPECT_EQ(cancel->reason, c.reason) << c.what;
      EXPECT_EQ(cancel->from_sender, true) << c.what;
    } else if (auto* clip = answers[0].get_if<Message::Kind::ClipboardCancel>()) {
      EXPECT_EQ(clip->reason, c.reason) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": " << answers[0].name();
    }
  }
}

TEST_F(TransfersTest, FilesThatCannotBeSavedStayMarkedInStagingAndTheStatusSaysWhere) {
  // The received-files folder is a file: nothing can go in it.
  fs::remove_all(b.folder / "Downloads");
  write_file(b.folder / "Downloads", "not a folder");
  write_file(a.folder / "x.txt", "x");
  shared_clipboard::send_files(*a.s, "B", {(a.folder / "x.txt").string()});
  ASSERT_TRUE(pump([&] { return b.s->feed.status.lock()->unsaved.has_value(); }));
  const auto unsaved = *b.s->feed.status.lock()->unsaved;
  EXPECT_THAT(unsaved.line, ::testing::StartsWith("1 file from Ay arrived but could not be saved to "));
  EXPECT_THAT(unsaved.line, ::testing::EndsWith(". It is kept for a day where it arrived."));
  EXPECT_EQ(read_file(unsaved.dir / "x.txt"), "x");
  EXPECT_TRUE(fs::exists(fs::path(unsaved.dir.native() + ".unsaved")));
}

TEST_F(TransfersTest, ACopiedTextReachesTheOtherClipboardOnceAndIsNotSentBack) {
  a.board->copy_elsewhere(Copy{.text = "before"});
  // The first look only primes the watch: what was there when sharing began stays here.
  shared_clipboard::clipboard_watch_job(*a.s, {"B"});
  EXPECT_TRUE(sent_to_b().empty());
  a.board->copy_elsewhere(Copy{.text = "hello"});
  shared_clipboard::clipboard_watch_job(*a.s, {"B"});
  shared_clipboard::clipboard_watch_job(*a.s, {"B"});
  auto sent = sent_to_b();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].get_if<Message::Kind::Clipboard>(), nullptr);
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  deliver(b, "A", sent[0]);
  for (auto& c : b.posted())
    if (auto* text = std::get_if<RuntimeCommand::SetClipboardText>(&c.value)) shared_clipboard::set_clipboard_job(*b.s, text->text, text->from);
  EXPECT_EQ(b.board->current().text, "hello");
  // B's watch sees the text it was given as new, but A already has it.
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  EXPECT_TRUE(to_a.received().empty());
  // Two texts arrive before B's watch looks again, and it looks between the two writes: what it
  // reads then is the first text, which it placed itself, so A keeps its newer copy.
  auto place = [&](const std::string& text) {
    shared_clipboard::note_placed_text(*b.s, mc::transfer::hash_bytes(text), "A");
    b.board->copy_elsewhere(Copy{.text = text});
  };
  shared_clipboard::text_received(*b.s, "A", "one");
  place("one");
  shared_clipboard::text_received(*b.s, "A", "two");
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  place("two");
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  EXPECT_TRUE(to_a.received().empty());
  // The user copying one of those texts again later is a copy like any other.
  b.board->copy_elsewhere(Copy{.text = "three"});
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  b.board->copy_elsewhere(Copy{.text = "one"});
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  std::vector<std::string> back;
  for (auto& m : to_a.received())
    if (auto* text = m.get_if<Message::Kind::Clipboard>()) back.push_back(*text);
  EXPECT_EQ(back, (std::vector<std::string>{"three", "one"}));
  // A private copy is never sent.
  a.board->set_private(true);
  a.board->copy_elsewhere(Copy{.text = "password"});
  shared_clipboard::clipboard_watch_job(*a.s, {"B"});
  EXPECT_TRUE(sent_to_b().empty());
}

// A third core, C, linked to B only: A–B–C in a row.
class ThreeComputersTest : public TransfersTest {
 protected:
  ThreeComputersTest() {
    b_to_c = b.link("C", "Cee");
    c_to_b = c.link("B", "Bee");
  }
  ~ThreeComputersTest() override {
    b_to_c = {};
    c_to_b = {};
    mc::async::wait_for_blocking_jobs(10s);
  }
  // The texts a link carried, handed to the core at its end, whose engine's answer puts them on
  // its clipboard as the runtime would.
  static std::vector<std::string> carry_texts(Peer& link, Core& to, const std::string& from) {
    std::vector<std::string> texts;
    while (auto m = link.inbox.try_recv()) {
      if (auto* text = m->message.get_if<Message::Kind::Clipboard>()) texts.push_back(*text);
      deliver(to, from, std::move(m->message));
    }
    for (auto& c : to.posted())
      if (auto* set = std::get_if<RuntimeCommand::SetClipboardText>(&c.value))
        shared_clipboard::set_clipboard_job(*to.s, set->text, set->from);
    return texts;
  }
  static void look(Core& core, std::vector<std::string> peers) {
    shared_clipboard::clipboard_watch_job(*core.s, std::move(peers));
  }
  std::vector<std::string> a_gets() { return carry_texts(to_a, a, "B"); }
  std::vector<std::string> b_gets_from_a() { return carry_texts(to_b, b, "A"); }
  std::vector<std::string> c_gets() { return carry_texts(b_to_c, c, "B"); }
  std::vector<std::string> b_gets_from_c() { return carry_texts(c_to_b, b, "C"); }

  Core c{"Cee"};
  Peer b_to_c, c_to_b;
};

TEST_F(ThreeComputersTest, ATextCopiedOnAReachesCThroughBAndNeverAStaleOne) {
  using Texts = std::vector<std::string>;
  // Every watch first primes on what is there.
  look(a, {"B"});
  look(b, {"A", "C"});
  look(c, {"B"});

  a.board->copy_elsewhere(Copy{.text = "from A"});
  look(a, {"B"});
  EXPECT_EQ(b_gets_from_a(), Texts{"from A"});
  EXPECT_EQ(b.board->current().text, "from A");
  // B passes it on to C, not back to A; C sends nothing back to B.
  look(b, {"A", "C"});
  EXPECT_EQ(c_gets(), Texts{"from A"});
  EXPECT_EQ(c.board->current().text, "from A");
  EXPECT_TRUE(a_gets().empty());
  look(c, {"B"});
  EXPECT_TRUE(b_gets_from_c().empty());
  EXPECT_EQ(c.board->current().text, "from A");

  // Two texts from A, and B's look reads the first just before the second is put: the first
  // goes nowhere, not back to A over its newer copy and not to C; the second goes to C.
  a.board->copy_elsewhere(Copy{.text = "one"});
  look(a, {"B"});
  b_gets_from_a();
  shared_clipboard::text_received(*b.s, "A", "two");
  auto late = shared_clipboard::look_at_clipboard(*b.s);
  EXPECT_EQ(late.text, "one");
  shared_clipboard::note_placed_text(*b.s, mc::transfer::hash_bytes("two"), "A");
  b.board->copy_elsewhere(Copy{.text = "two"});
  shared_clipboard::send_watched_text(*b.s, late, {"A", "C"});
  EXPECT_TRUE(a_gets().empty());
  EXPECT_TRUE(c_gets().empty());
  look(b, {"A", "C"});
  EXPECT_EQ(c_gets(), Texts{"two"});
  EXPECT_TRUE(a_gets().empty());

  // A text from A is read on B, and the user copies on B before that look sends: the look of the
  // newer copy sends it first, and the older look then sends nothing over it.
  a.board->copy_elsewhere(Copy{.text = "three"});
  look(a, {"B"});
  EXPECT_EQ(b_gets_from_a(), Texts{"three"});
  auto passing_on = shared_clipboard::look_at_clipboard(*b.s);
  EXPECT_EQ(passing_on.text, "three");
  b.board->copy_elsewhere(Copy{.text = "copied on B"});
  look(b, {"A", "C"});
  shared_clipboard::send_watched_text(*b.s, passing_on, {"A", "C"});
  EXPECT_EQ(c_gets(), Texts{"copied on B"});
  EXPECT_EQ(c.board->current().text, "copied on B");
  EXPECT_EQ(a_gets(), Texts{"copied on B"});
  EXPECT_EQ(b.board->current().text, "copied on B");
  // B's copy came back to neither: each already has it from B.
  look(a, {"B"});
  look(c, {"B"});
  EXPECT_TRUE(b_gets_from_a().empty());
  EXPECT_TRUE(b_gets_from_c().empty());
}

// Copied files offered to a computer that takes only text (no screens): refused before a folder
// is walked or a file hashed; a text beside them still goes inline.
TEST_F(TransfersTest, FilesForAComputerThatTakesOnlyTextAreNeitherWalkedNorHashed) {
  const fs::path docs = a.folder / "Docs";
  for (int i = 0; i < 20; ++i) write_file(docs / "sub" / fmt::format("f{}.txt", i), "file\n");
  write_file(a.folder / "loose.txt", "loose\n");
  takes_folders(a, "B");
  (*a.s->pointer.engine.lock())->peers.at("B").monitors.clear();
  struct Case {
    std::optional<std::string> text;
    bool sent;
  };
  for (const auto& c : {Case{std::nullopt, false}, Case{"words", true}}) {
    a.board->copy_elsewhere(Copy{.text = c.text, .files = {docs, a.folder / "loose.txt"}});
    const auto offered = shared_clipboard::offer_clipboard(*a.s, "B");
    EXPECT_EQ(offered.has_value(), c.sent);
    if (!c.sent) EXPECT_EQ(offered.error(), "Bee takes only text, and there is none on the clipboard");
    EXPECT_TRUE(a.s->exchange->shared_files.lock()->empty()) << c.text.value_or("no text");
    std::vector<std::string> kinds;
    for (auto& m : sent_to_b()) kinds.emplace_back(m.name());
    EXPECT_EQ(kinds, c.sent ? std::vector<std::string>{"Clipboard"} : std::vector<std::string>{});
  }
  // The same copy for a computer with screens is walked and offered.
  (*a.s->pointer.engine.lock())->peers.at("B").monitors.push_back({});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  EXPECT_EQ(a.s->exchange->shared_files.lock()->size(), 21u);
}

TEST_F(TransfersTest, TheHistoryFollowsEachCopyAndPutsAKeptOneBack) {
  using Kind = ipc::TransferState::Kind;
  a.board->copy_elsewhere(Copy{.text = "plain", .html = "<b>bold</b>"});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  auto done = [](Core& c, const char* what) {
    for (const auto& row : c.rows())
      if (row.what == what && row.state.kind == Kind::done) return true;
    return false;
  };
  ASSERT_TRUE(pump([&] { return done(b, "Formatted text") && done(a, "Formatted text"); }));
  // The placing job marks the row before it clears the receiving line; let it end.
  mc::async::wait_for_blocking_jobs(10s);
  auto out = a.rows();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].what, "Text");
  EXPECT_EQ(out[0].detail, "“plain” · 5 characters");
  EXPECT_EQ(out[0].direction, ipc::ClipDirection::out);
  EXPECT_EQ(out[0].peer_name, "Bee");
  EXPECT_TRUE(out[0].can_copy);
  EXPECT_EQ(out[1].detail, "11 bytes");
  auto in = b.rows();
  ASSERT_EQ(in.size(), 2u);
  // The inline text waits for the engine's effect to put it on the clipboard.
  EXPECT_EQ(in[0].state.kind, Kind::moving);
  EXPECT_EQ(in[1].what, "Formatted text");
  EXPECT_TRUE(in[1].can_copy);
  for (auto& c : b.posted())
    if (auto* text = std::get_if<RuntimeCommand::SetClipboardText>(&c.value)) shared_clipboard::set_clipboard_job(*b.s, text->text, text->from);
  EXPECT_EQ(b.rows()[0].state.kind, Kind::done);

  // Something else copied on B; the formatted text comes back from the history.
  b.board->copy_elsewhere(Copy{.text = "other"});
  shared_clipboard::copy_from_history(*b.s, in[1].id);
  mc::async::wait_for_blocking_jobs(10s);
  EXPECT_EQ(b.line(), "Formatted text back on the clipboard, ready to paste");
  EXPECT_THAT(b.board->current().html.value_or(""), ::testing::HasSubstr("<b>bold</b>"));
  EXPECT_EQ(b.board->current().text, "plain");
  shared_clipboard::copy_from_history(*b.s, 999'999);
  EXPECT_EQ(b.line(), "That copy is no longer kept");

  // Emptied, the history numbers on; a private copy is recorded once however often it is met.
  shared_clipboard::clear_history(*a.s);
  EXPECT_TRUE(a.rows().empty());
  a.board->set_private(true);
  a.board->copy_elsewhere(Copy{.text = "secret"});
  EXPECT_FALSE(shared_clipboard::offer_clipboard(*a.s, "B"));
  EXPECT_FALSE(shared_clipboard::offer_clipboard(*a.s, "B"));
  out = a.rows();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 3u);
  EXPECT_EQ(out[0].what, "Private copy");
  EXPECT_EQ(out[0].state,
            ipc::TransferState::skipped("the app it was copied from marked it private, so it stays on this computer"));
}

TEST_F(TransfersTest, CopiedFilesLeftOutShowAsOneSkippedEntry) {
  a.s->config.lock()->max_clipboard_mb = 1;
  write_file(a.folder / "big.bin", bytes_of(2'000'000, 3));
  write_file(a.folder / "small.txt", "small");
  a.board->copy_elsewhere(Copy{.files = {a.folder / "big.bin", a.folder / "small.txt", a.folder / "gone.txt"}});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  const auto out = a.rows();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].what, "2 files");
  EXPECT_EQ(out[0].state,
            ipc::TransferState::skipped(
                "folders, files over the 1.0 MB limit in Settings → Clipboard, and files that cannot be read are left "
                "out; a folder goes by dropping it on a computer's row, or by copying it once Bee is on a newer "
                "Marrowvane"));
  EXPECT_EQ(out[1].what, "1 file");
  EXPECT_EQ(out[1].detail, "small.txt · 5 bytes");
  EXPECT_EQ(out[1].state.kind, ipc::TransferState::Kind::offered);
  ASSERT_TRUE(pump([&] {
    const auto in = b.rows();
    return !in.empty() && in.back().state.kind == ipc::TransferState::Kind::done;
  }));
  EXPECT_EQ(b.rows().back().what, "1 file");
  EXPECT_TRUE(b.rows().back().can_copy);
}

TEST_F(TransfersTest, WhatIsAlreadyOnThisClipboardIsNotFetchedAgain) {
  using Kind = ipc::TransferState::Kind;
  a.board->copy_elsewhere(Copy{.text = "plain", .html = "<b>bold</b>"});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  // The offer alone: Bee asks for the formatting and says so until it is placed.
  carry(to_b, b, "A", &carried_to_b);
  EXPECT_EQ(b.line(), "Receiving formatted text from Ay");
  ASSERT_TRUE(pump([&] { return b.board->current().html.has_value(); }));
  EXPECT_TRUE(pump([&] { return !b.line().has_value(); })) << *b.line();

  // Bee offers the same formatted text back (wrapped by its writer): Ay offered it, so has it.
  offer_back_fetches_nothing();

  // Once Ay's clipboard holds something else, the same offer is taken.
  a.board->copy_elsewhere(Copy{.text = "third"});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  // As a send the user asks for: the standing offer is made again.
  b.s->exchange->last_offer.lock()->erase("A");
  carried_to_b.clear();
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*b.s, "A"));
  ASSERT_TRUE(pump([&] {
    const auto rows = a.rows();
    return !rows.empty() && rows.back().direction == ipc::ClipDirection::in && rows.back().state.kind == Kind::done;
  }));
  EXPECT_EQ(asked(carried_to_b).size(), 1u);
  EXPECT_THAT(a.board->current().html.value_or(""), ::testing::HasSubstr("<b>bold</b>"));
}

TEST_F(TransfersTest, FilesThisComputerHoldsAreUsedWhereTheyLieAndNeverMoved) {
  using Kind = ipc::TransferState::Kind;
  takes_folders(a, "B");
  takes_folders(b, "A");
  const fs::path docs = a.folder / "src" / "Docs";
  write_file(docs / "a.txt", "first\n");
  write_file(docs / "sub" / "b.bin", bytes_of(100'000, 4));
  write_file(a.folder / "src" / "loose.txt", "loose\n");
  a.board->copy_elsewhere(Copy{.files = {docs, a.folder / "src" / "loose.txt"}});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  ASSERT_TRUE(pump([&] { return b.line() == "3 files from Ay ready to paste"; })) << b.line().value_or("");
  const auto on_b = b.board->current().files;
  ASSERT_EQ(on_b[0].filename(), "Docs");

  // Every file of Bee's copy back is Ay's own: nothing is asked for, no entry, no folder.
  offer_back_fetches_nothing();
  EXPECT_EQ(a.board->current().files, (std::vector<fs::path>{docs, a.folder / "src" / "loose.txt"}));

  // With one new file beside them, only that one travels; the folder is rebuilt on Ay from
  // Ay's own files, which stay where they are.
  write_file(b.folder / "new.txt", "new\n");
  b.board->copy_elsewhere(Copy{.files = {on_b[0], on_b[1], b.folder / "new.txt"}});
  carried_to_b.clear();
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*b.s, "A"));
  ASSERT_TRUE(pump([&] {
    const auto rows = a.rows();
    return !rows.empty() && rows.back().direction == ipc::ClipDirection::in && rows.back().state.kind == Kind::done;
  })) << (a.rows().empty() ? "" : a.rows().back().what);
  EXPECT_EQ(asked(carried_to_b), (std::vector<uint16_t>{3}));
  EXPECT_EQ(a.rows().back().what, "4 files");
  const auto on_a = a.board->current().files;
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_a[0].filename(), "Docs");
  EXPECT_NE(on_a[0], docs);
  EXPECT_EQ(read_file(on_a[0] / "a.txt"), "first\n");
  EXPECT_EQ(read_file(on_a[0] / "sub" / "b.bin"), read_file(docs / "sub" / "b.bin"));
  EXPECT_EQ(on_a[1], fs::canonical(a.folder / "src" / "loose.txt"));
  EXPECT_EQ(read_file(on_a[2]), "new\n");
  EXPECT_EQ(read_file(docs / "a.txt"), "first\n");
  EXPECT_TRUE(fs::exists(docs / "sub" / "b.bin"));
  EXPECT_EQ(read_file(a.folder / "src" / "loose.txt"), "loose\n");

  // A held file that is gone by the time the copy comes back is fetched like any other.
  fs::remove(on_a[2]);
  b.board->copy_elsewhere(Copy{.files = {b.folder / "new.txt"}});
  carried_to_b.clear();
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*b.s, "A"));
  ASSERT_TRUE(pump([&] { return a.board->current().files.size() == 1; }));
  EXPECT_EQ(asked(carried_to_b).size(), 1u);
  EXPECT_EQ(read_file(a.board->current().files[0]), "new\n");
}

// While this computer's clipboard is paused, a peer's text does not land on it, also after a
// settings change made during the pause; once the pause ends texts land again.
TEST_F(TransfersTest, PauseMeansPauseAndItsEndLetsTextsLandAgain) {
  mc::log::Capture logs;
  auto take_asked = [&] {
    std::vector<std::string> texts;
    for (auto& c : b.posted())
      if (auto* set = std::get_if<RuntimeCommand::SetClipboardText>(&c.value)) texts.push_back(set->text);
    return texts;
  };
  apply_request(b.s, ipc::Request::PauseClipboard{5});
  EXPECT_TRUE(logs.contains("clipboard paused for 5 minutes"));
  EXPECT_EQ(b.s->feed.status.lock()->clipboard_paused_until, b.clock.wall_ms() + 5 * 60'000);
  EXPECT_TRUE(b.s->local_info->read()->clipboard_off);
  update_config(*b.s, [](mc::config::Config& c) { c.dim_inactive = 0.5; });
  deliver(b, "A", Message::clipboard("while paused"));
  EXPECT_TRUE(take_asked().empty());
  EXPECT_EQ(b.rows().back().state, ipc::TransferState::skipped("clipboard sharing is paused on this computer"));

  apply_request(b.s, ipc::Request::PauseClipboard{std::nullopt});
  EXPECT_TRUE(logs.contains("clipboard resumed"));
  EXPECT_FALSE(b.s->feed.status.lock()->clipboard_paused_until.has_value());
  EXPECT_FALSE(b.s->local_info->read()->clipboard_off);
  deliver(b, "A", Message::clipboard("after the pause"));
  EXPECT_EQ(take_asked(), std::vector<std::string>{"after the pause"});

  // A resume while not paused, and a pause while sharing is off, do nothing.
  apply_request(b.s, ipc::Request::PauseClipboard{std::nullopt});
  update_config(*b.s, [](mc::config::Config& c) { c.share_clipboard = false; });
  apply_request(b.s, ipc::Request::PauseClipboard{5});
  EXPECT_FALSE(b.s->clipboard_paused_until.lock()->has_value());
  EXPECT_EQ(count_of(logs, "clipboard paused"), 1u);
  EXPECT_EQ(count_of(logs, "clipboard resumed"), 1u);
}

// The user's "Send clipboard": refused with the reason while paused, for a computer that is not
// connected or does not share its clipboard; otherwise sent again even when unchanged, with a
// notice. An empty clipboard, and one a computer without screens cannot take, say so.
TEST_F(TransfersTest, SendClipboardChecksSendsAgainAndSaysHowItWent) {
  mc::log::Capture logs;
  auto notice_is = [&](const std::string& text) {
    return pump([&] { return a.line() == text; }) ? ::testing::AssertionSuccess()
                                                   : ::testing::AssertionFailure() << a.line().value_or("(none)");
  };
  auto texts_to_b = [&] {
    size_t n = 0;
    for (const auto& m : carried_to_b) n += m.get_if<Message::Kind::Clipboard>() != nullptr;
    return n;
  };
  a.board->copy_elsewhere(Copy{.text = "hello"});
  apply_request(a.s, ipc::Request::SendClipboard{"B"});
  EXPECT_TRUE(notice_is("Clipboard sent to Bee"));
  EXPECT_TRUE(logs.contains("sending the clipboard to Bee, as asked"));
  EXPECT_EQ(texts_to_b(), 1u);
  // Unchanged, and sent again because the user asked.
  a.s->feed.status.lock()->clipboard.reset();
  apply_request(a.s, ipc::Request::SendClipboard{"B"});
  EXPECT_TRUE(notice_is("Clipboard sent to Bee"));
  EXPECT_EQ(texts_to_b(), 2u);

  apply_request(a.s, ipc::Request::PauseClipboard{30});
  const uint64_t until = a.s->clipboard_paused_until.lock()->value_or(0);
  apply_request(a.s, ipc::Request::SendClipboard{"B"});
  const std::string paused = fmt::format("Clipboard sharing is paused here until {}", ui::clock_time_of(until));
  EXPECT_EQ(a.line(), paused + ", so the clipboard was not sent");
  EXPECT_TRUE(logs.contains("not sending the clipboard to Bee: " + paused));
  apply_request(a.s, ipc::Request::PauseClipboard{std::nullopt});

  apply_request(a.s, ipc::Request::SendClipboard{"Z"});
  EXPECT_EQ(a.line(), fmt::format("{} is not connected, so the clipboard was not sent", peer_name(*a.s, "Z")));
  (*a.s->pointer.engine.lock())->peers.at("B").clipboard_off = true;
  apply_request(a.s, ipc::Request::SendClipboard{"B"});
  EXPECT_EQ(a.line(), "Clipboard sharing is off on Bee, so the clipboard was not sent");
  (*a.s->pointer.engine.lock())->peers.at("B").clipboard_off = false;

  a.board->copy_elsewhere(Copy{});
  apply_request(a.s, ipc::Request::SendClipboard{"B"});
  EXPECT_TRUE(notice_is("There is nothing on the clipboard to send"));
  write_file(a.folder / "f.txt", "f");
  a.board->copy_elsewhere(Copy{.files = {a.folder / "f.txt"}});
  (*a.s->pointer.engine.lock())->peers.at("B").monitors.clear();
  apply_request(a.s, ipc::Request::SendClipboard{"B"});
  EXPECT_TRUE(notice_is("Bee takes only text, and there is none on the clipboard"));
  EXPECT_EQ(texts_to_b(), 2u);
}

// "Send to every computer": the connected computers in the order of their names, those that do
// not share their clipboard left out with the reason, and one notice for all.
TEST_F(TransfersTest, SendToEveryComputerGoesInNameOrderAndSaysWhoWasLeftOut) {
  mc::log::Capture logs;
  Peer to_c = a.link("C", "Cee");
  Peer to_d = a.link("D", "Abe");
  (*a.s->pointer.engine.lock())->peers.at("C").clipboard_off = true;
  a.board->copy_elsewhere(Copy{.text = "to all"});
  apply_request(a.s, ipc::Request::SendClipboardToAll{});
  EXPECT_TRUE(logs.contains("sending the clipboard to 2 computers, as asked; 1 left out"));
  ASSERT_TRUE(pump([&] { return a.line() && a.line()->starts_with("Clipboard sent to"); })) << a.line().value_or("");
  EXPECT_EQ(*a.line(), "Clipboard sent to Abe and Bee. Clipboard sharing is off on Cee");
  EXPECT_THAT(to_d.kinds(), ::testing::Contains("Clipboard"));
  EXPECT_THAT(to_c.kinds(), ::testing::Not(::testing::Contains("Clipboard")));

  ASSERT_TRUE(a.s->net->peers().unregister("B", to_b.session));
  ASSERT_TRUE(a.s->net->peers().unregister("C", to_c.session));
  ASSERT_TRUE(a.s->net->peers().unregister("D", to_d.session));
  apply_request(a.s, ipc::Request::SendClipboardToAll{});
  EXPECT_TRUE(logs.contains("sending the clipboard to 0 computers, as asked; 0 left out"));
  EXPECT_EQ(a.line(), "No computer is connected, so the clipboard was not sent");
}

// "Send to every computer" reads the clipboard once however many computers it goes to: a
// picture offered only as pixels (as a JPEG is read) is read and encoded once, and every
// computer is offered the same picture.
TEST_F(TransfersTest, SendToEveryComputerReadsTheClipboardOnce) {
  Peer to_c = a.link("C", "Cee");
  Peer to_d = a.link("D", "Dee");
  a.s->config.lock()->share_clipboard_images = true;
  marrowvane_platform::Pixels pixels{.width = 3, .height = 2, .rgba = std::vector<uint8_t>(3 * 2 * 4, 0x7f)};
  a.board->copy_elsewhere(Copy{.text = "with a picture", .pixels = pixels});
  const uint64_t before = a.board->reads();
  apply_request(a.s, ipc::Request::SendClipboardToAll{});
  ASSERT_TRUE(pump([&] { return a.line() && a.line()->starts_with("Clipboard sent to"); })) << a.line().value_or("");
  EXPECT_EQ(*a.line(), "Clipboard sent to Bee, Cee and Dee");
  EXPECT_EQ(a.board->reads() - before, 1u);
  auto pictures = [](const std::vector<Message>& messages) {
    std::vector<std::string> hashes;
    for (const auto& m : messages)
      if (auto* offer = m.get_if<Message::Kind::ClipboardOffer>())
        for (const auto& item : offer->items)
          if (std::holds_alternative<mc::protocol::ClipItem::Image>(item.kind)) hashes.push_back(item.hash());
    return hashes;
  };
  // Bee's messages are carried to its core as they come; the others wait in their inboxes.
  const auto to_bee = pictures(carried_to_b);
  ASSERT_EQ(to_bee.size(), 1u);
  EXPECT_EQ(pictures(to_c.received()), to_bee);
  EXPECT_EQ(pictures(to_d.received()), to_bee);
}

// A connection that drops while a copy is on its way fails that copy on both sides with the
// reason, and the sender forgets its offer, so the copy is offered afresh when the peer is back.
TEST_F(TransfersTest, ADroppedConnectionFailsTheCopyOnItsWayAndForgetsTheOffer) {
  using Kind = ipc::TransferState::Kind;
  // More than the bulk channel holds: the send is still under way when the connection goes.
  a.board->copy_elsewhere(Copy{.text = "plain", .html = "<p>" + std::string(400'000, 'x') + "</p>"});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  while (auto m = to_b.inbox.try_recv()) deliver(b, "A", std::move(m->message));
  while (auto m = to_a.inbox.try_recv()) deliver(a, "B", std::move(m->message));
  ASSERT_EQ(a.rows().back().state.kind, Kind::moving);
  ASSERT_EQ(b.rows().back().state.kind, Kind::moving);

  ASSERT_TRUE(a.s->net->peers().unregister("B", to_b.session));
  ASSERT_TRUE(b.s->net->peers().unregister("A", to_a.session));
  shared_clipboard::on_peer_gone(*a.s, "B");
  shared_clipboard::on_peer_gone(*b.s, "A");
  EXPECT_EQ(a.rows().back().state, ipc::TransferState::failed("the connection to Bee dropped before it was all through"));
  EXPECT_EQ(b.rows().back().state, ipc::TransferState::failed("the connection to Ay dropped before it was all through"));
  EXPECT_FALSE(a.s->exchange->last_offer.lock()->contains("B"));
  to_b = {};
  to_a = {};
}

// A plain text longer than 32,768 bytes goes as an item to a computer that takes long text, and
// inline to one that does not; one of exactly 32,768 bytes goes inline.
TEST_F(TransfersTest, ALongTextGoesAsAnItemOnlyToAComputerThatTakesOne) {
  auto inline_texts = [&] {
    std::vector<size_t> sizes;
    for (const auto& m : carried_to_b)
      if (auto* text = m.get_if<Message::Kind::Clipboard>()) sizes.push_back(text->size());
    return sizes;
  };
  auto offered_items = [&] {
    std::vector<mc::protocol::ClipItem> items;
    for (const auto& m : carried_to_b)
      if (auto* offer = m.get_if<Message::Kind::ClipboardOffer>()) items.insert(items.end(), offer->items.begin(), offer->items.end());
    return items;
  };
  (*a.s->pointer.engine.lock())->peers.at("B").long_text = true;
  const std::string edge(32'768, 'e'), longer(32'769, 'l');
  a.board->copy_elsewhere(Copy{.text = edge});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  settle();
  EXPECT_EQ(inline_texts(), std::vector<size_t>{32'768});
  EXPECT_TRUE(offered_items().empty());

  a.board->copy_elsewhere(Copy{.text = longer});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  ASSERT_TRUE(pump([&] { return b.board->current().text == longer; }));
  EXPECT_EQ(inline_texts(), std::vector<size_t>{32'768});
  const auto items = offered_items();
  ASSERT_EQ(items.size(), 1u);
  const auto* rich = std::get_if<mc::protocol::ClipItem::Rich>(&items[0].kind);
  ASSERT_NE(rich, nullptr);
  EXPECT_EQ(rich->format, mc::protocol::RichFormat::Text);
  EXPECT_EQ(rich->len, 32'769u);

  (*a.s->pointer.engine.lock())->peers.at("B").long_text = false;
  a.board->copy_elsewhere(Copy{.text = longer + "!"});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  settle();
  EXPECT_EQ(inline_texts(), (std::vector<size_t>{32'768, 32'770}));
  EXPECT_EQ(offered_items().size(), 1u);
}

// A copy on its way to a computer that resumes files, whose stream then ends: the entry says
// so, and no cancel is sent, as the computer asks again once it is back.
TEST_F(TransfersTest, AClipboardSendWhoseStreamEndsIsNotedWithoutACancel) {
  a.board->copy_elsewhere(Copy{.text = "plain", .html = "<p>" + std::string(400'000, 'x') + "</p>"});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  while (auto m = to_b.inbox.try_recv()) deliver(b, "A", std::move(m->message));
  while (auto m = to_a.inbox.try_recv()) deliver(a, "B", std::move(m->message));
  ASSERT_EQ(a.rows().back().state.kind, ipc::TransferState::Kind::moving);
  to_b.bulk = {};
  // The send waits for room on the runtime, not on a thread of the pool: it sees the end there.
  const auto closed = ipc::TransferState::failed("the connection it was going over closed");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (a.rows().back().state != closed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(a.rows().back().state, closed);
  EXPECT_THAT(to_b.kinds(), ::testing::Not(::testing::Contains("ClipboardCancel")));
}

// A picture that another program offered only as BMP, TIFF or JPEG, read as its pixels, reaches
// the other computer as a PNG of the very same pixels.
TEST_F(TransfersTest, APictureReadAsPixelsArrivesAsAPngOfTheSamePixels) {
  marrowvane_platform::Pixels pixels{.width = 5, .height = 3};
  for (int i = 0; i < 5 * 3 * 4; ++i) pixels.rgba.push_back(static_cast<uint8_t>(i * 13 + 1));
  a.board->copy_elsewhere(Copy{.pixels = pixels});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  ASSERT_TRUE(pump([&] { return b.board->current().png.has_value(); }));
  const auto decoded = clipboard::decode_png(*b.board->current().png);
  ASSERT_TRUE(decoded) << decoded.error().chain();
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(decoded->pixels, pixels.rgba);
  EXPECT_EQ(a.rows().back().what, "Image");
}

// A clipboard on which one write of this program lands right after a read, before the reader
// looks at the count of those writes, as a placing job on another thread may.
class WriteDuringRead final : public marrowvane_platform::Pasteboard {
 public:
  explicit WriteDuringRead(std::shared_ptr<MemoryPasteboard> board) : board_(std::move(board)) {}
  std::function<void()> after_next_read;
  uint64_t change_count() override { return board_->change_count(); }
  Copy read(const marrowvane_platform::Wanted& wanted) override {
    Copy copy = board_->read(wanted);
    if (auto write = std::exchange(after_next_read, nullptr)) write();
    return copy;
  }
  mc::Status write(Copy copy) override { return board_->write(std::move(copy)); }
  bool is_private() override { return board_->is_private(); }

 private:
  std::shared_ptr<MemoryPasteboard> board_;
};

// A picture from Ay that Bee puts on its clipboard while Bee's watch reads it is Bee's own write,
// not a copy the user made there: the rest of Ay's copy still lands, and the picture is not
// fetched back by Ay when Bee offers its clipboard as the pointer comes home.
TEST_F(TransfersTest, APicturePlacedWhileTheWatchReadsIsThisProgramsOwnWrite) {
  a.s->config.lock()->share_clipboard_images = b.s->config.lock()->share_clipboard_images = true;
  const std::vector<uint8_t> rgba(4 * 2 * 4, 0x5a);
  const auto png = mc::png::encode_rgba(rgba, 4, 2);
  ASSERT_TRUE(png);
  a.board->copy_elsewhere(Copy{.html = "<b>bold</b>", .png = *png});
  ASSERT_TRUE(shared_clipboard::offer_clipboard(*a.s, "B"));
  ASSERT_TRUE(carry_messages(to_b, b, "A", &carried_to_b));
  std::optional<mc::protocol::ClipItem> picture;
  for (const auto& m : carried_to_b)
    if (auto* offer = m.get_if<Message::Kind::ClipboardOffer>()) picture = offer->items.back();
  ASSERT_TRUE(picture && std::holds_alternative<mc::protocol::ClipItem::Image>(picture->kind));
  const auto wanted = *b.s->exchange->newest_wanted.lock();
  ASSERT_TRUE(wanted);

  b.board->copy_elsewhere(Copy{.text = "copied on Bee before"});
  auto racing = std::make_shared<WriteDuringRead>(b.board);
  b.s->pasteboard = racing;
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  racing->after_next_read = [&] { shared_clipboard::place_item(*b.s, "A", wanted->second, 1, *picture, *png); };
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  ASSERT_EQ(b.board->current().png, *png);
  // This look sees the text gone: the picture's doing, so Ay's copy is still the one wanted.
  shared_clipboard::clipboard_watch_job(*b.s, {"A"});
  EXPECT_EQ(*b.s->exchange->newest_wanted.lock(), wanted);
  ASSERT_TRUE(pump([&] {
    const auto rows = b.rows();
    return std::count_if(rows.begin(), rows.end(), [](const ipc::ClipEntry& e) {
             return e.state.kind == ipc::TransferState::Kind::done;
           }) == 2;
  })) << "both items of Ay's copy land on Bee";

  offer_back_fetches_nothing();
}

// A Downloads folder that is a link (to a data disk) takes received files and the sender's
// folders, rebuilt inside it.
TEST_F(TransfersTest, AReceivedFilesFolderThatIsALinkTakesTheFiles) {
  const fs::path disk = b.folder / "disk";
  fs::create_directories(disk);
  fs::remove_all(b.folder / "Downloads");
  fs::create_directory_symlink(disk, b.folder / "Downloads");
  write_file(a.folder / "src" / "Photos" / "2024" / "b.bin", "picture");
  write_file(a.folder / "src" / "note.txt", "note");
  shared_clipboard::send_files(*a.s, "B", {(a.folder / "src" / "Photos").string(), (a.folder / "src" / "note.txt").string()});
  ASSERT_TRUE(pump([&] { return b.line() && b.line()->find("saved to") != std::string::npos; })) << b.line().value_or("");
  EXPECT_EQ(*b.line(), fmt::format("2 files from Ay saved to {}", (b.folder / "Downloads").string()));
  EXPECT_EQ(read_file(disk / "note.txt"), "note");
  EXPECT_EQ(read_file(disk / "Photos" / "2024" / "b.bin"), "picture");
  EXPECT_FALSE(b.s->feed.status.lock()->unsaved.has_value());
}

// A peer that asks for every item of a large send and then reads nothing holds no thread of the
// blocking pool: the clipboard watch and saving go on, and the send finishes once it reads.
TEST_F(TransfersTest, APeerThatAsksForEverythingAndNeverReadsHoldsUpNothingElse) {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    const fs::path file = a.folder / "many" / fmt::format("f{:03}.txt", i);
    write_file(file, fmt::format("file {}\n", i));
    paths.push_back(file.string());
  }
  shared_clipboard::send_files(*a.s, "B", paths);
  // Messages go both ways; chunks stay on Ay's side, unread.
  size_t requests = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (requests < 200 && std::chrono::steady_clock::now() < deadline) {
    while (auto m = to_b.inbox.try_recv()) deliver(b, "A", std::move(m->message));
    while (auto m = to_a.inbox.try_recv()) {
      requests += m->message.kind() == Message::Kind::FileRequest;
      deliver(a, "B", std::move(m->message));
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(requests, 200u);
  EXPECT_EQ(transfers::running_sends(*a.s->sends.lock()), 1u);

  for (auto lane : {mc::async::Lane::General, mc::async::Lane::Files}) {
    std::promise<void> saved;
    mc::async::run_blocking(lane, [&saved] { saved.set_value(); });
    EXPECT_EQ(saved.get_future().wait_for(30s), std::future_status::ready) << static_cast<int>(lane);
  }
  // The watch's first look primes it; the second sees the new copy and sends it.
  for (const char* text : {"before", "while sending"}) {
    a.board->copy_elsewhere(Copy{.text = text});
    std::promise<void> looked;
    mc::async::run_blocking(mc::async::Lane::Clipboard, [&] {
      shared_clipboard::clipboard_watch_job(*a.s, {"B"});
      looked.set_value();
    });
    ASSERT_EQ(looked.get_future().wait_for(30s), std::future_status::ready) << text;
  }
  bool text_sent = false;
  while (auto m = to_b.inbox.try_recv()) text_sent |= m->message.get_if<Message::Kind::Clipboard>() != nullptr;
  EXPECT_TRUE(text_sent);

  ASSERT_TRUE(pump([&] { return b.line() && b.line()->find("saved to") != std::string::npos; })) << b.line().value_or("");
  EXPECT_EQ(*b.line(), fmt::format("200 files from Ay saved to {}", (b.folder / "Downloads").string()));
  EXPECT_EQ(read_file(b.folder / "Downloads" / "f199.txt"), "file 199\n");
}

TEST(HoldSends, APeerThatResumesWaitsAndTheEarliestGoneGoFirstPastSixtyFour) {
  using transfers::FileSend;
  const auto t0 = mc::clock::Instant{} + 1000s;
  transfers::Sends sends;
  for (uint64_t seq = 1; seq <= 64; ++seq)
    sends[seq] = FileSend{.peer = "P" + std::to_string(seq), .gone_at = t0 + std::chrono::seconds(seq % 2), .resumes = true};
  sends[100] = FileSend{.peer = "Q", .line = "Sending 1 file to Q", .idle_since = t0, .resumes = true};
  sends[101] = FileSend{.peer = "Q", .line = "Sending 2 files to Q", .resumes = false};
  sends[102] = FileSend{.peer = "R", .resumes = false};
  const auto lines = transfers::hold(sends, "Q", t0 + 5s);
  EXPECT_EQ(lines, (std::vector<std::string>{"Sending 1 file to Q", "Sending 2 files to Q"}));
  EXPECT_FALSE(sends.contains(101));
  ASSERT_TRUE(sends.contains(100));
  EXPECT_EQ(sends[100].gone_at, t0 + 5s);
  EXPECT_FALSE(sends[100].idle_since.has_value());
  // 65 away: the one gone first with the lowest number goes (seq 2: even numbers left at t0).
  EXPECT_FALSE(sends.contains(2));
  EXPECT_TRUE(sends.contains(1));
  EXPECT_TRUE(sends.contains(4));
  EXPECT_TRUE(sends.contains(102));
}

}  // namespace
}  // namespace marrowvane::runtime::testing
