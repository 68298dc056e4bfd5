// Notes from phones: at most fifty, replaced in place, their pictures checked before they are
// kept and stored once.
#include "app/runtime/loop.h"
#include "app/runtime/housekeeping/notes.h"
#include "app/runtime/requests.h"
#include "core/log.h"
#include "core/png.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;

// Encodes a uniform w×h RGBA image. Equal arguments give equal bytes, which
// `OnePictureForTwoNotesIsStoredOnce` relies on. `value()` makes a failed encoding end the test.
std::vector<uint8_t> png(uint32_t w, uint32_t h, uint8_t shade = 0) {
  std::vector<uint8_t> rgba(size_t(w) * h * 4, shade);
  return marrowvane_core::png::encode_rgba(rgba, w, h).value();
}

// A phone peer "P" named "Phone" is connected before each test. `from` delivers a message as a
// network event from that phone.
class NotesTest : public CoreFixture {
 protected:
  void SetUp() override { phone = connect("P", "Phone"); }
  void from(Message m) { handle_net_event(*s, marrowvane_net::NetEvent::Message{"P", std::move(m)}); }
  Message::Notification note(std::string key, std::string title = "T") {
    return {std::move(key), "Mail", std::move(title), "body", 1, true, std::nullopt};
  }
  std::vector<ipc::Note> notes() { return s->feed.status.lock()->notes; }
  Peer phone;
};

// The 51st note pushes out `k0`, the oldest one. Its toast is withdrawn under the peer-qualified
// key "P/k0". Toast titles join the app name and the note title.
TEST_F(NotesTest, FiftyAtMostTheOldestWithdrawn) {
  for (int i = 0; i < 51; ++i) from(note("k" + std::to_string(i)));
  const auto list = notes();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().key, "k1");
  EXPECT_EQ(list.back().key, "k50");
  EXPECT_EQ(platform->calls_of("withdraw_toasts"), std::vector<std::string>{"withdraw_toasts P/k0"});
  EXPECT_EQ(platform->toasts().size(), 50u);
  EXPECT_EQ(platform->toasts().front().title, "Mail · T");
}

// Replacing note "a" keeps its list position and its icon, and raises no second toast. A blank
// title falls back to the phone's name.
TEST_F(NotesTest, ANoteWithAKnownKeyIsReplacedInPlaceKeepingItsIcon) {
  from(note("a"));
  from(Message::NotificationIcon{"a", png(16, 16)});
  from(note("b", "  "));
  EXPECT_EQ(platform->toasts().back().title, "Mail · Phone") << "a blank title gives the phone's name";
  const auto icon = notes()[0].icon;
  ASSERT_TRUE(icon);
  auto again = note("a", "new");
  from(again);
  const auto list = notes();
  EXPECT_EQ(list[0].title, "new");
  EXPECT_EQ(list[0].icon, icon);
  EXPECT_EQ(platform->calls_of("toast").size(), 2u) << "no second notification for a replaced note";
}

// Each bad picture is logged with its byte count and leaves the icon unset. The cases are 65,537
// bytes, GIF magic, a width of 257 and an empty buffer. A 256×256 PNG is accepted.
TEST_F(NotesTest, PicturesThatAreNotIconsAreRefusedBeforeDecoding) {
  from(note("a"));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> big = png(16, 16);
  big.resize(65'537, 0);
  const std::vector<Case> cases = {{"too many bytes", big},
                                   {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
                                   {"257 pixels wide", png(257, 1)},
                                   {"empty", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc::log::Capture capture;
    from(Message::NotificationIcon{"a", c.bytes});
    EXPECT_TRUE(capture.contains("Phone sent an icon that is not one: " + std::to_string(c.bytes.size()) + " bytes, "));
    EXPECT_EQ(notes()[0].icon, std::nullopt);
  }
  from(Message::NotificationIcon{"a", png(256, 256)});
  EXPECT_TRUE(notes()[0].icon.has_value());
}

// Identical bytes for two notes share one stored icon, found again by the id a later note names.
// The store empties once no note refers to it.
TEST_F(NotesTest, OnePictureForTwoNotesIsStoredOnce) {
  from(note("a"));
  from(note("b"));
  const auto picture = png(8, 8, 7);
  from(Message::NotificationIcon{"a", picture});
  from(Message::NotificationIcon{"b", picture});
  const auto list = notes();
  ASSERT_TRUE(list[0].icon);
  EXPECT_EQ(list[0].icon, list[1].icon);
  EXPECT_EQ(s->feed.note_icons.lock()->store.size(), 1u);
  EXPECT_EQ(*notes::icon(*s, *list[0].icon), picture);
  // A later note naming the picture finds it.
  auto c = note("c");
  c.icon = *list[0].icon;
  from(c);
  EXPECT_EQ(notes().back().icon, list[0].icon);
  // Once no note names it, it goes.
  for (auto key : {"a", "b", "c"}) from(Message::NotificationGone{key});
  EXPECT_TRUE(s->feed.note_icons.lock()->store.empty());
}

// A whitespace-only reply and a reply to a note with `can_reply` false send nothing. An accepted
// reply keeps its spaces. Gone for an unknown key changes nothing. Dismissing sends one dismiss
// message, removes the note and bumps the view version.
TEST_F(NotesTest, RepliesAndDismissalsReachThePhone) {
  auto a = note("a");
  a.can_reply = false;
  from(a);
  from(note("b"));
  phone.received();
  apply_request(s, ipc::Request::ReplyToNote{"P", "b", "  "});
  apply_request(s, ipc::Request::ReplyToNote{"P", "a", "hi"});
  EXPECT_TRUE(phone.received().empty());
  apply_request(s, ipc::Request::ReplyToNote{"P", "b", " hi "});
  auto got = phone.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get_if<Message::Kind::NotificationReply>()->text, " hi ");

  const uint64_t v = s->feed.view_version.load();
  from(Message::NotificationGone{"zz"});
  EXPECT_EQ(notes().size(), 2u);
  apply_request(s, ipc::Request::DismissNote{"P", "a"});
  EXPECT_EQ(phone.kinds(), std::vector<std::string>{"NotificationDismiss"});
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_GT(s->feed.view_version.load(), v);
}

// With toasts turned off, notes are still listed but no toast is shown.
TEST_F(NotesTest, NotesArriveWithNotificationsTurnedOff) {
  s->config.lock()->notification_toasts = false;
  from(note("a"));
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_TRUE(platform->toasts().empty());
}

}  // namespace
}  // namespace marrowvane::runtime
