// The engine's records as a window reads them: mode, edge offer, layout offsets and paths.
#include "core/engine_view.h"

#include <gtest/gtest.h>

#include <map>

#include "core/engine/engine.h"
#include "core/json/json.h"
#include "core/layout.h"
#include "core/protocol/paths.h"

namespace marrowvane_core {
namespace {

// Writes a mode through engine_view::write_mode into a fresh writer and returns the text, so tests
// can compare the exact written form.
std::string mode_text(const engine::Mode& m) {
  json::Writer w;
  engine_view::write_mode(w, m);
  return w.take();
}

// Writes an optional nudge the same way; an absent nudge writes as null.
std::string nudge_text(const std::optional<engine::Nudge>& n) {
  json::Writer w;
  engine_view::write_nudge(w, n);
  return w.take();
}

// Local writes as the bare string Local, and Remote as an object keyed by the variant holding
// target and pos. Reading also accepts Local as a one-member object with null, and Remote's fields
// as a two-element array.
TEST(ViewMode, Forms) {
  engine::Mode local;
  EXPECT_EQ(mode_text(local), R"("Local")");
  engine::Mode remote;
  remote.kind = engine::Mode::Kind::Remote;
  remote.target = "peer-b";
  remote.pos = {10.5, -3.0};
  EXPECT_EQ(mode_text(remote), R"({"Remote":{"target":"peer-b","pos":{"x":10.5,"y":-3.0}}})");
  auto back = engine_view::mode_from_text(mode_text(remote));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->on("peer-b"));
  EXPECT_EQ(back->pos, remote.pos);
  EXPECT_TRUE(engine_view::mode_from_text(R"({"Local":null})")->local());
  auto arr = engine_view::mode_from_text(R"({"Remote":["t",[1,2]]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->pos.y, 2.0);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each bad text must fail with a message containing the listed phrase. The cases are Remote
  // without fields, a wrongly cased variant, a missing pos, a null coordinate, an extra array
  // element, and Local with a non-null payload.
  const Case bad[] = {
      {R"("Remote")", "invalid type: unit variant, expected struct variant"},
      {R"("local")", "unknown variant `local`, expected `Local` or `Remote`"},
      {R"({"Remote":{"target":"t"}})", "missing field `pos`"},
      {R"({"Remote":{"target":"t","pos":{"x":1,"y":null}}})", "invalid type: null"},
      {R"({"Remote":["t",[1,2],3]})", "trailing characters"},
      {R"({"Local":1})", "invalid type"},
  };
  for (const auto& c : bad) {
    auto r = engine_view::mode_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
  }
}

TEST(ViewNudge, Forms) {
  EXPECT_EQ(nudge_text(std::nullopt), "null");
  engine::Nudge n;
  n.name = "2 computers";
  n.count = 2;
  n.side = hotkeys::Direction::Up;
  n.progress = 0.5;
  // An unset id still writes, as null, and side writes in lower case.
  EXPECT_EQ(nudge_text(n), R"({"id":null,"name":"2 computers","count":2,"side":"up","progress":0.5,"ready":false})");
  n.id = "peer-c";
  n.ready = true;
  auto back = engine_view::nudge_from_text(nudge_text(n));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, n);

  // Reading fills a missing ready with false and a missing id with none, and accepts side as a
  // one-member object. A progress of 1.4, above one, is not refused.
  auto no_ready = engine_view::nudge_from_text(R"({"name":"x","count":1,"side":{"up":null},"progress":1.4})");
  ASSERT_TRUE(no_ready && *no_ready);
  EXPECT_FALSE((*no_ready)->ready);
  EXPECT_FALSE((*no_ready)->id);
  EXPECT_EQ((*no_ready)->side, hotkeys::Direction::Up);
  EXPECT_FALSE(*engine_view::nudge_from_text("null"));
  // The array form lists id, name, count, side and progress; five elements read with ready left
  // off.
  EXPECT_TRUE(engine_view::nudge_from_text(R"([null,"x",1,"left",0.0])"));
  // Refused here: four or seven array elements, a capitalised side, a negative count and a missing
  // progress.
  for (std::string_view bad : {R"([null,"x",1,"left"])", R"([null,"x",1,"left",0.0,true,1])",
                               R"({"name":"x","count":1,"side":"Up","progress":0})",
                               R"({"name":"x","count":-1,"side":"up","progress":0})", R"({"name":"x","count":1,"side":"up"})"})
    EXPECT_FALSE(engine_view::nudge_from_text(bad)) << bad;
}

TEST(ViewLayout, OffsetsAndLayout) {
  EXPECT_EQ(*layout::RawOffset::deserialize(R"({"x":-20,"y":5})"), (layout::RawOffset{-20, 5}));
  EXPECT_EQ(*layout::RawOffset::deserialize("[3, 4]"), (layout::RawOffset{3, 4}));
  // Offsets must be whole numbers in the signed 32-bit range. 2147483648 is one past the largest,
  // and 1.5 is not whole. A layout needs positions even when it is empty.
  EXPECT_FALSE(layout::RawOffset::deserialize(R"({"x":2147483648,"y":0})"));
  EXPECT_FALSE(layout::RawOffset::deserialize(R"({"x":1.5,"y":0})"));
  EXPECT_FALSE(layout::Layout::deserialize(R"({"updated_at":1})"));
  auto empty = layout::Layout::deserialize(R"({"updated_at":1,"positions":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->positions.empty());
  layout::Layout l{9, {{"b", {1, 2}}, {"a", {-3, 4}}}};
  // Positions write sorted by key, so a comes first although b was given first.
  EXPECT_EQ(json::to_text(l), R"({"updated_at":9,"positions":{"a":{"x":-3,"y":4},"b":{"x":1,"y":2}}})");
}

TEST(ViewPaths, Forms) {
  // Empty paths write with an empty links list. They read back equal from an empty object or an
  // empty array, so links defaults to empty when absent.
  EXPECT_EQ(json::to_text(protocol::Paths{}), R"({"links":[]})");
  for (std::string_view empty : {"{}", "[]"}) {
    auto p = json::from_text<protocol::Paths>(empty);
    ASSERT_TRUE(p) << empty;
    EXPECT_EQ(*p, protocol::Paths{});
  }
  // A link whose two optional members are unset writes only its id.
  EXPECT_EQ(json::to_text(protocol::PathLink{"x", std::nullopt, std::nullopt}), R"({"id":"x"})");
  EXPECT_TRUE(json::from_text<protocol::Paths>(R"({"watched_by":[]})"));
  // watched_by may be empty but not null.
  EXPECT_FALSE(json::from_text<protocol::Paths>(R"({"watched_by":null})"));
  EXPECT_EQ(json::from_text<protocol::PathLink>(R"(["x"])")->id, "x");
  // A one-element array with just the id reads, while four elements or none fail.
  EXPECT_FALSE(json::from_text<protocol::PathLink>(R"(["x",true,1,2])"));
  EXPECT_FALSE(json::from_text<protocol::PathLink>("[]"));
  // 4294967296 is one past the largest unsigned 32-bit value, so this rtt_ms is refused.
  EXPECT_FALSE(json::from_text<protocol::PathLink>(R"({"id":"x","rtt_ms":4294967296})"));
  std::map<std::string, protocol::Paths> paths = {{"zz", {}}, {"aa", {}}};
  // Map keys write sorted, aa before zz, whatever order the map was filled in.
  EXPECT_EQ(json::to_text(paths), R"({"aa":{"links":[]},"zz":{"links":[]}})");
}

}  // namespace
}  // namespace marrowvane_core
