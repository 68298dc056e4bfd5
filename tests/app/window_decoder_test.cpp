// A window that decodes the watched stream itself: which View starts, keeps or replaces its
// decoder thread, and what it tells its core.
#include "app/decoding/window_decoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/memory/memory_platform.h"
#include "tests/platform/xvfb.h"

namespace marrowvane::decoding {
namespace {

using marrowvane_test::eventually;

// Each frame becomes one 2×2 picture whose luma is the frame's first byte; 0xEE fails.
struct FirstByteDecoder : marrowvane_platform::ScreenDecoder {
  mc::Result<std::vector<std::shared_ptr<const Picture>>> decode(std::span<const uint8_t> frame, bool) override {
    if (frame.empty() || frame[0] == 0xEE) return mc::fail("a broken slice");
    auto p = Picture::packed(2, 2, std::vector<uint8_t>(4, frame[0]), std::vector<uint8_t>(2, 128));
    return std::vector<std::shared_ptr<const Picture>>{std::make_shared<const Picture>(std::move(p))};
  }
};

class WindowDecoder : public ::testing::Test {
 protected:
  WindowDecoder() {
    auto platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
    platform->script([&](auto& f) {
      f.decoders = [this](uint32_t, uint32_t, const std::string&)
          -> mc::Result<std::unique_ptr<marrowvane_platform::ScreenDecoder>> {
        opens.fetch_add(1);
        return std::unique_ptr<marrowvane_platform::ScreenDecoder>(std::make_unique<FirstByteDecoder>());
      };
    });
    watch->platform = platform;
    watch->link = [this](ipc::Request r) {
      std::lock_guard lock(mu);
      sent.push_back(std::move(r));
    };
    watch->publish = [this](std::shared_ptr<const Picture> p, float, float) {
      std::lock_guard lock(mu);
      shown.push_back(p ? std::optional<uint8_t>(p->luma[0]) : std::nullopt);
    };
  }
  ~WindowDecoder() override { start_decoder(watch, std::nullopt); }

  static ipc::Watching watching(const std::string& peer, uint32_t monitor, std::optional<uint64_t> stream) {
    ipc::Watching w;
    w.peer = peer;
    w.monitor = monitor;
    if (stream) w.decode = ipc::Incoming{*stream, 2, 2, "h264"};
    return w;
  }
  void frame(uint64_t stream, uint64_t number, bool key, uint8_t first) {
    const char bytes[] = {static_cast<char>(first), 1, 2};
    take_frame(*watch, stream, number, key, std::string_view(bytes, 3));
  }
  // The Keyframe and DecoderFailed requests sent so far, as text.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : sent) {
      if (auto* k = std::get_if<ipc::Request::Keyframe>(&r.value)) out.push_back("key " + std::to_string(k->stream));
      if (auto* f = std::get_if<ipc::Request::DecoderFailed>(&r.value))
        out.push_back("failed " + std::to_string(f->stream) + ": " + f->why);
    }
    return out;
  }
  std::vector<std::optional<uint8_t>> pictures() {
    std::lock_guard lock(mu);
    return shown;
  }

  std::shared_ptr<WindowWatch> watch = std::make_shared<WindowWatch>();
  std::atomic<int> opens{0};
  std::mutex mu;
  std::vector<ipc::Request> sent;
  std::vector<std::optional<uint8_t>> shown;
};

TEST_F(WindowDecoder, FollowsTheStreamTheViewNames) {
  // Asked but not started: no thread.
  start_decoder(watch, watching("B", 0, std::nullopt));
  EXPECT_EQ(opens.load(), 0);
  // A new screen starts with no picture.
  EXPECT_EQ(pictures(), (std::vector<std::optional<uint8_t>>{std::nullopt}));
  shown.clear();
  start_decoder(watch, watching("B", 0, 1));
  ASSERT_TRUE(eventually([&] { return requests() == std::vector<std::string>{"key 1"}; }));
  // A frame of another stream is not taken.
  frame(9, 1, true, 0x10);
  frame(1, 1, true, 0x20);
  ASSERT_TRUE(eventually([&] { return pictures() == std::vector<std::optional<uint8_t>>{0x20}; }));
  // The same View again changes nothing.
  start_decoder(watch, watching("B", 0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(opens.load(), 1);
  // A new stream of the same screen keeps the picture until its own first one.
  start_decoder(watch, watching("B", 0, 2));
  ASSERT_TRUE(eventually([&] { return requests().size() == 2 && requests().back() == "key 2"; }));
  frame(2, 1, true, 0x30);
  ASSERT_TRUE(eventually([&] { return pictures().size() == 2; }));
  EXPECT_EQ(pictures().back(), 0x30);
  // Another screen clears it at once.
  start_decoder(watch, watching("B", 1, 3));
  EXPECT_EQ(pictures().back(), std::nullopt);
}

TEST_F(WindowDecoder, ThirdFailureInARowIsReported) {
  start_decoder(watch, watching("B", 0, 4));
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  // A reopen starts again from a key frame: the next frame goes in once it has happened.
  frame(4, 1, true, 0xEE);
  ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
  frame(4, 2, true, 0xEE);
  ASSERT_TRUE(eventually([&] { return requests().size() == 3; }));
  frame(4, 3, true, 0xEE);
  ASSERT_TRUE(eventually([&] {
    auto r = requests();
    return !r.empty() && r.back() == "failed 4: This computer could not decode that screen: a broken slice";
  }));
}

}  // namespace
}  // namespace marrowvane::decoding
