/*
 * Gives Effect its copy, move, assignment, destruction and equality out of line, each as the
 * defaulted member-wise form.
 */
#include "core/engine/types.h"

namespace marrowvane_core::engine {

Effect::Effect(const Effect&) = default;
Effect::Effect(Effect&&) noexcept = default;
Effect& Effect::operator=(const Effect&) = default;
Effect& Effect::operator=(Effect&&) noexcept = default;
Effect::~Effect() = default;
bool Effect::operator==(const Effect&) const = default;

}  // namespace marrowvane_core::engine
