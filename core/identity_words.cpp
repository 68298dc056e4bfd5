// The pairing-words list: 256 words, one for each value of a byte, in alphabetical order.
// Every computer must hold this exact list in this order, or two computers that pair would
// show each other different words.
#include "core/identity.h"

namespace marrowvane_core::identity {

// Every caller gets a reference to the same array, and a byte value b selects kWords[b]. Because
// the array holds exactly 256 entries, any uint8_t used as an index stays in range.
const std::array<std::string_view, 256>& pairing_word_list() {
  // As a function-local static constexpr, the table is filled at compile time and lasts for the
  // whole program, so the returned reference never dangles and no first-call setup runs.
  // Inserting, removing or moving any word would shift every later word to a different byte value.
  static constexpr std::array<std::string_view, 256> kWords = {
    "acorn", "alarm", "album", "alley", "amber", "anchor", "angle", "apple", "apron", "arrow", "aspen",
    "atlas", "attic", "autumn", "avocado", "badge", "bagel", "baker", "bamboo", "banjo", "barley", "barn",
    "basil", "basket", "beach", "beacon", "beaver", "berry", "bicycle", "birch", "blanket", "blossom", "boat",
    "bottle", "boulder", "bread", "breeze", "brick", "bridge", "brook", "broom", "bubble", "bucket", "buffalo",
    "butter", "button", "cabin", "cactus", "camel", "candle", "canoe", "canyon", "carrot", "castle", "cedar",
    "cello", "chalk", "cherry", "chess", "chimney", "circle", "clock", "cloud", "clover", "coconut", "comet",
    "compass", "copper", "coral", "cotton", "crayon", "cricket", "crystal", "cupcake", "curtain", "daisy",
    "desert", "diamond", "dolphin", "donkey", "dragon", "drum", "eagle", "elbow", "ember", "emerald", "engine",
    "falcon", "feather", "fern", "ferry", "field", "fig", "finch", "flame", "flute", "forest", "fossil",
    "fountain", "fox", "garden", "gecko", "ginger", "glacier", "globe", "goose", "granite", "grape", "gravel",
    "guitar", "hammer", "harbor", "harp", "hazel", "hedge", "helmet", "heron", "honey", "horizon", "hornet",
    "island", "ivory", "jacket", "jaguar", "jasmine", "jelly", "jungle", "kayak", "kettle", "kitten", "koala",
    "ladder", "lagoon", "lantern", "lemon", "lettuce", "lilac", "lily", "linen", "lizard", "llama", "lobster",
    "lotus", "magnet", "mango", "maple", "marble", "meadow", "melon", "meteor", "mint", "mirror", "mitten",
    "moose", "muffin", "mushroom", "needle", "nest", "nickel", "noodle", "oasis", "ocean", "olive", "onion",
    "opal", "orange", "orbit", "orchard", "orchid", "otter", "owl", "oyster", "paddle", "palm", "panda",
    "paper", "parrot", "peach", "peanut", "pebble", "pelican", "pepper", "piano", "pickle", "pigeon", "pillow",
    "pine", "planet", "plum", "pocket", "pony", "poppy", "potato", "prism", "pumpkin", "puzzle", "quail",
    "quartz", "rabbit", "radish", "rainbow", "raven", "reef", "ribbon", "river", "robin", "rocket", "rose",
    "saddle", "salmon", "scarf", "shell", "shovel", "silver", "sparrow", "spider", "spruce", "squash",
    "stable", "star", "stone", "straw", "sugar", "summit", "sunset", "swan", "teapot", "thistle", "thunder",
    "tiger", "timber", "toast", "tomato", "torch", "tractor", "trumpet", "tulip", "turnip", "turtle",
    "umbrella", "valley", "velvet", "violet", "violin", "wagon", "walnut", "water", "whale", "wheat",
    "whistle", "willow", "window", "winter", "wizard", "wolf", "zebra",
  };
  // The reference is const, so callers can read the table but cannot change it.
  return kWords;
}

}  // namespace marrowvane_core::identity
