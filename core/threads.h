// Named threads. Linux keeps at most 15 bytes of a thread's name: the operating system gets
// the cut name, logs and reports keep the full one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace marrowvane_core::threads {

// The name as the operating system keeps it: at most 15 bytes, cut on a character boundary.
std::string os_name(std::string_view full);

// Names the calling thread.
void set_current_name(std::string_view full);
// The full name given to the calling thread, or "" when it has none.
const std::string& current_name();

// Starts a thread with this name.
std::thread spawn(std::string name, std::function<void()> body);

// Joins the thread, or lets it go (detaches it) when it is the calling one: the last owner of
// what a thread runs may be a job on that very thread, which cannot wait for its own end.
// Nothing for a thread that is not joinable.
void join_or_let_go(std::thread& thread);

// Waits up to `limit` for a thread that was told to stop to say it `finished`, looking every
// 5 ms, then joins it; one still running then is let go (detached). Whether it was joined.
bool join_within(std::thread& thread, const std::atomic<bool>& finished, std::chrono::milliseconds limit);

}  // namespace marrowvane_core::threads
