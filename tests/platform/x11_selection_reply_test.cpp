// Another program's answers to a clipboard read, as property bytes: the forms it offers and an
// answer in pieces, read without a server.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/x11/selection_reply.h"

namespace {

using marrowvane_platform::x11::IncrAnswer;
using marrowvane_platform::x11::offered_targets;
using marrowvane_platform::x11::Property;

// Format-32 items as Xlib hands them over: C longs.
std::string longs(std::initializer_list<long> items) {
  std::string out(items.size() * sizeof(long), '\0');
  std::memcpy(out.data(), std::data(items), out.size());
  return out;
}

TEST(X11SelectionReply, TheOfferedFormsAreRealAtomsEachOnce) {
  struct Case {
    const char* name;
    Property answer;
    std::vector<unsigned long> offered;
  };
  const Case cases[] = {
      {"a list", {4, 32, longs({300, 301, 302})}, {300, 301, 302}},
      {"None, repeats and values no atom has", {4, 32, longs({0, 300, 300, 1l << 29, -5, 301})}, {300, 301}},
      {"a cut-off last item", {4, 32, longs({300, 301}) + "\x01\x02\x03"}, {300, 301}},
      {"bytes, not a list", {4, 8, longs({300})}, {}},
      {"nothing", {4, 32, ""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered_targets(c.answer), c.offered) << c.name;
}

TEST(X11SelectionReply, AnAnswerInPiecesStaysWithinItsLimit) {
  IncrAnswer answer(10);
  // The announced size is a lower bound on the whole: one past the limit is refused at once.
  EXPECT_FALSE(answer.begin({1, 32, longs({11})}));
  EXPECT_TRUE(answer.begin({1, 32, longs({10})}));
  EXPECT_TRUE(answer.begin({1, 8, "junk"}));
  EXPECT_EQ(answer.add({31, 8, "abcd"}), IncrAnswer::Step::More);
  EXPECT_EQ(answer.add({31, 8, "efgh"}), IncrAnswer::Step::More);
  EXPECT_EQ(answer.room(), 2u);
  EXPECT_EQ(answer.add({31, 8, "ijk"}), IncrAnswer::Step::TooLarge);
  EXPECT_EQ(answer.add({31, 8, "ij"}), IncrAnswer::Step::More);
  EXPECT_EQ(answer.add({31, 8, ""}), IncrAnswer::Step::Whole);
  const Property whole = answer.take();
  EXPECT_EQ(whole.bytes, "abcdefghij");
  EXPECT_EQ(whole.type, 31u);
  EXPECT_EQ(whole.format, 8);
}

}  // namespace
