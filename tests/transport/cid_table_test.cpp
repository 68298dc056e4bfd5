// The endpoint's table of connections by connection ID keeps the entry found last aside for the
// next packet: what it hands out must always be what the table holds now, never a connection
// whose ID was taken away or given to another.
#include <gtest/gtest.h>

#include "transport/detail/quic_core.h"

namespace marrowvane_transport::quic_detail {
namespace {

CidKey key(uint8_t first) {
  const uint8_t bytes[kCidLen] = {first, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  return cid_key(bytes, sizeof bytes);
}

TEST(CidTable, WhatItFindsIsWhatItHoldsAfterEveryChange) {
  CidTable table;
  auto one = std::make_shared<Conn>(), two = std::make_shared<Conn>();
  table.set(key(1), one);
  table.set(key(2), two);
  ASSERT_NE(table.find(key(1)), nullptr);
  EXPECT_EQ(*table.find(key(1)), one);
  EXPECT_EQ(*table.find(key(1)), one);  // found again as the last one
  EXPECT_EQ(*table.find(key(2)), two);

  // The ID last found given to another connection.
  table.set(key(2), one);
  EXPECT_EQ(*table.find(key(2)), one);

  // Taken away only from the connection named.
  table.erase(key(2), two.get());
  ASSERT_NE(table.find(key(2)), nullptr);
  table.erase(key(2), one.get());
  EXPECT_EQ(table.find(key(2)), nullptr);

  // Taken away right after it was found, and filled again past a rehash.
  EXPECT_EQ(*table.find(key(1)), one);
  table.erase(key(1));
  EXPECT_EQ(table.find(key(1)), nullptr);
  for (uint8_t i = 10; i < 200; ++i) table.set(key(i), two);
  EXPECT_EQ(*table.find(key(10)), two);
  table.set(key(1), one);
  EXPECT_EQ(*table.find(key(10)), two);
  EXPECT_EQ(*table.find(key(1)), one);

  table.clear();
  EXPECT_EQ(table.find(key(1)), nullptr);
  EXPECT_EQ(table.find(key(10)), nullptr);
}

}  // namespace
}  // namespace marrowvane_transport::quic_detail
