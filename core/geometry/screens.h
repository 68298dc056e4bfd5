// The geometric questions asked of one computer's screens: which take part in the layout,
// their bounds, whether a point lies on them and where a movement that would leave them ends.
#pragma once

#include <iterator>
#include <vector>

#include "core/device.h"
#include "core/geometry/rect.h"

namespace marrowvane_core::geometry {

// The screens of a computer that take part in the layout, as a view over its record: its own
// monitors that show no other computer's screen, or, for a computer that lists no monitors of
// its own but takes input, the screens it shares. Iterating allocates nothing.
class LayoutScreens {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = device::Monitor;
    using difference_type = std::ptrdiff_t;
    using pointer = const device::Monitor*;
    using reference = const device::Monitor&;

    iterator() = default;
    iterator(pointer at, pointer end, bool skip_shown) : at_(at), end_(end), skip_shown_(skip_shown) { settle(); }
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    iterator& operator++() {
      ++at_;
      settle();
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void settle() {
      while (skip_shown_ && at_ != end_ && at_->shows) ++at_;
    }
    pointer at_ = nullptr;
    pointer end_ = nullptr;
    bool skip_shown_ = false;
  };

  explicit LayoutScreens(const device::DeviceInfo& info);
  iterator begin() const { return iterator(begin_, end_, skip_shown_); }
  iterator end() const { return iterator(end_, end_, skip_shown_); }
  bool empty() const { return begin() == end(); }
  // The screens as a list of references, in order.
  std::vector<const device::Monitor*> list() const;

 private:
  const device::Monitor* begin_ = nullptr;
  const device::Monitor* end_ = nullptr;
  bool skip_shown_ = false;
};

inline LayoutScreens layout_screens(const device::DeviceInfo& info) { return LayoutScreens(info); }
inline bool is_screenless(const device::DeviceInfo& info) { return LayoutScreens(info).empty(); }
// The union of the layout screens in the computer's own coordinates; the zero rectangle when
// it has none.
Rect bounds(const device::DeviceInfo& info);
// Whether any layout screen holds the point.
bool contains(const device::DeviceInfo& info, const Point& p);
// Where a movement from f to t ends when it must stay on the computer's layout screens: t when
// it lies on one, else the nearest of the clamped point and the two slides along an axis, so a
// pointer pushed against an outer edge slides along it. f when there are no layout screens.
Point clamp(const device::DeviceInfo& info, const Point& f, const Point& t);

}  // namespace marrowvane_core::geometry
