// The asking side of a link test: an echo run, a download run and an upload run on three test
// streams of one connection, published step by step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/clock.h"
#include "core/probe.h"
#include "transport/transport.h"

namespace marrowvane_core::probe {

inline constexpr auto kOpenWait = std::chrono::seconds(10);
inline constexpr auto kRoundTripWait = std::chrono::seconds(10);
inline constexpr size_t kReportsKept = 256;

// Takes each intermediate record; runs on the test's task and must not block.
using Progress = std::function<void(const LinkTest&)>;

// The connection's selected path as the link test describes it.
std::optional<PathView> path_view(const marrowvane_transport::Connection& connection);

// Opens a test stream: the stream header, then the request (taken by value: the coroutine keeps it).
asio::awaitable<Result<marrowvane_transport::BiStream>> open_test_stream(marrowvane_transport::Connection& connection,
                                                                         Probe request);

// Runs a whole test; never fails: a failure ends the record as failed with the reason.
asio::awaitable<LinkTest> run_link_test(std::shared_ptr<marrowvane_transport::Connection> connection, uint64_t echoes,
                                        clock::Duration echo_gap, clock::Duration run_length, Progress progress);

}  // namespace marrowvane_core::probe
