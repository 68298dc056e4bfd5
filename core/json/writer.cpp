/*
 * Turns values into JSON text. The free functions render a float in shortest form and escape a
 * string. Writer appends tokens to one buffer and keeps a stack with one flag per open object or
 * array, true until its first element. A separate flag, set by key, stops the value after a key
 * from getting a separator. Callers pair each begin with its end and call key before each value
 * inside an object; write_value walks a Value tree in that order.
 */
#include <charconv>
#include <cmath>

#include "core/hex.h"
#include "core/json/json.h"

namespace marrowvane_core::json {

namespace {

// Lays out the shortest digits the way the reader of our peers expects: plain decimals for
// ordinary magnitudes, exponents only for very large or very small ones, ".0" on whole values.
template <class F>
void append_float(std::string& out, F v, int max_plain_exponent) {
  // Infinities and NaN have no JSON number form, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Shortest round-trip digits in scientific form, e.g. 1234.5 gives "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // from_chars takes no leading '+', so it is stepped over; "e+03" yields 3 and "e-03" yields -3.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digits[32];
  size_t n = 0;
  for (char c : mant)
    if (c != '.') digits[n++] = c;
  // value = 0.d1d2...dn * 10^kk
  int kk = exp10 + 1;
  int len = static_cast<int>(n);
  if (negative) out += '-';
  // Zero comes out as one digit, "0e+00", and prints as 0.0, or -0.0 when negative.
  if (digits[0] == '0' && n == 1) {
    out += "0.0";
    return;
  }
  // Whole values: 100.0 gives digits "1" and kk 3, so "1", two zeros and ".0" make "100.0"; above
  // max_plain_exponent the exponent form is used.
  if (len <= kk && kk <= max_plain_exponent) {
    out.append(digits, n);
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain_exponent) {
    // Point inside the digits: 1234.5 gives digits "12345" and kk 4, so "1234.5".
    out.append(digits, static_cast<size_t>(kk));
    out += '.';
    out.append(digits + kk, n - static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values down to kk -4: 0.001 gives kk -2, so "0." then two zeros then "1".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    // Exponent form has no '+' or padding: 1e20 gives "1e20", and 1.5e-7 gives "1.5e-7".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

constexpr auto kHex = hex::kLowerDigits;

}  // namespace

// A double keeps plain form up to 16 integer digits and a float up to 13: 1e15 prints as
// "1000000000000000.0", 1e16 as "1e16".
void append_f64(std::string& out, double v) { append_float(out, v, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, 13); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  // `run` is where the bytes not yet copied begin; they are appended in one piece when an escape
  // is due or at the end.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, including those of multi-byte UTF-8, pass through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Writer::Writer(bool pretty, size_t reserve) : pretty_(pretty) { out_.reserve(reserve); }

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(first_.size() * 2, ' ');
}

// Puts the separator before each value or key. There is nothing at top level or right after a key,
// and a comma comes before all but the first element. In pretty mode a new line follows, indented
// two spaces per open container.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Makes the next before_value skip its comma and indent, so the value stays on the key's line.
  after_key_ = true;
}

void Writer::end_object() {
  // A flag still true means no element was written, so pretty mode prints "{}" with no line break;
  // popping first puts the closing brace at the parent's depth.
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

void write_value(Writer& w, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      w.null();
      break;
    case Type::Bool:
      w.boolean(v.as_bool());
      break;
    case Type::Number:
      switch (v.num_type()) {
        case NumType::Unsigned:
          w.u64(v.as_u64());
          break;
        case NumType::Signed:
          w.i64(v.as_i64());
          break;
        case NumType::Float:
          w.f64(v.as_f64());
          break;
      }
      break;
    case Type::String:
      w.string(v.text());
      break;
    case Type::Array:
      w.begin_array();
      for (const auto& item : v.items()) write_value(w, item);
      w.end_array();
      break;
    case Type::Object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

std::string to_text(const Value& v, bool pretty) {
  Writer w(pretty);
  write_value(w, v);
  return w.take();
}

}  // namespace marrowvane_core::json
