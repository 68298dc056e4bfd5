// How a computer somewhere else comes in, said where a person looks for it: by one account
// where this copy can sign in, and otherwise by what works without one, pairing once on one
// network and then one relay of their own that both use when apart.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/ipc/view_parts.h"

namespace marrowvane::ui {

enum class AddingPlace : uint8_t {
  // The set-up step's "Somewhere else" choice.
  SetupStep,
  // Under the empty computers list.
  EmptyList,
  // Under "Only this computer so far" on the layout.
  LayoutHint,
};

inline std::string_view elsewhere_hint(AddingPlace place, ipc::AccountState account) {
  const bool can_sign_in = account != ipc::AccountState::Unconfigured;
  switch (place) {
    case AddingPlace::SetupStep:
      return can_sign_in ? "Sign in to the same Google account here and on the other computer. They find each other "
                           "wherever they are, with nothing to copy between them."
                         : "Pair the two once while both are on the same network. After that they reach each other "
                           "wherever they are when both use the same relay of your own, named in the settings under "
                           "Use my own relay.";
    case AddingPlace::EmptyList:
      return can_sign_in ? "Somewhere else? Sign in to the same Google account on both."
                         : "Somewhere else? Pair them once on one network, then give both the same relay of your own.";
    case AddingPlace::LayoutHint:
      return can_sign_in ? "Pair one from the list, or sign both in to the same Google account."
                         : "Pair one from the list on this network; when apart, both need the same relay of your own.";
  }
  return {};
}

}  // namespace marrowvane::ui
