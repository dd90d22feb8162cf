// Content sniffing: the signature table, tried in order over a file's first
// bytes, the first matching rule giving the type. Pure; shares nothing.
#include <array>
#include <cstdint>

#include "assets/media_types.h"

namespace assets {
namespace {

using namespace std::string_view_literals;

enum class Kind {
  kHtml,    // tag text, case-insensitive, after white space, then ' ' or '>'
  kMasked,  // (data & mask) == pattern; a zero mask byte means "any byte"
  kExact,   // prefix
  kMp4,     // an ISO base media "ftyp" box naming an mp4 brand
  kText,    // no binary control bytes at all
};

struct Rule {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only; as long as `pattern`
  bool skip_space;        // kMasked only: match after leading white space
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr Rule html(std::string_view tag) {
  return {Kind::kHtml, tag, {}, false, kHtml};
}
constexpr Rule exact(std::string_view prefix, std::string_view type) {
  return {Kind::kExact, prefix, {}, false, type};
}
constexpr Rule masked(std::string_view pattern, std::string_view mask, std::string_view type,
                      bool skip_space = false) {
  return {Kind::kMasked, pattern, mask, skip_space, type};
}

constexpr std::array<Rule, 51> kRules = {{
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"),
    exact("\0\0\1\0"sv, "image/x-icon"),
    exact("\0\0\2\0"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\r\n\x1A\n", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\6"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\0\1\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\3\4", "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\1\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
    {Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
}};

constexpr bool masks_fit() {
  for (const auto& r : kRules) {
    if (r.kind == Kind::kMasked && r.mask.size() != r.pattern.size()) return false;
  }
  return true;
}
static_assert(masks_fit(), "every mask is as long as its pattern");
static_assert(kRules[39].pattern.size() == 36, "34 bytes of anything, then \"LP\"");

constexpr bool is_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

std::string_view skip_space(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && is_space(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

constexpr char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool match_html(std::string_view data, std::string_view tag) {
  data = skip_space(data);
  if (data.size() <= tag.size()) return false;  // needs the tag-ending byte too
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(data[i]) != tag[i]) return false;
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool match_masked(std::string_view data, const Rule& r) {
  if (r.skip_space) data = skip_space(data);
  if (data.size() < r.pattern.size()) return false;
  for (std::size_t i = 0; i < r.pattern.size(); ++i) {
    if ((data[i] & r.mask[i]) != r.pattern[i]) return false;
  }
  return true;
}

std::uint32_t big_endian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// The box size (first four bytes, big-endian) must be a multiple of 4 that the
// data holds whole; the brands start at offset 8 (major brand) and 16 (the
// compatible brands), offset 12 being the minor version number.
bool match_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box = big_endian32(data);
  if (box % 4 != 0 || box > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t off = 8; off < box; off += 4) {
    if (off == 12) continue;
    if (data.substr(off, 3) == "mp4") return true;
  }
  return false;
}

// No byte in 00-08, 0B, 0E-1A or 1C-1F: the text could be plain text.
bool match_text(std::string_view data) {
  for (char ch : skip_space(data)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return false;
  }
  return true;
}

bool matches(std::string_view data, const Rule& r) {
  switch (r.kind) {
    case Kind::kHtml:
      return match_html(data, r.pattern);
    case Kind::kMasked:
      return match_masked(data, r);
    case Kind::kExact:
      return data.substr(0, r.pattern.size()) == r.pattern;
    case Kind::kMp4:
      return match_mp4(data);
    case Kind::kText:
      return match_text(data);
  }
  return false;
}

}  // namespace

std::string_view sniff_media_type(std::string_view data) {
  data = data.substr(0, kSniffLength);
  for (const auto& rule : kRules) {
    if (matches(data, rule)) return rule.type;
  }
  return "application/octet-stream";
}

}  // namespace assets
