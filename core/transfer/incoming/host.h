// What the receiving side of transfers hands to whatever hosts it (the runtime): messages to
// peers, names, progress, failures, arrived items and settled file sets, and the places where
// files are gathered. `Nobody` stands in until a host is installed: transfers are still
// registered and checked, but nothing reaches a sender and nothing is placed.
//
// A host is called from the runtime thread and from the writer thread, possibly at once, and
// never while the receiving side holds its lock: a host operation may call back into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/protocol/clipboard.h"
#include "core/protocol/message.h"

namespace marrowvane_core::transfer::incoming {

namespace fs = std::filesystem;

// The files of one send being received.
struct FileSet {
  // Where the set's finished files are gathered; absent when the caller has none.
  std::optional<fs::path> folder;
  // The text of the first item that failed.
  std::optional<std::string> failure;
  // Each offered file item's safe name, unique within the offer.
  std::map<uint16_t, std::string> names;
  // The names the items get in their own folders.
  std::map<uint16_t, std::string> folder_names;
  // The folder path of every item that has one, as safe components.
  std::map<uint16_t, std::vector<std::string>> folders;
  // Items in place: held ones from the start, then each that arrives (path, hash text).
  std::map<uint16_t, std::pair<fs::path, std::string>> saved;
  // Items that failed or will not arrive.
  uint64_t missing = 0;
  std::set<uint16_t> pending;
  // Came as a file offer rather than a clipboard offer.
  bool files = false;
};

// A file of a clipboard offer that this computer already holds, so it is not fetched again.
struct Held {
  fs::path path;
  std::string hash;
  std::string name;
  std::string folder;
};

class Host {
 public:
  virtual ~Host() = default;
  // Delivers if it can; the receiving side never learns whether it did.
  virtual void send(const std::string& peer, protocol::Message message) = 0;
  // The peer's name as the user knows it.
  virtual std::string name(const std::string& peer) = 0;
  // At most once per progress interval for the whole receiving side.
  virtual void progress(const std::string& peer, const std::string& label, uint64_t received, uint64_t total) = 0;
  // Once per failed or turned-down item, before it is settled.
  virtual void failed(const std::string& peer, uint64_t seq, uint16_t item, const std::string& text) = 0;
  // An item collected in memory is complete and its hash matched.
  virtual void arrived(const std::string& peer, uint64_t seq, uint16_t item, protocol::ClipItem clip,
                       std::vector<uint8_t> bytes) = 0;
  // A fresh folder for one file offer, none (files stay where written), or a failure text that
  // refuses the offer.
  virtual tl::expected<std::optional<fs::path>, std::string> new_staging() = 0;
  // Moves a finished file into the folder under the name (when a folder is given); gives where
  // it now lies.
  virtual tl::expected<fs::path, std::string> keep_file(const std::optional<fs::path>& folder, const std::string& name,
                                                        fs::path file) = 0;
  // Nothing when it cannot be told: then no free-space check is made.
  virtual std::optional<uint64_t> free_space(const fs::path& folder) = 0;
  // Once per set, when every item is settled or its peer went for good.
  virtual void files_settled(const std::string& peer, uint64_t seq, FileSet set) = 0;
};

class Nobody final : public Host {
 public:
  void send(const std::string&, protocol::Message) override {}
  std::string name(const std::string& peer) override;
  void progress(const std::string&, const std::string&, uint64_t, uint64_t) override {}
  void failed(const std::string&, uint64_t, uint16_t, const std::string&) override {}
  void arrived(const std::string&, uint64_t, uint16_t, protocol::ClipItem, std::vector<uint8_t>) override {}
  tl::expected<std::optional<fs::path>, std::string> new_staging() override { return std::nullopt; }
  tl::expected<fs::path, std::string> keep_file(const std::optional<fs::path>&, const std::string&,
                                                fs::path file) override {
    return file;
  }
  std::optional<uint64_t> free_space(const fs::path& folder) override;
  void files_settled(const std::string&, uint64_t, FileSet) override {}
};

}  // namespace marrowvane_core::transfer::incoming
