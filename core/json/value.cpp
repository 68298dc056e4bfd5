/*
 * Implements Value's storage: a type tag, a count, and a fixed raw_ buffer read as 64-bit words.
 * Short text is kept inline in raw_, while long text and the items of arrays and objects live in
 * separately allocated blocks pointed to by word 1. Blocks are raw storage whose elements are
 * built with placement new and torn down by destroy, so release, the copy and move paths and the
 * growth helpers must keep size_ and word 0 in step with what has actually been built. Moving
 * hands the blocks over and leaves the source null; copying rebuilds every block deeply.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

#include "core/json/json.h"

namespace marrowvane_core::json {

namespace {

// Blocks of items and members: raw storage, constructed element by element.
template <class T>
T* allocate(size_t n) {
  // Only bytes are obtained here; callers build the elements themselves, and destroy is the
  // matching release.
  return static_cast<T*>(::operator new(n * sizeof(T)));
}

template <class T>
T* copy_of(std::span<const T> src) {
  // An empty span gives a null block rather than a zero-size allocation.
  T* b = src.empty() ? nullptr : allocate<T>(src.size());
  for (size_t i = 0; i < src.size(); ++i) new (b + i) T(src[i]);
  return b;
}

template <class T>
T* moved_into_block(T* from, size_t n) {
  T* b = n ? allocate<T>(n) : nullptr;
  // The source elements are left moved-from but still built, so the caller must still destroy
  // them.
  for (size_t i = 0; i < n; ++i) new (b + i) T(std::move(from[i]));
  return b;
}

template <class T>
void destroy(T* block, size_t n) {
  // Destructors run before the storage is freed, so n must be the number of elements actually
  // built.
  for (size_t i = 0; i < n; ++i) block[i].~T();
  ::operator delete(block);
}

}  // namespace

uint64_t Value::word(int i) const {
  uint64_t w;
  // raw_ is a byte array, so each word is copied out rather than read through a cast.
  std::memcpy(&w, raw_ + 8 * i, 8);
  return w;
}

void Value::set_word(int i, uint64_t w) { std::memcpy(raw_ + 8 * i, &w, 8); }

void Value::set_text(std::string_view t) {
  // Only a fresh value or one whose text is inside it comes here.
  const size_t room = type_ == Type::String ? kInlineString : kInlineNumber;
  unsigned char* inside = type_ == Type::String ? raw_ : raw_ + 8;
  size_ = static_cast<uint32_t>(t.size());
  // For example, a number's text "12" fits inside. Longer text goes into a new block of exactly
  // its length, pointed to by word 1.
  if (t.size() <= room) {
    if (!t.empty()) std::memcpy(inside, t.data(), t.size());
    text_outside_ = false;
    return;
  }
  char* block = allocate<char>(t.size());
  std::memcpy(block, t.data(), t.size());
  set_word(1, reinterpret_cast<uintptr_t>(block));
  text_outside_ = true;
}

std::string_view Value::text() const {
  // Only strings and numbers have text; any other kind gives an empty view.
  if (type_ != Type::String && type_ != Type::Number) return {};
  if (text_outside_) return std::string_view(block<char>(), size_);
  const unsigned char* inside = type_ == Type::String ? raw_ : raw_ + 8;
  return std::string_view(reinterpret_cast<const char*>(inside), size_);
}

void Value::release() noexcept {
  switch (type_) {
    case Type::String:
    case Type::Number:
      // Inline text needs no freeing.
      if (text_outside_) ::operator delete(block<char>());
      break;
    case Type::Array:
      if (auto* b = block<Value>()) destroy(b, size_);
      break;
    case Type::Object:
      if (auto* b = block<Member>()) destroy(b, size_);
      break;
    default:
      break;
  }
  // After release the value is an empty null with zeroed words, ready to be reused by push or set.
  type_ = Type::Null;
  text_outside_ = false;
  size_ = 0;
  std::memset(raw_, 0, sizeof raw_);
}

void Value::steal(Value& o) noexcept {
  type_ = o.type_;
  num_ = o.num_;
  bool_ = o.bool_;
  text_outside_ = o.text_outside_;
  end_ = o.end_;
  size_ = o.size_;
  // raw_ carries the block pointer and the capacity, so copying its bytes hands over ownership of
  // the block.
  std::memcpy(raw_, o.raw_, sizeof raw_);
  // The blocks now belong here.
  o.type_ = Type::Null;
  o.text_outside_ = false;
  o.size_ = 0;
  std::memset(o.raw_, 0, sizeof o.raw_);
}

Value::Value(Value&& o) noexcept { steal(o); }

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // `o` may live inside this value's own blocks: take it before letting them go.
    Value taken(std::move(o));
    release();
    steal(taken);
  }
  return *this;
}

Value::Value(const Value& o)
    : type_(o.type_), num_(o.num_), bool_(o.bool_), end_(o.end_) {
  switch (o.type_) {
    case Type::String:
    case Type::Number:
      // Word 0 must be copied first, because set_text writes only the text and, for text stored
      // outside, word 1.
      set_word(0, o.word(0));
      set_text(o.text());
      break;
    case Type::Array:
      // Copies the elements deeply into a block of exactly size_ elements, so word 0, the
      // capacity, becomes size_.
      set_block(copy_of(o.items()), o.size_);
      break;
    case Type::Object:
      set_block(copy_of(o.members()), o.size_);
      break;
    default:
      break;
  }
}

Value& Value::operator=(const Value& o) {
  // The copy is built first and then moved in, so a copy that throws leaves *this unchanged.
  if (this != &o) *this = Value(o);
  return *this;
}

Value::~Value() { release(); }

Value::Value(uint64_t u) : type_(Type::Number), num_(NumType::Unsigned) {
  set_word(0, u);
  // 24 bytes hold the 20 digits of the largest uint64, as well as the sign and 19 digits of the
  // smallest int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  set_text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Value::Value(int64_t i) : type_(Type::Number) {
  // Non-negative integers are tagged Unsigned, as the parser tags them, so Value(int64_t{5}) ==
  // Value(uint64_t{5}).
  num_ = i >= 0 ? NumType::Unsigned : NumType::Signed;
  set_word(0, static_cast<uint64_t>(i));
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  set_text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Value::Value(double d) : type_(Type::Number), num_(NumType::Float) {
  // NaN and the infinities have no JSON form, so they become null.
  if (!std::isfinite(d)) {
    type_ = Type::Null;
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  set_word(0, bits);
  set_text(format_f64(d));
}

Value::Value(std::string_view s) : type_(Type::String) { set_text(s); }

Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

double Value::as_f64() const {
  switch (num_) {
    case NumType::Unsigned:
      // Integers above 2^53 may be rounded by this conversion.
      return static_cast<double>(as_u64());
    case NumType::Signed:
      return static_cast<double>(as_i64());
    case NumType::Float: {
      double d;
      uint64_t bits = word(0);
      std::memcpy(&d, &bits, 8);
      return d;
    }
  }
  return 0;
}

std::span<const Value> Value::items() const {
  // An empty array may have no block, so the size is checked before the pointer is used.
  if (type_ != Type::Array || size_ == 0) return {};
  return {block<Value>(), size_};
}

std::span<Value> Value::items() {
  if (type_ != Type::Array || size_ == 0) return {};
  return {block<Value>(), size_};
}

std::span<const Member> Value::members() const {
  if (type_ != Type::Object || size_ == 0) return {};
  return {block<Member>(), size_};
}

std::span<Member> Value::members() {
  if (type_ != Type::Object || size_ == 0) return {};
  return {block<Member>(), size_};
}

void Value::set_block(void* block, size_t n) {
  // Word 0, the capacity, is set equal to the count, so the first push after parsing reallocates.
  set_word(0, n);
  set_word(1, reinterpret_cast<uintptr_t>(block));
  size_ = static_cast<uint32_t>(n);
}

void Value::adopt_items(Value* from, size_t n) { set_block(moved_into_block(from, n), n); }

void Value::adopt_members(Member* from, size_t n) { set_block(moved_into_block(from, n), n); }

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

namespace {

// Grows a block to hold one more element, doubling its capacity.
template <class T>
T* grown(T* old, size_t size, size_t& capacity) {
  // With room left, the old block is returned unchanged. Otherwise the capacity goes from 0 to 4,
  // then to 8 at the fifth element and 16 at the ninth.
  if (size < capacity) return old;
  size_t cap = capacity ? capacity * 2 : 4;
  T* b = allocate<T>(cap);
  for (size_t i = 0; i < size; ++i) new (b + i) T(std::move(old[i]));
  // Every element has been moved out before the old block is destroyed.
  if (old) destroy(old, size);
  capacity = cap;
  return b;
}

}  // namespace

void Value::push(Value v) {
  // Pushing onto a value that is not an array discards its old content and starts an empty array.
  if (type_ != Type::Array) {
    release();
    type_ = Type::Array;
  }
  size_t cap = word(0);
  Value* b = grown(block<Value>(), size_, cap);
  new (b + size_) Value(std::move(v));
  set_word(0, cap);
  set_word(1, reinterpret_cast<uintptr_t>(b));
  ++size_;
}

void Value::set(std::string_view key, Value v) {
  if (type_ != Type::Object) {
    release();
    type_ = Type::Object;
  }
  // An existing key keeps its position and only its value is replaced. A new key is appended with
  // a default key_end.
  if (auto* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  size_t cap = word(0);
  Member* b = grown(block<Member>(), size_, cap);
  new (b + size_) Member{std::string(key), {}, std::move(v)};
  set_word(0, cap);
  set_word(1, reinterpret_cast<uintptr_t>(b));
  ++size_;
}

// Removes every member with the key and shifts the rest down in order, leaving the capacity as it
// was. The return value is the number removed, so a key that appears twice gives 2.
size_t Value::erase(std::string_view key) {
  auto ms = members();
  size_t kept = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].key == key) continue;
    if (kept != i) ms[kept] = std::move(ms[i]);
    ++kept;
  }
  size_t removed = ms.size() - kept;
  for (size_t i = kept; i < ms.size(); ++i) ms[i].~Member();
  size_ = static_cast<uint32_t>(kept);
  return removed;
}

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return bool_ == o.bool_;
    case Type::Number:
      if (num_ != o.num_) return false;
      // Numbers of different kinds never compare equal, so 1 and 1.0 differ. Floats compare by
      // value, so 0.0 equals -0.0.
      if (num_ == NumType::Float) return as_f64() == o.as_f64();
      return word(0) == o.word(0);
    case Type::String:
      return text() == o.text();
    case Type::Array: {
      auto a = items(), b = o.items();
      // Containers compare element by element in order, and the Value's own end_ position plays no
      // part.
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Type::Object: {
      auto a = members(), b = o.members();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  }
  return false;
}

}  // namespace marrowvane_core::json
