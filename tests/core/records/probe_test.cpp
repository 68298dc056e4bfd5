/*
 * Checks the probe module. Probe requests use a JSON object tagged by "part", and limits_for caps
 * their run time and byte budget. Tally records and UploadCount turn a stream of upload counts
 * into throttled samples, and Rate::of turns such samples into a rate. LinkTest gathers Latency,
 * rates, loss and an error into one record with a fixed JSON layout and a one-line summary.
 * Helpers turn errors into sentences, spot streams ended by the peer, and reduce a path or relay
 * URL to a host.
 */
#include "core/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/json/json.h"

namespace marrowvane_core::probe {
namespace {

// Same pattern as the other readers here: "(read)" on success, otherwise the error message, so
// cases can search it for a fragment.
std::string probe_error(std::string_view text) {
  auto r = Probe::deserialize(text);
  return r ? std::string("(read)") : r.error().message();
}

TEST(Probes, WrittenForms) {
  // echo is written with only its tag, while download and upload add ms and max_bytes in that
  // order.
  EXPECT_EQ(Probe::serialize(Probe::echo()), R"({"part":"echo"})");
  EXPECT_EQ(Probe::serialize(Probe::download(3000, 1000000)), R"({"part":"download","ms":3000,"max_bytes":1000000})");
  EXPECT_EQ(Probe::serialize(Probe::upload(1, 2)), R"({"part":"upload","ms":1,"max_bytes":2})");
  for (const Probe& p : {Probe::echo(), Probe::download(5, 6), Probe::upload(7, 8)}) {
    auto back = Probe::deserialize(Probe::serialize(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
  }
}

TEST(Probes, Reading) {
  // Once the tag is echo, other keys are ignored even when their types are wrong ("ms":"x").
  auto echo = Probe::deserialize(R"({"ms":"x","part":"echo","part2":[1]})");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, Probe::Kind::Echo);
  // The tag may come after the fields it governs, and trailing whitespace, including \r\n\t, is
  // accepted.
  auto late_tag = Probe::deserialize(R"({"ms":5,"max_bytes":9,"part":"upload"} )"
                                     "\r\n\t");
  ASSERT_TRUE(late_tag);
  EXPECT_EQ(*late_tag, Probe::upload(5, 9));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each error is matched as a substring. The tag is case-sensitive ("Echo" fails), a negative
  // number is an invalid value for the unsigned fields while 1.5 is an invalid type, and any key
  // repeated is refused.
  const Case cases[] = {
      {R"({"part":"download","ms":5})", "missing field `max_bytes`"},
      {R"({"ms":5,"max_bytes":5})", "missing field `part`"},
      {R"({"part":"Echo"})", "unknown variant `Echo`, expected one of `echo`, `download`, `upload`"},
      {R"({"part":0})", "invalid type: integer `0`"},
      {R"({"part":"upload","ms":-5,"max_bytes":1})", "invalid value: integer `-5`"},
      {R"({"part":"upload","ms":1.5,"max_bytes":1})", "invalid type: floating point"},
      {R"({"part":"upload","ms":1,"ms":2,"max_bytes":1})", "duplicate field `ms`"},
      {R"({"part":"echo","part":"echo"})", "duplicate field `part`"},
      {R"({"part":"echo"}x)", "trailing characters"},
      {R"(["echo"])", "invalid type: sequence"},
  };
  for (const auto& c : cases)
    EXPECT_NE(probe_error(c.text).find(c.error), std::string::npos) << c.text << " -> " << probe_error(c.text);
}

TEST(Probes, RunLimits) {
  struct Case {
    uint64_t ms, max_bytes;
    bool direct;
    uint64_t run_ms, limit;
  };
  // ms is held to at most 10000 in both cases. When the second argument of limits_for is true,
  // max_bytes passes as asked (100000000). Otherwise it is held to 8388608 (8 × 1048576), so
  // 8388609 drops by one. Smaller requests, 250 ms or 5 bytes, are kept.
  const Case cases[] = {
      {60000, 100000000, true, 10000, 100000000},
      {10000, 100000000, false, 10000, 8388608},
      {10001, 5, false, 10000, 5},
      {250, 8388609, false, 250, 8388608},
  };
  for (const auto& c : cases) {
    auto l = limits_for(Probe::download(c.ms, c.max_bytes), c.direct);
    EXPECT_EQ(l.run_ms, c.run_ms);
    EXPECT_EQ(l.max_bytes, c.limit);
  }
}

TEST(Tallies, FormsAndDefaults) {
  // The braces follow member order {bytes, ms, done}, and the keys are written in that same order.
  EXPECT_EQ(Tally::serialize({10, 250, false}), R"({"bytes":10,"ms":250,"done":false})");
  // Key order does not matter, unknown keys are ignored and done defaults to false, but bytes is
  // required.
  auto t = Tally::deserialize(R"({"ms":3,"bytes":7,"x":null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Tally{7, 3, false}));
  auto no_bytes = Tally::deserialize(R"({"ms":3,"done":true})");
  ASSERT_FALSE(no_bytes);
  EXPECT_NE(no_bytes.error().message().find("missing field `bytes`"), std::string::npos);
}

TEST(Tallies, UploadCounting) {
  UploadCount count;
  // The first chunk always gives a sample; later ones only 250 ms after the previous sample.
  EXPECT_EQ(count.arrived(100, 0), (Tally{100, 0, false}));
  // 249 is less than 250 ms after the sample at 0, so nothing is sent.
  EXPECT_FALSE(count.arrived(200, 249));
  EXPECT_EQ(count.arrived(300, 250), (Tally{300, 250, false}));
  // 499 is still less than 250 ms after the sample at 250.
  EXPECT_FALSE(count.arrived(400, 499));
  // A clock that reads earlier than the newest sample gives none.
  EXPECT_FALSE(count.arrived(450, 100));
  // The refused reading at 100 left the newest sample at 250, and 600 is at least 250 past it.
  EXPECT_EQ(count.arrived(500, 600), (Tally{500, 600, false}));
  // Counting ends on a new count: it becomes the last sample.
  EXPECT_EQ(count.finish(550, 700), (Tally{550, 700, true}));
  // Samples are listed as {ms, bytes}, the reverse of Tally's order: {0, 100} is 100 bytes at 0
  // ms.
  EXPECT_EQ(count.samples(), (std::vector<UploadCount::Sample>{{0, 100}, {250, 300}, {600, 500}, {700, 550}}));

  // One chunk of 1,000 bytes, then the end: an interim answer at 0 ms, then the final one.
  UploadCount single;
  EXPECT_EQ(single.arrived(1000, 0), (Tally{1000, 0, false}));
  // Finishing with the same count and time as the only sample adds no second sample.
  EXPECT_EQ(single.finish(1000, 0), (Tally{1000, 0, true}));
  EXPECT_EQ(single.samples().size(), 1u);

  // Counting ends right at the previous sample: its counts are sent again, done.
  UploadCount same;
  ASSERT_TRUE(same.arrived(10, 300));
  EXPECT_EQ(same.finish(10, 300), (Tally{10, 300, true}));
  EXPECT_EQ(same.samples().size(), 1u);

  UploadCount quick;
  // finish with no sample before it still returns a done tally, built from the counts it is given.
  EXPECT_EQ(quick.finish(42, 12), (Tally{42, 12, true}));
}

TEST(LinkTests, RatesLeaveOutTheFirstQuarter) {
  // Samples are {ms, bytes}. The run lasts 4000 ms, so its first quarter ends at 1000, and the
  // sample at 1000 is the base. The rate is (9000 − 2000) × 8 × 1000 / (4000 − 1000) ≈ 18666.67
  // bit/s, while bytes and ms are the last sample's totals.
  const Sample run[] = {{0, 1000}, {1000, 2000}, {2000, 5000}, {4000, 9000}};
  Rate r = Rate::of(run);
  // Base (1000, 2000): 7000 bytes in 3000 ms.
  EXPECT_NEAR(r.bits_per_sec, 18666.67, 0.01);
  EXPECT_EQ(r.bytes, 9000u);
  EXPECT_EQ(r.ms, 4000u);
  const Sample single[] = {{0, 500}};
  // One sample has no span to divide by, so the rate is 0 while bytes and ms are still carried.
  EXPECT_EQ(Rate::of(single), (Rate{0.0, 500, 0}));
  EXPECT_EQ(Rate::of({}), Rate{});
  // No sample within the first quarter: the first one is the base.
  const Sample late[] = {{400, 100}, {1000, 700}};
  // The quarter ends at 250 ms, and 400 is past it: 600 bytes over 600 ms.
  EXPECT_DOUBLE_EQ(Rate::of(late).bits_per_sec, 600.0 * 8 * 1000 / 600);
  // Bytes that seem to go back count as none rather than wrapping around.
  const Sample odd[] = {{0, 900}, {1000, 100}};
  // The base is (0, 900), and 100 − 900 is below zero, so the rate is 0.
  EXPECT_EQ(Rate::of(odd).bits_per_sec, 0.0);
}

TEST(LinkTests, Summaries) {
  LinkTest t;
  // With no part set, the summary is empty.
  EXPECT_EQ(t.summary(), "");
  // Latency is {min, median, max, jitter, samples}. The summary shows the median and jitter to one
  // decimal, so 12.34 becomes 12.3 and 1.04 becomes 1.0. The error follows as "failed: …".
  t.latency = Latency{10, 12.34, 20, 1.04, 20};
  t.download = Rate{85'200'000, 1, 1};
  t.error = "Nothing arrived.";
  // 85.2 Mbit/s is shown without a decimal, and the parts are joined with ", ".
  EXPECT_EQ(t.summary(), "rtt 12.3 ms (jitter 1.0), down 85 Mbit/s, failed: Nothing arrived.");
  LinkTest all;
  all.upload = Rate{2.5e9, 1, 1};
  all.loss = 0.0123;
  EXPECT_EQ(all.summary(), "up 2.5 Gbit/s, loss 1.23%");
  // A value below 10 in its unit keeps one decimal, so 9.96 rounds to "10.0". 999999 bit/s stays
  // in kbit/s as "1000" rather than moving up to Mbit/s.
  EXPECT_EQ(rate_text(9'960'000), "10.0 Mbit/s");
  EXPECT_EQ(rate_text(999'999), "1000 kbit/s");
  EXPECT_EQ(rate_text(0), "0.0 kbit/s");
  EXPECT_EQ(rate_text(12'000), "12 kbit/s");
}

TEST(LinkTests, FailuresAsSentences) {
  struct Case {
    Error failure;
    std::string_view sentence;
  };
  // said() capitalises the first letter and ends with a full stop unless the text already ends in
  // ! or ?. Upper-casing is full, so ß becomes "SS". An empty message gets a fixed sentence, an
  // added context wins over the message beneath it, and kNeedsNewer comes back unchanged.
  const Case cases[] = {
      {Error("nothing arrived"), "Nothing arrived."},
      {Error("gone!"), "Gone!"},
      {Error("why?"), "Why?"},
      {Error(""), "It stopped part-way."},
      {Error("ßig loss"), "SSig loss."},
      {Error("écoute"), "Écoute."},
      {Error("connection lost").context("timed out"), "Timed out."},
      {Error(std::string(kNeedsNewer)), kNeedsNewer},
  };
  for (const auto& c : cases) EXPECT_EQ(said(c.failure), c.sentence) << c.failure.message();

  EXPECT_TRUE(ended_by_peer(Error("stream finished early (3 bytes read)")));
  // A context added on top does not stop the peer's stop from being recognised.
  EXPECT_TRUE(ended_by_peer(Error("stream stopped by peer (code 0)").context("writing an echo")));
  EXPECT_TRUE(ended_by_peer(Error("sending stopped by peer: error 0")));
  EXPECT_FALSE(ended_by_peer(Error("connection lost")));
  // The same words after a leading "the" are not recognised.
  EXPECT_FALSE(ended_by_peer(Error("the stream finished early (1 bytes read)")));
}

TEST(LinkTests, Paths) {
  // No path gives a default PathOf. An Ip path is direct and carries its address, Extra is direct
  // with no address, and Relay is not direct and carries the relay URL's host.
  EXPECT_EQ(path_of(std::nullopt), PathOf{});
  EXPECT_EQ(path_of(PathView{PathView::Kind::Ip, "192.168.1.20:50123", ""}), (PathOf{true, "192.168.1.20:50123"}));
  EXPECT_EQ(path_of(PathView{PathView::Kind::Extra, "", ""}), (PathOf{true, std::nullopt}));
  EXPECT_EQ(path_of(PathView{PathView::Kind::Relay, "", "https://relay.example.net:3340/path"}),
            (PathOf{false, "relay.example.net"}));
  EXPECT_EQ(url_host("https://user@[fd00::1]:443"), "[fd00::1]");
  EXPECT_EQ(url_host("not a url"), "not a url");
  EXPECT_EQ(url_host("file:///x"), "file:///x");
}

TEST(LinkTests, OnlyStageAndStartReadsAndWritesNulls) {
  auto t = json::from_text<LinkTest>(R"({"stage":"latency","started_ms":12})");
  ASSERT_TRUE(t);
  // Every optional field is written, as null, in a fixed order.
  EXPECT_EQ(json::to_text(*t), R"({"stage":"latency","started_ms":12,"direct":null,"via":null,"latency":null,)"
                               R"("download":null,"loss":null,"upload":null,"error":null})");
}

TEST(LinkTests, FullRecordRoundTrips) {
  LinkTest t;
  t.stage = Stage::done;
  t.started_ms = 1'700'000'000'000;
  t.direct = false;
  t.via = "relay.example.net";
  t.latency = Latency{1.5, 2.0, 4.25, 0.5, 20};
  t.download = Rate{4'000'000.0, 1'000'000, 2000};
  t.loss = 0.01;
  t.upload = Rate{0.0, 500, 0};
  std::map<std::string, LinkTest> tests = {{"zz", t}, {"aa", LinkTest{}}};
  std::string text = json::to_text(tests);
  // A std::map is written in key order, so "aa" precedes "zz".
  EXPECT_LT(text.find("\"aa\""), text.find("\"zz\""));
  // Floating rates keep a ".0" even when whole.
  EXPECT_NE(text.find(R"("download":{"bits_per_sec":4000000.0,"bytes":1000000,"ms":2000},"loss":0.01,"upload":)"),
            std::string::npos);
  auto back = json::from_text<std::map<std::string, LinkTest>>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, tests);
}

TEST(LinkTests, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 4294967296 is 2^32, one past the largest u32. A positional array needs all nine elements,
  // since LinkTest sets no minimum.
  const Case cases[] = {
      {R"({"stage":"Done","started_ms":1})", "unknown variant `Done`, expected one of `latency`, `download`, `upload`, `done`, `failed`"},
      {R"({"started_ms":1})", "missing field `stage`"},
      {R"({"stage":"done"})", "missing field `started_ms`"},
      {R"({"stage":"done","started_ms":1,"latency":{"min_ms":1,"median_ms":1,"max_ms":1,"jitter_ms":0}})", "missing field `samples`"},
      {R"({"stage":"done","started_ms":1,"latency":{"min_ms":1,"median_ms":1,"max_ms":1,"jitter_ms":0,"samples":4294967296}})", "expected u32"},
      {R"({"stage":"done","started_ms":1,"download":{"bits_per_sec":null,"bytes":1,"ms":1}})", "invalid type: null"},
      {R"({"stage":"done","started_ms":1,"upload":{"bits_per_sec":1,"bytes":-1,"ms":1}})", "invalid value"},
      {R"(["done",1,null,null,null,null,null,null])", "invalid length 8, expected struct LinkTest with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<LinkTest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
  }
  // Nine elements read by position, with the error text last.
  auto nine = json::from_text<LinkTest>(R"(["failed",1,null,null,null,null,null,null,"It is not connected."])");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->error, "It is not connected.");
  // The stage also reads from the one-key object form.
  auto stage = json::from_text<LinkTest>(R"({"stage":{"done":null},"started_ms":1})");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->stage, Stage::done);
}

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(LinkTests, Measurements) {
  const nanoseconds one[] = {milliseconds(7)};
  auto single = Latency::of(one);
  ASSERT_TRUE(single);
  // Nanoseconds become milliseconds. A single sample is min, median and max at once, with jitter
  // 0.
  EXPECT_EQ(*single, (Latency{7.0, 7.0, 7.0, 0.0, 1}));
  // Sorted for the median and extremes, measured order for the jitter.
  const nanoseconds three[] = {milliseconds(10), milliseconds(30), milliseconds(20)};
  // Sorted 10, 20, 30 gives median 20. Jitter averages the gaps in measured order: |30−10| = 20
  // and |20−30| = 10, so 15.
  EXPECT_EQ(Latency::of(three), (Latency{10.0, 20.0, 30.0, 15.0, 3}));
  const nanoseconds four[] = {milliseconds(10), milliseconds(4), milliseconds(8), nanoseconds(2'500'000)};
  auto l = Latency::of(four);
  ASSERT_TRUE(l);
  // Sorted 2.5, 4, 8, 10: an even count takes the mean of the middle two, (4 + 8) / 2 = 6. The
  // jitter gaps in measured order are 6, 4 and 5.5.
  EXPECT_EQ(l->median_ms, 6.0);
  EXPECT_EQ(l->min_ms, 2.5);
  EXPECT_DOUBLE_EQ(l->jitter_ms, (6.0 + 4.0 + 5.5) / 3.0);
  EXPECT_FALSE(Latency::of({}));
  // 99 gives no loss while 200 does: 5 of 200 is 0.025. 300 against 100 is held at 1.0.
  EXPECT_FALSE(LinkTest::loss_of(99, 5));
  EXPECT_EQ(LinkTest::loss_of(200, 5), 0.025);
  EXPECT_EQ(LinkTest::loss_of(100, 300), 1.0);
  // not_connected fills a failed record with the given start and a fixed error sentence.
  EXPECT_EQ(json::to_text(LinkTest::not_connected(77)),
            R"({"stage":"failed","started_ms":77,"direct":null,"via":null,"latency":null,"download":null,)"
            R"("loss":null,"upload":null,"error":"It is not connected."})");
  // Non-finite measurements are written as null.
  Latency odd{NAN, 1, 1, INFINITY, 1};
  EXPECT_EQ(json::to_text(odd), R"({"min_ms":null,"median_ms":1.0,"max_ms":1.0,"jitter_ms":null,"samples":1})");
}

TEST(LinkTests, RateIntoReportValue) {
  json::Value report = json::Value::object();
  report.set("download", json::Value("old"));
  // put_rate replaces the existing "download" value, and an absent rate is written as null.
  put_rate(report, "download", Rate{8000.0, 10, 10});
  put_rate(report, "upload", std::nullopt);
  EXPECT_EQ(json::to_text(report), R"({"download":{"bits_per_sec":8000.0,"bytes":10,"ms":10},"upload":null})");
}

}  // namespace
}  // namespace marrowvane_core::probe
