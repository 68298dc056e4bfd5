// Two real copies of the program on two private X servers, in two network namespaces, paired:
// what another program copies on Alpha pastes on Bravo (a text by itself, a formatted text, a
// picture, one offered only as BMP, and a folder of files when Alpha's window sends the clipboard), and a large file sent
// from Alpha's window arrives whole in Bravo's received folder although the link between them
// goes down half-way through.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "app/test_copy.h"
#include "app/two_computers.h"
#include "core/files.h"
#include "net/endpoint.h"
#include "core/png.h"
#include "core/transfer/chunks.h"
#include "platform/pasteboard.h"
// Before the client, which takes back Xlib's Status that these X headers need.
#include "tests/platform/xvfb.h"
#include "tests/platform/clipboard_client.h"
#include "tests/platform/still_pictures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrowvane::ipc::Request;
using marrowvane_test::ClipboardClient;
using marrowvane_test::count_of;
using marrowvane_test::eventually;
using marrowvane_test::in_namespace;
using marrowvane_test::TwoComputers;
using marrowvane_test::Xvfb;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What a program on Bravo gets when it pastes `target`; empty when nothing.
std::string pasted(const std::string& display, const char* target) {
  ClipboardClient reader(display);
  auto got = reader.ask(target);
  return got ? got->second : std::string();
}

// Each computer on a private X server of its own; the test is skipped without them.
class ClipboardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      screen_a = std::make_unique<Xvfb>(1024, 768);
      screen_b = std::make_unique<Xvfb>(1024, 768);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no X server for the test (Xvfb): " << e.what();
    }
  }
  std::unique_ptr<Xvfb> screen_a, screen_b;
};

TEST_F(ClipboardOnXvfb, CopiesOnAlphaPasteOnBravoAndACutFileCarriesOn) {
  TwoComputers desk("cl", "10.79.5");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 1024);
  // The link cut below ends both sessions after the idle timeout, shortened from a release's 15 s.
  const marrowvane_test::Env quick_idle{{marrowvane_net::kIdleTimeoutVariable, "6"}};
  desk.program = marrowvane_test::test_copy_program();
  desk.start(desk.a, {"--serve"}, screen_a->display(), quick_idle);
  desk.start(desk.b, {"--serve"}, screen_b->display(), quick_idle);
  auto alpha = TwoComputers::window_on(desk.a);
  ASSERT_TRUE(alpha) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.count(desk.b.id) == 1; }, 30s))
      << desk.outputs();
  const std::string& on_b = screen_b->display();
  auto pastes = [&](const char* target, const std::string& want) {
    return eventually([&] { return pasted(on_b, target) == want; }, 15s);
  };

  // A plain text copied on Alpha is on Bravo's clipboard within moments, byte for byte.
  const std::string text = "h\xC3\xA9llo from Alpha \xE2\x9C\x93";
  // What was on the clipboard when the peer came is not sent: the watch first takes its look.
  std::this_thread::sleep_for(3s);
  {
    ClipboardClient copier(screen_a->display());
    copier.own({{"UTF8_STRING", text}});
    EXPECT_TRUE(pastes("UTF8_STRING", text)) << pasted(on_b, "UTF8_STRING") << desk.outputs();
  }

  // A formatted text, sent by Alpha's window: Bravo pastes the HTML (wrapped) and its plain text.
  {
    ClipboardClient copier(screen_a->display());
    copier.own({{"UTF8_STRING", "bold words"}, {"text/html", "<b>bold</b> words"}});
    EXPECT_TRUE(pastes("UTF8_STRING", "bold words")) << desk.outputs();
    alpha->send(Request::SendClipboard{desk.b.id});
    EXPECT_TRUE(pastes("text/html", "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
                                    "charset=utf-8\"></head><body><b>bold</b> words</body></html>"))
        << pasted(on_b, "text/html") << desk.outputs();
    EXPECT_EQ(pasted(on_b, "UTF8_STRING"), "bold words");
  }

  // A picture: the same PNG.
  {
    std::vector<uint8_t> rgba(16 * 8 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37);
    auto png = marrowvane_core::png::encode_rgba(rgba, 16, 8);
    ASSERT_TRUE(png.has_value());
    const std::string bytes(png->begin(), png->end());
    ClipboardClient copier(screen_a->display());
    copier.own({{"image/png", bytes}});
    alpha->send(Request::SendClipboard{desk.b.id});
    EXPECT_TRUE(pastes("image/png", bytes)) << desk.outputs();
  }

  // A picture another program offers only as BMP: Bravo pastes a PNG of the very same pixels.
  {
    const auto rgba = marrowvane_test::test_pattern(16, 8, false);
    const std::string bmp =
        marrowvane_test::encode_still(marrowvane_platform::video::StillFormat::Bmp, rgba, 16, 8, false);
    ASSERT_FALSE(bmp.empty());
    ClipboardClient copier(screen_a->display());
    copier.own({{"image/bmp", bmp}});
    alpha->send(Request::SendClipboard{desk.b.id});
    EXPECT_TRUE(eventually(
        [&] {
          const std::string png = pasted(on_b, "image/png");
          auto decoded = marrowvane_core::png::decode_rgba(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png.data()), png.size()), 16);
          return decoded && decoded->pixels == rgba;
        },
        15s))
        << desk.outputs();
  }

  // A folder of files: Bravo pastes a list naming a rebuilt folder with the same files.
  {
    const fs::path docs = desk.dir() / "copied" / "Docs";
    write_file(docs / "a.txt", "first\n");
    write_file(docs / "sub" / "b.bin", std::string(200'000, 'b'));
    ClipboardClient copier(screen_a->display());
    copier.own({{"text/uri-list", "file://" + docs.string() + "\r\n"}});
    alpha->send(Request::SendClipboard{desk.b.id});
    std::vector<fs::path> listed;
    ASSERT_TRUE(eventually(
        [&] {
          listed = marrowvane_platform::paths_of_uri_list(pasted(on_b, "text/uri-list"));
          return listed.size() == 1 && listed[0].filename() == "Docs";
        },
        15s))
        << desk.outputs();
    EXPECT_EQ(read_file(listed[0] / "a.txt"), "first\n");
    EXPECT_EQ(read_file(listed[0] / "sub" / "b.bin"), std::string(200'000, 'b'));
  }

  // 64 MiB sent from Alpha's window at 32 Mbit/s at most: once a quarter is on Bravo's disk, at
  // least 12 s of the send are left, so the link goes down mid-way however fast the machine. It
  // stays down until both sessions end, then comes back, and Bravo carries on from where it
  // stopped.
  const auto& net = desk.network();
  ASSERT_EQ(net.limit_a_to("32mbit"), 0) << "could not limit the link's rate with tc";
  std::string big(64u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  const fs::path source = desk.dir() / "big.bin";
  write_file(source, big);
  alpha->send(Request::SendFiles{.to = desk.b.id, .paths = {source}});
  const fs::path partial = desk.b.config / "cache" / "clipboard" / "partial";
  auto arrived_bytes = [&] {
    std::error_code ec;
    uintmax_t n = 0;
    for (const auto& f : fs::directory_iterator(partial, ec)) n = std::max(n, fs::file_size(f.path(), ec));
    return n;
  };
  uintmax_t before_cut = 0;
  ASSERT_TRUE(eventually([&] { return (before_cut = arrived_bytes()) >= big.size() / 4; }, 60s)) << desk.outputs();
  ASSERT_LT(before_cut, big.size());
  ASSERT_EQ(in_namespace(net.a(), "link set " + net.link_a() + " down"), 0);
  ASSERT_TRUE(eventually([&] { return count_of(desk.outputs(), "disconnected from ") >= 2; }, 60s))
      << desk.outputs();
  const fs::path landed = desk.b.config / "received" / "big.bin";
  ASSERT_FALSE(fs::exists(landed)) << "the whole file came before the link went down";
  ASSERT_EQ(in_namespace(net.a(), "link set " + net.link_a() + " up"), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(landed) && fs::file_size(landed) == big.size(); }, 120s))
      << desk.outputs();
  EXPECT_TRUE(read_file(landed) == big);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(partial, ec) || fs::is_empty(partial, ec));
  // Alpha carried on from a chunk Bravo had past what was on its disk before the cut, not anew.
  const std::string out = desk.outputs();
  const std::string carrying = "carrying on with a send to Bravo from chunk ";
  const auto at = out.find(carrying);
  ASSERT_NE(at, std::string::npos) << out;
  const uint64_t from = std::strtoull(out.c_str() + at + carrying.size(), nullptr, 10);
  EXPECT_GE(from * marrowvane_core::transfer::kChunkSize, before_cut) << out.substr(at, 80);
  EXPECT_LT(from * marrowvane_core::transfer::kChunkSize, big.size()) << out.substr(at, 80);
}

// Bravo pauses its clipboard: what is copied on Alpha meanwhile stays off Bravo's clipboard, and
// goes when Alpha's user sends the clipboard after the pause, with the notice that says so; a
// file sent to Bravo, whose received folder is a link to a folder elsewhere, lands there; and
// 200 files sent to a Bravo that stops reading leave Alpha's clipboard sharing working.
TEST_F(ClipboardOnXvfb, APauseHoldsCopiesBackAndALinkedReceivedFolderTakesFiles) {
  TwoComputers desk("clp", "10.79.6");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 1024);
  const fs::path disk = desk.dir() / "disk";
  fs::create_directories(disk);
  fs::create_directory_symlink(disk, desk.b.config / "received");
  desk.start(desk.a, {"--serve"}, screen_a->display());
  auto& bravo_program = desk.start(desk.b, {"--serve"}, screen_b->display());
  auto alpha = TwoComputers::window_on(desk.a);
  auto bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.count(desk.b.id) == 1; }, 30s))
      << desk.outputs();
  const std::string& on_b = screen_b->display();
  // What was on the clipboard when the peer came is not sent: the watch first takes its look.
  std::this_thread::sleep_for(3s);

  bravo->send(Request::PauseClipboard{5});
  ASSERT_TRUE(eventually([&] { return bravo->view()->status.clipboard_paused_until.has_value(); }, 10s));
  {
    ClipboardClient copier(screen_a->display());
    copier.own({{"UTF8_STRING", "while paused"}});
    // Bravo hears of the text, and leaves it off its clipboard.
    const auto held_back = marrowvane::ipc::TransferState::skipped("clipboard sharing is paused on this computer");
    ASSERT_TRUE(eventually(
        [&] {
          const auto rows = bravo->view()->status.clip_history;
          return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.state == held_back; });
        },
        15s))
        << desk.outputs();
    std::this_thread::sleep_for(2s);
    EXPECT_NE(pasted(on_b, "UTF8_STRING"), "while paused") << desk.outputs();

    bravo->send(Request::PauseClipboard{std::nullopt});
    ASSERT_TRUE(eventually([&] { return !bravo->view()->status.clipboard_paused_until.has_value(); }, 10s));
    // Until Alpha hears that Bravo shares its clipboard again, the send is refused with that reason.
    EXPECT_TRUE(eventually(
        [&] {
          if (alpha->view()->status.clipboard == "Clipboard sent to Bravo") return true;
          alpha->send(Request::SendClipboard{desk.b.id});
          std::this_thread::sleep_for(500ms);
          return false;
        },
        20s))
        << alpha->view()->status.clipboard.value_or("(none)") << desk.outputs();
    EXPECT_TRUE(eventually([&] { return pasted(on_b, "UTF8_STRING") == "while paused"; }, 15s)) << desk.outputs();
  }

  const fs::path note = desk.dir() / "sent" / "note.txt";
  write_file(note, "to the linked folder\n");
  fs::permissions(note, fs::perms(0640));
  alpha->send(Request::SendFiles{.to = desk.b.id, .paths = {note}});
  EXPECT_TRUE(eventually([&] { return fs::exists(disk / "note.txt"); }, 30s)) << desk.outputs();
  EXPECT_EQ(read_file(disk / "note.txt"), "to the linked folder\n");
  // No more open there than here, within the mask the programs were started with.
  EXPECT_EQ(fs::status(disk / "note.txt").permissions() & fs::perms::mask,
            fs::perms(0640 & ~marrowvane_core::files::current_umask()));

  // 200 files, and Bravo stops reading once it has asked for them: Alpha's clipboard goes on
  // being watched and sent meanwhile, and the files all land once Bravo reads again.
  std::vector<fs::path> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(desk.dir() / "many" / fmt::format("f{:03}.bin", i));
    write_file(many.back(), std::string(300'000, static_cast<char>('a' + i % 26)));
  }
  alpha->send(Request::SendFiles{.to = desk.b.id, .paths = many});
  const fs::path partial = desk.b.config / "cache" / "clipboard" / "partial";
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::exists(partial, ec) && !fs::is_empty(partial, ec);
      },
      30s))
      << desk.outputs();
  bravo_program.signal(SIGSTOP);
  {
    ClipboardClient copier(screen_a->display());
    copier.own({{"UTF8_STRING", "while Bravo sleeps"}});
    const auto copied = std::chrono::steady_clock::now();
    auto listed = [&] {
      const auto rows = alpha->view()->status.clip_history;
      return std::any_of(rows.begin(), rows.end(),
                         [](const auto& row) { return row.detail.find("while Bravo sleeps") != std::string::npos; });
    };
    auto since_copy = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied).count();
    };
    const bool while_stopped = eventually(listed, 30s);
    const auto waited = since_copy();
    bravo_program.signal(SIGCONT);
    // A row that comes only once Bravo reads again is told from one that never comes.
    if (!while_stopped) {
      const bool later = eventually(listed, 30s);
      ADD_FAILURE() << "no row for the copy on Alpha " << waited << " ms after it while Bravo was stopped; "
                    << (later ? fmt::format("it came {} ms after the copy, once Bravo went on", since_copy())
                              : fmt::format("none {} ms after it either, with Bravo going on", since_copy()))
                    << desk.outputs();
    }
  }
  EXPECT_TRUE(eventually([&] { return fs::exists(disk / "f199.bin") && fs::exists(disk / "f000.bin"); }, 120s))
      << desk.outputs();
}


// Three copies of the program in a row, Alpha–Bravo–Charlie, each paired only with its
// neighbours and on a network only with them: a text copied on Alpha pastes on Charlie through
// Bravo, and one copied on Charlie pastes on Alpha; neither comes back to where it was copied.
TEST(ClipboardInARow, ATextGoesOnToAThirdComputerAndNeverBack) {
  marrowvane_test::NamespaceRow row("clr", "10.79.7", "10.79.8");
  if (!row.ok()) GTEST_SKIP() << row.why();
  std::unique_ptr<Xvfb> screens[3];
  try {
    for (auto& screen : screens) screen = std::make_unique<Xvfb>(1024, 768);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no X server for the test (Xvfb): " << e.what();
  }
  const fs::path dir = fs::temp_directory_path() / ("marrowvane-clr-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  struct Removed {
    fs::path dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{dir};
  std::vector<marrowvane_test::Computer> computers;
  const std::string names[3] = {"Alpha", "Bravo", "Charlie"};
  const std::string netns[3] = {row.a(), row.b(), row.c()};
  for (int i = 0; i < 3; ++i) {
    marrowvane_test::Computer c{names[i], {}, dir / names[i], netns[i]};
    fs::create_directories(c.config);
    auto key = marrowvane_core::identity::load_or_create_file(c.config);
    ASSERT_TRUE(key.has_value());
    c.id = key->id();
    computers.push_back(std::move(c));
  }
  // Each is paired with its neighbours only, screens side by side.
  for (int i = 0; i < 3; ++i) {
    auto config = marrowvane_core::config::Config::default_();
    config.device_id = computers[i].id;
    config.device_name = computers[i].name;
    config.welcome_done = true;
    config.layout.updated_at = 1;
    config.layout.positions[computers[i].id] = {1024 * i, 0};
    for (int j : {i - 1, i + 1}) {
      if (j < 0 || j > 2) continue;
      config.paired[computers[j].id] = marrowvane_core::config::Paired{.name = computers[j].name, .since = 1};
      config.layout.positions[computers[j].id] = {1024 * j, 0};
    }
    marrowvane_core::config::write_config(config, computers[i].config, 0);
  }
  std::vector<std::unique_ptr<marrowvane_test::Program>> programs;
  auto output = [&](int i) { return marrowvane_test::slurp(dir / (names[i] + ".out")); };
  auto outputs = [&] {
    std::string all = "--- in " + dir.string() + "\n";
    for (int i = 0; i < 3; ++i) all += "--- " + names[i] + ":\n" + output(i);
    return all;
  };
  for (int i = 0; i < 3; ++i)
    programs.push_back(std::make_unique<marrowvane_test::Program>(
        computers[i].config, dir / (names[i] + ".out"), std::vector<std::string>{"--serve"},
        marrowvane_test::Env{{"DISPLAY", screens[i]->display()}},
        marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY", "MARROWVANE_NO_CAPTURE"}, .netns = netns[i]}));
  auto bravo = TwoComputers::window_on(computers[1]);
  ASSERT_TRUE(bravo) << outputs();
  ASSERT_TRUE(eventually(
      [&] {
        auto view = bravo->view();
        return view->status.connected.count(computers[0].id) == 1 && view->status.connected.count(computers[2].id) == 1;
      },
      30s))
      << outputs();
  // What was on the clipboards when the peers came is not sent: each watch first takes its look.
  std::this_thread::sleep_for(3s);
  auto pastes_on = [&](int i, const std::string& want) {
    return eventually([&] { return pasted(screens[i]->display(), "UTF8_STRING") == want; }, 15s);
  };

  const std::string from_alpha = "copied on Alpha \xE2\x9C\x93";
  {
    ClipboardClient copier(screens[0]->display());
    copier.own({{"UTF8_STRING", from_alpha}});
    EXPECT_TRUE(pastes_on(1, from_alpha)) << outputs();
    EXPECT_TRUE(pastes_on(2, from_alpha)) << outputs();
  }
  // Then Charlie's copy goes the other way. Bravo sends on one stream to Alpha in order, so had
  // Alpha's text come back, it would have come before this one.
  const std::string from_charlie = "copied on Charlie";
  {
    ClipboardClient copier(screens[2]->display());
    copier.own({{"UTF8_STRING", from_charlie}});
    EXPECT_TRUE(pastes_on(0, from_charlie)) << outputs();
  }
  EXPECT_EQ(count_of(output(0), "clipboard history: Text from Bravo"), 1u) << outputs();
  EXPECT_EQ(count_of(output(2), "clipboard history: Text from Bravo"), 1u) << outputs();
  EXPECT_EQ(count_of(output(1), "clipboard history: Text from Alpha"), 1u) << outputs();
  EXPECT_EQ(count_of(output(1), "clipboard history: Text from Charlie"), 1u) << outputs();
}

}  // namespace
