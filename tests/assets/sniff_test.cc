// Content sniffing: one row per signature rule, in table order, then the
// cases where a rule must not match (too short, wrong case, no tag end).
#include <gtest/gtest.h>

#include <string>

#include "assets/media_types.h"

namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string, because many signatures hold NUL bytes: the s suffix keeps them, while a plain
  // literal would end at the first one. Some rows split a literal in two since a hex escape takes
  // every hex digit that follows: "\xFE" directly before "a" would be read as one longer escape.
  std::string data;
  const char* want;
};

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// An ISO base media file header: box size, "ftyp", then brands.
std::string ftyp(std::uint32_t size, const std::string& brands) {
  // The size is written as given and not checked against the real length, 8 + brands.size(), which
  // lets the edge cases build boxes that lie about their size. In brands, the first four bytes are
  // the major brand, the next four the minor version, and the rest are compatible brands.
  std::string s;
  // Big-endian, highest byte first: 16 becomes 00 00 00 10.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(size >> shift & 0xFF));
  return s + "ftyp" + brands;
}

// Rows stay short, holding little beyond what their rule looks at. Tag rows need the byte after
// the name as well, a space or ">". The eot row puts "LP" at offset 34, after 34 bytes of padding.
const SniffCase kRuleCases[] = {
    {"doctype", "<!DOCTYPE HTML>", kHtml},
    {"html", "<html>", kHtml},
    {"head", "<HEAD ", kHtml},
    {"script", "<script>", kHtml},
    {"iframe", "<iframe src=x>", kHtml},
    {"h1", "<h1>", kHtml},
    {"div", "<div>", kHtml},
    {"font", "<font>", kHtml},
    {"table", "<table>", kHtml},
    {"a", "<a href=x>", kHtml},
    {"style", "<style>", kHtml},
    {"title", "<title>", kHtml},
    {"b", "<b>", kHtml},
    {"body", "<body>", kHtml},
    {"br", "<br>", kHtml},
    {"p", "<p>", kHtml},
    {"comment", "<!-- x -->", kHtml},
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.4", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf16be_bom", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
    {"utf16le_bom",
     "\xFF\xFE"
     "a\0"s,
     "text/plain; charset=utf-16le"},
    {"utf8_bom",
     "\xEF\xBB\xBF"
     "a",
     kText},
    {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
    {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
    {"bmp", "BM\x36\x00", "image/bmp"},
    {"gif87a", "GIF87a", "image/gif"},
    {"gif89a", "GIF89a", "image/gif"},
    {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"aiff",
     "FORM\0\0\0\x10"
     "AIFF"s,
     "audio/aiff"},
    {"id3", "ID3\x03", "audio/mpeg"},
    {"ogg", "OggS\0\x02"s, "application/ogg"},
    {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
    {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
    {"mp4_major_brand", ftyp(16, "mp42\0\0\0\0"s), "video/mp4"},
    {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
    {"eot", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
    {"ttf", "\0\1\0\0\0\x0A"s, "font/ttf"},
    {"otf", "OTTO\0\x0A"s, "font/otf"},
    {"collection", "ttcf\0\1"s, "font/collection"},
    {"woff", "wOFF\0\1"s, "font/woff"},
    {"woff2", "wOF2\0\1"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
    {"zip", "PK\3\4\x14\0"s, "application/zip"},
    {"rar4", "Rar!\x1A\x07\0\x01"s, "application/x-rar-compressed"},
    {"rar5", "Rar!\x1A\x07\1\0\x01"s, "application/x-rar-compressed"},
    {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
    {"text", "body { color: red }\n", kText},
};

// Data that no signature matches is text unless it holds a control byte that counts as binary: ESC
// passes, 0x1F, 0x0B and NUL do not. That is why a failed mp4 or webp row wants kBinary, as its
// NUL bytes remain, while "<htmlx>" falls back to kText. In the minor version row "mp41" sits at
// offset 12, where a brand must not be looked for. The last row has its NUL at offset 512, the
// first byte past the part that is examined.
const SniffCase kEdgeCases[] = {
    {"white_space_before_tag", "\n \t\r\x0C<HtMl>", kHtml},
    {"tag_followed_by_letter", "<htmlx>", kText},
    {"tag_at_end_of_data", "<html", kText},
    {"p_followed_by_letter", "<pre>", kText},
    {"xml_after_white_space", "  <?xml", "text/xml; charset=utf-8"},
    {"xml_wrong_case", "<?XML", kText},
    {"pdf_not_after_white_space", " %PDF-", kText},
    {"bom_alone_too_short", "\xFE\xFF", kText},
    {"utf8_bom_alone_too_short", "\xEF\xBB\xBF", kText},
    {"webp_too_short", "RIFF\0\0\0\0WEBPV"s, kBinary},
    {"eot_too_short", std::string(33, '\0') + "LP", kBinary},
    {"mp4_compatible_brand", ftyp(24, "isom\0\0\0\0iso2mp41"s), "video/mp4"},
    {"mp4_minor_version_not_a_brand",
     ftyp(20,
          "isom"
          "mp41"
          "iso2"s),
     kBinary},
    {"mp4_box_not_multiple_of_4", ftyp(17, "mp42\0\0\0\0\0"s), kBinary},
    {"mp4_box_larger_than_data", ftyp(32, "mp42\0\0\0\0"s), kBinary},
    {"mp4_brand_past_box",
     ftyp(12,
          "isom"
          "mp42"s),
     kBinary},
    {"mp4_too_short", ftyp(8, "mp4"), kBinary},
    {"empty", "", kText},
    {"only_white_space", " \n\t", kText},
    {"one_nul", "\0"s, kBinary},
    {"escape_byte_allowed", "\x1B[0m", kText},
    {"unit_separator", "a\x1F", kBinary},
    {"vertical_tab", "a\x0B", kBinary},
    {"high_bytes_are_text", "caf\xC3\xA9", kText},
    {"rule_order_html_before_text", "<b> bold", kHtml},
    {"binary_after_512_ignored", std::string(512, 'a') + "\0"s, kText},
};

TEST(Sniff, OneRowPerRule) {
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    // Compares the whole type with its charset parameter, so a right type with a missing charset
    // fails too.
    EXPECT_EQ(assets::sniff_media_type(c.data), c.want);
  }
}

TEST(Sniff, EdgeCases) {
  for (const auto& c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    // Both byte order mark rows without further data want kText, not a UTF-16 type: the bytes are
    // all high ones, which count as text once the signature is found too short.
    EXPECT_EQ(assets::sniff_media_type(c.data), c.want);
  }
}

}  // namespace
