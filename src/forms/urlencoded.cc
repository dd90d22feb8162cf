#include "forms/urlencoded.h"

#include <algorithm>
#include <cstring>

#include "base/percent.h"

namespace forms {

bool append_urlencoded(std::string_view text, FormFields& out, std::size_t max_pieces) {
  const auto pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  if (pieces > max_pieces) return false;
  // One allocation for the usual handful of fields; a text of mostly empty
  // pieces must not reserve far more than it will fill.
  out.reserve(out.size() + std::min<std::size_t>(pieces, 64));

  while (true) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // ";" was once a second separator; a piece holding one is ambiguous between
    // decoders that split there and those that do not, so it counts for neither.
    if (!piece.empty() && piece.find(';') == std::string_view::npos) {
      const auto eq = piece.find('=');
      const std::string_view raw_name = piece.substr(0, eq);
      const std::string_view raw_value =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      auto& field = out.emplace_back();
      // "+" stands for a space in form text; a malformed escape drops the piece.
      if (!base::percent_decode_into(raw_name, true, field.first) ||
          !base::percent_decode_into(raw_value, true, field.second)) {
        out.pop_back();
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return true;
}

FormFields decode_urlencoded(std::string_view text, std::size_t max_pieces) {
  FormFields out;
  append_urlencoded(text, out, max_pieces);
  return out;
}

UrlencodedFirstValue::UrlencodedFirstValue(std::string_view name, std::size_t max_pieces)
    : name_(name), max_pieces_(max_pieces) {}

void UrlencodedFirstValue::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && pieces_ <= max_pieces_) {
    switch (state_) {
      case State::kName:
        p = name_bytes(p, end);
        break;
      case State::kValue:
        p = value_bytes(p, end);
        break;
      case State::kSkip:
        p = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return;
        break;
      case State::kFound:
        // Only the piece count can still change the outcome.
        pieces_ += static_cast<std::size_t>(std::count(p, end, '&'));
        return;
    }
    if (p == end || *p != '&') continue;
    end_piece();
    ++pieces_;
    ++p;
  }
}

std::optional<std::string> UrlencodedFirstValue::finish() {
  if (pieces_ > max_pieces_) return std::nullopt;
  end_piece();
  if (state_ != State::kFound) return std::nullopt;
  return std::move(value_);
}

bool UrlencodedFirstValue::decode(char c, std::optional<char>& out) {
  if (escape_ == 2) {
    escape_high_ = base::hex_value(c);
    escape_ = 1;
    return escape_high_ >= 0;
  }
  if (escape_ == 1) {
    const int low = base::hex_value(c);
    if (low < 0) return false;
    out = static_cast<char>(escape_high_ * 16 + low);
    escape_ = 0;
    return true;
  }
  if (c == '%') {
    escape_ = 2;
    return true;
  }
  // "+" stands for a space in form text.
  out = c == '+' ? ' ' : c;
  return true;
}

const char* UrlencodedFirstValue::name_bytes(const char* p, const char* end) {
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '&') return p;
    piece_empty_ = false;
    // A piece holding ";" is dropped (see append_urlencoded), so is one whose
    // name is another.
    if (c == ';') {
      state_ = State::kSkip;
      return p + 1;
    }
    if (c == '=' && escape_ == 0) {
      state_ = matched_ == name_.size() ? State::kValue : State::kSkip;
      return p + 1;
    }
    std::optional<char> byte;
    if (!decode(c, byte)) {
      state_ = State::kSkip;
      return p + 1;
    }
    if (!byte) continue;
    if (matched_ == name_.size() || name_[matched_] != *byte) {
      state_ = State::kSkip;
      return p + 1;
    }
    ++matched_;
  }
  return p;
}

const char* UrlencodedFirstValue::value_bytes(const char* p, const char* end) {
  while (p < end) {
    if (escape_ == 0) {
      // A run of bytes that stand for themselves, appended at once.
      const char* const run = p;
      while (p < end && *p != '&' && *p != ';' && *p != '%' && *p != '+') ++p;
      value_.append(run, static_cast<std::size_t>(p - run));
      if (p == end) return p;
    }
    const char c = *p;
    if (c == '&') return p;
    std::optional<char> byte;
    if (c == ';' || !decode(c, byte)) {
      drop_piece();
      return p + 1;
    }
    if (byte) value_.push_back(*byte);
    ++p;
  }
  return p;
}

void UrlencodedFirstValue::drop_piece() {
  // The memory of a long value that came to nothing goes with it.
  value_ = std::string();
  state_ = State::kSkip;
}

void UrlencodedFirstValue::end_piece() {
  switch (state_) {
    case State::kName:
      // A name without "=" gives an empty value; an empty piece gives nothing.
      if (!piece_empty_ && escape_ == 0 && matched_ == name_.size()) {
        value_.clear();
        state_ = State::kFound;
        return;
      }
      break;
    case State::kValue:
      if (escape_ == 0) {
        state_ = State::kFound;
        return;
      }
      value_ = std::string();
      break;
    case State::kSkip:
      break;
    case State::kFound:
      return;
  }
  state_ = State::kName;
  matched_ = 0;
  piece_empty_ = true;
  escape_ = 0;
}

}  // namespace forms
