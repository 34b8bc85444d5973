#include "shell/json_members.h"

#include <cstddef>

#include "shell/utf8.h"

namespace vesk {

namespace {

// One pass over the text; every step either consumes what it expects or reports a syntax error.
// Nesting is tracked on a heap stack, so depth is bounded by the text's length, not the C stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  bool atEnd() { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }

  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
  }

  bool take(char c) {
    space();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string literal starting at the opening quote; its text goes to out when out is given.
  bool string(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        size_t start = i_;
        while (i_ < t_.size()) {
          unsigned char d = static_cast<unsigned char>(t_[i_]);
          if (d == '"' || d == '\\' || d < 0x20) break;
          ++i_;
        }
        if (out) out->append(t_.substr(start, i_ - start));
        continue;
      }
      if (++i_ >= t_.size()) return false;
      char e = t_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(i_, cp)) return false;
          i_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with an escaped low one right after it; alone it is U+FFFD.
            unsigned lo = 0;
            if (i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u' && hex4(i_ + 2, lo) && lo >= 0xDC00 &&
                lo < 0xE000) {
              i_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) appendUTF8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  // Any value, checked and dropped.
  bool skipValue() {
    std::string open;  // the containers the scan is inside, innermost last
    while (true) {
      space();
      if (atEnd()) return false;
      char c = t_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        space();
        if (!atEnd() && t_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{' && !memberKey(nullptr)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // A value ended: close what it ended, or go on to the next element.
      while (true) {
        if (open.empty()) return true;
        space();
        if (atEnd()) return false;
        char d = t_[i_++];
        if (d == ',') {
          if (open.back() == '{' && !memberKey(nullptr)) return false;
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's key and the colon after it.
  bool memberKey(std::string* key) {
    space();
    if (!string(key)) return false;
    return take(':');
  }

 private:
  bool hex4(size_t at, unsigned& v) const {
    if (at + 4 > t_.size()) return false;
    v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = t_[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      v = v * 16 + d;
    }
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (t_[i_] == '-') ++i_;
    if (atEnd()) return false;
    if (t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!atEnd() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::vector<std::string> readStringMembers(std::string_view text, std::initializer_list<std::string_view> names) {
  std::vector<std::string> found(names.size());
  auto none = [&] { return std::vector<std::string>(names.size()); };
  Scanner s(text);
  if (!s.take('{')) return none();
  s.space();
  if (!s.atEnd() && s.peek() == '}') return found;
  std::string key, value;
  while (true) {
    key.clear();
    if (!s.memberKey(&key)) return none();
    size_t wanted = 0;
    for (auto name : names) {
      if (name == key) break;
      ++wanted;
    }
    s.space();
    if (s.atEnd()) return none();
    if (s.peek() == '"') {
      value.clear();
      if (!s.string(wanted < names.size() ? &value : nullptr)) return none();
      if (wanted < names.size()) found[wanted] = value;
    } else {
      if (!s.skipValue()) return none();
      if (wanted < names.size()) found[wanted].clear();  // a later non-string member replaces an earlier string
    }
    if (s.take(',')) continue;
    if (s.take('}')) return found;
    return none();
  }
}

}  // namespace vesk
