/*
 * Parses JSON text into a Value tree using a one-pass recursive descent Parser that tracks line
 * and column for every error. document reads one value with optional whitespace around it and
 * rejects anything after it; value chooses the reader for literals, strings, numbers, arrays and
 * objects from the first byte. set_error stores the failure in err_, and each step returns false
 * so that the failure unwinds back to document. Array items and object members gather on the
 * parser's shared stacks items_ and members_ and are handed to their container only when it
 * closes.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/hex.h"
#include "core/json/json.h"

namespace marrowvane_core::json {

class Parser {
 public:
  // All positions are pointers into text, which must stay alive and unchanged for the whole parse.
  explicit Parser(std::string_view text, ParseOptions options = {})
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), options_(options) {}

  // Whitespace is allowed before and after the value. For example, "1 2" reads 1 and then fails
  // with "trailing characters" pointed at the 2.
  Result<Value> document() {
    Value v;
    skip_ws();
    if (!value(v, 0)) return tl::unexpected(std::move(err_));
    skip_ws();
    if (p_ != end_) return tl::unexpected(error_here("trailing characters"));
    return v;
  }

 private:
  // The position of the byte at p (1-based column).
  Position pos_of(const char* p) const {
    // Example: if p is two bytes after line_start_, the column is 3.
    return Position{line_, static_cast<uint32_t>(p - line_start_ + 1)};
  }
  // The position of the last byte consumed.
  Position last_pos() const {
    if (p_ == begin_) return Position{1, 0};
    return Position{line_, static_cast<uint32_t>(p_ - line_start_)};
  }
  Error error_here(std::string_view msg) const {
    // Point at the offending byte, or at the end when input ran out.
    return error_at(msg, p_ < end_ ? pos_of(p_) : last_pos());
  }
  // Returns false so that callers can write `return set_error(...)`. Only the last error set is
  // kept in err_.
  bool set_error(std::string_view msg) {
    err_ = error_here(msg);
    return false;
  }

  // Only these four JSON whitespace bytes are skipped. A newline increments line_ and moves
  // line_start_ so that columns restart at 1.
  void skip_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool literal(const char* word, size_t n) {
    // Here the input ends before the word does. A clean prefix such as "nul" gives an EOF error,
    // while "nux" is reported at the x.
    if (static_cast<size_t>(end_ - p_) < n) {
      // Report a wrong letter before running out.
      for (const char* q = p_; q < end_; ++q, ++word)
        if (*q != *word) {
          p_ = q;
          return set_error("expected ident");
        }
      p_ = end_;
      return set_error("EOF while parsing a value");
    }
    // A mismatch is reported at the first byte that differs.
    for (size_t i = 0; i < n; ++i)
      if (p_[i] != word[i]) {
        p_ += i;
        return set_error("expected ident");
      }
    p_ += n;
    return true;
  }

  bool value(Value& out, int depth) {
    if (p_ >= end_) return set_error("EOF while parsing a value");
    // The first byte chooses the kind of value. Any byte other than n, t, f, a quote, a bracket, a
    // brace, a minus or a digit gives "expected value".
    switch (*p_) {
      case 'n':
        if (!literal("null", 4)) return false;
        out.type_ = Type::Null;
        break;
      case 't':
        if (!literal("true", 4)) return false;
        out.type_ = Type::Bool;
        out.bool_ = true;
        break;
      case 'f':
        if (!literal("false", 5)) return false;
        out.type_ = Type::Bool;
        out.bool_ = false;
        break;
      case '"':
        out.type_ = Type::String;
        // Strings are decoded into the shared buf_ and then copied into the Value, so the buffer's
        // capacity is reused from one string to the next.
        if (!string(buf_)) return false;
        out.set_text(buf_);
        break;
      case '[':
        // depth counts the enclosing containers. The check runs before recursing, so nesting
        // deeper than kMaxDepth stops with an error rather than recursing further.
        if (depth >= kMaxDepth) return set_error("recursion limit exceeded");
        if (!array(out, depth + 1)) return false;
        break;
      case '{':
        if (depth >= kMaxDepth) return set_error("recursion limit exceeded");
        if (!object(out, depth + 1)) return false;
        break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          if (!number(out)) return false;
          break;
        }
        return set_error("expected value");
    }
    // end_ records the position of the value's last byte, which the error helpers that take a
    // Value report at.
    out.end_ = last_pos();
    return true;
  }

  // Items and members gather on one stack each while their container is read, and then move
  // into a block of exactly their number: no container keeps spare room.
  bool array(Value& out, int depth) {
    out.type_ = Type::Array;
    ++p_;
    skip_ws();
    // An empty array gets no block at all.
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    // base marks where this array's items start on the shared stack. Entries below it belong to
    // enclosing arrays that are still being read.
    const size_t base = items_.size();
    while (true) {
      skip_ws();
      // Read into a local: a nested container uses the stack above this one's items, and
      // leaves it as it found it.
      Value item;
      if (!value(item, depth)) return false;
      items_.push_back(std::move(item));
      skip_ws();
      if (p_ >= end_) return set_error("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // A comma must be followed by another item, so "[1,]" fails at the `]`.
        if (p_ < end_ && *p_ == ']') return set_error("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        // Moves exactly the items pushed since base into a new block, then trims the stack back to
        // base so the enclosing array finds its own items on top again.
        out.adopt_items(items_.data() + base, items_.size() - base);
        items_.resize(base);
        return true;
      }
      return set_error("expected `,` or `]`");
    }
  }

  bool object(Value& out, int depth) {
    out.type_ = Type::Object;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Uses the same stack rule as array, applied to members_.
    const size_t base = members_.size();
    while (true) {
      skip_ws();
      if (p_ >= end_) return set_error("EOF while parsing an object");
      // Reaching `}` here means a comma came right before it, as in {"a":1,}. Any other byte here
      // means the key is not a string.
      if (*p_ != '"') return set_error(*p_ == '}' ? "trailing comma" : "key must be a string");
      Member m;
      // Keys are decoded straight into the member rather than through buf_.
      if (!string(m.key)) return false;
      // key_end lets the duplicate-field and unknown-variant errors point at the key rather than
      // at its value.
      m.key_end = last_pos();
      skip_ws();
      if (p_ >= end_) return set_error("EOF while parsing an object");
      if (*p_ != ':') return set_error("expected `:`");
      ++p_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      members_.push_back(std::move(m));
      skip_ws();
      if (p_ >= end_) return set_error("EOF while parsing an object");
      // Whitespace after the comma is skipped at the top of the loop, and that is where a
      // following `}` is caught as a trailing comma.
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        out.adopt_members(members_.data() + base, members_.size() - base);
        members_.resize(base);
        return true;
      }
      return set_error("expected `,` or `}`");
    }
  }

  bool hex4(uint32_t& out) {
    // Fewer than four bytes left counts as the string running out, reported at the end of the
    // input.
    if (end_ - p_ < 4) {
      p_ = end_;
      return set_error("EOF while parsing a string");
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex::digit_value(p_[i]);
      if (h < 0) {
        p_ += i;
        return set_error("invalid escape");
      }
      v = v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    out = v;
    return true;
  }

  // Writes a code point as 1 to 4 UTF-8 bytes; for example, U+00E9 becomes 0xC3 0xA9. Callers pass
  // at most U+10FFFF and never a lone surrogate.
  static void put_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at p (non-ASCII lead byte), or 0.
  size_t utf8_len(const char* p) const {
    auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    // cont checks the bounds, so a sequence cut off by the end of the input counts as invalid.
    size_t left = static_cast<size_t>(end_ - p);
    unsigned char c = b(0);
    auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    // The lead bytes C0, C1 and F5 to FF never start a valid sequence, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
      if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
      if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    out.clear();
    while (true) {
      // Copy the plain run in one go.
      const char* run = p_;
      // The plain run stops at a quote, a backslash, a control byte or any non-ASCII byte, since
      // each of those needs its own handling.
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return set_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      // A multibyte UTF-8 sequence is checked and then copied as it is, without being re-encoded.
      if (c >= 0x80) {
        size_t n = utf8_len(p_);
        if (n == 0) return set_error("invalid unicode code point");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // Backslash.
      ++p_;
      if (p_ >= end_) return set_error("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A trailing surrogate is valid only right after a leading one, so one on its own is an
          // error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              if (p_ >= end_) return set_error("EOF while parsing a string");
              return set_error("lone leading surrogate in hex escape");
            }
            p_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the error points at the letter after the backslash.
          --p_;
          return set_error("invalid escape");
      }
    }
  }

  // Checks the JSON number grammar first and keeps the exact text. It then picks the kind:
  // Unsigned for non-negative integers and -0, Signed for negative integers down to the int64
  // minimum, and Float for everything else.
  bool number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_) return set_error("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      // A leading zero can't be followed by more digits, so "01" is invalid at the 1.
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return set_error("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return set_error("invalid number");
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      // A dot must be followed by at least one digit, and so must an exponent marker or its sign.
      // So "1." and "1e" fail while "1e+5" passes.
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return set_error(p_ >= end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return set_error(p_ >= end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    out.type_ = Type::Number;
    // The source text is kept alongside the parsed number, and read_f32 rounds from it.
    out.set_text(std::string_view(start, static_cast<size_t>(p_ - start)));
    if (!is_float) {
      const char* digits = start + (negative ? 1 : 0);
      uint64_t u = 0;
      auto r = std::from_chars(digits, p_, u);
      if (r.ec == std::errc()) {
        // -0 is stored as Unsigned zero, so its kind matches the kind of 0.
        if (!negative || u == 0) {
          out.num_ = NumType::Unsigned;
          out.set_word(0, u);
          return true;
        }
        // Example: "-9223372036854775808" gives u = 2^63, which passes this bound, and 0 - u wraps
        // to the bit pattern of the int64 minimum.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          out.num_ = NumType::Signed;
          out.set_word(0, 0 - u);
          return true;
        }
      }
      // Too large for 64 bits: read it as a float, as JSON allows.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // from_chars reports out_of_range without giving a value, so strtod supplies one. Overflow
    // gives an infinity, which is refused unless huge_numbers is set; underflow gives a tiny or
    // zero value, which is accepted.
    if (r.ec == std::errc::result_out_of_range) {
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d) && !options_.huge_numbers) {
        // Rewinding makes the error point at the number's first byte.
        p_ = start;
        return set_error("number out of range");
      }
    } else if (r.ec != std::errc()) {
      p_ = start;
      return set_error("invalid number");
    }
    out.num_ = NumType::Float;
    uint64_t bits;
    // The double's bits are stored in word 0, and as_f64 copies them back out.
    std::memcpy(&bits, &d, 8);
    out.set_word(0, bits);
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  ParseOptions options_;
  // Initialised from p_, which is declared earlier and so is already set.
  const char* line_start_ = p_;
  uint32_t line_ = 1;
  Error err_;
  // The text of the string being read, reused from one string to the next.
  std::string buf_;
  // These stacks hold array items and object members for the containers still being read, with
  // nested containers stacked above their parents.
  std::vector<Value> items_;
  std::vector<Member> members_;
};

Result<Value> parse(std::string_view text) { return Parser(text).document(); }
Result<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options).document(); }

}  // namespace marrowvane_core::json
