// What the screen roles need of the watch of another computer's screen (watching.h): its facts,
// and starting and ending it with what the roles do around that (the keep-awake and the stand-in
// display follow the watch; stopping forgets what was asked of a driver).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/ipc/records.h"

namespace marrowvane::runtime {

struct SharedState;

namespace watch_seam {

struct WatchFacts {
  std::string peer;
  uint32_t monitor = 0;
  // A new screen the peer made for this computer.
  bool made = false;
  // The sender announced the stream.
  bool started = false;
  // Asked with the "Sharp" motion.
  bool sharp = false;
};

std::optional<WatchFacts> facts(SharedState& s);
// The watch's public record, none without a watch.
std::optional<ipc::Watching> record(SharedState& s);
// Asks the peer for its screen; the refusal to show, or none. Asking again for the screen
// already watched keeps its `made` mark.
std::optional<std::string> start_watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made);
// A window's or the driver's watch: the error cleared, the watch started, a refusal shown, then
// the keep-awake update and the stand-in refresh.
void watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made);
// The user stopped watching: "Stopped watching." to the peer; the new-screen choice, the
// pending asks and the error cleared; then the keep-awake update and the stand-in refresh.
void stop_watching(SharedState& s);
// Ends the watch and tells the peer why.
void end_watching(SharedState& s, const std::string& reason);
// The sender announced the watched stream (the watch has adopted it by now, or is marked
// started here): the keep-awake and the stand-in display follow.
void started(SharedState& s, const std::string& peer, uint32_t monitor);

}  // namespace watch_seam
}  // namespace marrowvane::runtime
