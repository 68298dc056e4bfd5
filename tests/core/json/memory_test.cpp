// The parsed tree's own memory: values hold short texts inside themselves and containers an
// exact-size block, so a hostile document of tiny values costs a small multiple of its text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/json/json.h"

#include "core/sanitizers.h"

#ifdef MARROWVANE_ASAN
// From the sanitizer runtime's allocator interface (g++ ships the library, not the header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace json = marrowvane_core::json;

namespace {

// Texts on both sides of the lengths a value holds inside itself: 8 bytes for a number's text,
// 16 for a string.
TEST(JsonValue, TextsOfEveryLengthSurviveCopiesAndMoves) {
  for (size_t n : {0, 1, 8, 9, 15, 16, 17, 40}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'x');
    json::Value s(text);
    json::Value copy = s;
    json::Value moved = std::move(s);
    EXPECT_EQ(copy.text(), text);
    EXPECT_EQ(moved.text(), text);
    EXPECT_EQ(copy, moved);
    EXPECT_TRUE(s.is_null()) << "a moved-from value holds nothing";
  }
  auto doc = json::parse(R"([12345678, 123456789, 1.5, 1.25e-300, -9223372036854775808, "a string longer than sixteen"])");
  ASSERT_TRUE(doc);
  auto items = doc->items();
  EXPECT_EQ(items[0].text(), "12345678");
  EXPECT_EQ(items[1].text(), "123456789");
  EXPECT_EQ(items[1].as_u64(), 123456789u);
  EXPECT_EQ(items[3].text(), "1.25e-300");
  EXPECT_EQ(items[3].as_f64(), 1.25e-300);
  EXPECT_EQ(items[4].as_i64(), std::numeric_limits<int64_t>::min());
  json::Value copy = *doc;
  EXPECT_EQ(copy, *doc);
  EXPECT_EQ(json::to_text(copy), R"([12345678,123456789,1.5,1.25e-300,-9223372036854775808,"a string longer than sixteen"])");
}

TEST(JsonValue, ContainersGrowShrinkAndTakeTheirOwnChildren) {
  json::Value o = json::Value::object();
  for (int i = 0; i < 10; ++i) o.set("k" + std::to_string(i % 7), json::Value(i));
  EXPECT_EQ(o.members().size(), 7u);
  EXPECT_EQ(o.find("k0")->as_u64(), 7u) << "a second set replaces the first";
  EXPECT_EQ(o.erase("k3"), 1u);
  EXPECT_EQ(o.erase("k3"), 0u);
  EXPECT_EQ(o.members().size(), 6u);
  EXPECT_EQ(o.find("k3"), nullptr);
  EXPECT_EQ(o.find("k6")->as_u64(), 6u);

  json::Value a = json::Value::array();
  for (int i = 0; i < 100; ++i) a.push(json::Value("item " + std::to_string(i) + " with a text long enough"));
  ASSERT_EQ(a.items().size(), 100u);
  // A value may be given its own child.
  json::Value child = a.items()[42];
  a = std::move(a.items()[42]);
  EXPECT_EQ(a, child);
  auto parsed = json::parse(R"({"a":[[1,[2]],{"b":{"c":[]}}],"d":{}})");
  ASSERT_TRUE(parsed);
  json::Value inner = (*parsed->find("a")).items()[1];
  *parsed = (*parsed->find("a")).items()[1];
  EXPECT_EQ(*parsed, inner);
  EXPECT_EQ(json::to_text(*parsed), R"({"b":{"c":[]}})");
}

#ifdef MARROWVANE_ASAN

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void on_malloc(const volatile void*, size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  int64_t now = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void on_free(const volatile void* p) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

struct Cost {
  int64_t held = 0;  // what the tree keeps
  int64_t peak = 0;  // the most at any moment while parsing
};

Cost cost_of_parsing(const std::string& text, json::Value& out) {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(hooked);
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  auto r = json::parse(text);
  Cost c;
  c.held = g_live.load();
  c.peak = g_peak.load();
  g_counting = false;
  EXPECT_TRUE(r);
  if (r) out = std::move(*r);
  return c;
}

#endif

// Stream frames from strangers may be 4 MiB: one of tiny values must not cost hundreds of MB.
// The cost per byte of text is what is bounded, and a megabyte of tiny values (half a million
// of them) shows it as well as four: four took the better part of a minute under the sanitizer.
TEST(JsonMemory, HostileDocumentsCostASmallMultipleOfTheirSize) {
#ifndef MARROWVANE_ASAN
  GTEST_SKIP() << "allocations are counted through the address sanitizer";
#else
  constexpr size_t kSize = 1024 * 1024;
  // The tree holds at most 16 bytes per byte of text (a 32-byte value for each "0,"); while
  // parsing, the items gathered before moving into their block double that at most.
  constexpr double kHeld = 16.5, kPeak = 32.5;
  const char* const cases[] = {
      "0,",          // an array of zeros
      "\"\",",       // empty strings
      "[],",         // empty arrays
      "{},",         // empty objects
      "[0],",        // one-item arrays: a block each
      "{\"\":0},",   // one-member objects
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string text = "[";
    const std::string element = c;
    while (text.size() + element.size() < kSize) text += element;
    text.back() = ']';
    json::Value v;
    Cost cost = cost_of_parsing(text, v);
    EXPECT_GT(v.items().size(), kSize / (element.size() + 1));
    const double held = static_cast<double>(cost.held) / static_cast<double>(text.size());
    const double peak = static_cast<double>(cost.peak) / static_cast<double>(text.size());
    EXPECT_LE(held, kHeld) << "held " << cost.held << " bytes";
    EXPECT_LE(peak, kPeak) << "peak " << cost.peak << " bytes";
  }
#endif
}

}  // namespace
