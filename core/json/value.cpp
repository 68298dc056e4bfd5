#include <cmath>

#include "core/json/json.h"

namespace marrowvane_core::json {

Value::Value(uint64_t u) : type_(Type::Number), num_(NumType::Unsigned) {
  u64_ = u;
  text_ = std::to_string(u);
}

Value::Value(int64_t i) : type_(Type::Number) {
  if (i >= 0) {
    num_ = NumType::Unsigned;
    u64_ = static_cast<uint64_t>(i);
  } else {
    num_ = NumType::Signed;
    i64_ = i;
  }
  text_ = std::to_string(i);
}

Value::Value(double d) : type_(Type::Number), num_(NumType::Float) {
  f64_ = d;
  text_ = format_f64(d);
  if (!std::isfinite(d)) type_ = Type::Null;
}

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
      return static_cast<double>(u64_);
    case NumType::Signed:
      return static_cast<double>(i64_);
    case NumType::Float:
      return f64_;
  }
  return 0;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

void Value::push(Value v) {
  type_ = Type::Array;
  items_.push_back(std::move(v));
}

void Value::set(std::string_view key, Value v) {
  type_ = Type::Object;
  if (auto* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  members_.push_back(Member{std::string(key), {}, std::move(v)});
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
      if (num_ == NumType::Unsigned) return u64_ == o.u64_;
      if (num_ == NumType::Signed) return i64_ == o.i64_;
      return f64_ == o.f64_;
    case Type::String:
      return text_ == o.text_;
    case Type::Array:
      return items_ == o.items_;
    case Type::Object:
      return members_ == o.members_;
  }
  return false;
}

}  // namespace marrowvane_core::json
